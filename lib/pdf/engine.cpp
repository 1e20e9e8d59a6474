#include "lib/pdf/engine.hpp"

#include "lib/platform/memory_file.hpp"
#include "lib/platform/thread.hpp"
#include "lib/utf8.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kolvarine::pdf {

// ---------------------------------------------------------------------------------------------
// Colours

Color hex_color(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '#') t.remove_prefix(1);
  if (t.size() != 6) throw std::invalid_argument("not a #rrggbb colour: " + std::string(text));
  unsigned v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (ec != std::errc() || p != t.data() + t.size())
    throw std::invalid_argument("not a #rrggbb colour: " + std::string(text));
  return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
}

std::string hex_text(Color c) {
  auto b = [](double x) { return static_cast<unsigned>(std::lround(std::clamp(x, 0.0, 1.0) * 255)); };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", b(c.r), b(c.g), b(c.b));
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Fonts: one private fontconfig configuration for the process; one pango font map per thread
// over it (font maps are not to be shared between threads).

namespace {

std::mutex g_font_mutex;
std::atomic<bool> g_registered{false};
FcConfig* g_config = nullptr;  // lives for the whole process

// Every thread's font map stays reachable here for the life of the process.
std::mutex g_maps_mutex;
std::vector<PangoFontMap*>* g_maps = new std::vector<PangoFontMap*>;
thread_local PangoFontMap* t_map = nullptr;

PangoFontMap* thread_font_map() {
  if (!g_registered.load()) throw std::logic_error("report fonts are not registered");
  if (!t_map) {
    PangoFontMap* fm = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!fm) throw std::runtime_error("no FreeType font map");
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fm), g_config);
    std::lock_guard lock(g_maps_mutex);
    g_maps->push_back(fm);
    t_map = fm;
  }
  return t_map;
}

}  // namespace

namespace {

// At most this many bytes are read of a font file (the DejaVu faces have under 1 MB).
constexpr std::uintmax_t MAX_FONT_BYTES = 64u << 20;

std::string read_font_file(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (ec || !in || size == 0 || size > MAX_FONT_BYTES)
    throw std::runtime_error("font file missing or unreadable: " + file.string());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      in.gcount() != static_cast<std::streamsize>(size))
    throw std::runtime_error("font file missing or unreadable: " + file.string());
  return bytes;
}

// The in-memory copies the registered fonts are drawn from; they live for the whole process.
std::vector<platform::MemoryFile>* g_font_files = new std::vector<platform::MemoryFile>;

}  // namespace

void register_fonts(const std::filesystem::path& regular, const std::filesystem::path& bold) {
  if (g_registered.load()) return;
  std::lock_guard lock(g_font_mutex);
  if (g_registered.load()) return;
  // Every font library below opens the fonts by the path of the sealed in-memory copy: the files
  // named here are read exactly once.
  std::vector<platform::MemoryFile> copies;
  for (const auto& file : {regular, bold})
    copies.emplace_back(file.filename().string(), read_font_file(file));
  FcConfig* cfg = FcConfigCreate();
  if (!cfg) throw std::runtime_error("fontconfig: no configuration");
  const std::filesystem::path* names[] = {&regular, &bold};
  for (std::size_t i = 0; i < copies.size(); ++i) {
    FcFontSet* before = FcConfigGetFonts(cfg, FcSetApplication);
    const int had = before ? before->nfont : 0;
    const bool added =
        FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(copies[i].path().c_str()));
    FcFontSet* after = FcConfigGetFonts(cfg, FcSetApplication);
    if (!added || !after || after->nfont <= had) {
      FcConfigDestroy(cfg);
      throw std::runtime_error("font file missing or unreadable: " + names[i]->string());
    }
  }
  for (auto& c : copies) g_font_files->push_back(std::move(c));
  g_config = cfg;
  g_registered.store(true);
}

bool fonts_registered() { return g_registered.load(); }

// ---------------------------------------------------------------------------------------------
// Clock and trace

namespace {
thread_local std::function<std::chrono::system_clock::time_point()> t_clock;
thread_local Trace* t_trace = nullptr;
// Hard lines up to `long_line_bytes` are left to pango whole (every ordinary text); the first window
// of a longer one tries `window_bytes`, grown while a window yields fewer than two lines.
thread_local LineBreaking t_breaking;
thread_local PageOutput t_output;
}  // namespace

std::chrono::system_clock::time_point report_now() {
  return t_clock ? t_clock() : std::chrono::system_clock::now();
}

ScopedClock::ScopedClock(std::function<std::chrono::system_clock::time_point()> clock)
    : previous_(std::move(t_clock)) {
  t_clock = std::move(clock);
}
ScopedClock::~ScopedClock() { t_clock = std::move(previous_); }

ScopedLineBreaking::ScopedLineBreaking(LineBreaking limits) : previous_(t_breaking) { t_breaking = limits; }
ScopedLineBreaking::~ScopedLineBreaking() { t_breaking = previous_; }

ScopedPageOutput::ScopedPageOutput(PageOutput output) : previous_(t_output) { t_output = output; }
ScopedPageOutput::~ScopedPageOutput() { t_output = previous_; }

TraceCapture::TraceCapture() : previous_(t_trace) { t_trace = &trace_; }
TraceCapture::~TraceCapture() { t_trace = previous_; }

// ---------------------------------------------------------------------------------------------
// Mark-up

namespace {

// Text as pango may take it: bad UTF-8 and NUL bytes (which would end the text there) become U+FFFD.
std::string clean_text(std::string_view raw) {
  std::string out = utf8::decode_replace(raw);
  for (std::size_t p = out.find('\0'); p != std::string::npos; p = out.find('\0', p + 3))
    out.replace(p, 1, "\xef\xbf\xbd");
  return out;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct MarkupState {
  bool bold;
  double size;
  Color color;
};

[[noreturn]] void bad_markup(std::string_view why, std::string_view near) {
  throw std::invalid_argument("paragraph mark-up: " + std::string(why) + " near \"" +
                              std::string(near.substr(0, 40)) + "\"");
}

double parse_size(std::string_view v, std::string_view tag) {
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !(d > 0) || d > 1000)
    bad_markup("bad font size", tag);
  return d;
}

// Applies the attributes of a <font ...> tag (the text after "font") to `st`.
void font_attributes(std::string_view a, std::string_view tag, MarkupState& st) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < a.size() && ascii_space(a[i])) ++i;
  };
  skip();
  while (i < a.size()) {
    std::size_t n0 = i;
    while (i < a.size() && std::isalpha(static_cast<unsigned char>(a[i]))) ++i;
    std::string name(a.substr(n0, i - n0));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    skip();
    if (name.empty() || i >= a.size() || a[i] != '=') bad_markup("bad font attribute", tag);
    ++i;
    skip();
    std::string_view value;
    if (i < a.size() && (a[i] == '\'' || a[i] == '"')) {
      char q = a[i++];
      std::size_t e = a.find(q, i);
      if (e == std::string_view::npos) bad_markup("unclosed quote", tag);
      value = a.substr(i, e - i);
      i = e + 1;
    } else {
      std::size_t v0 = i;
      while (i < a.size() && !ascii_space(a[i])) ++i;
      value = a.substr(v0, i - v0);
    }
    if (name == "size")
      st.size = parse_size(value, tag);
    else if (name == "color") {
      try {
        st.color = hex_color(value);
      } catch (const std::invalid_argument&) {
        bad_markup("bad colour", tag);
      }
    } else
      bad_markup("unknown font attribute", tag);
    if (i < a.size() && !ascii_space(a[i])) bad_markup("bad font attribute", tag);
    skip();
  }
}

}  // namespace

RunLines parse_markup(std::string_view markup_raw, const ParagraphStyle& style) {
  const std::string markup = clean_text(markup_raw);
  RunLines lines(1);
  MarkupState cur{style.font == FONT_BOLD, style.size, style.color};
  std::vector<std::pair<std::string, MarkupState>> open;  // tag name, state before it
  bool pending_space = false;

  auto emit = [&](std::string_view piece) {
    auto& line = lines.back();
    std::string text;
    if (pending_space && !line.empty()) text += ' ';
    pending_space = false;
    text += piece;
    if (!line.empty() && line.back().bold == cur.bold && line.back().size == cur.size &&
        line.back().color == cur.color)
      line.back().text += text;
    else
      line.push_back(Run{text, cur.bold, cur.size, cur.color});
  };

  std::size_t i = 0;
  const std::string_view m = markup;
  while (i < m.size()) {
    char c = m[i];
    if (ascii_space(c)) {
      pending_space = true;
      ++i;
    } else if (c == '&') {
      std::string_view rest = m.substr(i);
      if (rest.starts_with("&amp;")) {
        emit("&");
        i += 5;
      } else if (rest.starts_with("&lt;")) {
        emit("<");
        i += 4;
      } else if (rest.starts_with("&gt;")) {
        emit(">");
        i += 4;
      } else
        bad_markup("unknown entity", rest);
    } else if (c == '<') {
      std::size_t e = m.find('>', i);
      if (e == std::string_view::npos) bad_markup("unclosed tag", m.substr(i));
      std::string_view whole = m.substr(i, e - i + 1);
      std::string_view tag = m.substr(i + 1, e - i - 1);
      i = e + 1;
      if (tag == "br/" || tag == "br /") {
        pending_space = false;
        lines.emplace_back();
      } else if (tag == "b" || tag == "i") {
        open.emplace_back(std::string(tag), cur);
        if (tag == "b") cur.bold = true;  // italic has no face of its own: it stays upright
      } else if (tag.starts_with("font") && (tag.size() == 4 || ascii_space(tag[4]))) {
        open.emplace_back("font", cur);
        font_attributes(tag.substr(4), whole, cur);
      } else if (tag == "/b" || tag == "/i" || tag == "/font") {
        if (open.empty() || open.back().first != tag.substr(1)) bad_markup("unmatched end tag", whole);
        cur = open.back().second;
        open.pop_back();
      } else
        bad_markup("unknown tag", whole);
    } else if (c == '>') {
      bad_markup("stray '>'", m.substr(i));
    } else {
      std::size_t j = i;
      while (j < m.size() && !ascii_space(m[j]) && m[j] != '&' && m[j] != '<' && m[j] != '>') ++j;
      emit(m.substr(i, j - i));
      i = j;
    }
  }
  if (!open.empty()) bad_markup("unclosed <" + open.back().first + ">", m);
  return lines;
}

Paragraph paragraph(std::string_view markup, const ParagraphStyle& style) {
  return Paragraph{style, parse_markup(markup, style)};
}

// ---------------------------------------------------------------------------------------------
// Pango helpers

