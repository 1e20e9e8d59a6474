#include "lib/pdf/engine.hpp"
#include "lib/platform/process.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kolvarine::pdf {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Mark-up (no fonts needed)

TEST(Markup, RunsSizesColoursAndWhiteSpace) {
  ParagraphStyle st;
  st.size = 7.4;
  for (std::string q : {"size=6.5 color='#666666'", "size=\"6.5\" color=\"#666666\"",
                        "size=6.5 color=#666666", "color='#666666'  size='6.5'"}) {
    auto lines =
        parse_markup("  x   &amp; <b>y</b><br/><font " + q + ">z <font size=5>w</font> v</font>", st);
    ASSERT_EQ(lines.size(), 2u) << q;
    ASSERT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0][0].text, "x &");
    EXPECT_FALSE(lines[0][0].bold);
    EXPECT_EQ(lines[0][1].text, " y");
    EXPECT_TRUE(lines[0][1].bold);
    ASSERT_EQ(lines[1].size(), 3u);
    EXPECT_EQ(lines[1][0].text, "z");
    EXPECT_DOUBLE_EQ(lines[1][0].size, 6.5);
    EXPECT_EQ(hex_text(lines[1][0].color), "#666666");
    EXPECT_DOUBLE_EQ(lines[1][1].size, 5);
    EXPECT_EQ(lines[1][2].text, " v");
    EXPECT_DOUBLE_EQ(lines[1][2].size, 6.5);
  }
  // Italic changes nothing; leading breaks make empty lines; an empty paragraph is one line.
  auto it = parse_markup("<i>a</i>", st);
  EXPECT_FALSE(it[0][0].bold);
  EXPECT_EQ(parse_markup("<br/><br/>x", st).size(), 3u);
  EXPECT_EQ(parse_markup("", st).size(), 1u);
  // Invalid UTF-8 is replaced, not lost.
  EXPECT_EQ(parse_markup("a\xff"
                         "b",
                         st)[0][0]
                .text,
            "a\xef\xbf\xbd"
            "b");
}

TEST(Markup, AnythingElseThrows) {
  ParagraphStyle st;
  for (const char* bad : {"<u>x</u>", "<b>x", "x</b>", "<b><i>x</b></i>", "a & b", "&quot;",
                          "<font size=abc>x</font>", "<font color='#12'>x</font>", "<font face=x>x</font>",
                          "<br>", "a > b", "<font size='6>x</font>", "<img src=x/>"})
    EXPECT_THROW(parse_markup(bad, st), std::invalid_argument) << bad;
}

// ---------------------------------------------------------------------------------------------
// Fonts and documents

fs::path system_font(const char* name) { return fs::path(KOLVARINE_SOURCE_DIR) / "static" / "fonts" / name; }

// A folder of its own holding copies of the two fonts, removed at the end of the test.
class FontDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kolvarine-pdf-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) fs::copy_file(system_font(f), dir_ / f);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void register_here() { register_fonts(dir_ / "DejaVuSans.ttf", dir_ / "DejaVuSans-Bold.ttf"); }
  fs::path dir_;
};

// The document without its creation time (the one part that follows the wall clock).
std::string comparable(std::string pdf) {
  return std::regex_replace(pdf, std::regex("/CreationDate \\(D:[0-9Z+'-]+\\)"), "");
}

ParagraphStyle cell_style(bool bold = false) {
  ParagraphStyle st;
  st.name = bold ? "cellb" : "cell";
  st.font = bold ? FONT_BOLD : FONT_REGULAR;
  st.size = 7.4;
  st.leading = 9;
  return st;
}

// A one-column table of the paragraph `markup` at `width`, built on a thread of its own (so with
// a font map of its own, as a request on another worker would have), with the trace.
struct Built {
  std::string pdf;
  Trace trace;
};
Built build_cell(const std::string& markup, double width, LineBreaking limits = {}) {
  Built b;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      ScopedClock clock([] { return std::chrono::system_clock::time_point(std::chrono::hours(490000)); });
      ScopedLineBreaking breaking(limits);
      TraceCapture cap;
      Document doc(b.pdf);
      doc.title = "Test";
      Table t;
      t.widths = {width};
      t.rows = {{paragraph(markup, cell_style())}};
      t.rules = {table_rule(TableRule::pad_left, 0, 0, -1, -1, 3),
                 table_rule(TableRule::pad_right, 0, 0, -1, -1, 3)};
      auto footer = [](Canvas& c, const Document& d) {
        c.set_font(FONT_BOLD, 7);
        c.draw_right_string(d.pagesize.width - 40, 20, "str. " + std::to_string(d.page()));
      };
      doc.build({t}, footer, footer);
      b.trace = cap.trace();
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
  return b;
}

