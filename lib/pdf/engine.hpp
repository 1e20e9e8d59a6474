// A PDF layout engine: paragraphs with a small inline mark-up, spacers, tables, groups kept
// together and page breaks, flowed into one frame per page of a PDF document built in memory over
// cairo and pango. Only the two report fonts exist for it: a private fontconfig configuration
// holds nothing else, so no system font can stand in for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kolvarine::pdf {

inline constexpr double MM = 72.0 / 25.4;

struct Color {
  double r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};
// "#rrggbb" (the leading "#" optional); throws std::invalid_argument otherwise.
Color hex_color(std::string_view text);
// The colour as "#rrggbb" in lower case.
std::string hex_text(Color c);

struct PageSize {
  double width = 0, height = 0;
  bool operator==(const PageSize&) const = default;
};
inline constexpr PageSize A4{595.2755905511812, 841.8897637795275};
constexpr PageSize landscape(PageSize p) { return p.width > p.height ? p : PageSize{p.height, p.width}; }

// Face names of the two registered fonts.
inline constexpr std::string_view FONT_REGULAR = "DejaVu";
inline constexpr std::string_view FONT_BOLD = "DejaVu-Bold";

// Registers the regular and bold font files once per process (thread-safe). Both files are read
// whole into memory at that first successful call and drawn from that copy ever after, so moving,
// deleting or overwriting them later changes no document. Throws std::runtime_error naming the
// file that is missing, unreadable or no font; nothing is registered then, and a later call tries
// again.
void register_fonts(const std::filesystem::path& regular, const std::filesystem::path& bold);
bool fonts_registered();

enum class Align { left, center };

struct ParagraphStyle {
  std::string name;
  std::string font{FONT_REGULAR};
  double size = 10;
  double leading = 12;
  Align align = Align::left;
  double space_before = 0;
  double space_after = 0;
  Color color{};
};

// One stretch of text in one face, size and colour.
struct Run {
  std::string text;
  bool bold = false;
  double size = 10;
  Color color{};
};
// Lines separated by hard breaks, each a list of runs.
using RunLines = std::vector<std::vector<Run>>;

// Parses paragraph mark-up: "<br/>", "<b>", "<i>" (no visible change), "<font size=N color=#rrggbb>"
// with any quoting, nested, closed by their end tags, and the references "&amp;", "&lt;", "&gt;".
// White space collapses to one space and is dropped at line ends. Throws std::invalid_argument for
// anything else. Invalid UTF-8 becomes U+FFFD.
RunLines parse_markup(std::string_view markup, const ParagraphStyle& style);

struct Paragraph {
  ParagraphStyle style;
  RunLines lines;
};
// A paragraph of mark-up in a style.
Paragraph paragraph(std::string_view markup, const ParagraphStyle& style);

struct Spacer {
  double width = 0, height = 0;
};
struct PageBreak {};

// One table cell: plain text (never wrapped; "\n" breaks lines) or a paragraph.
using Cell = std::variant<std::string, Paragraph>;

// A table style command over the cells (c0, r0)..(c1, r1); negative indices count from the end.
struct TableRule {
  enum Kind { font, font_size, valign_top, grid, pad_left, pad_right, pad_top, pad_bottom, background };
  Kind kind;
  int c0 = 0, r0 = 0, c1 = -1, r1 = -1;
  std::string text;  // font name
  double value = 0;  // size, width or padding
  Color color{};     // grid and background
};
inline TableRule table_rule(TableRule::Kind kind, int c0, int r0, int c1, int r1, double value = 0,
                            Color color = {}, std::string text = {}) {
  TableRule r;
  r.kind = kind;
  r.c0 = c0, r.r0 = r0, r.c1 = c1, r.r1 = r1;
  r.value = value;
  r.color = color;
  r.text = std::move(text);
  return r;
}

struct Table {
  std::vector<std::vector<Cell>> rows;
  std::vector<double> widths;
  int repeat_rows = 0;  // 0 or 1: the first row repeats atop every continuation
  std::vector<TableRule> rules;
};

struct KeepTogether;
using Block = std::variant<Paragraph, Spacer, PageBreak, Table, KeepTogether>;
using Story = std::vector<Block>;
struct KeepTogether {
  Story blocks;
};

class Document;

// The drawing surface handed to the page callback. Coordinates have their origin at the bottom-left
// corner of the sheet, y upwards.
class Canvas {
 public:
  void save_state();
  void restore_state();
  void set_font(std::string_view face, double size);
  void set_fill_color(Color c);
  void draw_string(double x, double y, std::string_view text);
  void draw_right_string(double x, double y, std::string_view text);
  // The width of the text in the current font, as drawn.
  double string_width(std::string_view text) const;
  int page_number() const { return page_; }

  // Made by the engine for each page: the page's drawing, the sheet, the page.
  Canvas(void* drawing, PageSize size, int page);

 private:
  struct State {
    std::string face{FONT_REGULAR};
    double size = 10;
    Color color{};
  };
  void text(double x, double y, std::string_view text, bool right);
  void* drawing_;
  PageSize size_;
  int page_;
  State state_;
  std::vector<State> saved_;
};

using PageCallback = std::function<void(Canvas&, const Document&)>;

// A PDF document with one frame per page inside the margins and 6 pt of frame padding.
class Document {
 public:
  Document(std::string& out, PageSize size = A4);

  PageSize pagesize;
  double left_margin = 14 * MM, right_margin = 14 * MM, top_margin = 14 * MM, bottom_margin = 16 * MM;
  double frame_padding = 6;
  std::string title;
  std::string author;