namespace {

struct GDel {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GDel>;
using ContextPtr = std::unique_ptr<PangoContext, GDel>;

PangoFontDescription* font_desc(bool bold, double size) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family_static(d, "DejaVu Sans");
  pango_font_description_set_weight(d, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
  return d;
}

// No hyphens at breaks inside words, and no ligatures: "fi" stays two letters, so the text copied
// or searched in the PDF is the text that was set.
void add_shaping_attributes(PangoAttrList* attrs) {
  PangoAttribute* nh = pango_attr_insert_hyphens_new(FALSE);
  nh->start_index = 0;
  nh->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
  pango_attr_list_insert(attrs, nh);
  PangoAttribute* nl = pango_attr_font_features_new("liga=0, clig=0");
  nl->start_index = 0;
  nl->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
  pango_attr_list_insert(attrs, nl);
}

PangoAttrList* shaping_attributes() {
  PangoAttrList* attrs = pango_attr_list_new();
  add_shaping_attributes(attrs);
  return attrs;
}

guint16 c16(double x) { return static_cast<guint16>(std::lround(std::clamp(x, 0.0, 1.0) * 65535)); }

// A layout of the lines' runs, wrapped at `width` (< 0: unwrapped).
LayoutPtr make_layout(PangoContext* ctx, const RunLines& lines, bool base_bold, double base_size,
                      Color base_color, double width) {
  LayoutPtr layout(pango_layout_new(ctx));
  std::string text;
  PangoAttrList* attrs = pango_attr_list_new();
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (l) text += '\n';
    for (const Run& r : lines[l]) {
      guint start = static_cast<guint>(text.size());
      text += r.text;
      guint end = static_cast<guint>(text.size());
      // Runs in the layout's own face, size and colour need no attributes (most cells).
      if (r.bold != base_bold || r.size != base_size) {
        PangoFontDescription* d = font_desc(r.bold, r.size);
        PangoAttribute* a = pango_attr_font_desc_new(d);
        pango_font_description_free(d);
        a->start_index = start;
        a->end_index = end;
        pango_attr_list_insert(attrs, a);
      }
      if (!(r.color == base_color)) {
        PangoAttribute* a = pango_attr_foreground_new(c16(r.color.r), c16(r.color.g), c16(r.color.b));
        a->start_index = start;
        a->end_index = end;
        pango_attr_list_insert(attrs, a);
      }
    }
  }
  add_shaping_attributes(attrs);
  PangoFontDescription* d = font_desc(base_bold, base_size);
  pango_layout_set_font_description(layout.get(), d);
  pango_font_description_free(d);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  pango_layout_set_attributes(layout.get(), attrs);
  pango_attr_list_unref(attrs);
  if (width >= 0) {
    pango_layout_set_width(layout.get(), static_cast<int>(std::floor(width * PANGO_SCALE)));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  return layout;
}

// A text laid out into lines. pango breaks a paragraph by shaping the rest of it again after each
// line, which costs the square of the length for a long text without break opportunities; so a
// hard line longer than LineBreaking::long_line_bytes is laid out window by window instead. A
// window starts at a line start, covers a little over two lines of the text and gives every line
// but its last (which the window's end may have cut short): pango places those exactly as in the
// whole paragraph, since a line's break depends only on the text from its start to a little past
// its end. The next window starts where that last line started. Each window costs its own length,
// so the whole is linear.
struct LaidLine {
  GSList* runs = nullptr;             // its PangoGlyphItems, left to right
  PangoLayoutLine* line = nullptr;    // the pango line, or null for a line shaped without a layout
  const std::string* text = nullptr;  // the text of a line shaped without a layout
};
struct LaidText {
  std::vector<LayoutPtr> layouts;  // owners of the pango lines
  std::vector<LaidLine> lines;     // in reading order
  // Lines shaped without a layout: each one run of glyphs, and its text. Their count is reserved
  // before the first is added (`lines` points into them).
  struct OwnLine {
    PangoGlyphItem run{};
    GSList runs{nullptr, nullptr};
    std::string text;
  };
  std::vector<OwnLine> own;

  LaidText() = default;
  LaidText(const LaidText&) = delete;
  LaidText& operator=(const LaidText&) = delete;
  ~LaidText() {
    for (OwnLine& l : own) {
      if (l.run.glyphs) pango_glyph_string_free(l.run.glyphs);
      if (l.run.item) pango_item_free(l.run.item);
    }
  }

  // Appends a line of one run; the item and the glyphs pass to this text.
  void add_own_line(PangoItem* item, PangoGlyphString* glyphs, std::string line_text) {
    if (own.size() == own.capacity()) throw std::logic_error("lines shaped without a layout not reserved");
    OwnLine& l = own.emplace_back();
    l.run.item = item;
    l.run.glyphs = glyphs;
    l.runs.data = &l.run;
    l.text = std::move(line_text);
    lines.push_back({&l.runs, nullptr, &l.text});
  }
};

void append_lines(LaidText& out, LayoutPtr layout, int skip_last) {
  int n = 0;
  const int count = pango_layout_get_line_count(layout.get());
  for (GSList* l = pango_layout_get_lines_readonly(layout.get()); l && n < count - skip_last;
       l = l->next, ++n) {
    auto* line = static_cast<PangoLayoutLine*>(l->data);
    out.lines.push_back({line->runs, line, nullptr});
  }
  out.layouts.push_back(std::move(layout));
}

// An item and its glyphs, owned.
struct Shaped {
  PangoItem* item = nullptr;
  PangoGlyphString* glyphs = nullptr;
  Shaped() = default;
  Shaped(PangoItem* i, PangoGlyphString* g) : item(i), glyphs(g) {}
  Shaped(Shaped&& o) noexcept
      : item(std::exchange(o.item, nullptr)), glyphs(std::exchange(o.glyphs, nullptr)) {}
  Shaped& operator=(Shaped&& o) noexcept {
    std::swap(item, o.item);
    std::swap(glyphs, o.glyphs);
    return *this;
  }
  ~Shaped() {
    if (glyphs) pango_glyph_string_free(glyphs);
    if (item) pango_item_free(item);
  }
  int width() const { return pango_glyph_string_get_width(glyphs); }
};

// The piece of `whole` (an item over all of `text`) from byte `from` to byte `to`, shaped as pango
// shapes the pieces of a layout's lines: the whole text as context, no flags.
Shaped shaped_piece(const PangoItem* whole, const std::string& text, int from, int to) {
  PangoItem* piece = pango_item_copy(const_cast<PangoItem*>(whole));
  piece->offset = whole->offset + from;
  piece->length = to - from;
  piece->num_chars = static_cast<int>(g_utf8_strlen(text.data() + piece->offset, piece->length));
  PangoGlyphString* glyphs = pango_glyph_string_new();
  pango_shape_item(piece, text.data(), static_cast<int>(text.size()), nullptr, glyphs, PANGO_SHAPE_NONE);
  return {piece, glyphs};
}

// 1 when `text` holds only printable ASCII (a letter among it) and Latin letters of U+00C0-U+017F,
// 0 when only printable ASCII without a letter, -1 otherwise.
int latin_kind(const std::string& text) {
  int kind = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') kind = 1;
      continue;
    }
    // Two-byte forms of U+00C0-U+017F: C3 80-BF, C4 80-BF, C5 80-BF; not × (C3 97) or ÷ (C3 B7).
    if ((c == 0xC3 || c == 0xC4 || c == 0xC5) && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0xBF && !(c == 0xC3 && (d == 0x97 || d == 0xB7))) {
        kind = 1;
        ++i;
        continue;
      }
    }
    return -1;
  }
  return kind;
}

// The items kept per face, size and kind of text (see shape_whole), one list per thread; they
// live as long as the thread.
using KeptItem = std::pair<std::tuple<bool, double, int>, PangoItem*>;
std::vector<KeptItem>& kept_items() {
  thread_local std::vector<KeptItem> kept;
  return kept;
}

// `text` itemized and shaped the way pango's layout does it with one base font (that font, the same
// shaping attributes, the whole text as context), when that gives one item.
std::optional<Shaped> shape_whole(PangoContext* ctx, const std::string& text, bool base_bold,
                                  double base_size) {
  const int len = static_cast<int>(text.size());
  // The attribute lists of each font and the shaping attributes, made once per thread (they live
  // as long as it does).
  thread_local std::vector<std::pair<std::pair<bool, double>, PangoAttrList*>> font_lists;
  thread_local PangoAttrList* shape_attrs = shaping_attributes();
  PangoAttrList* font_attrs = nullptr;
  for (const auto& [font, list] : font_lists)
    if (font == std::make_pair(base_bold, base_size)) font_attrs = list;
  if (!font_attrs) {
    font_attrs = pango_attr_list_new();
    PangoFontDescription* d = font_desc(base_bold, base_size);
    pango_attr_list_insert(font_attrs, pango_attr_font_desc_new(d));
    pango_font_description_free(d);
    font_lists.emplace_back(std::make_pair(base_bold, base_size), font_attrs);
  }
  // Texts of printable ASCII and Latin letters are one item whose analysis is the same for all of
  // one kind (with a letter: the Latin script; without: the common script) in one face and size:
  // the item of the first such text itemized is kept and copied for the next ones.
  const int kind = latin_kind(text);
  std::vector<KeptItem>& kept = kept_items();
  const auto key = std::make_tuple(base_bold, base_size, kind);
  if (kind >= 0 && t_breaking.kept_items)
    for (const auto& [k, item] : kept)
      if (k == key) {
        PangoItem* copy = pango_item_copy(item);
        copy->offset = 0;
        copy->length = len;
        copy->num_chars = static_cast<int>(g_utf8_strlen(text.data(), len));
        Shaped whole = shaped_piece(copy, text, 0, len);
        pango_item_free(copy);
        return whole;
      }
  GList* items = pango_itemize(ctx, text.data(), 0, len, font_attrs, nullptr);
  if (!items || items->next) {
    g_list_free_full(items, reinterpret_cast<GDestroyNotify>(pango_item_free));
    return std::nullopt;
  }
  auto* item = static_cast<PangoItem*>(items->data);
  g_list_free(items);
  PangoAttrIterator* it = pango_attr_list_get_iterator(shape_attrs);
  pango_item_apply_attrs(item, it);
  pango_attr_iterator_destroy(it);
  Shaped whole = shaped_piece(item, text, 0, len);
  if (kind >= 0 && t_breaking.kept_items)
    kept.emplace_back(key, item);  // lives as long as the thread
  else
    pango_item_free(item);
  return whole;
}

// A text without white space (a MAC or IP address, a serial number, a name joined by hyphens or
// slashes, a long word with marks) that does not fit its width, broken as pango breaks it: each
// line is the longest start of the rest, ending at a break opportunity, whose own shaping fits the
// width; when no break opportunity gives one, the longest such start ending between two graphemes
// (at least one grapheme). Done here from shapings of the candidate lines, the guesses taken from
// the whole text's widths, without the layout's analysis and copies; linear in the length, as
// every candidate is about one line long. False (nothing done) for any other text.
bool break_unspaced_text(LaidText& out, const std::string& text, const Shaped& whole, int limit,
                         double size) {
  const int len = static_cast<int>(text.size());
  const int n = static_cast<int>(g_utf8_strlen(text.data(), len));
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(n) + 1);
  pango_get_log_attrs(text.data(), len, -1, whole.item->analysis.language, attrs.data(), n + 1);
  for (int i = 0; i < n; ++i)
    if (attrs[i].is_white || attrs[i].is_mandatory_break) return false;
  std::vector<int> at(static_cast<std::size_t>(n) + 1);  // byte offset of each code point
  {
    const char* p = text.data();
    for (int i = 0; i < n; ++i, p = g_utf8_next_char(p)) at[i] = static_cast<int>(p - text.data());
    at[n] = len;
  }
  std::vector<int> widths(static_cast<std::size_t>(n));
  PangoGlyphItem gi{whole.item, whole.glyphs, 0, 0, 0};
  pango_glyph_item_get_logical_widths(&gi, text.data(), widths.data());
  // The rest from a code point on, by those widths: it is shaped only when that is within an em of
  // the width (its own shaping differs from it by no more than a kerned pair at its start).
  std::vector<std::int64_t> after(static_cast<std::size_t>(n) + 1, 0);
  for (int i = n - 1; i >= 0; --i) after[i] = after[i + 1] + widths[i];
  const std::int64_t em = static_cast<std::int64_t>(std::ceil(size * PANGO_SCALE));
  std::vector<Shaped> lines;
  int from = 0;
  while (from < n) {
    if (after[from] <= limit + em) {
      Shaped rest = shaped_piece(whole.item, text, at[from], len);
      if (rest.width() <= limit) {
        lines.push_back(std::move(rest));
        break;
      }
    }
    // `guess`: the longest start whose widths in the whole text's shaping add up to at most the
    // width; the start's own shaping decides (it may differ by a kerned pair at its end).
    int guess = from + 1;
    for (int sum = widths[from]; guess < n && sum + widths[guess] <= limit; ++guess) sum += widths[guess];
    auto try_end = [&](int e, Shaped& best) {
      Shaped s = shaped_piece(whole.item, text, at[from], at[e]);
      if (s.width() > limit) return false;
      best = std::move(s);
      return true;
    };
    Shaped best;
    int end = 0;
    // A break opportunity: one past the guess, then down from the guess.
    if (guess + 1 < n && attrs[guess + 1].is_line_break && try_end(guess + 1, best)) end = guess + 1;
    for (int e = guess; !end && e > from; --e)
      if (attrs[e].is_line_break && try_end(e, best)) end = e;
    if (!end) {
      // Between graphemes: one past the guess, then down from the guess to one grapheme.
      int first = from + 1;
      while (first < n && !attrs[first].is_char_break) ++first;
      if (guess + 1 < n && attrs[guess + 1].is_char_break && try_end(guess + 1, best)) end = guess + 1;
      for (int e = guess; !end && e > first; --e)
        if (attrs[e].is_char_break && try_end(e, best)) end = e;
      if (!end) {
        best = shaped_piece(whole.item, text, at[from], at[first]);
        end = first;
      }
    }
    lines.push_back(std::move(best));
    from = end;
  }
  out.own.reserve(lines.size());
  for (Shaped& l : lines) {
    std::string piece =
        text.substr(static_cast<std::size_t>(l.item->offset), static_cast<std::size_t>(l.item->length));
    PangoItem* item = std::exchange(l.item, nullptr);
    out.add_own_line(item, std::exchange(l.glyphs, nullptr), std::move(piece));
  }
  return true;
}