// The story laid out under `limits` on pages of `size`, without page callbacks, with its trace.
Built build_story(const Story& story, LineBreaking limits, PageSize size = A4) {
  Built b;
  ScopedClock clock([] { return std::chrono::system_clock::time_point(std::chrono::hours(490000)); });
  ScopedLineBreaking breaking(limits);
  TraceCapture cap;
  Document doc(b.pdf, size);
  doc.build(story, {}, {});
  b.trace = cap.trace();
  return b;
}

// Every line drawn in the trace's table cells, in order.
std::vector<std::string> drawn_lines(const Trace& t) {
  std::vector<std::string> out;
  for (const auto& part : t.tables)
    for (const auto& row : part.cells)
      for (const auto& cell : row) out.insert(out.end(), cell.lines.begin(), cell.lines.end());
  return out;
}

TEST_F(FontDir, AFailedFirstLoadRegistersNothingUntilTheFilesAreBack) {
  if (fonts_registered()) GTEST_SKIP() << "fonts already registered in this process";
  const fs::path bold = dir_ / "DejaVuSans-Bold.ttf", regular = dir_ / "DejaVuSans.ttf";
  struct Case {
    const char* what;
    std::function<void()> spoil, restore;
    fs::path named;
  } cases[] = {
      {"bold moved away", [&] { fs::rename(bold, dir_ / "aside.ttf"); },
       [&] { fs::rename(dir_ / "aside.ttf", bold); }, bold},
      {"regular not a font", [&] { std::ofstream(regular, std::ios::trunc) << "no font here"; },
       [&] { fs::copy_file(system_font("DejaVuSans.ttf"), regular, fs::copy_options::overwrite_existing); },
       regular},
      {"regular empty", [&] { std::ofstream(regular, std::ios::trunc).flush(); },
       [&] { fs::copy_file(system_font("DejaVuSans.ttf"), regular, fs::copy_options::overwrite_existing); },
       regular},
  };
  for (const auto& c : cases) {
    c.spoil();
    try {
      register_here();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named.string()), std::string::npos)
          << c.what << ": " << e.what();
    }
    EXPECT_FALSE(fonts_registered()) << c.what;
    EXPECT_THROW(build_cell("x", 100), std::logic_error) << c.what << ": a document without fonts";
    c.restore();
  }
  register_here();
  EXPECT_TRUE(fonts_registered());
  EXPECT_TRUE(build_cell("Żółw", 100).pdf.starts_with("%PDF"));
}

// The text poppler finds in a document.
std::string text_of(const std::string& pdf, const fs::path& dir) {
  const fs::path file = dir / "doc.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  platform::ProcessOptions opt;
  opt.time_limit = std::chrono::seconds(60);
  opt.env = {{"LC_ALL", "C.UTF-8"}};
  auto r = platform::run_process({"pdftotext", file.string(), "-"}, opt);
  EXPECT_TRUE(r.ok()) << r.error << r.err;
  return r.out;
}

TEST_F(FontDir, FilesChangedAfterTheFirstLoadChangeNoDocument) {
  if (fonts_registered()) GTEST_SKIP() << "fonts already registered in this process";
  register_here();
  const std::string markup = "Zażółć <b>gęślą jaźń</b> AVATAR 127.0.0.1";
  const std::string first = comparable(build_cell(markup, 60 * MM).pdf);
  const fs::path bold = dir_ / "DejaVuSans-Bold.ttf", regular = dir_ / "DejaVuSans.ttf";
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* letters;  // not drawn before: their glyphs are read after the change
  } cases[] = {
      {"regular moved away", [&] { fs::rename(regular, dir_ / "aside.ttf"); }, "Bb Cc Dd"},
      {"bold deleted", [&] { fs::remove(bold); }, "<b>Ee Ff Gg</b>"},
      // In place: the same file (and inode) now holds other bytes.
      {"regular overwritten in place",
       [&] {
         fs::copy_file(system_font("DejaVuSans.ttf"), regular, fs::copy_options::overwrite_existing);
         std::fstream f(regular, std::ios::in | std::ios::out | std::ios::binary);
         for (std::streamoff at = 0; at < 700000; at += 4096) f.seekp(at) << std::string(2048, '\x5a');
       },
       "Hh Kk Mm Ψψ"},
      {"bold made again with other bytes", [&] { fs::copy_file(regular, bold); }, "<b>Nn Pp Rr Щщ</b>"},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(comparable(build_cell(markup, 60 * MM).pdf) == first) << c.what;
    std::string shown = text_of(build_cell(c.letters, 60 * MM).pdf, dir_);
    std::string want = c.letters;
    for (const char* tag : {"<b>", "</b>"})
      if (auto p = want.find(tag); p != std::string::npos) want.erase(p, std::strlen(tag));
    EXPECT_NE(shown.find(want), std::string::npos) << c.what << ": " << shown;
  }
}

