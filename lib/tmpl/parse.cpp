// Lexer and recursive-descent parser of the template language. The grammar and operator
// precedence follow Jinja's so that a template behaves the same under both.
#include "lib/tmpl/ast.hpp"

#include "lib/utf8.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>

namespace kolvarine::tmpl::detail {

namespace {

// Nesting bounds: keep a hostile or broken template from exhausting the stack.
constexpr int max_expr_depth = 100;
// Counts nested body() calls, and the template's top level is the first, so 99 levels of nested
// statements fit.
constexpr int max_block_depth = 100;

// The lexer hands the parser a flat list: text runs, and for every tag a begin token, the tokens
// of its inside and an end token. Keywords are not told apart from names here; the parser compares
// their text. The list closes with one `end` token.
enum class Tok : std::uint8_t {
  text,
  var_begin,
  var_end,
  block_begin,
  block_end,
  name,
  integer,
  real,
  string,
  op,
  end
};

// `number` is filled only for integer and real tokens, whose `text` keeps the digits without
// underscores. Tokens own their text, so they outlive the source the lexer reads.
struct Token {
  Tok type;
  int line;
  std::string text;  // text, name, op, decoded string literal
  ojson number;
};

// These tests compare plain ASCII ranges and do not depend on the locale or on whether char is
// signed. A byte from 0x80 up belongs to no class, so inside a tag it is accepted only within a
// string literal.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Newlines normalised to "\n" and one trailing newline dropped, as Jinja's defaults do.
std::string normalise(std::string_view src) {
  // "a\r\nb\rc\n" becomes "a\nb\nc". The lexer relies on this when it counts lines by "\n" alone.
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\r') {
      out += '\n';
      if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
    } else {
      out += src[i];
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Makes a single pass over the source, alternating between plain text up to the next tag and the
// tag itself. It keeps a view of the source and a reference to the name, so both must outlive it.
class Lexer {
 public:
  Lexer(std::string_view src, const std::string& name) : s_(src), name_(name) {}

  std::vector<Token> run() {
    // Carries a "-" at the end of one tag over to the text run after it; the "-" at the start of
    // the next tag is seen by looking ahead before that text is stored.
    bool strip_next = false;
    while (pos_ < s_.size()) {
      std::size_t start = pos_;
      std::size_t found = find_tag(start);
      std::string_view text = s_.substr(start, found - start);
      // A "-" directly after the opening delimiter is always the strip mark, so {{-5}} strips the
      // text before it and prints 5, not -5.
      bool strip_before = found + 2 < s_.size() && s_[found + 2] == '-';
      if (found < s_.size() || !text.empty()) {
        std::string_view t = text;
        if (strip_next) {
          while (!t.empty() && is_ws(t.front())) t.remove_prefix(1);
        }
        if (strip_before) {
          while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
        }
        int text_line = line_;
        // Counts the text as written, including white space that is stripped, or later error
        // messages would name lines too early.
        count_lines(text);
        if (!t.empty()) push(Tok::text, text_line, std::string(t));
      }
      strip_next = false;
      pos_ = found;
      if (pos_ >= s_.size()) break;
      char kind = s_[pos_ + 1];
      pos_ += strip_before ? 3 : 2;
      if (kind == '#') {
        strip_next = comment();
      } else {
        strip_next = tag(kind == '{' ? Tok::var_begin : Tok::block_begin, kind == '{' ? '}' : '%');
      }
    }
    push(Tok::end, line_, "");
    // Moves the tokens out, so run() can be called only once.
    return std::move(toks_);
  }

 private:
  // Returns the position of the next opening delimiter, or the source's size when there is none. A
  // single "{" followed by anything else, or standing at the very end, is ordinary text.
  std::size_t find_tag(std::size_t from) const {
    while (true) {
      std::size_t p = s_.find('{', from);
      if (p == std::string_view::npos || p + 1 >= s_.size()) return s_.size();
      char c = s_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
      from = p + 1;
    }
  }

  void count_lines(std::string_view t) {
    for (char c : t) line_ += c == '\n';
  }

  [[noreturn]] void fail(const std::string& msg) const { throw TemplateError(name_, line_, msg); }

  void push(Tok t, int line, std::string text, ojson number = {}) {
    toks_.push_back(Token{t, line, std::move(text), std::move(number)});
  }

  // Returns whether the comment ends with "-#}".
  bool comment() {
    int start_line = line_;
    std::size_t e = s_.find("#}", pos_);
    if (e == std::string_view::npos) {
      line_ = start_line;
      fail("unterminated comment");
    }
    // In {#-#} the one dash was already taken as the opening mark, and the test against pos_ keeps
    // it from counting as the closing one too.
    bool strip = e > pos_ && s_[e - 1] == '-';
    count_lines(s_.substr(pos_, e - pos_));
    pos_ = e + 2;
    return strip;
  }

  // Lexes the inside of {{ }} or {% %}; returns whether the closing delimiter had a "-".
  bool tag(Tok begin, char close) {
    push(begin, line_, "");
    const Tok end = begin == Tok::var_begin ? Tok::var_end : Tok::block_end;
    // Open brackets inside the tag. The closing delimiter is looked for only at depth 0, so the
    // "}}" in {{ {"a": {"b": 1}} }} is read as two closing braces of the mappings. Only the count
    // is kept; whether the kinds of bracket match is left to the parser.
    int depth = 0;
    while (true) {
      if (pos_ >= s_.size())
        fail(begin == Tok::var_begin ? "unexpected end of template, expected '}}'"
                                     : "unexpected end of template, expected '%}'");
      char c = s_[pos_];
      if (is_ws(c)) {
        line_ += c == '\n';
        ++pos_;
        continue;
      }
      if (depth == 0) {
        if (c == close && pos_ + 1 < s_.size() && s_[pos_ + 1] == '}') {
          pos_ += 2;
          push(end, line_, "");
          return false;
        }
        // Has to come before the operators, or the dash of "-}}" would be read as a minus sign.
        if (c == '-' && pos_ + 2 < s_.size() && s_[pos_ + 1] == close && s_[pos_ + 2] == '}') {
          pos_ += 3;
          push(end, line_, "");
          return true;
        }
      }
      if (is_name_start(c)) {
        std::size_t b = pos_;
        while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
        push(Tok::name, line_, std::string(s_.substr(b, pos_ - b)));
        continue;
      }
      if (is_digit(c)) {
        number();
        continue;
      }
      if (c == '"' || c == '\'') {
        string_literal(c);
        continue;
      }
      // Tried before the single characters, so that "<=" is not split into "<" and "=". A lone "!"
      // is in neither list and is refused.
      static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "//", "**"};
      bool matched = false;
      for (auto op : two) {
        if (s_.substr(pos_, 2) == op) {
          push(Tok::op, line_, std::string(op));
          pos_ += 2;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      static constexpr std::string_view one = "+-*/%~|.,:()[]{}<>=";
      if (one.find(c) == std::string_view::npos) fail(std::string("unexpected character '") + c + "'");
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') {
        if (depth == 0) fail(std::string("unexpected '") + c + "'");
        --depth;
      }
      push(Tok::op, line_, std::string(1, c));
      ++pos_;
    }
  }

  // Reads an unsigned literal; a sign is an operator of its own. Underscores are dropped, so 1_000
  // is 1000.
  void number() {
    std::size_t b = pos_;
    while (pos_ < s_.size() && (is_digit(s_[pos_]) || s_[pos_] == '_')) ++pos_;
    bool real = false;
    // The dot belongs to the number only when a digit follows; otherwise it is left to be read as
    // an operator.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && is_digit(s_[pos_ + 1])) {
      real = true;
      ++pos_;
      while (pos_ < s_.size() && (is_digit(s_[pos_]) || s_[pos_] == '_')) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t q = pos_ + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      // An "e" counts as an exponent only with a digit after it or after its sign. Otherwise pos_
      // has not moved, and the "e" is lexed next as a name.
      if (q < s_.size() && is_digit(s_[q])) {
        real = true;
        pos_ = q;
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      }
    }
    std::string digits;
    for (char ch : s_.substr(b, pos_ - b)) {
      if (ch != '_') digits += ch;
    }
    if (real) {
      push(Tok::real, line_, digits, ojson(std::strtod(digits.c_str(), nullptr)));
      return;
    }
    std::int64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
      // Beyond 64 bits: kept as a real rather than refused.
      push(Tok::real, line_, digits, ojson(std::strtod(digits.c_str(), nullptr)));
      return;
    }
    push(Tok::integer, line_, digits, ojson(v));
  }