// A text of one run in the base style on one hard line is one item: when it fits its width it is
// one line, shaped here as pango lays it out, without a layout (which would also find its break
// opportunities, break it and keep copies of it); when it does not and has no white space, it is
// broken here. False (nothing done) for any other text.
bool shape_single_line(LaidText& out, PangoContext* ctx, const RunLines& lines, bool base_bold,
                       double base_size, Color base_color, double width) {
  if (lines.size() != 1 || lines[0].size() != 1) return false;
  const Run& r = lines[0][0];
  if (r.bold != base_bold || r.size != base_size || !(r.color == base_color) || r.text.empty()) return false;
  const std::string& text = r.text;
  // Tabs are shaped apart, and a line-end space changes the width that has to fit.
  if (text.find('\t') != std::string::npos || text.back() == ' ') return false;
  // A text far too long for the width (no glyph of these fonts but marks is narrower than a fifth
  // of the size) goes to the layout at once rather than being shaped for nothing.
  const bool breakable = t_breaking.short_breaks && text.find(' ') == std::string::npos;
  if (width >= 0 && !breakable) {
    std::size_t code_points = 0;
    for (unsigned char c : text) code_points += (c & 0xC0) != 0x80;
    if (static_cast<double>(code_points) * 0.2 * base_size > 2 * width + base_size) return false;
  }
  std::optional<Shaped> whole = shape_whole(ctx, text, base_bold, base_size);
  if (!whole) return false;
  const int limit = static_cast<int>(std::floor(width * PANGO_SCALE));
  if (width >= 0 && whole->width() > limit)
    return breakable && break_unspaced_text(out, text, *whole, limit, base_size);
  PangoItem* item = std::exchange(whole->item, nullptr);
  out.own.reserve(1);
  out.add_own_line(item, std::exchange(whole->glyphs, nullptr), text);
  return true;
}

std::size_t line_bytes(const std::vector<Run>& line) {
  std::size_t n = 0;
  for (const Run& r : line) n += r.text.size();
  return n;
}

// The runs of `line` between the byte offsets `from` and `to` of its text.
std::vector<Run> slice_runs(const std::vector<Run>& line, std::size_t from, std::size_t to) {
  std::vector<Run> out;
  std::size_t pos = 0;
  for (const Run& r : line) {
    const std::size_t a = std::max(from, pos), b = std::min(to, pos + r.text.size());
    if (a < b) {
      Run piece = r;
      piece.text = r.text.substr(a - pos, b - a);
      out.push_back(std::move(piece));
    }
    pos += r.text.size();
  }
  return out;
}

// Where a window of about `bytes` from `from` ends: on a code point boundary, at most at `size`.
std::size_t window_end(const std::string& text, std::size_t from, std::size_t bytes) {
  std::size_t end = std::min(text.size(), from + bytes);
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end;
}

void lay_out_long_line(LaidText& out, PangoContext* ctx, const std::vector<Run>& line, bool base_bold,
                       double base_size, Color base_color, double width) {
  std::string text;
  for (const Run& r : line) text += r.text;
  std::size_t from = 0;
  // After the first window, each covers a little over two lines of the length seen so far: pango
  // then shapes the text of a line only a few times.
  std::size_t bytes = t_breaking.window_bytes;
  while (true) {
    const std::size_t end = window_end(text, from, bytes);
    RunLines window{slice_runs(line, from, end)};
    LayoutPtr layout = make_layout(ctx, window, base_bold, base_size, base_color, width);
    const int count = pango_layout_get_line_count(layout.get());
    if (end == text.size()) {
      append_lines(out, std::move(layout), 0);
      return;
    }
    if (count < 2) {  // one line holds the whole window: try a longer one
      bytes += bytes / 2 + 16;
      continue;
    }
    PangoLayoutLine* last = pango_layout_get_line_readonly(layout.get(), count - 1);
    const std::size_t next = from + static_cast<std::size_t>(last->start_index);
    const std::size_t per_line = (next - from) / static_cast<std::size_t>(count - 1);
    append_lines(out, std::move(layout), 1);
    from = next;
    bytes = 2 * per_line + per_line / 4 + 16;
  }
}

// The lines of `lines` wrapped at `width` (< 0: unwrapped): one layout unless a hard line is long.
std::shared_ptr<LaidText> lay_out(PangoContext* ctx, const RunLines& lines, bool base_bold, double base_size,
                                  Color base_color, double width, bool single_lines) {
  auto out = std::make_shared<LaidText>();
  if (single_lines && t_breaking.single_lines &&
      shape_single_line(*out, ctx, lines, base_bold, base_size, base_color, width))
    return out;
  bool any_long = false;
  if (width >= 0)
    for (const auto& line : lines) any_long = any_long || line_bytes(line) > t_breaking.long_line_bytes;
  if (!any_long) {
    append_lines(*out, make_layout(ctx, lines, base_bold, base_size, base_color, width), 0);
    return out;
  }
  // Short hard lines go together into one layout, as they would have; long ones window by window.
  RunLines group;
  auto flush = [&] {
    if (group.empty()) return;
    append_lines(*out, make_layout(ctx, group, base_bold, base_size, base_color, width), 0);
    group.clear();
  };
  for (const auto& line : lines) {
    if (line_bytes(line) <= t_breaking.long_line_bytes) {
      group.push_back(line);
      continue;
    }
    flush();
    lay_out_long_line(*out, ctx, line, base_bold, base_size, base_color, width);
  }
  flush();
  return out;
}

// The key of a laid-out text: its width, base face, size and colour, the line-breaking limits and
// its runs.
std::string text_key(const RunLines& lines, bool bold, double size, Color color, double width) {
  std::size_t n = 32;
  for (const auto& line : lines)
    for (const Run& r : line) n += r.text.size() + 40;
  std::string key;
  key.reserve(n);
  auto put = [&key](const auto& v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(width);
  put(bold);
  put(size);
  put(color);
  // The same lines come out whatever the limits, but a test lays a text out under both to compare:
  // each way has its own entries.
  put(t_breaking.long_line_bytes);
  put(t_breaking.window_bytes);
  put(t_breaking.single_lines);
  put(t_breaking.short_breaks);
  put(t_breaking.kept_items);
  put(t_breaking.helpers);
  for (const auto& line : lines) {
    key += '\n';
    for (const Run& r : line) {
      put(r.bold);
      put(r.size);
      put(r.color);
      put(r.text.size());
      key += r.text;
    }
  }
  return key;
}

// Writes cairo's output into a byte buffer; running out of memory is cairo's write error.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}
cairo_status_t discard_bytes(void*, const unsigned char*, unsigned int) { return CAIRO_STATUS_SUCCESS; }

struct SurfaceDel {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDel {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// What a thread keeps between documents: one pango context over the thread's font map, and the
// short texts laid out in it, so that the labels, headers, names and numbers that recur from row to
// row and from report to report are shaped once. Two bounded sets: every text enters `recent`,
// which starts anew when full; a text met there again within the same document moves to
// `recurring`. So the texts that repeat inside a report (labels, site names, models) stay when a
// long register's one-off values (names, addresses, serial numbers) overflow `recent`, instead of
// being laid out again after each wipe.
struct ThreadLayout {
  ContextPtr ctx;
  std::uint64_t document = 0;  // the document being laid out, counted from 1
  struct Kept {
    std::shared_ptr<const LaidText> text;
    std::uint64_t document;  // the last document that used it
  };
  std::unordered_map<std::string, Kept> recent;
  std::unordered_map<std::string, std::shared_ptr<const LaidText>> recurring;
};
constexpr std::size_t CACHED_TEXT_BYTES = 256;  // longer texts are laid out per document
constexpr std::size_t CACHED_TEXTS = 16384;     // in each of the two sets
thread_local std::unique_ptr<ThreadLayout> t_layout;

ThreadLayout& thread_layout() {
  if (!t_layout) {
    PangoFontMap* fm = thread_font_map();
    auto tl = std::make_unique<ThreadLayout>();
    tl->ctx.reset(pango_font_map_create_context(fm));
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(tl->ctx.get(), fo);
    cairo_font_options_destroy(fo);
    pango_cairo_context_set_resolution(tl->ctx.get(), 72);
    pango_context_set_round_glyph_positions(tl->ctx.get(), FALSE);
    // The font options of a PDF surface (every one has the same), taken once: updating the context
    // again would mark it changed and lay every kept text out anew.
    std::unique_ptr<cairo_surface_t, SurfaceDel> scratch(
        cairo_pdf_surface_create_for_stream(discard_bytes, nullptr, A4.width, A4.height));
    std::unique_ptr<cairo_t, CairoDel> cr(cairo_create(scratch.get()));
    pango_cairo_update_context(cr.get(), tl->ctx.get());
    t_layout = std::move(tl);
  }
  return *t_layout;
}

// Whether the thread's texts hold `key`, without touching them.
bool is_kept_text(const std::string& key) {
  ThreadLayout& tl = thread_layout();
  return tl.recurring.contains(key) || tl.recent.contains(key);
}

// The laid-out text from the thread's texts, or laid out now (and kept when short); `prelaid`, when
// given, is that text laid out already (on a helper).
std::shared_ptr<const LaidText> cached_text(const RunLines& lines, bool bold, double size, Color color,
                                            double width, const std::string& key, bool single_lines,
                                            std::shared_ptr<const LaidText> prelaid = nullptr) {
  ThreadLayout& tl = thread_layout();
  if (auto it = tl.recurring.find(key); it != tl.recurring.end()) return it->second;
  if (auto it = tl.recent.find(key); it != tl.recent.end()) {
    std::shared_ptr<const LaidText> laid = it->second.text;
    if (it->second.document != tl.document) {
      it->second.document = tl.document;
      return laid;
    }
    if (tl.recurring.size() >= CACHED_TEXTS) tl.recurring.clear();
    tl.recurring.emplace(key, laid);
    tl.recent.erase(it);
    return laid;
  }
  std::shared_ptr<const LaidText> laid =
      prelaid ? std::move(prelaid) : lay_out(tl.ctx.get(), lines, bold, size, color, width, single_lines);
  if (key.size() <= CACHED_TEXT_BYTES + 128) {
    if (tl.recent.size() >= CACHED_TEXTS) tl.recent.clear();
    tl.recent.emplace(key, ThreadLayout::Kept{laid, tl.document});
  }
  return laid;
}

// ---------------------------------------------------------------------------------------------
// Shaping helpers: threads that lay out the one-line and unspaced cells of a long table ahead of
// the layout thread. pango's font maps, contexts and fonts belong to one thread, so each helper
// shapes over a font map and context of its own, set up as the layout thread's (the same private
// configuration, font options, resolution and attributes), which gives the same glyphs and
// positions; its items are then given the layout thread's font of the same face and size (the
// font of the layout thread's kept item of that kind), so the texts draw through the layout
// thread's fonts exactly as if it had shaped them itself.

// One text to lay out ahead: a paragraph of one run on one hard line, of printable ASCII and
// Latin letters, and the layout thread's font for its face, size and kind.
struct ShapeJob {
  const RunLines* lines = nullptr;
  bool bold = false;
  double size = 0;
  Color color{};
  double width = 0;
  PangoFont* font = nullptr;  // null only for a job the layout thread does itself
  std::shared_ptr<LaidText> out;
};

// Whether the helper's font `own` is the face and size of the layout thread's `font` (checked once
// per pair and thread).
bool same_font(PangoFont* own, PangoFont* font) {
  thread_local std::vector<std::tuple<PangoFont*, PangoFont*, bool>> checked;
  for (const auto& [a, b, same] : checked)
    if (a == own && b == font) return same;
  PangoFontDescription* da = pango_font_describe_with_absolute_size(own);
  PangoFontDescription* db = pango_font_describe_with_absolute_size(font);
  const bool same = pango_font_description_equal(da, db);
  pango_font_description_free(da);
  pango_font_description_free(db);
  checked.emplace_back(own, font, same);
  return same;
}

// Lays the job's text out on this thread, its items given the job's font; leaves `out` empty when
// the text needs a pango layout or anything fails (the layout thread then lays it out itself and
// meets the same error).
void run_shape_job(ShapeJob& job) noexcept {
  try {
    ThreadLayout& tl = thread_layout();
    auto out = std::make_shared<LaidText>();
    if (!shape_single_line(*out, tl.ctx.get(), *job.lines, job.bold, job.size, job.color, job.width)) return;
    if (job.font)
      for (LaidText::OwnLine& line : out->own) {
        PangoFont*& font = line.run.item->analysis.font;
        if (!font || !same_font(font, job.font)) return;
        g_object_unref(std::exchange(font, static_cast<PangoFont*>(g_object_ref(job.font))));
      }
    job.out = std::move(out);
  } catch (...) {
  }
}

// The helper threads; they live for the whole process.
class ShapingHelpers {
 public:
  explicit ShapingHelpers(unsigned count) : count_(count) {
    for (unsigned i = 0; i < count; ++i) std::thread([this] { loop(); }).detach();
  }
  unsigned count() const { return count_; }

  // Starts laying out `jobs` (each with the layout thread's font) on the helpers, under the
  // caller's line-breaking limits; the caller reads the jobs again only after finish().
  void start(std::vector<ShapeJob>& jobs) {
    callers_.lock();  // one batch at a time, until finish()
    jobs_ = &jobs;
    next_ = 0;
    breaking_ = t_breaking;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      busy_ = count_;
    }
    changed_.notify_all();
  }
  // Takes part in the jobs left and waits for the helpers.
  void finish() {
    work();
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return busy_ == 0; });
    }
    jobs_ = nullptr;
    callers_.unlock();
  }

 private:
  void work() {
    std::vector<ShapeJob>& jobs = *jobs_;
    for (std::size_t i; (i = next_.fetch_add(1)) < jobs.size();) run_shape_job(jobs[i]);
  }

  void loop() {
    platform::set_current_thread_name("pdf-shape");
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      lock.unlock();
      const LineBreaking own = std::exchange(t_breaking, breaking_);
      work();
      t_breaking = own;
      lock.lock();
      if (--busy_ == 0) changed_.notify_all();
    }
  }

  unsigned count_ = 0;
  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ShapeJob>* jobs_ = nullptr;
  std::atomic<std::size_t> next_{0};
  LineBreaking breaking_;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
};