// ---------------------------------------------------------------------------------------------
// Long texts

class LongLines : public FontDir {
 protected:
  void SetUp() override {
    FontDir::SetUp();
    register_here();  // a no-op when the fonts are registered already
  }
};

// `count` code points of Polish letters and combining marks with no break opportunity.
std::string unbroken(std::size_t count) {
  const char* pieces[] = {"Zażółć", "gęślą", "jaźń", "e\xcc\xa8\xcc\x81", "z\xcc\x87", "WAVATy", "fi", "ffl"};
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; n < count; ++i) {
    const std::string p = pieces[i % 8];
    out += p;
    for (unsigned char ch : p) n += (ch & 0xC0) != 0x80;
  }
  return out;
}

TEST_F(LongLines, WindowByWindowGivesTheLinesOfTheWholeParagraph) {
  // Texts that pango breaks in every way it can: inside a word (at clusters with marks, kerned
  // pairs), at spaces, hyphens and slashes, between runs of other faces and sizes, and one grapheme
  // of forty marks; each laid out whole and window by window (windows far shorter than a line
  // included), at widths of one letter to a wide column.
  std::string marks = "a";
  for (int i = 0; i < 40; ++i) marks += "\xcc\x81";
  std::string words;
  for (int i = 0; words.size() < 3000; ++i)
    words += (i % 7 ? "Łączność " : "127.0.0.1/24;przełącznik-rdzeniowy ") + std::string(i % 5 ? "" : "x");
  std::string runs;
  for (int i = 0; runs.size() < 3000; ++i)
    runs +=
        i % 3 ? "<b>" + unbroken(20) + "</b>" : "<font size=6.5 color='#666666'>" + unbroken(15) + "</font>";
  const std::string texts[] = {unbroken(1500), words, runs, unbroken(200) + marks + unbroken(200) + marks,
                               "AVAVAVAVAV" + unbroken(700) + "<br/>" + words + "<br/><br/>" + unbroken(900)};
  const double widths[] = {2, 20 * MM, 125 * MM};
  for (std::size_t t = 0; t < std::size(texts); ++t)
    for (double w : widths) {
      // Through pango's layout only: the texts without white space would be broken apart else.
      LineBreaking pango_whole{std::size_t(1) << 40, 256};
      pango_whole.short_breaks = false;
      const Built whole = build_cell(texts[t], w, pango_whole);
      for (LineBreaking windows : {LineBreaking{64, 16}, LineBreaking{512, 256}}) {
        windows.short_breaks = false;
        const Built parts = build_cell(texts[t], w, windows);
        EXPECT_EQ(drawn_lines(parts.trace), drawn_lines(whole.trace)) << "text " << t << ", width " << w;
        EXPECT_TRUE(comparable(parts.pdf) == comparable(whole.pdf)) << "text " << t << ", width " << w;
      }
    }
}

TEST_F(LongLines, OneLineTextsShapedWithoutALayoutAsPangoSetsThem) {
  // Cell texts of every kind: plain words, addresses, marks, quotes and arrows, a kerned pair,
  // letters that would make ligatures, rare Latin letters and ASCII signs (items reused from the
  // first text of their kind), other scripts (more than one item: left to the layout), a tab and
  // a line-end space (left to the layout), at widths they fit in and ones they do not.
  const std::string texts[] = {"Kamera",
                               "Zażółć gęślą jaźń",
                               "127.0.0.1",
                               "AA:BB:CC:00:11:22",
                               "Lo\xcc\x81"
                               "dz\xcc\x81 e\xcc\xa8\xcc\x81",
                               "„cytat” → × · — &amp;&lt;&gt;",
                               "AVATAR WAVE To",
                               "office fifty ffl",
                               "Привет Łódź Αθήνα",
                               "a\tb",
                               "koniec ",
                               "ŀŉĸſ Ŋŋ ÿÀ",
                               "100% [1] {2} ~`^ @#$*",
                               "+48 22 555-01-02",
                               std::string(200, 'W')};
  for (const auto& text : texts)
    for (double w : {8.0, 30 * MM, 120 * MM}) {
      LineBreaking off;
      off.single_lines = false;
      const Built layout = build_cell(text, w, off);
      const Built shaped = build_cell(text, w);
      EXPECT_EQ(drawn_lines(shaped.trace), drawn_lines(layout.trace)) << text << ", width " << w;
      EXPECT_TRUE(comparable(shaped.pdf) == comparable(layout.pdf)) << text << ", width " << w;
    }
}