  // Decodes the escapes while reading. The literal may run over several lines; its token carries
  // the line of the opening quote, as does the error for a missing closing one.
  void string_literal(char quote) {
    int start_line = line_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) {
        line_ = start_line;
        fail("unterminated string");
      }
      char c = s_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character of the source: the loop goes round once more and reports
      // the unterminated string.
      if (pos_ >= s_.size()) continue;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case 'u': {
          unsigned cp = 0;
          int n = 0;
          while (n < 4 && pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
            char h = s_[pos_++];
            // Setting bit 0x20 maps "A" to "F" onto "a" to "f", so "F" gives 5 + 10 = 15.
            cp = cp * 16 + (is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
            ++n;
          }
          if (n != 4 || (cp >= 0xD800 && cp <= 0xDFFF)) fail("invalid \\u escape in string");
          utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // Python keeps an unknown escape as written.
          out += '\\';
          out += e;
          if (e == '\n') ++line_;
      }
    }
    push(Tok::string, start_line, std::move(out));
  }

  std::string_view s_;
  const std::string& name_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> toks_;
};

// The order of `params` fixes an argument's position in the call node and so the index at which
// filters.cpp reads it. FilterArgs has room for four, which truncate uses in full.
struct FilterSig {
  std::string_view name;
  BuiltinFilter id;
  std::vector<std::string_view> params;  // after the filtered value
};