ShapingHelpers& shaping_helpers() {
  // Three helpers beside the layout thread, fewer on a machine with fewer cores.
  static ShapingHelpers* helpers =
      new ShapingHelpers(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1));
  return *helpers;
}

double line_width(PangoLayoutLine* line) {
  PangoRectangle logical;
  pango_layout_line_get_extents(line, nullptr, &logical);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

double laid_width(const LaidLine& line) {
  if (line.line) return line_width(line.line);
  double w = 0;
  for (GSList* l = line.runs; l; l = l->next) {
    auto* run = static_cast<PangoGlyphItem*>(l->data);
    PangoRectangle logical;
    pango_glyph_string_extents(run->glyphs, run->item->analysis.font, nullptr, &logical);
    w += static_cast<double>(logical.width) / PANGO_SCALE;
  }
  return w;
}

std::string joined_text(const RunLines& lines) {
  std::string out;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (l) out += '\n';
    for (const Run& r : lines[l]) out += r.text;
  }
  return out;
}

std::vector<TraceRun> trace_runs(const RunLines& lines) {
  std::vector<TraceRun> out;
  for (const auto& line : lines)
    for (const Run& r : line)
      out.push_back({r.text, std::string(r.bold ? FONT_BOLD : FONT_REGULAR), r.size, hex_text(r.color)});
  return out;
}

// Text laid out into lines placed at a fixed pitch.
struct TextBox {
  std::shared_ptr<const LaidText> text;
  int lines = 1;
  double leading = 12;
  double ascent = 10;  // first baseline below the top
  Align align = Align::left;
  Color color{};     // colour of runs without one of their own
  double width = 0;  // available width for alignment
  double height(int from, int to) const { return (to - from) * leading; }
};

// What the layout draws on one page, kept as plain data: numbers, glyphs with the cairo scaled
// fonts they are set in, and the canvas texts. Replayed into the document's cairo context by the
// same cairo calls in the same order as drawing them directly makes, so the PDF bytes are the
// same; this lets the layout go on with the next page while another thread draws this one. Only
// cairo objects are held (scaled fonts are reference-counted and thread-safe): no pango object
// leaves the layout's thread. Made over a cairo context (`live`), it draws there at once instead.
class PageDrawing {
 public:
  explicit PageDrawing(cairo_t* live = nullptr) : live_(live) {}
  PageDrawing(PageDrawing&& o) noexcept { swap(o); }
  PageDrawing& operator=(PageDrawing&& o) noexcept {
    swap(o);
    return *this;
  }
  PageDrawing(const PageDrawing&) = delete;
  PageDrawing& operator=(const PageDrawing&) = delete;
  ~PageDrawing() {
    for (const GlyphRun& r : runs_) cairo_scaled_font_destroy(r.font);
  }
  // An empty drawing for the next page, drawing where this one draws.
  PageDrawing next() const { return PageDrawing(live_); }

  void save() { live_ ? cairo_save(live_) : op(Op::save, {}); }
  void restore() { live_ ? cairo_restore(live_) : op(Op::restore, {}); }
  void source(Color c) {
    live_ ? cairo_set_source_rgb(live_, c.r, c.g, c.b) : op(Op::source, {c.r, c.g, c.b});
  }
  void line_width(double w) { live_ ? cairo_set_line_width(live_, w) : op(Op::line_width, {w}); }
  void square_caps() { live_ ? cairo_set_line_cap(live_, CAIRO_LINE_CAP_SQUARE) : op(Op::square_caps, {}); }
  void move_to(double x, double y) { live_ ? cairo_move_to(live_, x, y) : op(Op::move_to, {x, y}); }
  void line_to(double x, double y) { live_ ? cairo_line_to(live_, x, y) : op(Op::line_to, {x, y}); }
  void rectangle(double x, double y, double w, double h) {
    live_ ? cairo_rectangle(live_, x, y, w, h) : op(Op::rectangle, {x, y, w, h});
  }
  void fill() { live_ ? cairo_fill(live_) : op(Op::fill, {}); }
  void stroke() { live_ ? cairo_stroke(live_) : op(Op::stroke, {}); }
  // Glyphs in one scaled font and colour; the font is referenced until the page is dropped.
  void glyphs(cairo_scaled_font_t* font, Color c, std::vector<cairo_glyph_t>&& glyphs) {
    if (live_) return show_glyphs(live_, font, c, glyphs);
    runs_.push_back({cairo_scaled_font_reference(font), std::move(glyphs)});
    op(Op::glyphs, {c.r, c.g, c.b});
  }
  // A canvas text at the current point, drawn by pango's renderer from its line laid out on the
  // drawing thread: the same text in the same face, size and colour gives the same glyphs there.
  void canvas_text(std::string_view text, bool bold, double size, Color color);

  void replay(cairo_t* cr) const;

 private:
  enum class Op : std::uint8_t {
    save,
    restore,
    source,
    line_width,
    square_caps,
    move_to,
    line_to,
    rectangle,
    fill,
    stroke,
    glyphs,
    canvas_text
  };
  struct GlyphRun {
    cairo_scaled_font_t* font;
    std::vector<cairo_glyph_t> glyphs;
  };
  struct CanvasText {
    std::string text;
    bool bold;
    double size;
    Color color;
  };
  static void show_glyphs(cairo_t* cr, cairo_scaled_font_t* font, Color c,
                          const std::vector<cairo_glyph_t>& g) {
    cairo_set_scaled_font(cr, font);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_show_glyphs(cr, g.data(), static_cast<int>(g.size()));
  }
  static void show_canvas_text(cairo_t* cr, std::string_view text, bool bold, double size, Color color);
  void op(Op o, std::initializer_list<double> values) {
    ops_.push_back(o);
    nums_.insert(nums_.end(), values);
  }
  void swap(PageDrawing& o) noexcept {
    std::swap(live_, o.live_);
    ops_.swap(o.ops_);
    nums_.swap(o.nums_);
    runs_.swap(o.runs_);
    texts_.swap(o.texts_);
  }
  cairo_t* live_ = nullptr;
  std::vector<Op> ops_;
  std::vector<double> nums_;  // the ops' numbers, in order
  std::vector<GlyphRun> runs_;
  std::vector<CanvasText> texts_;
};

// Glyphs collected per font and colour and drawn in one operation each: a page of table cells
// becomes a handful of PDF text operations instead of one per line, which keeps cairo's page
// analysis and output short.
class GlyphBatch {
 public:
  void add_line(GSList* runs, double x, double y, Color base) {
    for (GSList* l = runs; l; l = l->next) {
      auto* run = static_cast<PangoGlyphItem*>(l->data);
      PangoFont* font = run->item->analysis.font;
      Color color = base;
      for (GSList* a = run->item->analysis.extra_attrs; a; a = a->next) {
        auto* attr = static_cast<PangoAttribute*>(a->data);
        if (attr->klass->type == PANGO_ATTR_FOREGROUND) {
          const PangoColor& c = reinterpret_cast<PangoAttrColor*>(attr)->color;
          color = {c.red / 65535.0, c.green / 65535.0, c.blue / 65535.0};
        }
      }
      cairo_scaled_font_t* sf = font ? pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font)) : nullptr;
      PangoGlyphString* gs = run->glyphs;
      std::vector<cairo_glyph_t>* out = nullptr;
      if (sf) {
        for (auto& b : batches_)
          if (b.font == sf && b.color == color) out = &b.glyphs;
        if (!out) {
          batches_.push_back({sf, color, {}});
          out = &batches_.back().glyphs;
        }
      }
      int cum = 0;
      for (int i = 0; i < gs->num_glyphs; ++i) {
        const PangoGlyphInfo& gi = gs->glyphs[i];
        if (out && gi.glyph != PANGO_GLYPH_EMPTY && !(gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG))
          out->push_back({gi.glyph, x + static_cast<double>(cum + gi.geometry.x_offset) / PANGO_SCALE,
                          y + static_cast<double>(gi.geometry.y_offset) / PANGO_SCALE});
        cum += gi.geometry.width;
      }
      x += static_cast<double>(cum) / PANGO_SCALE;
    }
  }

  void flush(PageDrawing& page) {
    for (auto& b : batches_)
      if (!b.glyphs.empty()) page.glyphs(b.font, b.color, std::move(b.glyphs));
    batches_.clear();
  }

 private:
  struct Batch {
    cairo_scaled_font_t* font;
    Color color;
    std::vector<cairo_glyph_t> glyphs;
  };
  std::vector<Batch> batches_;
};

// The text of the lines from..to of a box, for the trace.
std::vector<std::string> line_texts(const TextBox& box, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to && i < static_cast<int>(box.text->lines.size()); ++i) {
    const LaidLine& laid = box.text->lines[static_cast<std::size_t>(i)];
    if (laid.line)
      out.emplace_back(pango_layout_get_text(laid.line->layout) + laid.line->start_index,
                       static_cast<std::size_t>(laid.line->length));
    else
      out.push_back(*laid.text);
  }
  return out;
}