TEST_F(LongLines, TextsWithoutSpacesBrokenAsPangoBreaksThem) {
  std::string forty_marks = "a";
  for (int i = 0; i < 40; ++i) forty_marks += "\xcc\x81";
  // Addresses, serial numbers and random strings of letters, digits and separators (kerned pairs,
  // Polish letters, hyphens, slashes and apostrophes that pango may break at; a space leaves the
  // text to the layout), long words with combining marks and graphemes of forty marks, one cell
  // each in a one-column table, at widths of under a letter to about the text's: the same lines and
  // bytes as pango's layout of the whole text gives.
  std::vector<std::string> texts = {
      "02:4B:56:00:25:41",
      "127.20.31.208",
      "SN100000",
      "AVAVAVAVAVAV",
      "T.Y.W.V.A.L.T.Y",
      "Zażółćgęśląjaźń",
      "ŁÓDŹ:ŻÓŁW:ĄĘ",
      "WAVATyTo77.7",
      "fe80::1ff:fe23:4567:890a",
      "x",
      "przełącznik-rdzeniowy/Łódź-Bałuty",
      std::string("e\xcc\xa8\xcc\x81") + "e\xcc\xa8\xcc\x81" + "e\xcc\xa8\xcc\x81" + "e\xcc\xa8\xcc\x81",
      unbroken(700),
      unbroken(100) + forty_marks + unbroken(100) + forty_marks,
      "CAM 1-1"};
  std::mt19937 random(37);
  const std::vector<std::string> pieces = {"0", "7", "A", "V", "T", "W", "Y", "L", "o", "j", "a", "f",
                                           "i", ":", ".", "ą", "ł", "ż", "Ó", "-", "/", "'", "_", "#"};
  for (int i = 0; i < 80; ++i) {
    std::string t;
    const int n = 3 + static_cast<int>(random() % 28);
    for (int k = 0; k < n; ++k) t += pieces[random() % (i % 3 ? pieces.size() - 5 : pieces.size())];
    texts.push_back(t);
  }
  for (double w : {2.0, 6.0, 9.5, 14.0, 19.0, 23.3, 30.0, 37.0, 44.4, 53.4, 63.3, 70.0, 83.1}) {
    Table t;
    t.widths = {w + 6};
    for (const auto& text : texts) t.rows.push_back({paragraph(text, cell_style())});
    t.rules = {table_rule(TableRule::pad_left, 0, 0, -1, -1, 3),
               table_rule(TableRule::pad_right, 0, 0, -1, -1, 3)};
    auto build = [&](bool fast) {
      LineBreaking limits;
      limits.short_breaks = fast;
      return build_story({t}, limits);
    };
    const Built layout = build(false), fast = build(true);
    EXPECT_EQ(drawn_lines(fast.trace), drawn_lines(layout.trace)) << "width " << w;
    EXPECT_TRUE(comparable(fast.pdf) == comparable(layout.pdf)) << "width " << w;
  }
}

TEST_F(LongLines, CellsShapedOnHelperThreadsDrawAsTheLayoutThreadShapesThem) {
  // A long table in the shape of a device list (names with spaces, addresses, MAC addresses and
  // serial numbers that wrap, Polish letters, digits only, bold cells, repeated labels) with cells
  // that stay on the layout thread among them (other scripts, combining marks, spaced texts that
  // wrap, several runs), and a short table after it: laid out with and without the helpers, the
  // same lines and bytes. Each way is built twice, the second time from the kept texts.
  ParagraphStyle p = cell_style(false), b = cell_style(true);
  std::mt19937 random(11);
  auto serial = [&random] {
    std::string t = "SN";
    for (int k = 0; k < 4 + static_cast<int>(random() % 12); ++k) t += "0123456789ABCDEFWVAT"[random() % 20];
    return t;
  };
  const std::string odd[] = {"Привет",
                             "Lo\xcc\x81"
                             "dz\xcc\x81",
                             "ulica Północna róg Zachodniej bardzo długa nazwa", "<b>pogrubiony</b> i zwykły",
                             "x"};
  Table big;
  big.widths = {22 * MM, 44 * MM, 24 * MM, 28 * MM, 30 * MM, 18 * MM};
  big.repeat_rows = 1;
  big.rows.push_back({paragraph("Typ", b), paragraph("Nazwa", b), paragraph("IP", b), paragraph("MAC", b),
                      paragraph("Nr seryjny", b), paragraph("Status", b)});
  for (int r = 0; r < 1300; ++r) {
    const std::string n = std::to_string(r);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:4B:%02X:%02X:%02X:41", r % 256, (r * 7) % 256, (r * 13) % 256);
    big.rows.push_back({paragraph(r % 3 ? "Kamera" : "Przełącznik", p),
                        paragraph(r % 17 == 5 ? odd[r % 5] : "Kamera wjazd " + n + " Łódź", r % 11 ? p : b),
                        paragraph("10.20." + std::to_string(r / 256) + "." + std::to_string(r % 256), p),
                        paragraph(mac, p), paragraph(r % 29 == 3 ? std::string(60, 'W') : serial(), p),
                        paragraph(r % 5 ? "aktywne" : "1234567", p)});
  }
  big.rules = {table_rule(TableRule::grid, 0, 0, -1, -1, 0.3, hex_color("#c9d3e0")),
               table_rule(TableRule::pad_left, 0, 0, -1, -1, 3),
               table_rule(TableRule::pad_right, 0, 0, -1, -1, 3)};
  Table small = big;
  small.rows.resize(40);
  auto build = [&](bool helpers) {
    LineBreaking limits;
    limits.helpers = helpers;
    return build_story({big, small}, limits, landscape(A4));
  };
  const Built alone = build(false);
  for (bool again : {false, true}) {
    const Built helped = build(true);
    EXPECT_GT(helped.trace.pages.size(), 30u);
    EXPECT_EQ(drawn_lines(helped.trace), drawn_lines(alone.trace)) << "again " << again;
    EXPECT_TRUE(comparable(helped.pdf) == comparable(alone.pdf)) << "again " << again;
  }
}