  // Lays the story out page by page, calling the callbacks at the start of each page, and writes the
  // finished PDF into the output buffer. Throws on a layout or cairo error; the buffer then holds
  // nothing. Documents are laid out one at a time on the engine's own thread (the callbacks run
  // there too, with the caller's report clock); the caller waits.
  void build(const Story& story, const PageCallback& on_first, const PageCallback& on_later);
  // The same for a story made while it is laid out: `produce` runs on the calling thread and hands
  // each finished block, in story order, to its argument; the engine's thread lays each one out
  // as it comes, so reading the data and building the blocks overlap with the layout. The document
  // is the one build(story) gives for the same blocks. What `produce` throws is thrown here (the
  // layout then stops and the buffer holds nothing).
  using BlockSink = std::function<void(Block&&)>;
  void build(const std::function<void(const BlockSink&)>& produce, const PageCallback& on_first,
             const PageCallback& on_later);
  // The page being drawn (1-based) while build runs.
  int page() const { return page_; }

 private:
  // Lays out the blocks `next` gives (null: the story is over).
  void build_here(const std::function<const Block*()>& next, const PageCallback& on_first,
                  const PageCallback& on_later);
  void build_on_layout_thread(const std::function<const Block*()>& next,
                              const std::function<void()>& alongside, const PageCallback& on_first,
                              const PageCallback& on_later);
  std::string* out_;
  int page_ = 0;
};

// The clock read by the footer (per page) and the heading (once). A test can replace it on its
// thread for the scope of a ScopedClock.
std::chrono::system_clock::time_point report_now();
class ScopedClock {
 public:
  explicit ScopedClock(std::function<std::chrono::system_clock::time_point()> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<std::chrono::system_clock::time_point()> previous_;
};

// Lines longer than `long_line_bytes` (between hard breaks) are broken window by window, the first
// window trying `window_bytes`; shorter ones are broken by pango whole. Both give the same
// lines, as do `single_lines`, `short_breaks`, `kept_items` and `helpers` on and off: a test can change these
// on its thread for the scope of a ScopedLineBreaking to lay the same text out both ways.
struct LineBreaking {
  std::size_t long_line_bytes = 2048;
  std::size_t window_bytes = 256;
  // A text of one run that fits on one line is shaped without a pango layout, to the same glyphs.
  bool single_lines = true;
  // Of those, a text without white space that needs several lines is broken from shapings of its
  // own, to the same lines.
  bool short_breaks = true;
  // Texts of printable ASCII and Latin letters reuse the item pango gave the first one of their
  // kind instead of being itemized each.
  bool kept_items = true;
  // The cells of a long table that are not among the kept texts are shaped ahead on helper
  // threads (each over a font map of its own), to the same glyphs on the layout's fonts.
  bool helpers = true;
};
class ScopedLineBreaking {
 public:
  explicit ScopedLineBreaking(LineBreaking limits);
  ~ScopedLineBreaking();
  ScopedLineBreaking(const ScopedLineBreaking&) = delete;
  ScopedLineBreaking& operator=(const ScopedLineBreaking&) = delete;

 private:
  LineBreaking previous_;
};

// How finished pages reach the PDF: drawn on a second engine thread while the layout goes on with
// the next page (`beside`), or on the layout thread as each page ends; both give the same bytes. A
// test can change this on its thread for the scope of a ScopedPageOutput; `fail_page` (counted
// from 1) makes drawing that page fail as a cairo error does.
struct PageOutput {
  bool beside = true;
  int fail_page = 0;
};
class ScopedPageOutput {
 public:
  explicit ScopedPageOutput(PageOutput output);
  ~ScopedPageOutput();
  ScopedPageOutput(const ScopedPageOutput&) = delete;
  ScopedPageOutput& operator=(const ScopedPageOutput&) = delete;

 private:
  PageOutput previous_;
};

// ---------------------------------------------------------------------------------------------
// Layout trace: what the engine placed, recorded for builds on the calling thread while a
// TraceCapture is alive. Boxes in points, origin top-left of the sheet.

struct TraceRun {
  std::string text;
  std::string face;
  double size = 0;
  std::string color;
};
struct TraceText {  // a footer or canvas text
  std::string text;
  double x = 0, y = 0;  // anchor, origin bottom-left
  bool right = false;
  std::string face;
  double size = 0;
  std::string color;
};
struct TracePage {
  PageSize size;
  std::vector<TraceText> texts;
};
struct TraceBlock {
  int page = 0;
  std::string kind;  // "paragraph", "spacer", "table"
  std::string style;
  double x = 0, y = 0, w = 0, h = 0;
  std::string text;  // paragraph text, lines joined by "\n"
  int first_line = 0, line_count = 0;
  std::vector<TraceRun> runs;
  std::vector<std::string> lines;  // the text of each line drawn here
};
struct TraceCell {
  std::string text;
  std::string face;   // face of the first run
  std::string style;  // paragraph style, "" for plain text
  std::vector<TraceRun> runs;
  std::vector<std::string> lines;  // the text of each line drawn in this part
};
struct TraceTable {
  int page = 0;
  int table = 0;          // index of the table in the build
  std::vector<int> rows;  // original row indices drawn on this page (a repeated header included)
  bool header_repeated = false;
  std::vector<double> column_edges;  // x of each column edge, left to right
  double y = 0, h = 0;
  std::vector<std::pair<int, std::string>> backgrounds;  // (row index, colour) for tinted rows
  std::vector<std::vector<TraceCell>> cells;             // per drawn row
};
struct Trace {
  std::vector<TracePage> pages;
  std::vector<TraceBlock> blocks;
  std::vector<TraceTable> tables;
};

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  Trace& trace() { return trace_; }

 private:
  Trace trace_;
  Trace* previous_;
};

}  // namespace kolvarine::pdf