void add_lines(GlyphBatch& batch, const TextBox& box, double x, double top, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (i >= static_cast<int>(box.text->lines.size())) break;
    const LaidLine& line = box.text->lines[static_cast<std::size_t>(i)];
    double dx = 0;
    if (box.align == Align::center) dx = (box.width - laid_width(line)) / 2;
    batch.add_line(line.runs, x + dx, top + (i - from) * box.leading + box.ascent, box.color);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Canvas

Canvas::Canvas(void* drawing, PageSize size, int page) : drawing_(drawing), size_(size), page_(page) {}

void Canvas::save_state() {
  saved_.push_back(state_);
  static_cast<PageDrawing*>(drawing_)->save();
}
void Canvas::restore_state() {
  if (saved_.empty()) return;
  state_ = saved_.back();
  saved_.pop_back();
  static_cast<PageDrawing*>(drawing_)->restore();
}
void Canvas::set_font(std::string_view face, double size) {
  if (face != FONT_REGULAR && face != FONT_BOLD)
    throw std::invalid_argument("unknown font " + std::string(face));
  state_.face = std::string(face);
  state_.size = size;
}
void Canvas::set_fill_color(Color c) { state_.color = c; }
void Canvas::draw_string(double x, double y, std::string_view t) { text(x, y, t, false); }
void Canvas::draw_right_string(double x, double y, std::string_view t) { text(x, y, t, true); }

namespace {

RunLines canvas_lines(std::string_view raw, bool bold, double size, Color color) {
  RunLines lines{{Run{clean_text(raw), bold, size, color}}};
  for (char& c : lines[0][0].text)
    if (c == '\n' || c == '\r') c = ' ';
  return lines;
}

}  // namespace

namespace {

// The one line of a canvas text, from the thread's texts.
PangoLayoutLine* canvas_line(std::string_view raw, bool bold, double size, Color color, std::string* text,
                             std::shared_ptr<const LaidText>& keep) {
  RunLines lines = canvas_lines(raw, bold, size, color);
  // Drawn by pango's own renderer, so always a pango line (the key tells the two kinds apart).
  std::string key = text_key(lines, bold, size, color, -1);
  key += "\ncanvas";
  keep = cached_text(lines, bold, size, color, -1, key, false);
  if (text) *text = lines[0][0].text;
  return keep->lines.empty() ? nullptr : keep->lines[0].line;
}

}  // namespace

double Canvas::string_width(std::string_view raw) const {
  std::shared_ptr<const LaidText> keep;
  PangoLayoutLine* line =
      canvas_line(raw, state_.face == FONT_BOLD, state_.size, state_.color, nullptr, keep);
  return line ? line_width(line) : 0;
}

void Canvas::text(double x, double y, std::string_view raw, bool right) {
  auto* drawing = static_cast<PageDrawing*>(drawing_);
  std::shared_ptr<const LaidText> keep;
  std::string shown;
  const bool bold = state_.face == FONT_BOLD;
  PangoLayoutLine* line = canvas_line(raw, bold, state_.size, state_.color, &shown, keep);
  double w = line ? line_width(line) : 0;
  double x0 = right ? x - w : x;
  if (line) {
    drawing->source(state_.color);
    drawing->move_to(x0, size_.height - y);
    drawing->canvas_text(raw, bold, state_.size, state_.color);
  }
  if (t_trace && !t_trace->pages.empty())
    t_trace->pages.back().texts.push_back(
        {shown, x, y, right, state_.face, state_.size, hex_text(state_.color)});
}

namespace {

void PageDrawing::replay(cairo_t* cr) const {
  std::size_t n = 0, run = 0, text = 0;
  auto num = [&] { return nums_[n++]; };
  for (Op o : ops_) switch (o) {
      case Op::save:
        cairo_save(cr);
        break;
      case Op::restore:
        cairo_restore(cr);
        break;
      case Op::source: {
        const double r = num(), g = num(), b = num();
        cairo_set_source_rgb(cr, r, g, b);
        break;
      }
      case Op::line_width:
        cairo_set_line_width(cr, num());
        break;
      case Op::square_caps:
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
        break;
      case Op::move_to: {
        const double x = num(), y = num();
        cairo_move_to(cr, x, y);
        break;
      }
      case Op::line_to: {
        const double x = num(), y = num();
        cairo_line_to(cr, x, y);
        break;
      }
      case Op::rectangle: {
        const double x = num(), y = num(), w = num(), h = num();
        cairo_rectangle(cr, x, y, w, h);
        break;
      }
      case Op::fill:
        cairo_fill(cr);
        break;
      case Op::stroke:
        cairo_stroke(cr);
        break;
      case Op::glyphs: {
        const GlyphRun& g = runs_[run++];
        const double r = num(), gr = num(), b = num();
        show_glyphs(cr, g.font, {r, gr, b}, g.glyphs);
        break;
      }
      case Op::canvas_text: {
        const CanvasText& t = texts_[text++];
        show_canvas_text(cr, t.text, t.bold, t.size, t.color);
        break;
      }
    }
}

void PageDrawing::canvas_text(std::string_view text, bool bold, double size, Color color) {
  if (live_) return show_canvas_text(live_, text, bold, size, color);
  texts_.push_back({std::string(text), bold, size, color});
  op(Op::canvas_text, {});
}

void PageDrawing::show_canvas_text(cairo_t* cr, std::string_view text, bool bold, double size, Color color) {
  std::shared_ptr<const LaidText> keep;
  if (PangoLayoutLine* line = canvas_line(text, bold, size, color, nullptr, keep))
    pango_cairo_show_layout_line(cr, line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layout

namespace {

constexpr double EPS = 1e-6;

struct CellAttr {
  bool bold = false;
  double size = 10;
  double pl = 6, pr = 6, pt = 3, pb = 3;
  std::optional<Color> background;
  std::optional<std::pair<double, Color>> grid;
};

struct CellBox {
  TextBox box;
  bool paragraph = false;
  std::string style;
  std::string text;
  std::string face;
  std::vector<TraceRun> runs;
};

// The keys of the paragraph cells of some rows of a table (empty for its other cells), the texts
// laid out ahead, by (row - first row) * columns + column, and the jobs of the helpers.
struct Ahead {
  int first = -1, end = -1;  // its rows
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<const LaidText>> laid;
  std::vector<ShapeJob> jobs;
  std::vector<std::size_t> job_cell;
  bool started = false;
};
struct TableLayout {
  const Table* table = nullptr;
  int index = 0;
  std::vector<const std::vector<Cell>*> rows;  // the table's rows and those of its feed so far
  bool complete = true;                        // no more rows to come
  std::vector<double> widths;                  // after fitting
  double x = 0;                                // left edge
  std::vector<std::vector<CellAttr>> attrs;
  std::vector<std::vector<CellBox>> cells;
  std::vector<double> heights;  // full row heights, of the rows laid out so far
  double total = 0;             // their sum
  int laid = 0;                 // rows laid out so far
  Ahead ahead, next;            // the rows' block being laid out, and the next one
};

struct ParaLayout {
  TextBox box;
};

// Where a partly laid block continues.
struct Item {
  explicit Item(const Block* b) : block(b) {}
  const Block* block;
  int line = 0;                 // paragraph: first line left
  int row = 0;                  // table: next row
  std::vector<int> cell_lines;  // table: lines already drawn of each cell of `row`
  bool continued = false;       // table: a part was already placed
  bool expanded = false;        // keep-together: flowing from where it stands
};

class Flow {
 public:
  // Draws with `drawing` (and the next pages' drawings made from it); each finished page goes to
  // `done` (`last`: the document's last page).
  using PageDone = std::function<void(PageDrawing&& page, bool last)>;
  Flow(PangoContext* ctx, const Document& doc, const PageCallback& first, const PageCallback& later,
       int& page, PageDrawing drawing, const PageDone& done)
      : ctx_(ctx),
        doc_(doc),
        first_(first),
        later_(later),
        page_(page),
        done_(done),
        drawing_(std::move(drawing)) {
    PageSize ps = doc.pagesize;
    frame_x_ = doc.left_margin;
    frame_w_ = ps.width - doc.left_margin - doc.right_margin;
    inner_x_ = frame_x_ + doc.frame_padding;
    inner_w_ = frame_w_ - 2 * doc.frame_padding;
    inner_top_ = doc.top_margin + doc.frame_padding;
    inner_h_ = ps.height - doc.top_margin - doc.bottom_margin - 2 * doc.frame_padding;
  }
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  // The helpers are done with a table's jobs before its layout goes, whatever happened.
  ~Flow() {
    if (!shaping_) return;
    finish_ahead(shaping_->ahead);
    finish_ahead(shaping_->next);
  }

  // Lays out the blocks `next` hands out, in order, until it gives null. A block is taken only
  // when everything before it (continuations included) is placed: no step looks ahead.
  void run(const std::function<const Block*()>& next) {
    std::deque<Item> queue;
    start_page();
    while (true) {
      if (queue.empty()) {
        const Block* b = next();
        if (!b) break;
        queue.push_back(Item(b));
      }
      Item it = std::move(queue.front());
      queue.pop_front();
      step(it, queue);
    }
    done_(std::move(drawing_), true);
  }

 private:
  double remaining() const { return inner_h_ - used_; }
  double gap_before(double before) const { return has_content_ ? std::max(prev_after_, before) : 0; }

  void start_page() {
    if (page_ > 0) done_(std::exchange(drawing_, drawing_.next()), false);
    ++page_;
    used_ = 0;
    has_content_ = false;
    prev_after_ = 0;
    if (t_trace) t_trace->pages.push_back({doc_.pagesize, {}});
    Canvas canvas(&drawing_, doc_.pagesize, page_);
    const PageCallback& cb = page_ == 1 ? first_ : later_;
    if (cb) {
      drawing_.save();
      cb(canvas, doc_);
      drawing_.restore();
    }
  }

  static double before_of(const Block& b) {
    if (auto* p = std::get_if<Paragraph>(&b)) return p->style.space_before;
    if (auto* k = std::get_if<KeepTogether>(&b)) return k->blocks.empty() ? 0 : before_of(k->blocks.front());
    return 0;
  }
  static double after_of(const Block& b) {
    if (auto* p = std::get_if<Paragraph>(&b)) return p->style.space_after;
    if (auto* k = std::get_if<KeepTogether>(&b)) return k->blocks.empty() ? 0 : after_of(k->blocks.back());
    return 0;
  }

  ParaLayout& para(const Paragraph& p) {
    auto it = paras_.find(&p);
    if (it != paras_.end()) return it->second;
    ParaLayout pl;
    pl.box.text = layout(p.lines, p.style.font == FONT_BOLD, p.style.size, p.style.color, inner_w_);
    pl.box.lines = std::max(1, static_cast<int>(pl.box.text->lines.size()));
    pl.box.leading = p.style.leading;
    pl.box.ascent = p.style.size;
    pl.box.align = p.style.align;
    pl.box.color = p.style.color;
    pl.box.width = inner_w_;
    return paras_.emplace(&p, std::move(pl)).first->second;
  }

  // Equal texts in equal styles and widths (type names, statuses, header cells) share one layout:
  // short ones through the thread's texts, longer ones within the document.
  // `key`, when given, is the text's key; `prelaid` the text laid out ahead.
  std::shared_ptr<const LaidText> layout(const RunLines& lines, bool bold, double size, Color color,
                                         double width, std::string key = {},
                                         std::shared_ptr<const LaidText> prelaid = nullptr) {
    if (key.empty()) key = text_key(lines, bold, size, color, width);
    if (key.size() <= CACHED_TEXT_BYTES + 128)
      return cached_text(lines, bold, size, color, width, key, true, std::move(prelaid));
    auto it = layouts_.find(key);
    if (it != layouts_.end()) return it->second;
    std::shared_ptr<const LaidText> l = lay_out(ctx_, lines, bold, size, color, width, true);
    layouts_.emplace(std::move(key), l);
    return l;
  }

  TableLayout& table(const Table& t) {
    auto it = tables_.find(&t);
    if (it != tables_.end()) return it->second;
    TableLayout tl;
    tl.table = &t;
    tl.index = static_cast<int>(tables_.size());
    double sum = 0;
    for (double w : t.widths) sum += w;
    double scale = sum > frame_w_ + EPS ? frame_w_ / sum : 1.0;  // wider than the frame: fitted to it
    for (double w : t.widths) tl.widths.push_back(w * scale);
    double tw = sum * scale;
    tl.x = inner_x_ + (inner_w_ - tw) / 2;
    for (const auto& row : t.rows) tl.rows.push_back(&row);
    tl.complete = !t.feed;
    if (t.feed)
      for (const TableRule& r : t.rules)
        if (r.r0 < 0 || r.r1 < -1)
          throw std::invalid_argument(
              "a rule of a table whose rows are still coming counts rows from the end");
    add_rows(tl, 0, nullptr);
    return tables_.emplace(&t, std::move(tl)).first->second;
  }

  // Applies `rules` to the rows from..to-1 of the table. `open`: more rows may come, so a last row
  // of -1 is the end of the table whatever its length.
  static void apply_rules(TableLayout& tl, const std::vector<TableRule>& rules, int from, int to, bool open) {
    const int nc = static_cast<int>(tl.widths.size());
    const int nr = to;
    for (const TableRule& r : rules) {
      auto norm = [](int v, int n) { return v < 0 ? v + n : v; };
      int c0 = std::max(0, norm(r.c0, nc)), c1 = std::min(nc - 1, norm(r.c1, nc));
      int r0 = std::max(0, norm(r.r0, nr)), r1 = std::min(nr - 1, norm(r.r1, nr));
      if (open) r0 = std::max(0, r.r0), r1 = r.r1 == -1 ? nr - 1 : std::min(nr - 1, r.r1);
      for (int rr = std::max(r0, from); rr <= r1; ++rr)
        for (int cc = c0; cc <= c1; ++cc) {
          CellAttr& a = tl.attrs[rr][cc];
          switch (r.kind) {
            case TableRule::font:
              if (r.text != FONT_REGULAR && r.text != FONT_BOLD)
                throw std::invalid_argument("unknown font " + r.text);
              a.bold = r.text == FONT_BOLD;
              break;
            case TableRule::font_size:
              a.size = r.value;
              break;
            case TableRule::valign_top:
              break;  // cells are always top-aligned
            case TableRule::grid:
              a.grid = std::make_pair(r.value, r.color);
              break;
            case TableRule::pad_left:
              a.pl = r.value;
              break;
            case TableRule::pad_right:
              a.pr = r.value;
              break;
            case TableRule::pad_top:
              a.pt = r.value;
              break;
            case TableRule::pad_bottom:
              a.pb = r.value;
              break;
            case TableRule::background:
              a.background = r.color;
              break;
          }
        }
    }
  }

  // The attributes of the table's rows from `from` on (those it has now): from the table's rules
  // and, for a batch of its feed, the batch's `more` rules.
  void add_rows(TableLayout& tl, int from, const std::vector<TableRule>* more) {
    const Table& t = *tl.table;
    const int nr = static_cast<int>(tl.rows.size());
    const int nc = static_cast<int>(t.widths.size());
    tl.attrs.resize(nr, std::vector<CellAttr>(nc));
    apply_rules(tl, t.rules, from, nr, static_cast<bool>(t.feed));
    if (more) {
      for (const TableRule& r : *more)
        if (r.r0 < from || r.r1 < r.r0 || r.r1 >= nr)
          throw std::invalid_argument("a rule of a batch of table rows covers other rows");
      apply_rules(tl, *more, from, nr, false);
    }
    tl.cells.resize(nr);
    for (int rr = from; rr < nr; ++rr)
      if (static_cast<int>(tl.rows[rr]->size()) > nc)
        throw std::invalid_argument("table row " + std::to_string(rr) + " has more cells than columns");
  }

  // Takes batches from the table's feed until it has `upto` rows or the feed ends.
  void rows_known(TableLayout& tl, int upto) {
    while (static_cast<int>(tl.rows.size()) < upto && !tl.complete) {
      const TableFeed::Batch* batch = tl.table->feed->next();
      if (!batch) {
        tl.complete = true;
        return;
      }
      const int from = static_cast<int>(tl.rows.size());
      for (const auto& row : batch->rows) tl.rows.push_back(&row);
      add_rows(tl, from, &batch->rules);
    }
  }
  // Whether the table has a row `r` (waiting for its feed when it has to), laid out.
  bool has_row(TableLayout& tl, int r) {
    rows_known(tl, r + 1);
    if (r >= static_cast<int>(tl.rows.size())) return false;
    lay_out_rows(tl, r + 1);
    return true;
  }

  // A table's rows are laid out as the placing reaches them, ROWS_AT_ONCE at a time (all of them
  // when its whole height is asked for): a long table's first pages are drawn while its later rows
  // are laid out. They go in blocks of AHEAD_ROWS: while the layout thread takes the cells of one,
  // the helpers shape those of the next.
  static constexpr int ROWS_AT_ONCE = 64;
  void lay_out_rows(TableLayout& tl, int upto) {
    if (upto <= tl.laid) return;
    const int nr = static_cast<int>(tl.rows.size());
    const int nc = static_cast<int>(tl.widths.size());
    upto = std::min(nr, (upto + ROWS_AT_ONCE - 1) / ROWS_AT_ONCE * ROWS_AT_ONCE);
    // One batch at a time is on the helpers: another table's next block is finished first (and
    // kept for when that table goes on).
    if (shaping_ && shaping_ != &tl) finish_ahead(shaping_->next);
    shaping_ = &tl;
    Ahead& ahead = tl.ahead;
    Ahead& next = tl.next;
    for (int rr = tl.laid; rr < upto; ++rr) {
      if (rr % AHEAD_ROWS == 0) {
        // The block is started here when its rows were not there yet as the last one began.
        if (next.first != rr) {
          finish_ahead(next);
          start_ahead(tl, rr, std::min(nr, rr + AHEAD_ROWS), next);
        }
        finish_ahead(next);
        std::swap(ahead, next);
        if (rr + AHEAD_ROWS < nr) start_ahead(tl, rr + AHEAD_ROWS, std::min(nr, rr + 2 * AHEAD_ROWS), next);
      }
      const std::vector<Cell>& row = *tl.rows[rr];
      // A row of a feed that came after its block was started has no key made ahead.
      const bool keyed = rr >= ahead.first && rr < ahead.end;
      double h = 0;
      for (int cc = 0; cc < nc; ++cc) {
        const CellAttr& a = tl.attrs[rr][cc];
        CellBox cb;
        double tw_cell = std::max(0.0, tl.widths[cc] - a.pl - a.pr);
        if (cc < static_cast<int>(row.size()) && std::holds_alternative<Paragraph>(row[cc])) {
          const Paragraph& p = std::get<Paragraph>(row[cc]);
          cb.paragraph = true;
          cb.style = p.style.name;
          const std::size_t at = static_cast<std::size_t>((rr - ahead.first) * nc + cc);
          cb.box.text =
              keyed ? layout(p.lines, p.style.font == FONT_BOLD, p.style.size, p.style.color, tw_cell,
                             std::move(ahead.keys[at]), std::move(ahead.laid[at]))
                    : layout(p.lines, p.style.font == FONT_BOLD, p.style.size, p.style.color, tw_cell);
          cb.box.leading = p.style.leading;
          cb.box.ascent = p.style.size;
          cb.box.align = p.style.align;
          cb.box.color = p.style.color;
          if (t_trace) {  // what only the trace shows
            cb.text = joined_text(p.lines);
            cb.runs = trace_runs(p.lines);
            bool first_bold = p.style.font == FONT_BOLD;
            for (const auto& line : p.lines)
              if (!line.empty()) {
                first_bold = line.front().bold;
                break;
              }
            cb.face = std::string(first_bold ? FONT_BOLD : FONT_REGULAR);
          }
        } else {
          std::string s = cc < static_cast<int>(row.size()) ? std::get<std::string>(row[cc]) : "";
          s = clean_text(s);
          RunLines lines(1);
          std::size_t pos = 0;
          while (true) {
            std::size_t nl = s.find('\n', pos);
            std::string part = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (!part.empty()) lines.back().push_back(Run{part, a.bold, a.size, Color{}});
            if (nl == std::string::npos) break;
            lines.emplace_back();
            pos = nl + 1;
          }
          cb.box.text = layout(lines, a.bold, a.size, Color{}, -1);
          cb.box.leading = 1.2 * a.size;
          cb.box.ascent = a.size;
          if (t_trace) {
            cb.text = s;
            cb.face = std::string(a.bold ? FONT_BOLD : FONT_REGULAR);
            cb.runs = trace_runs(lines);
          }
        }
        cb.box.lines = std::max(1, static_cast<int>(cb.box.text->lines.size()));
        cb.box.width = tw_cell;
        h = std::max(h, cb.box.height(0, cb.box.lines) + a.pt + a.pb);
        tl.cells[rr].push_back(std::move(cb));
      }
      tl.heights.push_back(h);
      tl.total += h;
      tl.laid = rr + 1;
    }
  }
  double table_height(TableLayout& tl) {
    rows_known(tl, std::numeric_limits<int>::max());
    lay_out_rows(tl, static_cast<int>(tl.rows.size()));
    return tl.total;
  }

  static constexpr int AHEAD_ROWS = 512;             // rows laid out ahead at a time
  static constexpr std::size_t AHEAD_MIN_JOBS = 16;  // fewer texts are left to the layout thread

  // Makes the keys of the paragraph cells of rows r0..r1-1 and, when enough of them are one-line
  // texts of printable ASCII and Latin letters that the thread's texts lack, starts laying those
  // out on the helper threads (finish_ahead ends it).
  void start_ahead(const TableLayout& tl, int r0, int r1, Ahead& ahead) {
    const int nc = static_cast<int>(tl.widths.size());
    ahead.first = r0;
    ahead.end = r1;
    const std::size_t cells = static_cast<std::size_t>((r1 - r0) * nc);
    ahead.keys.assign(cells, std::string());
    ahead.laid.assign(cells, nullptr);
    ahead.jobs.clear();
    ahead.job_cell.clear();
    ahead.started = false;
    const bool helpers = t_breaking.helpers && t_breaking.kept_items && t_breaking.single_lines &&
                         shaping_helpers().count() > 0;
    std::unordered_map<std::string_view, bool> taken;
    for (int rr = r0; rr < r1; ++rr)
      for (int cc = 0; cc < nc && cc < static_cast<int>(tl.rows[rr]->size()); ++cc) {
        const auto* p = std::get_if<Paragraph>(&(*tl.rows[rr])[cc]);
        if (!p) continue;
        const CellAttr& a = tl.attrs[rr][cc];
        const double width = std::max(0.0, tl.widths[cc] - a.pl - a.pr);
        const bool bold = p->style.font == FONT_BOLD;
        const std::size_t at = static_cast<std::size_t>((rr - r0) * nc + cc);
        std::string& key = ahead.keys[at] = text_key(p->lines, bold, p->style.size, p->style.color, width);
        if (!helpers || key.size() > CACHED_TEXT_BYTES + 128 || p->lines.size() != 1 ||
            p->lines[0].size() != 1)
          continue;
        const Run& run = p->lines[0][0];
        if (run.bold != bold || run.size != p->style.size || !(run.color == p->style.color)) continue;
        const int kind = latin_kind(run.text);
        if (kind < 0 || taken.contains(key) || is_kept_text(key)) continue;
        taken.emplace(key, true);
        ShapeJob job{&p->lines, bold, p->style.size, p->style.color, width, nullptr, nullptr};
        const auto font_key = std::make_tuple(bold, p->style.size, kind);
        for (const auto& [k, item] : kept_items())
          if (k == font_key) job.font = item->analysis.font;
        if (!job.font) {
          // The first text of its kind is shaped here, which keeps its item (and font) for the rest.
          run_shape_job(job);
          ahead.laid[at] = std::move(job.out);
          continue;
        }
        ahead.jobs.push_back(std::move(job));
        ahead.job_cell.push_back(at);
      }
    if (ahead.jobs.size() < AHEAD_MIN_JOBS) return;
    shaping_helpers().start(ahead.jobs);
    ahead.started = true;
  }
  void finish_ahead(Ahead& ahead) {
    if (!ahead.started) return;
    shaping_helpers().finish();
    ahead.started = false;
    for (std::size_t j = 0; j < ahead.jobs.size(); ++j)
      ahead.laid[ahead.job_cell[j]] = std::move(ahead.jobs[j].out);
    ahead.jobs.clear();
  }

  // Height of a row from the given per-cell line offsets to its end.
  double row_rest(const TableLayout& tl, int r, const std::vector<int>& from) const {
    if (from.empty()) return tl.heights[r];
    double h = 0;
    for (std::size_t c = 0; c < tl.cells[r].size(); ++c) {
      const CellAttr& a = tl.attrs[r][c];
      const TextBox& b = tl.cells[r][c].box;
      h = std::max(h, b.height(std::min(from[c], b.lines), b.lines) + a.pt + a.pb);
    }
    return h;
  }

  // Full height of a block laid from its start.
  double height_of(const Block& b) {
    if (auto* p = std::get_if<Paragraph>(&b)) {
      ParaLayout& pl = para(*p);
      return pl.box.height(0, pl.box.lines);
    }
    if (auto* s = std::get_if<Spacer>(&b)) return s->height;
    if (std::holds_alternative<PageBreak>(b)) return 0;
    if (auto* t = std::get_if<Table>(&b)) return table_height(table(*t));
    const auto& k = std::get<KeepTogether>(b);
    return sequence_height(k.blocks, k.blocks.size());
  }
  double sequence_height(const Story& blocks, std::size_t count) {
    double h = 0;
    for (std::size_t i = 0; i < count && i < blocks.size(); ++i) {
      if (i) h += std::max(after_of(blocks[i - 1]), before_of(blocks[i]));
      h += height_of(blocks[i]);
    }
    return h;
  }
  // The least first part of a group that flows: the blocks up to its first table, with that table's
  // header and first row.
  double least_part(const Story& blocks) {
    double h = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i) h += std::max(after_of(blocks[i - 1]), before_of(blocks[i]));
      if (auto* t = std::get_if<Table>(&blocks[i])) {
        TableLayout& tl = table(*t);
        has_row(tl, t->repeat_rows);
        int n = std::min<int>(static_cast<int>(tl.heights.size()), t->repeat_rows + 1);
        for (int r = 0; r < n; ++r) h += tl.heights[r];
        return h;
      }
      if (auto* k = std::get_if<KeepTogether>(&blocks[i])) return h + least_part(k->blocks);
      h += height_of(blocks[i]);
    }
    return h;
  }

  void placed(const Block& b, double h) {
    used_ += h;
    has_content_ = true;
    prev_after_ = after_of(b);
  }

  void step(Item& it, std::deque<Item>& queue) {
    const Block& b = *it.block;
    if (std::holds_alternative<PageBreak>(b)) {
      if (has_content_) start_page();
      return;
    }
    if (auto* s = std::get_if<Spacer>(&b)) {
      double gap = gap_before(0);
      if (used_ + gap + s->height > inner_h_ + EPS) {
        start_page();  // a spacer that does not fit ends the page and is dropped
        return;
      }
      if (t_trace)
        t_trace->blocks.push_back(
            {page_, "spacer", "", inner_x_, inner_top_ + used_ + gap, s->width, s->height, "", 0, 0, {}, {}});
      placed(b, gap + s->height);
      return;
    }
    if (auto* k = std::get_if<KeepTogether>(&b)) {
      double h = height_of(b);
      double gap = gap_before(before_of(b));
      if (used_ + gap + h > inner_h_ + EPS) {
        if (h <= inner_h_ + EPS) {
          if (has_content_) start_page();
        } else if (has_content_ && used_ + gap + least_part(k->blocks) > inner_h_ + EPS) {
          start_page();
        }
      }
      for (auto r = k->blocks.rbegin(); r != k->blocks.rend(); ++r) queue.push_front(Item(&*r));
      return;
    }
    if (auto* p = std::get_if<Paragraph>(&b)) {
      place_paragraph(*p, it, queue);
      return;
    }
    place_table(std::get<Table>(b), it, queue);
  }

  void place_paragraph(const Paragraph& p, Item& it, std::deque<Item>& queue) {
    ParaLayout& pl = para(p);
    double gap = it.line > 0 ? 0 : gap_before(p.style.space_before);
    double room = inner_h_ - used_ - gap;
    int left = pl.box.lines - it.line;
    int fit = static_cast<int>(std::floor((room + EPS) / pl.box.leading));
    if (fit < 1) {
      if (has_content_) {
        start_page();
        queue.push_front(it);
        return;
      }
      fit = 1;  // a frame lower than one line: the line is set anyway
    }
    int n = std::min(left, fit);
    double top = inner_top_ + used_ + gap;
    GlyphBatch batch;
    add_lines(batch, pl.box, inner_x_, top, it.line, it.line + n);
    batch.flush(drawing_);
    if (t_trace)
      t_trace->blocks.push_back({page_, "paragraph", p.style.name, inner_x_, top, inner_w_,
                                 pl.box.height(it.line, it.line + n), joined_text(p.lines), it.line, n,
                                 trace_runs(p.lines), line_texts(pl.box, it.line, it.line + n)});
    placed(*it.block, gap + pl.box.height(it.line, it.line + n));
    if (n < left) {
      Item rest = it;
      rest.line = it.line + n;
      start_page();
      queue.push_front(rest);
    }
  }

  struct PartRow {
    int row;
    std::vector<int> from;  // empty: the whole row
    std::vector<int> to;    // empty: to the end
    double height;
  };

  void place_table(const Table& t, Item& it, std::deque<Item>& queue) {
    TableLayout& tl = table(t);
    // Rows are asked for as they are needed: those of a feed are taken when it gives them.
    if (!has_row(tl, 0)) return;
    const bool header = t.repeat_rows > 0;
    has_row(tl, it.row);
    double room = inner_h_ - used_;
    std::vector<PartRow> part;
    double h = 0;
    bool repeated = false;
    if (it.continued && header && has_row(tl, it.row)) {
      part.push_back({0, {}, {}, tl.heights[0]});
      h += tl.heights[0];
      repeated = true;
    }
    double head_h = header ? tl.heights[0] : 0;
    int r = it.row;
    std::vector<int> from = it.cell_lines;
    while (has_row(tl, r)) {
      double rh = row_rest(tl, r, from);
      if (h + rh <= room + EPS) {
        part.push_back({r, from, {}, rh});
        h += rh;
        ++r;
        from.clear();
        continue;
      }
      // A row taller than a whole frame is split between its lines.
      double frame_room = inner_h_ - ((header && r > 0) ? head_h : 0);
      bool too_tall = rh > frame_room + EPS;
      bool alone = part.empty() || (part.size() == 1 && header && part[0].row == 0 && r > 0);
      if (too_tall || (alone && !has_content_)) {
        std::vector<int> to;
        double ph = 0;
        bool any = false;
        for (std::size_t c = 0; c < tl.cells[r].size(); ++c) {
          const CellAttr& a = tl.attrs[r][c];
          const TextBox& bx = tl.cells[r][c].box;
          int f = from.empty() ? 0 : std::min(from[c], bx.lines);
          int fit = static_cast<int>(std::floor((room - h - a.pt - a.pb + EPS) / bx.leading));
          int e = std::min(bx.lines, f + std::max(0, fit));
          if (e > f) any = true;
          to.push_back(e);
          ph = std::max(ph, bx.height(f, e) + a.pt + a.pb);
        }
        if (!any && alone && !has_content_) {
          // Not even one line fits on an empty page: set one line of each cell anyway.
          ph = 0;
          for (std::size_t c = 0; c < tl.cells[r].size(); ++c) {
            const TextBox& bx = tl.cells[r][c].box;
            int f = from.empty() ? 0 : std::min(from[c], bx.lines);
            to[c] = std::min(bx.lines, f + 1);
            ph = std::max(ph, bx.height(f, to[c]) + tl.attrs[r][c].pt + tl.attrs[r][c].pb);
          }
          any = true;
        }
        if (any) {
          std::vector<int> f0 = from.empty() ? std::vector<int>(tl.cells[r].size(), 0) : from;
          part.push_back({r, f0, to, ph});
          h += ph;
          bool done = true;
          for (std::size_t c = 0; c < to.size(); ++c)
            if (to[c] < tl.cells[r][c].box.lines) done = false;
          if (done) {
            ++r;
            from.clear();
          } else {
            from = to;
          }
        }
      }
      break;
    }
    // The header row never ends a page alone.
    bool only_header = header && !part.empty() && part.back().row == 0 && part.size() == 1 &&
                       has_row(tl, 1) && part[0].to.empty() && has_row(tl, r);
    if (part.empty() || (only_header && (has_content_ || repeated))) {
      if (!has_content_ && part.empty()) return;  // cannot happen: an empty page always takes a line
      start_page();
      queue.push_front(it);
      return;
    }
    draw_table_part(tl, part, repeated, inner_top_ + used_);
    used_ += h;
    has_content_ = true;
    prev_after_ = 0;
    if (has_row(tl, r)) {
      Item rest = it;
      rest.row = r;
      rest.cell_lines = from;
      rest.continued = true;
      start_page();
      queue.push_front(rest);
    }
  }

  void draw_table_part(const TableLayout& tl, const std::vector<PartRow>& part, bool repeated, double top) {
    std::vector<double> edges{tl.x};
    for (double w : tl.widths) edges.push_back(edges.back() + w);
    std::vector<double> tops;
    double y = top;
    for (const auto& pr : part) {
      tops.push_back(y);
      y += pr.height;
    }
    TraceTable tt;
    tt.page = page_;
    tt.table = tl.index;
    tt.header_repeated = repeated;
    tt.column_edges = edges;
    tt.y = top;
    tt.h = y - top;
    // Backgrounds, then content, then the grid over them; each kind in as few drawing operations as
    // the colours allow.
    struct Rect {
      double x, y, w, h;
    };
    std::vector<std::pair<Color, std::vector<Rect>>> fills;
    auto fill_list = [&](Color c) -> std::vector<Rect>& {
      for (auto& f : fills)
        if (f.first == c) return f.second;
      fills.push_back({c, {}});
      return fills.back().second;
    };
    for (std::size_t i = 0; i < part.size(); ++i) {
      int r = part[i].row;
      bool tinted = false;
      for (std::size_t c = 0; c < tl.widths.size(); ++c) {
        auto bg = tl.attrs[r][c].background;
        if (!bg) continue;
        std::size_t e = c + 1;  // neighbours of the same colour make one rectangle
        while (e < tl.widths.size() && tl.attrs[r][e].background == bg) ++e;
        fill_list(*bg).push_back({edges[c], tops[i], edges[e] - edges[c], part[i].height});
        if (!tinted) tt.backgrounds.emplace_back(r, hex_text(*bg));
        tinted = true;
        c = e - 1;
      }
    }
    for (const auto& [colour, rects] : fills) {
      drawing_.source(colour);
      for (const Rect& q : rects) drawing_.rectangle(q.x, q.y, q.w, q.h);
      drawing_.fill();
    }
    GlyphBatch batch;
    for (std::size_t i = 0; i < part.size(); ++i) {
      int r = part[i].row;
      tt.rows.push_back(r);
      std::vector<TraceCell> trow;
      for (std::size_t c = 0; c < tl.widths.size(); ++c) {
        const CellAttr& a = tl.attrs[r][c];
        const CellBox& cb = tl.cells[r][c];
        int f = part[i].from.empty() ? 0 : part[i].from[c];
        int e = part[i].to.empty() ? cb.box.lines : part[i].to[c];
        add_lines(batch, cb.box, edges[c] + a.pl, tops[i] + a.pt, f, e);
        if (t_trace) trow.push_back({cb.text, cb.face, cb.style, cb.runs, line_texts(cb.box, f, e)});
      }
      if (t_trace) tt.cells.push_back(std::move(trow));
    }
    batch.flush(drawing_);
    // The grid: when every cell of the part has the same one (the standard table), one line per
    // row edge and per column edge; otherwise a box per cell, grouped by width and colour.
    std::optional<std::pair<double, Color>> common;
    bool uniform = true;
    for (std::size_t i = 0; i < part.size() && uniform; ++i)
      for (std::size_t c = 0; c < tl.widths.size() && uniform; ++c) {
        const auto& g = tl.attrs[part[i].row][c].grid;
        if (!g || (common && !(*common == *g)))
          uniform = false;
        else
          common = g;
      }
    if (uniform && common) {
      drawing_.source(common->second);
      drawing_.line_width(common->first);
      drawing_.square_caps();  // closed corners
      for (double ty : tops) {
        drawing_.move_to(edges.front(), ty);
        drawing_.line_to(edges.back(), ty);
      }
      drawing_.move_to(edges.front(), y);
      drawing_.line_to(edges.back(), y);
      for (double ex : edges) {
        drawing_.move_to(ex, top);
        drawing_.line_to(ex, y);
      }
      drawing_.stroke();
    } else {
      std::vector<std::pair<std::pair<double, Color>, std::vector<Rect>>> grids;
      for (std::size_t i = 0; i < part.size(); ++i) {
        int r = part[i].row;
        for (std::size_t c = 0; c < tl.widths.size(); ++c)
          if (auto g = tl.attrs[r][c].grid) {
            std::vector<Rect>* list = nullptr;
            for (auto& gr : grids)
              if (gr.first == *g) list = &gr.second;
            if (!list) {
              grids.push_back({*g, {}});
              list = &grids.back().second;
            }
            list->push_back({edges[c], tops[i], tl.widths[c], part[i].height});
          }
      }
      for (const auto& [g, rects] : grids) {
        drawing_.source(g.second);
        drawing_.line_width(g.first);
        for (const Rect& q : rects) drawing_.rectangle(q.x, q.y, q.w, q.h);
        drawing_.stroke();
      }
    }
    if (t_trace) {
      t_trace->blocks.push_back(
          {page_, "table", "", edges.front(), top, edges.back() - edges.front(), y - top, "", 0, 0, {}, {}});
      t_trace->tables.push_back(std::move(tt));
    }
  }

  PangoContext* ctx_;
  const Document& doc_;
  const PageCallback& first_;
  const PageCallback& later_;
  int& page_;
  const PageDone& done_;
  PageDrawing drawing_;  // the page being laid out
  double frame_x_, frame_w_, inner_x_, inner_w_, inner_top_, inner_h_;
  double used_ = 0;
  bool has_content_ = false;
  double prev_after_ = 0;
  std::unordered_map<const Paragraph*, ParaLayout> paras_;
  std::unordered_map<const Table*, TableLayout> tables_;
  TableLayout* shaping_ = nullptr;  // the table whose next block may be on the helpers
  std::unordered_map<std::string, std::shared_ptr<const LaidText>> layouts_;
};

// The document's PDF surface over a byte buffer, and its cairo context: the pages are drawn into
// it in order, each but the last ended by cairo_show_page (finishing the surface ends the last).
// A cairo error fails the document at the page it happened on.
class PdfSurface {
 public:
  PdfSurface(const Document& doc, int fail_page)
      : surface_(cairo_pdf_surface_create_for_stream(append_bytes, &bytes_, doc.pagesize.width,
                                                     doc.pagesize.height)),
        fail_page_(fail_page) {
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error(std::string("PDF surface: ") +
                               cairo_status_to_string(cairo_surface_status(surface_.get())));
    cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_TITLE, clean_text(doc.title).c_str());
    cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_AUTHOR, clean_text(doc.author).c_str());
    cr_.reset(cairo_create(surface_.get()));
  }
  PdfSurface(const PdfSurface&) = delete;
  PdfSurface& operator=(const PdfSurface&) = delete;

  void draw(const PageDrawing& page, bool last) {
    page.replay(cr_.get());
    if (++pages_ == fail_page_) cairo_restore(cr_.get());  // a restore without a save puts cairo in error
    fail_on(cairo_status(cr_.get()));
    if (!last) cairo_show_page(cr_.get());
  }

  cairo_t* context() const { return cr_.get(); }

  // The finished document.
  std::string finish() {
    cairo_status_t st = cairo_status(cr_.get());
    cr_.reset();
    cairo_surface_finish(surface_.get());
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface_.get());
    fail_on(st);
    return std::move(bytes_);
  }

 private:
  static void fail_on(cairo_status_t st) {
    if (st != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error(std::string("PDF output: ") + cairo_status_to_string(st));
  }
  std::string bytes_;
  std::unique_ptr<cairo_surface_t, SurfaceDel> surface_;
  std::unique_ptr<cairo_t, CairoDel> cr_;
  int pages_ = 0;
  int fail_page_;
};

// Finished pages on their way from the layout thread to the drawing thread, in a ring of
// PAGES_AHEAD places: a layout that runs ahead holds a few pages' drawings, not the whole
// document's. The drawing thread draws each page where it lies and leaves it there; the layout
// thread takes the drawn page out again when it puts a new one in its place, and frees it: memory
// goes back to the allocator on the thread that took it (freed on the drawing thread, it made both
// threads wait on the allocator's locks).
constexpr std::size_t PAGES_AHEAD = 16;
class PageQueue {
 public:
  // Hands a page over, waiting while every place holds a page not drawn yet; `page` then holds
  // what was in the place it went to (a drawn page, or nothing). Throws what the drawing failed
  // with.
  void put(PageDrawing& page, bool last) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return waiting_ < PAGES_AHEAD || error_; });
    if (error_) std::rethrow_exception(error_);
    Place& place = places_[(next_ + waiting_) % PAGES_AHEAD];
    std::swap(place.drawing, page);
    place.last = last;
    ++waiting_;
    ready_.notify_one();
  }
  // The layout stopped on an error: no page is drawn any more.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    ready_.notify_one();
  }
  // The drawing stopped on an error: the layout learns it at its next page.
  void fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    room_.notify_one();
  }
  // The next page to draw, in its place until drawn() (`last`: the document's last); null when the
  // layout stopped.
  const PageDrawing* take(bool& last) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return waiting_ > 0 || abandoned_; });
    if (abandoned_) return nullptr;
    last = places_[next_].last;
    return &places_[next_].drawing;
  }
  // The page take() gave is drawn: its place can take a new one.
  void drawn() {
    std::lock_guard lock(mutex_);
    next_ = (next_ + 1) % PAGES_AHEAD;
    --waiting_;
    room_.notify_one();
  }

 private:
  struct Place {
    PageDrawing drawing;
    bool last = false;
  };
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::array<Place, PAGES_AHEAD> places_;
  std::size_t next_ = 0;     // the place of the next page to draw
  std::size_t waiting_ = 0;  // pages put and not drawn yet, from `next_` on
  bool abandoned_ = false;
  std::exception_ptr error_;
};

}  // namespace