TEST_F(LongLines, A120000CharacterFieldKeepsEveryCharacter) {
  const std::string text = unbroken(120000);
  const Built b = build_cell(text, 125 * MM);
  const std::vector<std::string> lines = drawn_lines(b.trace);
  std::string joined;
  for (const auto& l : lines) joined += l;
  EXPECT_TRUE(joined == text) << "drawn " << joined.size() << " of " << text.size() << " bytes";
  EXPECT_GT(lines.size(), 1000u);
  EXPECT_GT(b.trace.pages.size(), 10u);
}

TEST_F(LongLines, AStoryMadeWhileItIsLaidOutGivesTheSameDocument) {
  // Groups kept together, a table over several pages and paragraphs after it: handed over block by
  // block while the layout runs (the maker slowed down now and then so that the layout waits for
  // it), the same bytes and trace as the whole story at once.
  ParagraphStyle p = cell_style(false);
  auto story_block = [&](int i) -> Block {
    if (i % 4 == 3) {
      Table t;
      t.widths = {40 * MM, 60 * MM};
      t.repeat_rows = 1;
      for (int r = 0; r < (i == 7 ? 150 : 6); ++r)
        t.rows.push_back({paragraph("Wiersz " + std::to_string(r), p),
                          paragraph(r % 5 ? "AA:BB:CC:00:11:" + std::to_string(r) : unbroken(90), p)});
      t.rules = {table_rule(TableRule::grid, 0, 0, -1, -1, 0.3, hex_color("#c9d3e0"))};
      KeepTogether k;
      k.blocks.push_back(paragraph("<b>Grupa " + std::to_string(i) + "</b>", p));
      k.blocks.push_back(std::move(t));
      return k;
    }
    if (i % 4 == 1) return Spacer{1, 4 * MM};
    return paragraph("Akapit " + std::to_string(i) + " " + unbroken(40 * i), p);
  };
  const int count = 16;
  auto build_both = [&](bool streamed) {
    Built b;
    ScopedClock clock([] { return std::chrono::system_clock::time_point(std::chrono::hours(490000)); });
    TraceCapture cap;
    Document doc(b.pdf);
    auto footer = [](Canvas& c, const Document& d) {
      c.draw_string(40, 20, "str. " + std::to_string(d.page()));
    };
    if (streamed) {
      doc.build(
          [&](const Document::BlockSink& add) {
            for (int i = 0; i < count; ++i) {
              if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              add(story_block(i));
            }
          },
          footer, footer);
    } else {
      Story story;
      for (int i = 0; i < count; ++i) story.push_back(story_block(i));
      doc.build(story, footer, footer);
    }
    b.trace = cap.trace();
    return b;
  };
  const Built whole = build_both(false), streamed = build_both(true);
  EXPECT_GT(whole.trace.pages.size(), 3u);
  EXPECT_EQ(drawn_lines(streamed.trace), drawn_lines(whole.trace));
  EXPECT_TRUE(comparable(streamed.pdf) == comparable(whole.pdf));
}