const std::vector<FilterSig>& builtin_filters() {
  static const auto* table = new std::vector<FilterSig>{
      {"default", BuiltinFilter::default_, {"default_value", "boolean"}},
      {"d", BuiltinFilter::default_, {"default_value", "boolean"}},
      {"length", BuiltinFilter::length, {}},
      {"count", BuiltinFilter::length, {}},
      {"e", BuiltinFilter::escape, {}},
      {"escape", BuiltinFilter::escape, {}},
      {"safe", BuiltinFilter::safe, {}},
      {"tojson", BuiltinFilter::tojson, {"indent"}},
      {"join", BuiltinFilter::join, {"d", "attribute"}},
      {"upper", BuiltinFilter::upper, {}},
      {"lower", BuiltinFilter::lower, {}},
      {"trim", BuiltinFilter::trim, {"chars"}},
      {"truncate", BuiltinFilter::truncate, {"length", "killwords", "end", "leeway"}},
      {"replace", BuiltinFilter::replace, {"old", "new", "count"}},
      {"round", BuiltinFilter::round, {"precision", "method"}},
      {"int", BuiltinFilter::int_, {"default", "base"}},
  };
  return *table;
}

// `args` is the exact number of arguments the test needs, not counting the tested value.
struct TestSig {
  std::string_view name;
  BuiltinTest id;
  int args;
};