Document::Document(std::string& out, PageSize size) : pagesize(size), out_(&out) {}

void TableFeed::add(std::vector<std::vector<Cell>> rows, std::vector<TableRule> rules) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) throw std::logic_error("rows added to an ended table feed");
    batches_.push_back({std::move(rows), std::move(rules)});
  }
  changed_.notify_one();
}
void TableFeed::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_one();
}
void TableFeed::fail() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = failed_ = true;
  }
  changed_.notify_one();
}
bool TableFeed::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}
const TableFeed::Batch* TableFeed::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return taken_ < batches_.size() || ended_; });
  if (taken_ < batches_.size()) return &batches_[taken_++];
  if (failed_) throw std::runtime_error("the rows of a table were not all given");
  return nullptr;
}

namespace {

// What a task on an engine thread leaves to be freed once its caller has the answer (a document's
// layouts): freed there after the task is done, before the thread takes the next one.
thread_local std::vector<std::shared_ptr<void>> t_leftovers;

// A thread of the engine's, living for the whole process, that runs one task at a time. Every
// document is laid out on one of them, one after the other: pango's font maps, contexts and
// layouts belong to one thread, so one font map, one context and one set of kept texts then serve
// every request, warm from the second document on, and take the memory of one thread whatever the
// number of request workers. A second one draws the pages into the PDF while the layout goes on.
class EngineThread {
 public:
  explicit EngineThread(std::string name) : name_(std::move(name)) {
    std::thread t([this] { loop(); });
    id_ = t.get_id();
    t.detach();
  }