TEST_F(LongLines, AMakerThatFailsFailsTheDocumentAndTheNextOneIsBuilt) {
  ParagraphStyle p = cell_style(false);
  std::string out = "untouched";
  Document doc(out);
  EXPECT_THROW(doc.build(
                   [&](const Document::BlockSink& add) {
                     for (int i = 0; i < 200; ++i) add(paragraph("Akapit " + std::to_string(i), p));
                     throw std::out_of_range("no such column");
                   },
                   {}, {}),
               std::out_of_range);
  EXPECT_EQ(out, "untouched");
  // A layout error (here an unknown table font) reaches the caller even while the maker goes on.
  Table bad;
  bad.widths = {30 * MM};
  bad.rows = {{std::string("x")}};
  bad.rules = {table_rule(TableRule::font, 0, 0, -1, -1, 0, {}, "Helvetica")};
  EXPECT_THROW(doc.build(
                   [&](const Document::BlockSink& add) {
                     add(std::move(bad));
                     for (int i = 0; i < 50; ++i) add(paragraph("Akapit " + std::to_string(i), p));
                   },
                   {}, {}),
               std::invalid_argument);
  EXPECT_EQ(out, "untouched");
  doc.build([&](const Document::BlockSink& add) { add(paragraph("Dalej", p)); }, {}, {});
  EXPECT_TRUE(out.starts_with("%PDF"));
}

