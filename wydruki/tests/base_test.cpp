/*
 * Checks the shared report parts at three levels: the paragraphs and rules they return, the layout
 * trace recorded while a document is built, and the finished PDF as read by the Poppler command
 * line tools. The tests of escaping and mark-up use default styles and need no fonts. Those on the
 * Layout fixture call _style first, pass a story to build() and compare positions, page numbers
 * and texts in the returned trace. Tests whose output contains the time replace the clock for
 * their own scope, so that the expected text is fixed.
 */
#include "wydruki/tests/fixture.hpp"

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

namespace kolvarine::wydruki {
namespace {

using testing::mm;
using testing::ReportTest;

// Builds the story as a document titled `title` with the standard footer, tracing it.
struct Built {
  std::string pdf;
  Trace trace;
};
Built build(const Story& story, const ojson& s = ojson::object(), const std::string& title = "Raport",
            PageSize size = A4) {
  Built b;
  // The capture has to exist before the build, because it records what is laid out while it is in
  // place.
  TraceCapture cap;
  auto [doc, footer] = _doc(b.pdf, s, title, size);
  doc.build(story, footer, footer);
  // The trace is stored in the result so that it remains available after the capture ends with
  // this function.
  b.trace = cap.trace();
  return b;
}

std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // A negative value lets mktime work out whether daylight saving time applies. The fields are
  // read as local time, which is also how the reports print it, so the expected texts hold in any
  // time zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Picks the pieces of one table, of which there is one for each page it reaches. The pointers lead
// into `t`, so the trace must outlive the result.
std::vector<const TraceTable*> parts_of(const Trace& t, int table) {
  std::vector<const TraceTable*> out;
  for (const auto& p : t.tables)
    if (p.table == table) out.push_back(&p);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Escaping and mark-up (no fonts needed)

TEST(Escaping, TextFormAndReferences) {
  // Two cases mark the limits of escaping: "&amp;" is treated as ordinary text and escaped once
  // more, and quotation marks are left as they are.
  struct Case {
    ojson in;
    std::string out;
  } cases[] = {
      {nullptr, ""},          {0, "0"},
      {2.5, "2.5"},           {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
      {"&amp;", "&amp;amp;"}, {"\"quoted\" 'too'", "\"quoted\" 'too'"},
      {"Łódź", "Łódź"},
  };
  for (const auto& c : cases) EXPECT_EQ(_esc(c.in), c.out) << c.in;
}

TEST(Markup, PEscapesAndPMBreaks) {
  ParagraphStyle st;
  auto p = P("a<br/>b", st);
  ASSERT_EQ(p.lines.size(), 1u);
  // With P the tag is part of the text on a single line; with PM the same input becomes two lines.
  EXPECT_EQ(p.lines[0][0].text, "a<br/>b");
  auto pm = PM("a<br/>b", st);
  ASSERT_EQ(pm.lines.size(), 2u);
  EXPECT_EQ(pm.lines[1][0].text, "b");
}

TEST(Markup, PGivesWhatParsingTheEscapedTextGives) {
  // P takes plain data text as one run without parsing it: for every kind of text, the runs that
  // parsing its escaped form gives (white space collapsed and trimmed, bad UTF-8 and NUL replaced).
  ParagraphStyle plain, bold;
  // The second style differs from the default in font, size and colour, which shows that the
  // directly built run takes over all three.
  bold.font = std::string(FONT_BOLD);
  bold.size = 7.4;
  bold.color = hex_color("#0b2545");
  const std::string texts[] = {"",
                               "Kamera",
                               "Zażółć gęślą jaźń",
                               "a & b < c > d &amp;",
                               " lead",
                               "trail ",
                               "two  spaces",
                               "tab\there",
                               "line\nend\r\n",
                               std::string("nul\0byte", 8),
                               "bad \xff\xc3( utf-8",
                               "e\xcc\xa8\xcc\x81 ó",
                               "<b>not mark-up</b><br/>"};
  // Blanks at the ends, double blanks, tabs, line ends, NUL and bad UTF-8 take the parsing path
  // inside P; the other texts take the direct one. Both must agree with the parser in lines, runs
  // and run properties.
  for (const auto& t : texts)
    for (const ParagraphStyle* st : {&plain, &bold}) {
      const Paragraph fast = P(t, *st), parsed = paragraph(_esc(t), *st);
      ASSERT_EQ(fast.lines.size(), parsed.lines.size()) << t;
      for (std::size_t l = 0; l < fast.lines.size(); ++l) {
        ASSERT_EQ(fast.lines[l].size(), parsed.lines[l].size()) << t;
        for (std::size_t r = 0; r < fast.lines[l].size(); ++r) {
          const pdf::Run &a = fast.lines[l][r], &b = parsed.lines[l][r];
          EXPECT_EQ(a.text, b.text) << t;
          EXPECT_TRUE(a.bold == b.bold && a.size == b.size && a.color == b.color) << t;
        }
      }
    }
  // The JSON overload gives a number its text form and turns null into one line without runs.
  EXPECT_EQ(P(ojson(2.5), plain).lines[0][0].text, "2.5");
  EXPECT_TRUE(P(ojson(nullptr), plain).lines[0].empty());
}

// ---------------------------------------------------------------------------------------------
// Tables

class Layout : public ReportTest {};

TEST_F(Layout, ZebraAndHeaderRows) {
  Styles st = _style();
  auto rows = [&](int n) {
    std::vector<std::vector<Cell>> r;
    // One plain string and one Paragraph in each row, because the table's font rules reach the
    // first kind and not the second.
    for (int i = 0; i < n; ++i) r.push_back({std::string("r") + std::to_string(i), P("p", st.at("cell"))});
    return r;
  };
  struct Case {
    int rows;
    bool header;
    // Expected backgrounds as row index and colour. With a header, row 0 has the header colour and
    // the tints begin at row 2; without one, row 0 is tinted like other even rows.
    std::vector<std::pair<int, std::string>> tints;
  } cases[] = {
      {5, true, {{0, "#eef3fb"}, {2, "#f8fafd"}, {4, "#f8fafd"}}},
      {3, true, {{0, "#eef3fb"}, {2, "#f8fafd"}}},
      {1, true, {{0, "#eef3fb"}}},
      {4, false, {{0, "#f8fafd"}, {2, "#f8fafd"}}},
  };
  Story story;
  for (const auto& c : cases) story.push_back(_tabela(rows(c.rows), {40 * MM, 40 * MM}, st, c.header));
  auto b = build(story);
  ASSERT_EQ(b.trace.tables.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& t = b.trace.tables[i];
    EXPECT_EQ(t.backgrounds, cases[i].tints) << i;
    for (std::size_t r = 0; r < t.cells.size(); ++r) {
      // rows[r] is the row's index in the whole table, so it identifies the header wherever the
      // piece begins.
      bool header_row = cases[i].header && t.rows[r] == 0;
      EXPECT_EQ(t.cells[r][0].face, header_row ? "DejaVu-Bold" : "DejaVu") << i << "/" << r;
      EXPECT_EQ(t.cells[r][1].face, "DejaVu") << "paragraph cells keep their own style";
    }
  }
}

TEST_F(Layout, LongTablesRepeatTheHeaderAndKeepIndices) {
  Styles st = _style();
  for (bool header : {true, false}) {
    std::vector<std::vector<Cell>> rows;
    for (int i = 0; i < 200; ++i) rows.push_back({P("wiersz " + std::to_string(i), st.at("cell")), "x"});
    auto b = build({_tabela(rows, {60 * MM, 30 * MM}, st, header)});
    auto parts = parts_of(b.trace, 0);
    // Three pages or more give at least one middle piece, which both continues the table and is
    // continued itself.
    ASSERT_GE(parts.size(), 3u);
    int next = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const auto& t = *parts[p];
      EXPECT_EQ(t.page, static_cast<int>(p) + 1);
      std::size_t k = 0;
      if (header && p > 0) {
        EXPECT_TRUE(t.header_repeated);
        EXPECT_EQ(t.rows[0], 0);
        EXPECT_EQ(t.cells[0][0].text, "wiersz 0");
        // Steps over the repeated header, so that the running number below counts table rows once
        // each.
        k = 1;
      } else {
        EXPECT_FALSE(t.header_repeated);
      }
      EXPECT_GT(t.rows.size(), k) << "a page never holds a lone header";
      // `next` runs on across the pages: a lost, doubled or reordered row would break the
      // sequence, and the final check for 200 catches rows missing at the end.
      for (; k < t.rows.size(); ++k) EXPECT_EQ(t.rows[k], next++);
      for (const auto& [row, colour] : t.backgrounds) {
        if (!(header && row == 0)) {
          EXPECT_TRUE(row % 2 == 0 && colour == "#f8fafd") << row;
        }
      }
      // The tinted rows of this page are exactly its even data rows.
      std::size_t even = 0;
      for (int r : t.rows)
        if (r % 2 == 0 && !(header && r == 0)) ++even;
      // A header adds one background on each page, as its repeated copy is tinted too. Without a
      // header, row 0 is already among the even rows counted above.
      EXPECT_EQ(t.backgrounds.size(), even + ((header && t.rows[0] == 0) ? 1 : 0));
    }
    EXPECT_EQ(next, 200);
  }
}

TEST_F(Layout, HeaderNeverEndsAPageAlone) {
  Styles st = _style();
  // The usable height: the page less 14 mm and 16 mm of margins and less 6 pt of frame padding at
  // the top and at the bottom.
  const double inner = A4.height - 30 * MM - 12;
  std::vector<std::vector<Cell>> rows{
      {P("N", st.at("cellb"))}, {P("a", st.at("cell"))}, {P("b", st.at("cell"))}};
  // Room for the header (13 pt) but not for the first data row after it.
  auto b = build({Spacer{1, inner - 20}, _tabela(rows, {50 * MM}, st)});
  auto parts = parts_of(b.trace, 0);
  ASSERT_EQ(parts.size(), 1u);
  // The spacer leaves 20 pt. The header takes 9 + 4 = 13 of them and the remaining 7 cannot hold a
  // 13 pt row, so the whole table starts on page 2.
  EXPECT_EQ(parts[0]->page, 2);
  EXPECT_EQ(parts[0]->rows, (std::vector<int>{0, 1, 2}));
  EXPECT_DOUBLE_EQ(parts[0]->y, 14 * MM + 6);
}

TEST_F(Layout, TablesCentredOrFittedToTheFrame) {
  Styles st = _style();
  std::vector<std::vector<Cell>> rows{{std::string("a"), std::string("b")}};
  // 180 mm of columns in a 182 mm frame leave 1 mm on each side, so the table runs from 15 to 195
  // mm.
  auto portrait = build({_tabela(rows, {100 * MM, 80 * MM}, st)});
  const auto& e = portrait.trace.tables[0].column_edges;
  EXPECT_NEAR(mm(e.front()), 15, 1e-6);
  EXPECT_NEAR(mm(e[1]), 115, 1e-6);
  EXPECT_NEAR(mm(e.back()), 195, 1e-6);
  // 308 mm declared on the 269 mm landscape frame: scaled in proportion onto 14..283 mm.
  auto wide = build({_tabela(rows, {200 * MM, 108 * MM}, st)}, ojson::object(), "R", landscape(A4));
  const auto& w = wide.trace.tables[0].column_edges;
  EXPECT_NEAR(mm(w.front()), 14, 1e-6);
  EXPECT_NEAR(mm(w[1]), 14 + 269 * 200.0 / 308, 1e-6);
  EXPECT_NEAR(mm(w.back()), 283, 1e-6);
}

TEST_F(Layout, RowHeightsSignatureCellsAndWordBreaking) {
  Styles st = _style();
  std::string dots(41, '.');
  // Sixty letters without a blank, so the text can fit the narrow column only if it is broken
  // inside the word.
  std::string token(60, 'A');
  Story story{
      _tabela(
          {{PM("<br/><br/>" + dots, st.at("cell")), PM("<br/><br/>" + dots + "<br/>Podpis", st.at("cell"))}},
          {90 * MM, 90 * MM}, st, false, false),
      _tabela({{P(token, st.at("cell"))}}, {20 * MM}, st, false, false),
      _tabela({{PM("a<br/><font size=6.5 color='#666666'>b</font>", st.at("cell"))}}, {50 * MM}, st, false,
              false),
  };
  auto b = build(story);
  ASSERT_EQ(b.trace.tables.size(), 3u);
  // Row height: the tallest cell (4 lines x 9 pt) + 4 pt of padding.
  EXPECT_NEAR(b.trace.tables[0].h, 4 * 9 + 4, 1e-9);
  EXPECT_GT(b.trace.tables[1].h, 2 * 9 + 4 - 1e-9) << "the long token wraps inside the 20 mm column";
  const auto& runs = b.trace.tables[2].cells[0][0].runs;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].text, "b");
  EXPECT_DOUBLE_EQ(runs[1].size, 6.5);
  EXPECT_EQ(runs[1].color, "#666666");
  // The token breaks without a hyphen: its pieces put together give it back.
  std::istringstream text(tool("pdftotext", b.pdf));
  std::string line, pieces;
  int count = 0;
  while (std::getline(text, line))
    if (!line.empty() && line.find_first_not_of("A-") == std::string::npos) {
      pieces += line;
      ++count;
    }
  EXPECT_EQ(pieces, token);
  EXPECT_GE(count, 2);
}

// ---------------------------------------------------------------------------------------------
// Flow

TEST_F(Layout, GapsAndThePageTopRule) {
  Styles st = _style();
  auto b = build({P("Tytuł", st.at("h1")), P("akapit", st.at("p")), P("Sekcja", st.at("h2")),
                  P("akapit", st.at("p")), PageBreak{}, P("Sekcja", st.at("h2"))});
  const auto& bl = b.trace.blocks;
  // Five paragraphs make five blocks; the page break adds none.
  ASSERT_EQ(bl.size(), 5u);
  // The first block sits below the 14 mm margin and the 6 pt of frame padding.
  const double top = 14 * MM + 6;
  EXPECT_NEAR(bl[0].y, top, 1e-9);
  EXPECT_NEAR(bl[0].x, 14 * MM + 6, 1e-9);
  EXPECT_NEAR(bl[0].w, 182 * MM - 12, 1e-9);
  EXPECT_NEAR(bl[1].y, top + 19 + 2 * MM, 1e-9);        // h1's space after
  EXPECT_NEAR(bl[2].y, bl[1].y + 11 + 4 * MM, 1e-9);    // h2's space before
  EXPECT_NEAR(bl[3].y, bl[2].y + 14 + 1.5 * MM, 1e-9);  // h2's space after
  EXPECT_EQ(bl[4].page, 2);
  EXPECT_NEAR(bl[4].y, top, 1e-9) << "space before is dropped at a page top";
}

TEST_F(Layout, KeepTogetherFitsMovesOrFlows) {
  Styles st = _style();
  auto group = [&](int rows) {
    std::vector<std::vector<Cell>> r{{P("Nazwa", st.at("cellb"))}};
    for (int i = 0; i < rows; ++i) r.push_back({P("u" + std::to_string(i), st.at("cell"))});
    // The heading and its table form one group, which should stay on one page if a page can hold
    // it.
    return KeepTogether{{P("Obiekt", st.at("h2")), _tabela(r, {60 * MM}, st)}};
  };
  const double inner = A4.height - 30 * MM - 12;
  // About 745 pt are usable on a page. Eleven rows of 13 pt with the heading fit after 100 pt, but
  // not into the last 100 pt. With 121 rows the group exceeds any page, so it is split; it starts
  // in place if the heading, the header and one row fit, which takes about 56 pt and fails with 40
  // pt left.
  struct Case {
    const char* name;
    double before;  // spacer height before the group
    int rows;
    int heading_page;
  } cases[] = {
      {"fits", 100, 10, 1},
      {"moves", inner - 100, 10, 2},
      {"flows from where it stands", 100, 120, 1},
      {"too tall and no room for its least part", inner - 40, 120, 2},
  };
  for (const auto& c : cases) {
    auto b = build({Spacer{1, c.before}, group(c.rows)});
    const TraceBlock* heading = nullptr;
    // The heading is the paragraph outside a table in this story; the spacer is filtered out by
    // its kind.
    for (const auto& bl : b.trace.blocks)
      if (bl.kind == "paragraph") heading = &bl;
    ASSERT_TRUE(heading) << c.name;
    EXPECT_EQ(heading->page, c.heading_page) << c.name;
    const auto& first = b.trace.tables.front();
    EXPECT_EQ(first.page, c.heading_page) << c.name;
    EXPECT_GE(first.rows.size(), 2u) << c.name << ": header and at least one row with the heading";
  }
}

TEST_F(Layout, TallParagraphsAndRowsSplitBetweenLines) {
  Styles st = _style();
  std::string m;
  // 150 numbered lines and the closing word make 151 lines, or 1661 pt at 11 pt each, well over
  // the height of a page.
  for (int i = 0; i < 150; ++i) m += "linia " + std::to_string(i) + "<br/>";
  m += "koniec";
  auto b = build({PM(m, st.at("p")),
                  _tabela({{PM(m, st.at("cell")), std::string("x")}}, {60 * MM, 20 * MM}, st, false)});
  int lines = 0;
  for (const auto& bl : b.trace.blocks)
    if (bl.kind == "paragraph") {
      // Each piece must begin at the line where the previous one stopped, so no line is lost or
      // repeated at a page break.
      EXPECT_EQ(bl.first_line, lines);
      lines += bl.line_count;
    }
  EXPECT_EQ(lines, 151);
  auto parts = parts_of(b.trace, 0);
  ASSERT_GE(parts.size(), 2u) << "the 151-line row is taller than a frame";
  std::string text = tool("pdftotext", b.pdf);
  std::size_t count = 0;
  // The closing word appears once in the paragraph and once in the cell; a count of 2 shows that
  // both were drawn to their end.
  for (std::size_t p = text.find("koniec"); p != std::string::npos; p = text.find("koniec", p + 1)) ++count;
  EXPECT_EQ(count, 2u) << "the last line of the paragraph and of the cell";
  EXPECT_NE(text.find("linia 149"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Footer and heading

TEST_F(Layout, FooterPerPageWithItsOwnTime) {
  Styles st = _style();
  int calls = 0;
  // Each reading of the clock moves it on by a minute, so the printed minute tells how many
  // readings came before.
  ScopedClock clock([&] { return local_time(2026, 3, 4, 10, 0) + std::chrono::minutes(calls++); });
  Story story;
  _naglowek(story, st, ojson::object(), "Wykaz");
  story.push_back(PageBreak{});
  story.push_back(P("dalej", st.at("p")));
  for (PageSize size : {A4, landscape(A4)}) {
    // The heading used a reading when the story was made. Starting again from 0 for each size
    // gives 10:00 on page 1 and 10:01 on page 2.
    calls = 0;
    auto b = build(story, ojson::object(), "Wykaz", size);
    ASSERT_EQ(b.trace.pages.size(), 2u);
    // The heading's time is read once (10:00 -> the first call is the heading's, at story making time).
    for (std::size_t p = 0; p < 2; ++p) {
      const auto& texts = b.trace.pages[p].texts;
      ASSERT_EQ(texts.size(), 2u);
      // The two blanks at the start remain from the empty client and city, which are still joined
      // by a blank and followed by the separator.
      EXPECT_EQ(texts[0].text, "  · Wykaz · Kolvarine · 2026-03-04 10:0" + std::to_string(p));
      EXPECT_NEAR(mm(texts[0].x), 14, 1e-9);
      EXPECT_NEAR(mm(texts[0].y), 8, 1e-9);
      EXPECT_FALSE(texts[0].right);
      EXPECT_EQ(texts[0].face, "DejaVu");
      EXPECT_DOUBLE_EQ(texts[0].size, 7);
      EXPECT_EQ(texts[0].color, "#666666");
      EXPECT_EQ(texts[1].text, "str. " + std::to_string(p + 1));
      EXPECT_TRUE(texts[1].right);
      // The right edge is the sheet's width less the 14 mm margin: 210 - 14 = 196 and 297 - 14 =
      // 283.
      EXPECT_NEAR(mm(texts[1].x), size == A4 ? 196 : 283, 1e-6);
    }
  }
}

// A long client name and title (a site card of a long site name) must not run over the page number
// or off the sheet: the title is shortened, the client, "Kolvarine" and the time stay.
TEST_F(Layout, LongFooterStaysClearOfThePageNumber) {
  Styles st = _style();
  ScopedClock clock([] { return local_time(2026, 3, 4, 10, 0); });
  ojson s{{"nazwa_klienta", "Urząd Miasta i Gminy Kazimierz Dolny"}, {"nazwa_miasta", "Kazimierz Dolny"}};
  const std::string title =
      "Karta obiektu: Skrzyżowanie ulicy Marszałka Józefa Piłsudskiego z aleją Jana Pawła II — słup "
      "oświetleniowy nr 12";
  // A client name wider than the line, for the case where shortening the title is not enough.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "Gmina" + std::to_string(i) + " ";
  std::string site_name;  // a site name of 20,000 characters without a break opportunity
  while (site_name.size() < 40000) site_name += "Żółw";
  for (PageSize size : {A4, landscape(A4)}) {
    // The titles range from long to thousands of characters; the last, short one is combined with
    // the oversized client instead.
    for (const std::string& t :
         {title, title + title, "Karta obiektu: " + site_name, std::string("Raport")}) {
      Story story{P("treść", st.at("p"))};
      const bool huge_client = t == "Raport";
      auto b = build(story, huge_client ? ojson{{"nazwa_klienta", many}} : s, t, size);
      const std::string left = b.trace.pages.at(0).texts.at(0).text;
      // Here the whole line is cut from its end, so "Kolvarine" and the time are gone and the
      // ellipsis comes last.
      if (huge_client) {
        EXPECT_TRUE(left.starts_with("Gmina0 Gmina1 ") && left.ends_with("…")) << left;
      } else {
        EXPECT_TRUE(
            left.starts_with("Urząd Miasta i Gminy Kazimierz Dolny Kazimierz Dolny · Karta obiektu: "))
            << left;
        EXPECT_TRUE(left.ends_with(" · Kolvarine · 2026-03-04 10:00")) << left;
      }
      // Word boxes of the footer line (the lowest text of the page).
      std::string html = tool("pdftotext", b.pdf, {"-bbox"});
      // Left edge of "str." and right edge of the last word of the left text; -1 marks a page
      // number that was not found.
      double str_min = -1, left_max = 0;
      for (std::size_t p = html.find("<word "); p != std::string::npos; p = html.find("<word ", p + 1)) {
        auto attr = [&](const char* name) {
          std::size_t a = html.find(std::string(name) + "=\"", p) + std::strlen(name) + 2;
          return std::stod(html.substr(a, html.find('"', a) - a));
        };
        std::size_t open = html.find('>', p) + 1;
        std::string word = html.substr(open, html.find("</word>", open) - open);
        // yMin is measured from the top of the sheet, so this skips words above the lowest 12 mm,
        // where the footer is drawn.
        if (attr("yMin") < size.height - 12 * MM) continue;
        if (word == "str.")
          str_min = attr("xMin");
        else if (word != "1")
          left_max = std::max(left_max, attr("xMax"));
      }
      ASSERT_GT(str_min, 0);
      // The footer keeps 4 mm free; asking for 2 mm leaves some play for how the tool measures
      // word boxes.
      EXPECT_LT(left_max, str_min - 2 * MM) << left;
    }
  }
}

TEST_F(Layout, HeadingWithAndWithoutSubtitle) {
  Styles st = _style();
  ScopedClock clock([] { return local_time(2026, 3, 4, 10, 5); });
  ojson s{{"nazwa_klienta", "Gmina"}, {"nazwa_miasta", "Łódź"}};
  // An empty subtitle adds no separator, mark-up signs appear as typed, and a number is shown in
  // its text form.
  for (auto [sub, line] : std::vector<std::pair<ojson, std::string>>{
           {"", "Gmina Łódź · stan na 2026-03-04 10:05"},
           {"Kamery & <nvr>", "Gmina Łódź · stan na 2026-03-04 10:05 · Kamery & <nvr>"},
           {7, "Gmina Łódź · stan na 2026-03-04 10:05 · 7"}}) {
    Story story;
    _naglowek(story, st, s, "Tytuł <1>", sub);
    ASSERT_EQ(story.size(), 3u);
    // std::get throws if the entry is of another kind, so these lines check the type of each story
    // part as well.
    const auto& h1 = std::get<Paragraph>(story[0]);
    EXPECT_EQ(h1.style.name, "h1");
    EXPECT_EQ(h1.lines[0][0].text, "Tytuł <1>");
    const auto& c = std::get<Paragraph>(story[1]);
    EXPECT_EQ(c.style.name, "center");
    EXPECT_EQ(c.lines[0][0].text, line);
    const auto& sp = std::get<Spacer>(story[2]);
    EXPECT_DOUBLE_EQ(sp.width, 1);
    EXPECT_DOUBLE_EQ(sp.height, 4 * MM);
  }
}

// ---------------------------------------------------------------------------------------------
// Fonts and the finished file

TEST_F(Layout, MissingBoldFontFailsUntilRestored) {
  // Registration lasts for the whole process, so the failure can be provoked only if no earlier
  // test has registered the fonts.
  if (_zarejestrowane()) GTEST_SKIP() << "fonts already registered in this process";
  std::filesystem::rename(fonts_ / "DejaVuSans-Bold.ttf", dir_ / "aside.ttf");
  try {
    _style();
    // Reached only if _style returned without throwing.
    FAIL() << "no error without the bold font";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("DejaVuSans-Bold.ttf"), std::string::npos) << e.what();
  }
  // The failed attempt must leave the fonts unregistered, or the next _style would return early
  // and the bold font would stay missing.
  EXPECT_FALSE(_zarejestrowane());
  std::filesystem::rename(dir_ / "aside.ttf", fonts_ / "DejaVuSans-Bold.ttf");
  Styles st = _style();
  EXPECT_TRUE(_zarejestrowane());
  // Registered once: the files are not read again.
  std::filesystem::remove_all(fonts_);
  // The font folder is gone by now, so this passes only if the registered fonts are used without
  // their files.
  EXPECT_NO_THROW(_style());
  auto b = build({P("Żółw", st.at("cellb"))});
  EXPECT_TRUE(b.pdf.starts_with("%PDF"));
}

TEST_F(Layout, EightDocumentsOnEightThreads) {
  // Sized in advance so that each thread writes to its own element and the vector is never resized
  // while the threads run.
  std::vector<std::string> pdfs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Every thread makes its own styles, story and document; what they have in common is the
      // font registration.
      Styles st = _style();
      std::vector<std::vector<Cell>> rows{{P("Nr", st.at("cellb")), P("Nazwa", st.at("cellb"))}};
      for (int r = 0; r < 150; ++r)
        rows.push_back(
            {P(std::to_string(r), st.at("cell")), P("Kamera ąę " + std::to_string(i), st.at("cell"))});
      std::string out;
      auto [doc, footer] = _doc(out, ojson::object(), "Wątek " + std::to_string(i));
      doc.build({_tabela(rows, {20 * MM, 80 * MM}, st)}, footer, footer);
      pdfs[i] = std::move(out);
    });
  // All threads must be finished before their results are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    std::string info = tool("pdfinfo", pdfs[i]);
    // The thread's number is in both the title and the rows, so content that strayed into another
    // document would be noticed.
    EXPECT_NE(info.find("Wątek " + std::to_string(i)), std::string::npos) << info;
    EXPECT_NE(tool("pdftotext", pdfs[i]).find("Kamera ąę " + std::to_string(i)), std::string::npos);
  }
}