  // Runs `task` there and, meanwhile, `alongside` here, and waits for both. What `alongside`
  // throws is thrown here first, then what `task` throws.
  void run(const std::function<void()>& task, const std::function<void()>& alongside) {
    if (std::this_thread::get_id() == id_) {
      alongside();
      return task();
    }
    std::lock_guard one_at_a_time(callers_);
    {
      std::lock_guard lock(mutex_);
      task_ = &task;
      done_ = false;
    }
    changed_.notify_all();
    std::exception_ptr own;
    try {
      alongside();
    } catch (...) {
      own = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    std::exception_ptr e = std::exchange(error_, nullptr);
    if (own) std::rethrow_exception(own);
    if (e) std::rethrow_exception(e);
  }

 private:
  void loop() {
    platform::set_current_thread_name(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return task_ != nullptr; });
      const std::function<void()>* task = task_;
      lock.unlock();
      std::exception_ptr error;
      try {
        (*task)();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      task_ = nullptr;
      error_ = error;
      done_ = true;
      changed_.notify_all();
      lock.unlock();
      t_leftovers.clear();
      lock.lock();
    }
  }

  const std::string name_;
  std::thread::id id_;
  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* task_ = nullptr;
  bool done_ = false;
  std::exception_ptr error_;
};

// Never destroyed: they outlive every caller.
EngineThread& layout_thread() {
  static EngineThread* thread = new EngineThread("pdf-layout");
  return *thread;
}
EngineThread& drawing_thread() {
  static EngineThread* thread = new EngineThread("pdf-draw");
  return *thread;
}

}  // namespace

