// The common base of every report: fonts, the seven paragraph styles, escaping, the standard table,
// the page footer, the document set-up and the heading block.
#pragma once

#include "lib/json_text.hpp"
#include "lib/pdf/engine.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kolvarine::wydruki {

// The reports are written in the layout engine's terms (paragraphs, tables, the document).
using namespace kolvarine::pdf;

// The folder of the report fonts: static/fonts under the application directory.
std::filesystem::path FONT_DIR();

// Whether the report fonts have been registered in this process (never reset once true).
bool _zarejestrowane();

// Registers "DejaVu" (DejaVuSans.ttf) and "DejaVu-Bold" (DejaVuSans-Bold.ttf) from FONT_DIR once per
// process. Throws naming the file that is missing or unreadable; the next call tries again.
void _fonty();

// Style key -> paragraph style: h1, h2, p, small, cell, cellb, center.
using Styles = std::map<std::string, ParagraphStyle, std::less<>>;

// New style objects on every call; registers the fonts first.
Styles _style();

// Text form of `txt` ("" for null) with "&", "<" and ">" replaced by their references, in that order.
std::string _esc(const ojson& txt);
std::string _esc(std::string_view txt);
inline std::string _esc(const char* txt) { return _esc(std::string_view(txt)); }
inline std::string _esc(const std::string& txt) { return _esc(std::string_view(txt)); }

// A paragraph of data text (escaped) in the style `st`.
Paragraph P(const ojson& txt, const ParagraphStyle& st);
Paragraph P(std::string_view txt, const ParagraphStyle& st);
inline Paragraph P(const char* txt, const ParagraphStyle& st) { return P(std::string_view(txt), st); }
inline Paragraph P(const std::string& txt, const ParagraphStyle& st) { return P(std::string_view(txt), st); }

// A paragraph of mark-up taken as it is (the caller escapes every data piece).
Paragraph PM(std::string_view markup, const ParagraphStyle& st);

// The standard report table: widths in points; `header` makes the first row the bold, tinted header
// repeated on continuation pages; `zebra` tints every other row.
Table _tabela(std::vector<std::vector<Cell>> rows, std::vector<double> widths, const Styles& st,
              bool header = true, bool zebra = true);

// The zebra rules of the standard table for its rows from..to-1 (counted from its first row): a
// tint for every even row index, in ascending order.
std::vector<TableRule> zebra_rules(int from, int to);

// A setting of the mapping `s` as text: "" when absent, other values in their text form.
std::string setting_text(const ojson& s, std::string_view key);

// The footer drawn on every page: client, city, title, "Kolvarine" and the time of drawing at the
// left, "str. N" at the right.
PageCallback _stopka(const ojson& s, std::string tytul);

// The document (margins, title, author "Kolvarine") writing into `buf`, with its footer function.
std::pair<Document, PageCallback> _doc(std::string& buf, const ojson& s, const std::string& tytul,
                                       PageSize pagesize = A4);

// Appends the title, the "stan na" line (with the subtitle when not empty) and a 4 mm spacer.
void _naglowek(Story& story, const Styles& st, const ojson& s, const std::string& tytul,
               const ojson& podtytul = "");

}  // namespace kolvarine::wydruki