TEST_F(Layout, PopplerSeesTitleFontsAndText) {
  Styles st = _style();
  // The city is a number on purpose: the heading and footer must show it as "12".
  ojson s{{"nazwa_klienta", "Gmina Źródła"}, {"nazwa_miasta", 12}};
  // Plain strings in the header row take the bold face from the table's font rule.
  std::vector<std::vector<Cell>> rows{{std::string("Nazwa"), std::string("Opis")}};
  for (int i = 0; i < 120; ++i)
    rows.push_back({P("Zażółć gęślą jaźń " + std::to_string(i), st.at("cell")),
                    P("· — → × „cytat” &<>", st.at("cell"))});
  Story story;
  _naglowek(story, st, s, "Wykaz urządzeń — Łęczna");
  story.push_back(_tabela(rows, {60 * MM, 120 * MM}, st));
  // The words contain "fi" and "ffi", which must come back from the PDF as separate letters and
  // not as ligatures.
  story.push_back(P("profil konfiguracja office", st.at("p")));
  story.push_back(PM("<b>Sekcja</b> · <font size=6.5 color='#666666'>szara uwaga</font>", st.at("h2")));
  std::string dots(41, '.');
  story.push_back(_tabela({{PM("<br/><br/>" + dots + "<br/>Sporządził", st.at("center")),
                            P(std::string(60, 'W'), st.at("cell"))}},
                          {90 * MM, 30 * MM}, st, false, false));
  for (PageSize size : {A4, landscape(A4)}) {
    auto b = build(story, s, "Wykaz urządzeń — Łęczna", size);
    std::string info = tool("pdfinfo", b.pdf);
    EXPECT_NE(info.find("Title:           Wykaz urządzeń — Łęczna"), std::string::npos) << info;
    EXPECT_NE(info.find("Author:          Kolvarine"), std::string::npos) << info;
    EXPECT_NE(info.find(size == A4 ? "595.276 x 841.89 pts (A4)" : "841.89 x 595.276 pts (A4)"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Pages:           " + std::to_string(b.trace.pages.size())), std::string::npos);
    std::string fonts = tool("pdffonts", b.pdf);
    std::istringstream lines(fonts);
    std::string line;
    std::set<std::string> faces;
    // The first two lines of the output are the column titles and a dashed rule.
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      // "ABCDEF+DejaVuSans": a subset, embedded (cairo may split a face into two subsets).
      auto plus = line.find('+');
      // A subset font carries a tag of six letters before the plus sign, which puts the sign at
      // index 6.
      ASSERT_EQ(plus, 6u) << line;
      faces.insert(line.substr(plus + 1, line.find(' ') - plus - 1));
      EXPECT_NE(line.find(" yes yes "), std::string::npos) << "embedded subset: " << line;
    }
    // A set, because one face may be listed more than once; no font beyond these two may appear.
    EXPECT_EQ(faces, (std::set<std::string>{"DejaVuSans", "DejaVuSans-Bold"})) << fonts;
    std::string text = tool("pdftotext", b.pdf);
    for (const char* want :
         {"Zażółć gęślą jaźń 119", "profil konfiguracja office", "· — → × „cytat” &<>", "str. 2",
          "Gmina Źródła 12 · stan na", "Gmina Źródła 12 · Wykaz urządzeń — Łęczna · Kolvarine · "})
      EXPECT_NE(text.find(want), std::string::npos) << want;
    // With this variable set, both files are also written to the folder it names. The folder must
    // exist, as the stream does not create it.
    if (const char* out = std::getenv("KOLVARINE_PDF_OUT")) {
      std::ofstream(std::filesystem::path(out) / (size == A4 ? "portrait.pdf" : "landscape.pdf"),
                    std::ios::binary)
          << b.pdf;
    }
  }
}

TEST_F(Layout, InvalidUtf8BecomesReplacementCharacter) {
  Styles st = _style();
  // 0xC3 announces a second byte that "(" cannot be, so it alone is replaced and the bracket
  // stays; 0xFF is not valid anywhere in UTF-8. The second text is a plain string cell, which does
  // not pass through P.
  auto b = build({P(std::string("ab\xc3(cd"), st.at("p")), _tabela({{std::string("x\xff")}}, {30 * MM}, st)});
  EXPECT_EQ(b.trace.blocks[0].text, "ab\xef\xbf\xbd(cd");
  EXPECT_EQ(b.trace.tables[0].cells[0][0].text, "x\xef\xbf\xbd");
  EXPECT_NE(tool("pdftotext", b.pdf).find("ab\xef\xbf\xbd(cd"), std::string::npos);

  // A NUL byte stored in a text would end the text there: it is shown as U+FFFD like other bad bytes.
  const std::string nul("A\0B", 3);
  // The same text is used as data, as mark-up and as the document title, which takes it into the
  // footer as well.
  b = build({P(nul, st.at("p")), PM(nul + "<br/>C", st.at("cell"))}, ojson::object(), nul);
  // The literal is split before "B" because that letter is a hex digit and would be read as part
  // of the escape.
  EXPECT_EQ(b.trace.blocks[0].text,
            "A\xef\xbf\xbd"
            "B");
  // The trace joins the lines of a paragraph with a line feed.
  EXPECT_EQ(b.trace.blocks[1].text,
            "A\xef\xbf\xbd"
            "B\nC");
  std::string text = tool("pdftotext", b.pdf);
  for (const char* want : {"A\xef\xbf\xbd"
                           "B\nA\xef\xbf\xbd"
                           "B\nC",
                           "· A\xef\xbf\xbd"
                           "B · Kolvarine · "})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace kolvarine::wydruki