namespace {

// The tables with a feed among `blocks` (groups kept together included).
void feeds_of(const Block& b, std::vector<TableFeed*>& out) {
  if (const auto* t = std::get_if<Table>(&b)) {
    if (t->feed) out.push_back(t->feed.get());
  } else if (const auto* k = std::get_if<KeepTogether>(&b)) {
    for (const Block& inner : k->blocks) feeds_of(inner, out);
  }
}

// The blocks of a story being made on one thread and laid out on another: the maker adds them
// in order; the layout takes each one once it is there, waiting while the maker is behind. The
// blocks stay where they were put (a deque grown at its end) until the document is done.
class BlockQueue {
 public:
  void add(Block&& b) {
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(b));
    }
    changed_.notify_one();
  }
  // No more blocks; `failed`: the maker stopped on an error and the layout is to stop too. A feed
  // of a table the maker did not end fails, so the layout never waits for rows that will not come.
  void finish(bool failed) {
    std::vector<TableFeed*> feeds;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      failed_ = failed;
      for (const Block& b : blocks_) feeds_of(b, feeds);
    }
    changed_.notify_one();
    for (TableFeed* f : feeds) f->fail();
  }
  // The next block, null at the end; throws when the maker failed.
  const Block* next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return taken_ < blocks_.size() || finished_; });
    if (failed_) throw std::runtime_error("the story was not finished");
    if (taken_ == blocks_.size()) return nullptr;
    return &blocks_[taken_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> blocks_;
  std::size_t taken_ = 0;
  bool finished_ = false, failed_ = false;
};

}  // namespace

void Document::build(const Story& story, const PageCallback& on_first, const PageCallback& on_later) {
  std::vector<TableFeed*> feeds;
  for (const Block& b : story) feeds_of(b, feeds);
  for (TableFeed* f : feeds)
    if (!f->ended()) throw std::invalid_argument("a table of the story still has rows to come");
  std::size_t i = 0;
  build_on_layout_thread([&]() -> const Block* { return i < story.size() ? &story[i++] : nullptr; }, [] {},
                         on_first, on_later);
}

void Document::build(const std::function<void(const BlockSink&)>& produce, const PageCallback& on_first,
                     const PageCallback& on_later) {
  BlockQueue queue;
  const BlockSink add = [&queue](Block&& b) { queue.add(std::move(b)); };
  build_on_layout_thread([&queue]() -> const Block* { return queue.next(); },
                         [&] {
                           try {
                             produce(add);
                           } catch (...) {
                             queue.finish(true);
                             throw;
                           }
                           queue.finish(false);
                         },
                         on_first, on_later);
}

void Document::build_on_layout_thread(const std::function<const Block*()>& next,
                                      const std::function<void()>& alongside, const PageCallback& on_first,
                                      const PageCallback& on_later) {
  if (!g_registered.load()) throw std::logic_error("report fonts are not registered");
  // The caller's report clock, layout trace and line-breaking limits hold on the layout thread for
  // this document.
  const auto clock = t_clock;
  Trace* const trace = t_trace;
  const LineBreaking breaking = t_breaking;
  const PageOutput output = t_output;
  layout_thread().run(
      [&] {
        const auto own_clock = std::exchange(t_clock, clock);
        Trace* const own_trace = std::exchange(t_trace, trace);
        const LineBreaking own_breaking = std::exchange(t_breaking, breaking);
        const PageOutput own_output = std::exchange(t_output, output);
        struct Restore {
          std::function<std::chrono::system_clock::time_point()> clock;
          Trace* trace;
          LineBreaking breaking;
          PageOutput output;
          ~Restore() {
            t_clock = std::move(clock);
            t_trace = trace;
            t_breaking = breaking;
            t_output = output;
          }
        } restore{own_clock, own_trace, own_breaking, own_output};
        build_here(next, on_first, on_later);
      },
      alongside);
}

void Document::build_here(const std::function<const Block*()>& next, const PageCallback& on_first,
                          const PageCallback& on_later) {
  thread_font_map();
  ThreadLayout& tl = thread_layout();
  ++tl.document;
  PangoContext* ctx = tl.ctx.get();
  page_ = 0;
  std::string bytes;
  const PageOutput output = t_output;
  if (!output.beside) {
    PdfSurface surface(*this, output.fail_page);
    const Flow::PageDone draw = [&surface](PageDrawing&& page, bool last) { surface.draw(page, last); };
    auto flow =
        std::make_unique<Flow>(ctx, *this, on_first, on_later, page_, PageDrawing(surface.context()), draw);
    flow->run(next);
    t_leftovers.push_back(std::shared_ptr<Flow>(std::move(flow)));
    bytes = surface.finish();
  } else {
    // Each page is drawn on the drawing thread once it is laid out, while the layout goes on here.
    PageQueue queue;
    drawing_thread().run(
        [&] {
          try {
            PdfSurface surface(*this, output.fail_page);
            ++thread_layout().document;  // the canvas texts' kept layouts there
            bool last = false;
            while (!last) {
              const PageDrawing* page = queue.take(last);
              if (!page) break;
              surface.draw(*page, last);
              queue.drawn();
            }
            if (last) bytes = surface.finish();
          } catch (...) {
            queue.fail(std::current_exception());
            throw;
          }
        },
        [&] {
          try {
            const Flow::PageDone hand_over = [&queue](PageDrawing&& page, bool last) {
              queue.put(page, last);
            };
            auto flow =
                std::make_unique<Flow>(ctx, *this, on_first, on_later, page_, PageDrawing(), hand_over);
            flow->run(next);
            t_leftovers.push_back(std::shared_ptr<Flow>(std::move(flow)));
          } catch (...) {
            queue.abandon();
            throw;
          }
        });
  }
  *out_ = std::move(bytes);
}

}  // namespace kolvarine::pdf