// The result points into a static table and stays valid; null means there is no such test.
const TestSig* find_test(std::string_view name) {
  static const TestSig tests[] = {
      {"defined", BuiltinTest::defined, 0},   {"undefined", BuiltinTest::undefined, 0},
      {"none", BuiltinTest::none, 0},         {"boolean", BuiltinTest::boolean, 0},
      {"true", BuiltinTest::true_, 0},        {"false", BuiltinTest::false_, 0},
      {"number", BuiltinTest::number, 0},     {"integer", BuiltinTest::integer, 0},
      {"float", BuiltinTest::float_, 0},      {"string", BuiltinTest::string, 0},
      {"mapping", BuiltinTest::mapping, 0},   {"sequence", BuiltinTest::sequence, 0},
      {"iterable", BuiltinTest::iterable, 0}, {"even", BuiltinTest::even, 0},
      {"odd", BuiltinTest::odd, 0},           {"divisibleby", BuiltinTest::divisibleby, 1},
  };
  for (const auto& t : tests) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

Node node(NodeKind k, int line) {
  Node n;
  n.kind = k;
  n.line = line;
  return n;
}

ExprPtr make(ExprKind k, int line) {
  auto e = std::make_unique<Expr>();
  e->kind = k;
  e->line = line;
  return e;
}

// The next cache place of a name (see Expr::slot); any number is right, near ones are faster.
std::uint32_t next_slot() {
  static std::atomic<std::uint32_t> count{0};
  // Relaxed order is enough: the counter is shared by all parsers, which may run in several
  // threads, but nothing else is published through it.
  return count.fetch_add(1, std::memory_order_relaxed);
}

// Recursive descent over the token list. body() collects nodes and hands each tag to statement(),
// whose helpers call body() again for their contents; expressions go down from expression()
// through one method per precedence level. Any error throws and ends the parse, so counters are
// not put back on those paths. The name and the filter table are held by reference and must
// outlive the parser.
class Parser {
 public:
  Parser(std::vector<Token> toks, const std::string& name, const FilterTable& filters)
      : t_(std::move(toks)), name_(name), filters_(filters) {}

  std::shared_ptr<Template> run() {
    auto tpl = std::make_shared<Template>();
    tpl->name = name_;
    tpl_ = tpl.get();
    std::string end_tag;
    // With no closing tags given, body() returns only at the end of the template.
    tpl->body = body({}, end_tag);
    // Blocks are recorded by pointer, so this has to wait until the tree is finished; nodes still
    // move while bodies are being built.
    collect_blocks(tpl->body);
    return tpl;
  }

 private:
  // ---- token helpers
  const Token& peek(std::size_t ahead = 0) const {
    std::size_t i = i_ + ahead;
    // Looking past the end gives the final `end` token, so lookahead needs no bounds check by its
    // callers.
    return t_[i < t_.size() ? i : t_.size() - 1];
  }
  const Token& next() {
    const Token& t = t_[i_];
    // Stays on the last token instead of running past it. The returned reference remains good
    // after the step because t_ is not changed during the parse.
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  bool is_op(std::string_view op, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.type == Tok::op && t.text == op;
  }
  bool is_name(std::string_view n, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.type == Tok::name && t.text == n;
  }
  [[noreturn]] void fail(const std::string& msg, int line = -1) const {
    throw TemplateError(name_, line < 0 ? peek().line : line, msg);
  }
  std::string describe(const Token& t) const {
    switch (t.type) {
      case Tok::end:
        return "end of template";
      case Tok::var_end:
        return "'}}'";
      case Tok::block_end:
        return "'%}'";
      case Tok::string:
        return "string";
      case Tok::integer:
      case Tok::real:
        return "number";
      default:
        return "'" + t.text + "'";
    }
  }
  void expect_op(std::string_view op) {
    if (!is_op(op)) fail("expected '" + std::string(op) + "', got " + describe(peek()));
    next();
  }
  std::string expect_name() {
    if (peek().type != Tok::name) fail("expected a name, got " + describe(peek()));
    return next().text;
  }
  void expect_block_end() {
    if (peek().type != Tok::block_end) fail("expected '%}', got " + describe(peek()));
    next();
  }

  // ---- statements

  // Parses nodes until a block tag whose name is in `ends` (consumed up to the name; the caller
  // reads the rest of that tag). Returns the body and sets `end_tag`.
  Body body(std::initializer_list<std::string_view> ends, std::string& end_tag) {
    // The top level counts as depth 1, which is what statement() tests before it allows extends.
    if (++block_depth_ > max_block_depth) fail("blocks nested too deep");
    Body out;
    while (true) {
      const Token& t = peek();
      if (t.type == Tok::end) {
        if (ends.size() != 0) {
          // The message names the last entry of `ends`, so callers list the real closing tag last,
          // as in "elif", "else", "endif".
          fail("unexpected end of template, expected '" + std::string(*(ends.end() - 1)) + "'");
        }
        break;
      }
      if (t.type == Tok::text) {
        Node n = node(NodeKind::text, t.line);
        n.text = next().text;
        n.text.reserve(n.text.size() + 16);  // room the renderer may read past the end
        out.push_back(std::move(n));
        continue;
      }
      if (t.type == Tok::var_begin) {
        next();
        Node n = node(NodeKind::output, t.line);
        n.expr = expression();
        if (peek().type != Tok::var_end) fail("expected '}}', got " + describe(peek()));
        next();
        out.push_back(std::move(n));
        continue;
      }
      if (t.type != Tok::block_begin) fail("unexpected " + describe(t));
      next();
      if (peek().type != Tok::name) fail("expected a statement name, got " + describe(peek()));
      const std::string& kw = peek().text;
      // The caller's closing tags are checked before ordinary statements, so an "else" reaches the
      // innermost if or for that accepts one.
      for (auto e : ends) {
        if (kw == e) {
          end_tag = next().text;
          --block_depth_;
          return out;
        }
      }
      // The keyword has only been peeked at; statement() consumes it together with the rest of its
      // tag.
      statement(out);
    }
    --block_depth_;
    return out;
  }

  void statement(Body& out) {
    const Token& kw = next();
    int line = kw.line;
    const std::string& k = kw.text;
    if (k == "if") {
      out.push_back(if_stmt(line));
    } else if (k == "for") {
      out.push_back(for_stmt(line));
    } else if (k == "set") {
      out.push_back(set_stmt(line));
    } else if (k == "include") {
      Node n = node(NodeKind::include, line);
      n.expr = expression();
      // The words "ignore" and "missing" are no operators, so expression() has already stopped
      // before them.
      if (is_name("ignore") && is_name("missing", 1)) {
        next();
        next();
        n.ignore_missing = true;
      }
      if ((is_name("with") || is_name("without")) && is_name("context", 1)) {
        next();
        next();
      }
      expect_block_end();
      out.push_back(std::move(n));
    } else if (k == "block") {
      out.push_back(block_stmt(line));
    } else if (k == "extends") {
      // Extends adds no node to the body; the parent's name is kept as an expression on the
      // template itself.
      if (block_depth_ != 1) fail("extends is allowed only at the top level of a template", line);
      if (tpl_->extends) fail("a template can extend only one template", line);
      tpl_->extends = expression();
      expect_block_end();
    } else {
      // A closing tag that arrives here fits no open statement, for instance endfor inside an if,
      // and gets a clearer message than an unknown statement.
      static const std::string_view closers[] = {"endif", "endfor", "endblock", "else", "elif"};
      for (auto c : closers) {
        if (k == c) fail("unexpected '" + k + "'", line);
      }
      fail("unknown statement '" + k + "'", line);
    }
  }

  // Stores the branches in source order, with a null condition marking the else branch, which is
  // always last.
  Node if_stmt(int line) {
    Node n = node(NodeKind::if_, line);
    ExprPtr cond = expression();
    while (true) {
      // Finishes the "if" tag on the first pass and an "elif" tag on later ones; body() stops
      // right after the tag's name.
      expect_block_end();
      std::string tag;
      Body b = body({"elif", "else", "endif"}, tag);
      n.branches.emplace_back(std::move(cond), std::move(b));
      if (tag == "elif") {
        cond = expression();
        continue;
      }
      if (tag == "else") {
        expect_block_end();
        // Only endif can close an else, so a second else or a later elif is reported as
        // unexpected.
        Body eb = body({"endif"}, tag);
        n.branches.emplace_back(nullptr, std::move(eb));
      }
      expect_block_end();
      break;
    }
    return n;
  }

  Node for_stmt(int line) {
    Node n = node(NodeKind::for_, line);
    // Targets are read as bare names, not through expression(), which would take "x in seq" for a
    // membership test.
    n.targets.push_back(expect_name());
    while (is_op(",")) {
      next();
      n.targets.push_back(expect_name());
    }
    if (!is_name("in")) fail("expected 'in', got " + describe(peek()));
    next();
    // As in Jinja, "if" after the iterable filters the items instead of starting a ternary.
    n.expr = or_expr();
    if (is_name("if")) {
      next();
      // A full ternary is allowed again here, because nothing but the end of the tag follows.
      n.filter = condexpr();
    }
    expect_block_end();
    std::string tag;
    n.body = body({"else", "endfor"}, tag);
    if (tag == "else") {
      expect_block_end();
      n.else_body = body({"endfor"}, tag);
    }
    expect_block_end();
    return n;
  }

  // Handles both forms: "x = ..." gives a set node, while "ns.n = ..." turns it into set_attr with
  // the member in `attr`. As the value is a full expression, {% set p = 1, 2 %} stores a list.
  Node set_stmt(int line) {
    std::string target = expect_name();
    Node n = node(NodeKind::set, line);
    n.text = target;
    if (is_op(".")) {
      next();
      n.kind = NodeKind::set_attr;
      n.attr = expect_name();
    }
    if (!is_op("=")) fail("expected '=', got " + describe(peek()));
    next();
    n.expr = expression();
    expect_block_end();
    return n;
  }

  Node block_stmt(int line) {
    Node n = node(NodeKind::block, line);
    n.text = expect_name();
    // Names are unique in the whole file, nested blocks included, since the template's block table
    // holds one node for each name.
    if (!block_names_.insert(n.text).second) fail("block '" + n.text + "' defined twice", line);
    // Accepted and skipped; the node does not record it.
    if (is_name("scoped")) next();
    expect_block_end();
    std::string tag;
    n.body = body({"endblock"}, tag);
    // The name after endblock is optional, but it must match when given, which catches blocks
    // closed in the wrong order.
    if (peek().type == Tok::name) {
      if (peek().text != n.text) fail("endblock names '" + peek().text + "', expected '" + n.text + "'");
      next();
    }
    expect_block_end();
    return n;
  }

  // Walks every place that can hold nodes, so a block inside a loop, a condition or another block
  // is found too. The stored pointers stay valid only while the tree is left unchanged.
  void collect_blocks(const Body& b) {
    for (const Node& n : b) {
      if (n.kind == NodeKind::block) {
        tpl_->blocks.emplace(n.text, &n);
      }
      collect_blocks(n.body);
      collect_blocks(n.else_body);
      for (const auto& br : n.branches) collect_blocks(br.second);
    }
  }

  // ---- expressions

  // Adds a child, keeping the tree shallow enough to evaluate and free without deep recursion
  // (a chain of a thousand filters or additions is as deep as a thousand parentheses).
  void add(Expr& parent, ExprPtr kid) {
    // A null child is allowed and keeps its place; it stands for an absent part, such as a missing
    // else or an omitted filter argument.
    if (kid) {
      parent.depth = std::max(parent.depth, kid->depth + 1);
      if (parent.depth > max_expr_depth) fail("expression nested too deep", parent.line);
    }
    parent.kids.push_back(std::move(kid));
  }

  // Limits the parser's own recursion, while add() limits the height of the tree. It sits in
  // condexpr, not_expr and unary, through which any nesting has to pass. A pair of parentheses
  // goes through both condexpr and unary and so costs two levels, which allows 49 nested pairs.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.expr_depth_ > max_expr_depth) p.fail("expression nested too deep");
    }
    ~Depth() { --p.expr_depth_; }
  };

  // A top-level expression: a ternary, or a tuple of them without parentheses.
  ExprPtr expression() {
    int line = peek().line;
    ExprPtr first = condexpr();
    if (!is_op(",")) return first;
    auto list = make(ExprKind::list, line);
    add(*list, std::move(first));
    while (is_op(",")) {
      next();
      // Permits a trailing comma: "(1,)" is a list of one, while "(1)" is just 1.
      if (ends_expression()) break;
      add(*list, condexpr());
    }
    return list;
  }

  // Tells whether the next token can only close the surrounding construct; it consumes nothing.
  bool ends_expression() const {
    const Token& t = peek();
    return t.type == Tok::var_end || t.type == Tok::block_end || t.type == Tok::end ||
           (t.type == Tok::op && (t.text == ")" || t.text == "]" || t.text == "}"));
  }

  // The children are in source order: value, condition, alternative. "a if c" without else stores
  // a null alternative. The alternative is itself a ternary, so "a if p else b if q else c" groups
  // to the right.
  ExprPtr condexpr() {
    Depth d(*this);
    ExprPtr e = or_expr();
    while (is_name("if")) {
      int line = next().line;
      auto c = make(ExprKind::cond, line);
      add(*c, std::move(e));
      add(*c, or_expr());
      if (is_name("else")) {
        next();
        add(*c, condexpr());
      } else {
        add(*c, nullptr);
      }
      e = std::move(c);
    }
    return e;
  }

  // From here each method calls the next tighter level: or, and, not, comparisons, + and -, ~,
  // then * / // %, **, and last the signs with member access and filters. The loops group to the
  // left, so "a or b or c" is (a or b) or c.
  ExprPtr or_expr() {
    ExprPtr e = and_expr();
    while (is_name("or")) {
      auto o = make(ExprKind::or_, next().line);
      add(*o, std::move(e));
      add(*o, and_expr());
      e = std::move(o);
    }
    return e;
  }

  ExprPtr and_expr() {
    ExprPtr e = not_expr();
    while (is_name("and")) {
      auto a = make(ExprKind::and_, next().line);
      add(*a, std::move(e));
      add(*a, not_expr());
      e = std::move(a);
    }
    return e;
  }

  // Looser than comparisons, so "not a == b" negates the whole comparison. The "not" of "x not in
  // y" comes after an operand and is taken by compare().
  ExprPtr not_expr() {
    if (is_name("not")) {
      Depth d(*this);
      auto n = make(ExprKind::not_, next().line);
      add(*n, not_expr());
      return n;
    }
    return compare();
  }

  // Gathers a chain such as 1 < x <= 5 into one node with operands 1, x, 5 and operators <, <=, so
  // there is always one operand more than operators. Without an operator the operand is returned
  // as it is.
  ExprPtr compare() {
    int line = peek().line;
    ExprPtr e = math1();
    ExprPtr cmp;
    while (true) {
      Op op;
      if (is_op("=="))
        op = Op::eq;
      else if (is_op("!="))
        op = Op::ne;
      else if (is_op("<"))
        op = Op::lt;
      else if (is_op("<="))
        op = Op::le;
      else if (is_op(">"))
        op = Op::gt;
      else if (is_op(">="))
        op = Op::ge;
      else if (is_name("in"))
        op = Op::in;
      else if (is_name("not") && is_name("in", 1)) {
        // Takes the "not"; the shared next() below takes the "in".
        next();
        op = Op::not_in;
      } else
        break;
      next();
      if (!cmp) {
        cmp = make(ExprKind::compare, line);
        add(*cmp, std::move(e));
      }
      cmp->ops.push_back(op);
      add(*cmp, math1());
    }
    return cmp ? std::move(cmp) : std::move(e);
  }

  ExprPtr binary(Op op, int line, ExprPtr l, ExprPtr r) {
    auto b = make(ExprKind::binary, line);
    b->op = op;
    add(*b, std::move(l));
    add(*b, std::move(r));
    return b;
  }

  // Since ~ binds tighter than +, "a ~ 1 + 2" is (a ~ 1) + 2.
  ExprPtr math1() {
    ExprPtr e = concat();
    while (is_op("+") || is_op("-")) {
      const Token& t = next();
      Op op = t.text == "+" ? Op::add : Op::sub;
      e = binary(op, t.line, std::move(e), concat());
    }
    return e;
  }

  ExprPtr concat() {
    ExprPtr e = math2();
    while (is_op("~")) {
      int line = next().line;
      e = binary(Op::concat, line, std::move(e), math2());
    }
    return e;
  }

  ExprPtr math2() {
    ExprPtr e = power();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const Token& t = next();
      Op op = t.text == "*" ? Op::mul : t.text == "/" ? Op::div : t.text == "//" ? Op::floordiv : Op::mod;
      e = binary(op, t.line, std::move(e), power());
    }
    return e;
  }

  // Groups to the left, so 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64. The sign belongs to the operand, so
  // -2 ** 2 is 4.
  ExprPtr power() {
    ExprPtr e = unary(true);
    while (is_op("**")) {
      int line = next().line;
      e = binary(Op::pow, line, std::move(e), unary(true));
    }
    return e;
  }

  // Filters and tests are attached after the sign: -x|f filters the negated value. The operand of
  // a sign is therefore parsed with `with_filter` off, or the filter would go to x alone.
  ExprPtr unary(bool with_filter) {
    Depth d(*this);
    ExprPtr e;
    if (is_op("-") || is_op("+")) {
      const Token& t = next();
      e = make(t.text == "-" ? ExprKind::neg : ExprKind::pos, t.line);
      add(*e, unary(false));
    } else {
      e = postfix(primary());
    }
    if (with_filter) e = filter_expr(std::move(e));
    return e;
  }

  ExprPtr primary() {
    const Token& t = peek();
    switch (t.type) {
      case Tok::name: {
        next();
        // Made as a constant in advance; when the word turns out to be an ordinary name, the
        // node's kind is changed below.
        auto c = make(ExprKind::constant, t.line);
        if (t.text == "true" || t.text == "True")
          c->value = true;
        else if (t.text == "false" || t.text == "False")
          c->value = false;
        else if (t.text == "none" || t.text == "None")
          c->value = nullptr;
        else if (t.text == "super" && is_op("(")) {
          // Only "super" directly followed by "(" is the call; without it the word is a plain
          // variable, and the same goes for "namespace".
          next();
          expect_op(")");
          return make(ExprKind::super_, t.line);
        } else if (t.text == "namespace" && is_op("(")) {
          return namespace_call(t.line);
        } else {
          c->kind = ExprKind::name;
          c->text = t.text;
          c->slot = next_slot();
        }
        return c;
      }
      case Tok::string: {
        auto c = make(ExprKind::constant, t.line);
        std::string s = next().text;
        // Adjacent literals are one string, as in Python.
        while (peek().type == Tok::string) s += next().text;
        c->value = std::move(s);
        return c;
      }
      case Tok::integer:
      case Tok::real: {
        auto c = make(ExprKind::constant, t.line);
        c->value = next().number;
        return c;
      }
      case Tok::op:
        if (t.text == "(") {
          next();
          if (is_op(")")) {
            next();
            // "()" is an empty list, as tuples and lists share one node kind.
            return make(ExprKind::list, t.line);
          }
          ExprPtr e = expression();
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          next();
          auto l = make(ExprKind::list, t.line);
          while (!is_op("]")) {
            if (!l->kids.empty()) {
              expect_op(",");
              if (is_op("]")) break;
            }
            add(*l, condexpr());
          }
          next();
          return l;
        }
        if (t.text == "{") {
          next();
          // Keys and values alternate among the children, so pair i has its key at 2i and its
          // value at 2i + 1.
          auto m = make(ExprKind::dict, t.line);
          while (!is_op("}")) {
            if (!m->kids.empty()) {
              expect_op(",");
              if (is_op("}")) break;
            }
            add(*m, condexpr());
            expect_op(":");
            add(*m, condexpr());
          }
          next();
          return m;
        }
        break;
      default:
        break;
    }
    fail("unexpected " + describe(t));
  }

  // names[i] belongs to child i. Every member needs a value, so the two lists stay equally long.
  ExprPtr namespace_call(int line) {
    next();  // (
    auto ns = make(ExprKind::namespace_, line);
    while (!is_op(")")) {
      if (!ns->names.empty()) {
        expect_op(",");
        if (is_op(")")) break;
      }
      ns->names.push_back(expect_name());
      expect_op("=");
      add(*ns, condexpr());
    }
    next();
    return ns;
  }

  // Applies member access, method calls, indexes and slices from left to right, each wrapping what
  // was parsed so far as its first child.
  ExprPtr postfix(ExprPtr e) {
    while (true) {
      if (is_op(".")) {
        int line = next().line;
        if (peek().type == Tok::integer) {
          // a.0: item access by position
          auto ix = make(ExprKind::index, line);
          add(*ix, std::move(e));
          auto c = make(ExprKind::constant, line);
          c->value = next().number;
          add(*ix, std::move(c));
          e = std::move(ix);
          continue;
        }
        std::string attr = expect_name();
        if (is_op("(")) {
          auto call = make(ExprKind::call, line);
          // Any method name is accepted here and stored as text, with the object as child 0 and
          // the arguments from child 1 on.
          call->text = std::move(attr);
          add(*call, std::move(e));
          next();
          while (!is_op(")")) {
            if (call->kids.size() > 1) {
              expect_op(",");
              if (is_op(")")) break;
            }
            add(*call, condexpr());
          }
          next();
          e = std::move(call);
          continue;
        }
        auto a = make(ExprKind::attr, line);
        // Turns the loop's member names into codes at parse time. This happens whatever stands
        // before the dot, as the parser does not know what that value will be; the member's text
        // is therefore kept as well.
        static const std::pair<std::string_view, LoopAttr> loop_names[] = {
            {"index", LoopAttr::index},        {"index0", LoopAttr::index0}, {"first", LoopAttr::first},
            {"last", LoopAttr::last},          {"length", LoopAttr::length}, {"revindex", LoopAttr::revindex},
            {"revindex0", LoopAttr::revindex0}};
        for (const auto& [nm, code] : loop_names) {
          if (attr == nm) a->loop_attr = code;
        }
        a->text = std::move(attr);
        a->slot = next_slot();
        if (e->kind == ExprKind::name) {
          // The base node stays where it is (the tree holds it by pointer): its text does too.
          a->base_name = e->text;
          a->base_slot = e->slot;
        }
        add(*a, std::move(e));
        e = std::move(a);
        continue;
      }
      if (is_op("[")) {
        int line = next().line;
        // Start, stop and step, with `colons` as the index of the part being read. For a[1::2] the
        // parts are 1, null and 2.
        ExprPtr parts[3];
        int colons = 0;
        while (!is_op("]")) {
          if (is_op(":")) {
            next();
            if (++colons > 2) fail("invalid slice");
            continue;
          }
          // Two expressions without a colon between them, as in a[1 2].
          if (parts[colons]) fail("expected ']', got " + describe(peek()));
          parts[colons] = colons == 0 ? expression() : condexpr();
        }
        next();
        if (colons == 0) {
          if (!parts[0]) fail("expected an index", line);
          auto ix = make(ExprKind::index, line);
          add(*ix, std::move(e));
          add(*ix, std::move(parts[0]));
          e = std::move(ix);
        } else {
          auto sl = make(ExprKind::slice, line);
          add(*sl, std::move(e));
          // A slice always has four children: the base and then the three parts, null where one
          // was left out.
          for (auto& p : parts) add(*sl, std::move(p));
          e = std::move(sl);
        }
        continue;
      }
      if (is_op("(")) fail("only the methods items, keys, values, get and loop.cycle can be called");
      return e;
    }
  }

  // Filters and tests may follow each other, each one applied to the result before it: x|f|g is
  // g(f(x)). Coming from unary(), they bind tighter than any binary operator, so "a + b|f" filters
  // only b.
  ExprPtr filter_expr(ExprPtr e) {
    while (true) {
      if (is_op("|")) {
        int line = next().line;
        e = filter(std::move(e), line);
        continue;
      }
      if (is_name("is")) {
        int line = next().line;
        auto t = make(ExprKind::test, line);
        if (is_name("not")) {
          next();
          t->negated = true;
        }
        std::string tname;
        if (peek().type == Tok::name)
          tname = next().text;
        else
          fail("expected a test name, got " + describe(peek()));
        const TestSig* sig = find_test(tname);
        if (!sig) fail("no test named '" + tname + "'", line);
        t->test = sig->id;
        t->text = tname;
        add(*t, std::move(e));
        if (is_op("(")) {
          next();
          while (!is_op(")")) {
            if (t->kids.size() > 1) {
              expect_op(",");
              if (is_op(")")) break;
            }
            add(*t, condexpr());
          }
          next();
        } else if (sig->args > 0 && !ends_expression() && peek().type != Tok::name) {
          add(*t, unary(false));
        }
        // The tested value is child 0 and is not counted.
        if (static_cast<int>(t->kids.size()) - 1 != sig->args) {
          fail("test '" + tname + "' takes " + std::to_string(sig->args) + " argument(s)", line);
        }
        e = std::move(t);
        continue;
      }
      return e;
    }
  }

  // Resolves the filter while parsing, so an unknown name fails even where it would not be reached
  // during rendering. Child 0 is the input and child i + 1 the argument for parameter i.
  ExprPtr filter(ExprPtr input, int line) {
    std::string fname = expect_name();
    auto f = make(ExprKind::filter, line);
    f->text = fname;
    add(*f, std::move(input));
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
    if (is_op("(")) {
      next();
      bool first = true;
      while (!is_op(")")) {
        if (!first) {
          expect_op(",");
          if (is_op(")")) break;
        }
        first = false;
        // A name followed by "=" is a keyword argument. "==" is a token of its own, so f(a == b)
        // remains a positional one.
        if (peek().type == Tok::name && is_op("=", 1)) {
          std::string key = next().text;
          next();
          named.emplace_back(std::move(key), condexpr());
        } else {
          if (!named.empty()) fail("positional argument after a keyword argument");
          positional.push_back(condexpr());
        }
      }
      next();
    }
    // Registered filters win over built-ins of the same name.
    auto custom = filters_.find(fname);
    if (custom != filters_.end()) {
      // A registered filter declares no parameter names, so there is nothing a keyword could be
      // matched to.
      if (!named.empty()) fail("filter '" + fname + "' takes no keyword arguments", line);
      f->custom = custom->second;
      for (auto& p : positional) add(*f, std::move(p));
      return f;
    }
    const FilterSig* sig = nullptr;
    for (const auto& s : builtin_filters()) {
      if (s.name == fname) sig = &s;
    }
    if (!sig) fail("no filter named '" + fname + "'", line);
    f->filter = sig->id;
    if (positional.size() > sig->params.size()) fail("too many arguments for filter '" + fname + "'", line);
    // One place for each parameter, null until it is filled. truncate(20, end="~") becomes 20,
    // null, "~", null, and the filter sees the gaps as arguments not given.
    std::vector<ExprPtr> args(sig->params.size());
    for (std::size_t i = 0; i < positional.size(); ++i) args[i] = std::move(positional[i]);
    for (auto& [key, value] : named) {
      std::size_t i = 0;
      while (i < sig->params.size() && sig->params[i] != key) ++i;
      if (i == sig->params.size()) fail("filter '" + fname + "' has no argument '" + key + "'", line);
      // Also catches a keyword for a place already taken by position, as in round(2, precision=1).
      if (args[i]) fail("argument '" + key + "' given twice", line);
      args[i] = std::move(value);
    }
    for (auto& a : args) add(*f, std::move(a));
    return f;
  }

  std::vector<Token> t_;
  // Index of the current token; next() alone moves it, and only forward.
  std::size_t i_ = 0;
  const std::string& name_;
  const FilterTable& filters_;
  // The template being built by run(); set before body() because extends writes to it during the
  // parse.
  Template* tpl_ = nullptr;
  int expr_depth_ = 0;
  int block_depth_ = 0;
  std::set<std::string> block_names_;
};

}  // namespace

std::shared_ptr<const Template> parse_template(std::string_view source, const std::string& name,
                                               const FilterTable& filters) {
  // The lexer reads `text` through a view, so this copy has to live until run() has returned. The
  // tokens and the tree built from them hold their own strings.
  std::string text = normalise(source);
  Lexer lexer(text, name);
  Parser parser(lexer.run(), name, filters);
  return parser.run();
}

}  // namespace kolvarine::tmpl::detail
