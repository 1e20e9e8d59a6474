/*
 * Supplies the pieces that the report functions assemble into a PDF: registered fonts, styles,
 * paragraphs, ruled tables, heading and footer. A report takes its styles first, because that step
 * registers the fonts, then gets a document with its footer callback, fills a story and has the
 * document build it into the caller's buffer. Data text goes through P, which shows mark-up
 * characters literally, while PM lets tags take effect. The footer runs later, during the build,
 * so it keeps its own copies of the texts it needs. The state shared between reports here is the
 * font registration, which lasts for the whole process.
 */
#include "wydruki/base.hpp"

#include "lib/paths.hpp"
#include "lib/timefmt.hpp"
#include "lib/utf8.hpp"

namespace kolvarine::wydruki {

std::filesystem::path FONT_DIR() { return base_dir() / "static" / "fonts"; }

bool _zarejestrowane() { return fonts_registered(); }

void _fonty() {
  if (fonts_registered()) return;
  const auto dir = FONT_DIR();
  register_fonts(dir / "DejaVuSans.ttf", dir / "DejaVuSans-Bold.ttf");
}

Styles _style() {
  // Registration comes first so that a missing font file fails here, before a report has built
  // anything with the styles.
  _fonty();
  // The two numbers after the font are size and leading, and the two after the alignment are the
  // space before and after, all in points; h1 is 15 pt type on 19 pt lines with 2 mm below it.
  auto style = [](std::string name, std::string_view font, double size, double leading, Align align,
                  double before, double after, std::string_view color) {
    return ParagraphStyle{std::move(name), std::string(font), size, leading, align, before,
                          after,           hex_color(color)};
  };
  Styles st;
  st.emplace("h1", style("h1", FONT_BOLD, 15, 19, Align::center, 0, 2 * MM, "#000000"));
  st.emplace("h2", style("h2", FONT_BOLD, 11, 14, Align::left, 4 * MM, 1.5 * MM, "#0b2545"));
  st.emplace("p", style("p", FONT_REGULAR, 8.5, 11, Align::left, 0, 0, "#000000"));
  st.emplace("small", style("small", FONT_REGULAR, 7.2, 9, Align::left, 0, 0, "#555555"));
  st.emplace("cell", style("cell", FONT_REGULAR, 7.4, 9, Align::left, 0, 0, "#000000"));
  st.emplace("cellb", style("cellb", FONT_BOLD, 7.4, 9, Align::left, 0, 0, "#000000"));
  st.emplace("center", style("center", FONT_REGULAR, 8.5, 11, Align::center, 0, 0, "#000000"));
  return st;
}

std::string _esc(std::string_view txt) {
  std::string out;
  out.reserve(txt.size());
  // One pass over the input, so an "&" that was just written is not escaped again: "&<" gives
  // "&amp;&lt;". Going byte by byte is fine for UTF-8, as the bytes of a multi-byte character
  // never equal these ASCII signs.
  for (char c : txt) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string _esc(const ojson& txt) {
  if (txt.is_null()) return "";
  if (txt.is_string()) return _esc(std::string_view(txt.get_ref<const std::string&>()));
  return _esc(std::string_view(value_text(txt)));
}

// Data text that the mark-up parser would give back as it is (valid UTF-8 without NUL, no white
// space but single inner blanks) is one run of the style as it stands: what parsing its escaped
// form gives, without escaping and parsing it (every table cell of every report is one).
Paragraph P(std::string_view txt, const ParagraphStyle& st) {
  // A blank at either end sends the text to the parser, which trims it. The loop below also relies
  // on this test: its last character is not a blank, so reading txt[i + 1] after a blank stays
  // inside the text.
  bool plain = txt.empty() || (txt.front() != ' ' && txt.back() != ' ');
  for (std::size_t i = 0; plain && i < txt.size(); ++i) {
    const char c = txt[i];
    plain = c != '\0' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' &&
            !(c == ' ' && txt[i + 1] == ' ');
  }
  if (!plain || !utf8::is_valid(txt)) return paragraph(_esc(txt), st);
  // An empty text still gets one line, just without a run in it.
  Paragraph p{st, RunLines(1)};
  if (!txt.empty()) p.lines[0].push_back(Run{std::string(txt), st.font == FONT_BOLD, st.size, st.color});
  return p;
}
Paragraph P(const ojson& txt, const ParagraphStyle& st) {
  if (txt.is_string()) return P(std::string_view(txt.get_ref<const std::string&>()), st);
  if (txt.is_null()) return P(std::string_view(), st);
  return P(std::string_view(value_text(txt)), st);
}
Paragraph PM(std::string_view markup, const ParagraphStyle& st) { return paragraph(markup, st); }

Table _tabela(std::vector<std::vector<Cell>> rows, std::vector<double> widths, const Styles&, bool header,
              bool zebra) {
  Table t;
  t.rows = std::move(rows);
  t.widths = std::move(widths);
  t.repeat_rows = header ? 1 : 0;
  const Color grid = hex_color("#c9d3e0");
  using R = TableRule;
  // Each rule covers a cell range given as first column, first row, last column, last row, where
  // -1 stands for the last one. These apply to the whole table; the font rules act on plain string
  // cells, while Paragraph cells keep their own style.
  t.rules = {
      table_rule(R::font, 0, 0, -1, -1, 0, {}, std::string(FONT_REGULAR)),
      table_rule(R::font_size, 0, 0, -1, -1, 7.4),
      table_rule(R::valign_top, 0, 0, -1, -1),
      table_rule(R::grid, 0, 0, -1, -1, 0.3, grid),
      table_rule(R::pad_left, 0, 0, -1, -1, 3),
      table_rule(R::pad_right, 0, 0, -1, -1, 3),
      table_rule(R::pad_top, 0, 0, -1, -1, 2),
      table_rule(R::pad_bottom, 0, 0, -1, -1, 2),
  };
  if (header) {
    t.rules.push_back(table_rule(R::background, 0, 0, -1, 0, 0, hex_color("#eef3fb")));
    // This must come after the font rule for the whole table, because the later rule wins for the
    // header cells.
    t.rules.push_back(table_rule(R::font, 0, 0, -1, 0, 0, {}, std::string(FONT_BOLD)));
  }
  if (zebra) {
    // Tinting starts below the header so that the header keeps its own background: a table of 5
    // rows with a header gets tints on rows 2 and 4.
    std::vector<TableRule> tints = zebra_rules(header ? 1 : 0, static_cast<int>(t.rows.size()));
    t.rules.insert(t.rules.end(), tints.begin(), tints.end());
  }
  return t;
}

std::vector<TableRule> zebra_rules(int from, int to) {
  std::vector<TableRule> rules;
  const Color tint = hex_color("#f8fafd");
  // Parity follows the row's index in the table, not its distance from `from`: 3..5 tints row 4
  // alone. An empty range gives no rules.
  for (int i = from; i < to; ++i)
    if (i % 2 == 0) rules.push_back(table_rule(TableRule::background, 0, i, -1, i, 0, tint));
  return rules;
}

std::string setting_text(const ojson& s, std::string_view key) {
  if (!s.is_object()) return "";
  auto it = s.find(key);
  if (it == s.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return value_text(*it);
}

namespace {

// The longest start of `text` (in code points) that, followed by `tail`, is at most `room` wide;
// shortened texts end with "…".
std::string fitted(Canvas& canvas, const std::string& raw, const std::string& tail, double room) {
  if (canvas.string_width(raw + tail) <= room) return raw;
  const std::string text = utf8::decode_replace(raw);
  // Blanks before the cut are dropped so that the ellipsis touches a word: "ulica Nowa" cut at 6
  // gives "ulica…".
  auto start = [&text](std::size_t n) {
    std::string t = utf8::cut(text, n);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t + "…";
  };
  std::size_t lo = 0, hi = utf8::length(text);
  // A long text whose first SEARCHED code points are already too wide is searched within those:
  // the longest start that fits is shorter, so the answer is the same at a bounded cost per page.
  constexpr std::size_t SEARCHED = 200;
  if (hi > SEARCHED && canvas.string_width(start(SEARCHED) + tail) > room) hi = SEARCHED - 1;
  // Binary search for the largest count that fits; lo is 0 or a count that was measured to fit.
  // Rounding mid up is what ends the loop: with lo 4 and hi 5, rounding down would give 4 again
  // and again. If nothing fits, the result is "…" alone, even when that is wider than the room.
  while (lo < hi) {
    std::size_t mid = (lo + hi + 1) / 2;
    if (canvas.string_width(start(mid) + tail) <= room)
      lo = mid;
    else
      hi = mid - 1;
  }
  return start(lo);
}

}  // namespace

PageCallback _stopka(const ojson& s, std::string tytul) {
  std::string lead = setting_text(s, "nazwa_klienta") + " " + setting_text(s, "nazwa_miasta") + " · ";
  return [lead, tytul = std::move(tytul)](Canvas& canvas, const Document& doc) {
    canvas.save_state();
    // The font has to be set before the widths below are measured, since they depend on it.
    canvas.set_font(FONT_REGULAR, 7);
    canvas.set_fill_color(hex_color("#666666"));
    const double width = doc.pagesize.width;
    const std::string number = "str. " + std::to_string(doc.page());
    const std::string tail = " · Kolvarine · " + timefmt::local_text(report_now(), "%Y-%m-%d %H:%M");
    // A left text too long for the line is shortened (the title first) so that it stays clear of
    // the page number and on the sheet.
    const double room = width - doc.right_margin - canvas.string_width(number) - 4 * MM - doc.left_margin;
    std::string left = lead + tytul + tail;
    if (canvas.string_width(left) > room) {
      // When lead and tail alone fill the line, the room left for the title is negative and the
      // title shrinks to "…". The next step then cuts the whole line from its end, losing the time
      // as well.
      left = lead + fitted(canvas, tytul, tail, room - canvas.string_width(lead)) + tail;
      if (canvas.string_width(left) > room) left = fitted(canvas, left, "", room);
    }
    canvas.draw_string(doc.left_margin, 8 * MM, left);
    canvas.draw_right_string(width - doc.right_margin, 8 * MM, number);
    canvas.restore_state();
  };
}

std::pair<Document, PageCallback> _doc(std::string& buf, const ojson& s, const std::string& tytul,
                                       PageSize pagesize) {
  // The document writes into buf, so the caller must keep buf alive until the build is done.
  Document doc(buf, pagesize);
  doc.left_margin = 14 * MM;
  doc.right_margin = 14 * MM;
  doc.top_margin = 14 * MM;
  // The bottom margin leaves room for the footer, whose baseline lies 8 mm above the sheet's edge.
  doc.bottom_margin = 16 * MM;
  doc.title = tytul;
  doc.author = "Kolvarine";
  return {std::move(doc), _stopka(s, tytul)};
}

void _naglowek(Story& story, const Styles& st, const ojson& s, const std::string& tytul,
               const ojson& podtytul) {
  story.emplace_back(P(tytul, st.at("h1")));
  std::string line = setting_text(s, "nazwa_klienta") + " " + setting_text(s, "nazwa_miasta") +
                     " · stan na " + timefmt::local_text(report_now(), "%Y-%m-%d %H:%M");
  std::string sub =
      podtytul.is_null() ? "" : (podtytul.is_string() ? podtytul.get<std::string>() : value_text(podtytul));
  if (!sub.empty()) line += " · " + sub;
  // The line goes through P, so callers pass the subtitle unescaped.
  story.emplace_back(P(line, st.at("center")));
  story.emplace_back(Spacer{1, 4 * MM});
}

}  // namespace kolvarine::wydruki