// A table of `rows` data rows after a header row, tinted every other row as the reports tint
// them; cells of several lines, a word wider than its column and a row taller than a page among
// them. Whole, or (with `feed`) the header row alone, the rest to come through the feed made
// here (feed_rows gives them, `batch` rows at a time).
Table fed_or_whole(int rows, std::shared_ptr<TableFeed>* feed) {
  ParagraphStyle p = cell_style(false);
  auto row = [&p](int r) -> std::vector<Cell> {
    std::string third = r % 7 ? "AA:BB:CC:00:11:" + std::to_string(r % 100) : unbroken(80);
    if (r == 300) third = std::string(7000, 'x') + " " + unbroken(9000);
    return {paragraph("Wiersz " + std::to_string(r), p), paragraph(third, p),
            r % 5 ? Cell(std::string("10.0.0." + std::to_string(r % 250))) : Cell(std::string("a\nb"))};
  };
  auto tints = [](int from, int to) {
    std::vector<TableRule> out;
    for (int i = from; i < to; ++i)
      if (i % 2 == 0) out.push_back(table_rule(TableRule::background, 0, i, -1, i, 0, hex_color("#f8fafd")));
    return out;
  };
  Table t;
  t.widths = {30 * MM, 40 * MM, 30 * MM};
  t.repeat_rows = 1;
  t.rows.push_back({paragraph("<b>Nazwa</b>", p), paragraph("<b>MAC</b>", p), std::string("IP")});
  t.rules = {table_rule(TableRule::grid, 0, 0, -1, -1, 0.3, hex_color("#c9d3e0")),
             table_rule(TableRule::pad_left, 0, 0, -1, -1, 3),
             table_rule(TableRule::pad_right, 0, 0, -1, -1, 3),
             table_rule(TableRule::background, 0, 0, -1, 0, 0, hex_color("#eef3fb")),
             table_rule(TableRule::font, 0, 0, -1, 0, 0, {}, std::string(FONT_BOLD))};
  if (!feed) {
    for (int r = 1; r <= rows; ++r) t.rows.push_back(row(r));
    std::vector<TableRule> all = tints(1, rows + 1);
    t.rules.insert(t.rules.end(), all.begin(), all.end());
    return t;
  }
  *feed = std::make_shared<TableFeed>();
  t.feed = *feed;
  return t;
}
void feed_rows(TableFeed& feed, int rows, int batch) {
  Table whole = fed_or_whole(rows, nullptr);
  for (int first = 1; first <= rows; first += batch) {
    const int end = std::min(rows + 1, first + batch);
    std::vector<std::vector<Cell>> part(whole.rows.begin() + first, whole.rows.begin() + end);
    std::vector<TableRule> rules;
    for (const TableRule& r : whole.rules)
      if (r.kind == TableRule::background && r.r0 >= first && r.r0 < end) rules.push_back(r);
    if (first % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the layout waits
    feed.add(std::move(part), std::move(rules));
  }
  feed.end();
}

TEST_F(LongLines, ATableFedRowsWhileItIsLaidOutIsTheWholeTable) {
  ParagraphStyle p = cell_style(false);
  // 600 rows in batches of 1, 37 and 600, over many pages (a row taller than a page among them);
  // only a header row; and the same table kept together with a heading (its height needs every
  // row): the same bytes and trace as the tables whole.
  for (const auto& [rows, batch, kept] :
       {std::tuple{600, 37, false}, std::tuple{600, 1, false}, std::tuple{600, 600, false},
        std::tuple{0, 5, false}, std::tuple{40, 7, true}}) {
    auto story = [&](Table t) -> Block {
      if (!kept) return t;
      KeepTogether k;
      k.blocks.push_back(paragraph("<b>Grupa</b>", p));
      k.blocks.push_back(std::move(t));
      return k;
    };
    Built whole, fed;
    {
      ScopedClock clock([] { return std::chrono::system_clock::time_point(std::chrono::hours(490000)); });
      TraceCapture cap;
      Document doc(whole.pdf);
      doc.build({paragraph("Przed", p), story(fed_or_whole(rows, nullptr)), paragraph("Po", p)}, {},
                {});
      whole.trace = cap.trace();
    }
    {
      ScopedClock clock([] { return std::chrono::system_clock::time_point(std::chrono::hours(490000)); });
      TraceCapture cap;
      Document doc(fed.pdf);
      doc.build(
          [&](const Document::BlockSink& add) {
            add(paragraph("Przed", p));
            std::shared_ptr<TableFeed> feed;
            add(story(fed_or_whole(rows, &feed)));
            feed_rows(*feed, rows, batch);
            add(paragraph("Po", p));
          },
          {}, {});
      fed.trace = cap.trace();
    }
    if (rows > 100) {
      EXPECT_GT(whole.trace.pages.size(), 10u);
    }
    EXPECT_EQ(drawn_lines(fed.trace), drawn_lines(whole.trace)) << rows << " rows by " << batch;
    EXPECT_EQ(fed.trace.tables.size(), whole.trace.tables.size()) << rows << " rows by " << batch;
    EXPECT_TRUE(comparable(fed.pdf) == comparable(whole.pdf)) << rows << " rows by " << batch;
  }
}

TEST_F(LongLines, AFeedThatIsNotFinishedOrBreaksItsRulesFailsTheDocument) {
  ParagraphStyle p = cell_style(false);
  std::string out = "untouched";
  Document doc(out);
  auto fails = [&](const std::function<void(const Document::BlockSink&)>& make) {
    try {
      doc.build(make, {}, {});
    } catch (const std::exception& e) {
      EXPECT_EQ(out, "untouched");
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The maker fails while the layout waits for rows: its error, not a wait for ever.
  EXPECT_EQ(fails([&](const Document::BlockSink& add) {
              std::shared_ptr<TableFeed> feed;
              add(fed_or_whole(0, &feed));
              Table whole = fed_or_whole(80, nullptr);
              feed->add({whole.rows.begin() + 1, whole.rows.end()});
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              throw std::out_of_range("no such column");
            }),
            "no such column");
  // The maker returns without ending the feed.
  EXPECT_EQ(fails([&](const Document::BlockSink& add) {
              std::shared_ptr<TableFeed> feed;
              add(fed_or_whole(0, &feed));
              add(paragraph("Po", p));
            }),
            "the rows of a table were not all given");
  // A batch's rule covering rows of another batch; a table rule counting rows from the end.
  EXPECT_EQ(fails([&](const Document::BlockSink& add) {
              std::shared_ptr<TableFeed> feed;
              add(fed_or_whole(0, &feed));
              Table whole = fed_or_whole(4, nullptr);
              feed->add({whole.rows.begin() + 1, whole.rows.end()},
                        {table_rule(TableRule::background, 0, 0, -1, 0, 0, hex_color("#ff0000"))});
              feed->end();
            }),
            "a rule of a batch of table rows covers other rows");
  EXPECT_EQ(fails([&](const Document::BlockSink& add) {
              std::shared_ptr<TableFeed> feed;
              Table t = fed_or_whole(0, &feed);
              t.rules.push_back(table_rule(TableRule::background, 0, -2, -1, -1, 0, hex_color("#ff0000")));
              add(std::move(t));
              feed->end();
            }),
            "a rule of a table whose rows are still coming counts rows from the end");
  // A whole story may not hold a table whose rows are still coming.
  std::shared_ptr<TableFeed> open;
  EXPECT_THROW(doc.build({fed_or_whole(0, &open)}, {}, {}), std::invalid_argument);
  EXPECT_EQ(out, "untouched");
  doc.build([&](const Document::BlockSink& add) { add(paragraph("Dalej", p)); }, {}, {});
  EXPECT_TRUE(out.starts_with("%PDF"));
}

// ---------------------------------------------------------------------------------------------
// Pages drawn on the drawing thread

// A story of about thirty pages: paragraphs, a long table with a grid, tinted rows and a repeated
// header, a table whose cells have grids of their own, and page callbacks drawing texts (Polish
// letters, combining marks, a letter the fonts lack, in colours, saved and restored states).
Story drawing_story() {
  ParagraphStyle p = cell_style(false);
  Story story;
  story.push_back(paragraph("<b>Wykaz</b> <font size=12 color='#1f4e79'>zażółć gęślą jaźń</font>", p));
  Table t;
  t.widths = {30 * MM, 50 * MM, 40 * MM};
  t.repeat_rows = 1;
  t.rows.push_back({paragraph("<b>Lp.</b>", p), paragraph("<b>Nazwa</b>", p), std::string("Adres")});
  for (int r = 1; r < 700; ++r)
    t.rows.push_back({paragraph(std::to_string(r), p),
                      paragraph(r % 9 ? "Kamera " + std::to_string(r) : unbroken(60), p),
                      std::string(r % 4 ? "10.0.0." + std::to_string(r % 250) : "AA:BB:CC\n00:11:22")});
  t.rules = {table_rule(TableRule::grid, 0, 0, -1, -1, 0.3, hex_color("#c9d3e0")),
             table_rule(TableRule::background, 0, 0, -1, 0, 0, hex_color("#e8eef6")),
             table_rule(TableRule::background, 1, 5, 2, 9, 0, hex_color("#fff2cc")),
             table_rule(TableRule::font, 2, 1, 2, -1, 0, {}, std::string(FONT_BOLD))};
  story.push_back(std::move(t));
  story.push_back(PageBreak{});
  Table boxes;
  boxes.widths = {60 * MM, 60 * MM};
  for (int r = 0; r < 40; ++r)
    boxes.rows.push_back({std::string("Pole " + std::to_string(r)), paragraph("Wartość " + unbroken(r), p)});
  boxes.rules = {table_rule(TableRule::grid, 0, 0, 0, -1, 0.5, hex_color("#333333")),
                 table_rule(TableRule::grid, 1, 0, 1, -1, 1.0, hex_color("#990000"))};
  story.push_back(std::move(boxes));
  story.push_back(paragraph(unbroken(3000), p));
  return story;
}

void drawing_footer(Canvas& c, const Document& d) {
  c.save_state();
  c.set_font(FONT_BOLD, 9);
  c.set_fill_color(hex_color("#1f4e79"));
  c.draw_string(40, 30, "Łódź — e\xcc\xa8\xcc\x81 z\xcc\x87 \xe4\xb8\xad");
  c.restore_state();
  c.set_font(FONT_REGULAR, 7);
  c.draw_right_string(d.pagesize.width - 40, 20, "str. " + std::to_string(d.page()));
}

Built build_drawn(const Story& story, PageOutput output) {
  Built b;
  ScopedClock clock([] { return std::chrono::system_clock::time_point(std::chrono::hours(490000)); });
  ScopedPageOutput drawn(output);
  TraceCapture cap;
  Document doc(b.pdf);
  doc.title = "Wykaz";
  doc.author = "Kolvarine";
  doc.build(story, drawing_footer, drawing_footer);
  b.trace = cap.trace();
  return b;
}

TEST_F(LongLines, PagesDrawnBesideTheLayoutAreThePagesDrawnInPlace) {
  const Story story = drawing_story();
  const Built in_place = build_drawn(story, {false, 0});
  const Built beside = build_drawn(story, {true, 0});
  EXPECT_GT(beside.trace.pages.size(), 20u);
  EXPECT_EQ(beside.trace.pages.size(), in_place.trace.pages.size());
  EXPECT_EQ(drawn_lines(beside.trace), drawn_lines(in_place.trace));
  EXPECT_TRUE(comparable(beside.pdf) == comparable(in_place.pdf));
}

TEST_F(LongLines, ADrawingOrLayoutErrorFailsTheDocumentAndTheNextOneIsBuilt) {
  const Story story = drawing_story();
  const std::string good = comparable(build_drawn(story, {}).pdf);
  const int pages = static_cast<int>(build_drawn(story, {}).trace.pages.size());
  for (bool beside : {true, false})
    for (int page : {1, 4, pages - 1, pages}) {
      std::string out = "untouched";
      ScopedPageOutput failing({beside, page});
      Document doc(out);
      try {
        doc.build(story, drawing_footer, drawing_footer);
        ADD_FAILURE() << "no error, page " << page;
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("PDF output: ")) << e.what();
      }
      EXPECT_EQ(out, "untouched") << "page " << page;
    }
  // A page callback failing while earlier pages wait to be drawn.
  std::string out = "untouched";
  Document doc(out);
  auto failing = [](Canvas& c, const Document& d) {
    if (d.page() == 12) throw std::length_error("footer");
    drawing_footer(c, d);
  };
  EXPECT_THROW(doc.build(story, drawing_footer, failing), std::length_error);
  EXPECT_EQ(out, "untouched");
  // A bad row far down a long table, met once its first pages are drawn.
  Table bad;
  bad.widths = {30 * MM};
  for (int r = 0; r < 900; ++r) bad.rows.push_back({std::string("Wiersz " + std::to_string(r))});
  bad.rows.push_back({std::string("a"), std::string("b")});
  EXPECT_THROW(doc.build({bad}, drawing_footer, drawing_footer), std::invalid_argument);
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(comparable(build_drawn(story, {}).pdf) == good);
}

}  // namespace
}  // namespace kolvarine::pdf

// fontconfig keeps the patterns of the fonts it matched for as long as the process runs (the font
// maps live for the whole process): not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
