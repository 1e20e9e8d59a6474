// Tree-walking renderer. Values are borrowed from the context wherever possible: a page of a
// thousand rows is rendered without copying its rows.
#include "lib/tmpl/render.hpp"

#include "lib/tmpl/filters.hpp"
#include "lib/tmpl/value.hpp"

#include "lib/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kolvarine::tmpl::detail {

namespace {

// Includes and extends nested deeper than this are a loop (a template including itself).
constexpr int max_template_depth = 16;
// Bounds on one rendering, far above any page, so a broken template (loops nested over the same
// rows twenty times) fails with an error instead of holding the server.
constexpr std::int64_t max_iterations = 10'000'000;
// 64u << 20 is 67,108,864 bytes. The size is checked after a text or output node has been written,
// so the buffer can pass the bound by one piece before the rendering fails.
constexpr std::size_t max_output = 64u << 20;

// Indexed by the byte as an unsigned char, since a plain char may be negative. It serves the bytes
// left over by the block steps, and the whole scan where there is no SSE2.
constexpr auto html_special = [] {
  std::array<bool, 256> t{};
  t['&'] = t['<'] = t['>'] = t['"'] = t['\''] = true;
  return t;
}();

// The position of the first of & < > " ' at or after `i`, or s.size(); sixteen bytes a step
// where the processor has SSE2.
inline std::size_t next_special(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\'');
  // Gives one bit per byte of v, bit k standing for byte k, set where that byte is one of the
  // five. The lowest set bit, counted by ctz, is therefore the offset of the first hit.
  auto hits = [&](__m128i v) {
    return _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot))),
                     _mm_cmpeq_epi8(v, apos)));
  };
  // The bound keeps each sixteen-byte load inside the text; a shorter end is left to the code
  // below.
  for (; i + 16 <= s.size(); i += 16) {
    if (const int mask = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))))
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  // The last few bytes (most texts of a page are shorter than sixteen): copied into a block of
  // zeros by two overlapping words, so they are looked at in one step too.
  const std::size_t rest = s.size() - i;
  // With 11 bytes left, the first word covers bytes 0 to 7 and the second bytes 3 to 10; bytes 3
  // to 7 are written twice with the same values. From 4 to 7 bytes the same is done with four-byte
  // words, and fewer than 4 go to the plain loop at the end.
  if (rest >= 4) {
    alignas(16) unsigned char block[16] = {};
    const char* p = s.data() + i;
    if (rest >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + rest - 8, 8);
      std::memcpy(block, &a, 8);
      std::memcpy(block + rest - 8, &b, 8);
    } else {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + rest - 4, 4);
      std::memcpy(block, &a, 4);
      std::memcpy(block + rest - 4, &b, 4);
    }
    const int mask = hits(_mm_load_si128(reinterpret_cast<const __m128i*>(block)));
    // Byte k of the block is byte i + k of the text, so the bit number is added to i directly. The
    // zeros after the text match none of the five, so a hit cannot lie past s.size().
    return mask ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : s.size();
  }
#endif
  while (i < s.size() && !html_special[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Copies the stretches between special characters whole, with the replacement in between. For a<b
// it appends a, then &lt;, then the tail b. Sink needs only append(pointer, length), so
// std::string and Out both serve.
template <class Sink>
void escape_to(Sink& out, std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = next_special(s, 0); i < s.size(); i = next_special(s, start)) {
    const char* rep = "";
    std::size_t len = 0;
    switch (s[i]) {
      case '&':
        rep = "&amp;", len = 5;
        break;
      case '<':
        rep = "&lt;", len = 4;
        break;
      case '>':
        rep = "&gt;", len = 4;
        break;
      case '"':
        rep = "&#34;", len = 5;
        break;
      // next_special stops at five characters only, and four have their case above: what is left
      // is the apostrophe.
      default:
        rep = "&#39;", len = 5;
        break;
    }
    out.append(s.data() + start, i - start);
    out.append(rep, len);
    start = i + 1;
  }
  // The tail after the last special character; for a text without any, this one append copies all
  // of it.
  out.append(s.data() + start, s.size() - start);
}

// The page being written. Its text grows in a string kept at its full capacity, so a piece is
// appended with a copy and no library call; finish() gives the string its length.
class Out {
 public:
  // Text already in s is kept and writing goes on after it. From here until finish() the string's
  // own size is the room available, not the length of the page, so the length must be read through
  // size(). Resizing to the present capacity uses memory the string already has.
  explicit Out(std::string& s) : s_(s), len_(s.size()) {
    s_.resize(std::max<std::size_t>(s_.capacity(), 4096));
  }
  // Runs during unwinding as well, so after an error the string still ends where the writing
  // stopped and shows none of the spare room.
  ~Out() { finish(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  [[gnu::always_inline]] void append(const char* p, std::size_t n) {
    // len_ is never above s_.size(), so the subtraction cannot wrap. The pointer d is taken after
    // grow(), which may move the string's buffer.
    if (n > s_.size() - len_) grow(n);
    char* d = s_.data() + len_;
    len_ += n;
    // Most pieces of a page are short: copied by two overlapping words instead of a call.
    if (n >= 8 && n <= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) d[i] = p[i];
    } else {
      std::memcpy(d, p, n);
    }
  }
  [[gnu::always_inline]] Out& operator+=(std::string_view t) {
    append(t.data(), t.size());
    return *this;
  }
  // A text that has sixteen readable bytes of room after its end: copied in blocks of sixteen,
  // the last one written past the page's end and then overwritten by what follows.
  [[gnu::always_inline]] void append_padded(const std::string& t) {
    const std::size_t n = t.size();
    if (n + 16 > s_.size() - len_ || t.capacity() < n + 16) {
      append(t.data(), n);
      return;
    }
    char* d = s_.data() + len_;
    // A text of 20 bytes takes two blocks, 32 bytes, while len_ moves on by 20: the other 12 lie
    // beyond the page's end until the next piece covers them or finish() cuts them off. That is
    // why the test above asks for sixteen bytes more than the text needs.
    for (std::size_t i = 0; i < n; i += 16) std::memcpy(d + i, t.data() + i, 16);
    len_ += n;
  }
  std::size_t size() const { return len_; }
  void finish() { s_.resize(len_); }

 private:
  // Doubling keeps the number of moves small as the page grows; len_ + n takes over when one piece
  // is larger than the doubled size. Kept out of line so that the inlined append stays short.
  [[gnu::noinline]] void grow(std::size_t n) { s_.resize(std::max(s_.size() * 2, len_ + n)); }

  std::string& s_;
  std::size_t len_;
};

// Room for the evaluated arguments of one filter call, each made only when it is given.
class ArgStore {
 public:
  ArgStore() {}
  // Slots from n_ on are raw memory in which no Value was made, so only the first n_ are
  // destroyed.
  ~ArgStore() {
    for (std::size_t i = 0; i < n_; ++i) slot(i)->~Value();
  }
  ArgStore(const ArgStore&) = delete;
  ArgStore& operator=(const ArgStore&) = delete;
  // The pointer stays good as long as the store, whose buffer does not move. n_ is raised after
  // the construction, so a constructor that throws leaves no half-made value to destroy. There is
  // no bounds check here: the caller must keep to the number of places in FilterArgs::values, as
  // filter() does.
  const Value* add(Value v) {
    Value* p = new (static_cast<void*>(slot(n_))) Value(std::move(v));
    ++n_;
    return p;
  }

 private:
  Value* slot(std::size_t i) { return std::launder(reinterpret_cast<Value*>(buf_ + i * sizeof(Value))); }
  // One Value of room for each pointer FilterArgs::values can hold.
  alignas(Value) unsigned char buf_[sizeof(FilterArgs::values) / sizeof(void*) * sizeof(Value)];
  std::size_t n_ = 0;
};

// Renders one page. run() sets up a template, exec() walks its statements and eval() its
// expressions, all sharing one stack of locals in which base_ marks where the innermost scope
// starts. Scopes, the current template and the output are put back by hand at the end of each
// method, and a thrown error skips that, so a Renderer must not be used again after one. As a
// FilterHost it lends the built-in filters its item() and fail().
class Renderer final : public FilterHost {
 public:
  Renderer(const Loader& loader, const ojson& root, const PageRows& rows, Out& out)
      : loader_(loader), root_(root), rows_(rows), out_(&out) {}

  // Renders a template and those it extends as one page: the lineage is gathered from the child up
  // to the root layout, the blocks of all are chained by name, and then the root's body is run. An
  // included template comes through here too. It can read the includer's locals, but has its own
  // scope for set and its own block chains.
  void run(const std::shared_ptr<const Template>& tpl) {
    // tpl_ still names the includer here, so the error is raised for the template being entered.
    if (++depth_ > max_template_depth) fail_at(tpl.get(), 0, "templates nested too deep");
    const Template* saved_tpl = tpl_;
    std::vector<Chain> saved_chains = std::move(chains_);
    chains_.clear();
    std::size_t saved_base = base_;
    std::size_t mark = locals_.size();
    base_ = mark;

    std::vector<std::shared_ptr<const Template>> lineage{tpl};
    while (lineage.back()->extends) {
      const Template* child = lineage.back().get();
      // The name in an extends belongs to the child, so an error in evaluating it must name the
      // child.
      tpl_ = child;
      // Includes and extends share one limit. At depth 1 a lineage of 16 templates is accepted, as
      // the last test is 15 + 1; inside two includes, at depth 3, the limit is 14.
      if (static_cast<int>(lineage.size()) + depth_ > max_template_depth) {
        fail(child->extends->line, "templates nested too deep");
      }
      // Evaluated before the child's own set statements have run, so the parent's name can come
      // from the context or an includer's locals but not from a set in the child.
      Value name = eval(*child->extends);
      std::string parent_name = text_of(name);
      auto parent = loader_.find(parent_name);
      if (!parent) fail(child->extends->line, "template '" + parent_name + "' not found");
      lineage.push_back(parent);
    }
    for (const auto& t : lineage) {
      // The lineage runs from child to root, so defs[0] is the definition that is shown and each
      // super() goes one place further. The template is stored with the node so that errors inside
      // the block name the right one.
      for (const auto& [bname, node] : t->blocks) chain_for(bname).defs.push_back({node, t.get()});
    }
    // A child's statements outside its blocks produce no output; its top-level set statements
    // still apply, so a child can hand values to its layout.
    for (std::size_t i = 0; i + 1 < lineage.size(); ++i) {
      tpl_ = lineage[i].get();
      for (const Node& n : lineage[i]->body) {
        // Only set statements standing directly in the body count; one inside an if or a for is
        // not run. The templates share one scope and the child goes first, so a set of the same
        // name in a parent replaces the child's value.
        if (n.kind == NodeKind::set || n.kind == NodeKind::set_attr) exec(n);
      }
    }
    tpl_ = lineage.back().get();
    // Held until the page is done, not just until this call returns. Cached name slots compare the
    // address of a name's text, and constants are borrowed from the parsed tree, so no template's
    // memory may be freed and reused in the meantime.
    keep_.insert(keep_.end(), lineage.begin(), lineage.end());
    exec(lineage.back()->body);

    drop_locals(mark);
    base_ = saved_base;
    chains_ = std::move(saved_chains);
    tpl_ = saved_tpl;
    --depth_;
  }

 private:
  // Where a name of a template text was found (see lookup).
  struct NameSlot {
    enum Where : std::uint8_t { none, in_locals, in_rows, in_context };
    const char* name = nullptr;
    std::uint32_t size = 0;
    Where where = none;
    // shape_ starts at 1, so a slot still at 0 matches no lookup and is resolved at its first use.
    std::uint64_t shape = 0;
    // `where` tells which member may be read; with none, no member may be.
    union {
      const Value* local = nullptr;  // the local's value (a deque keeps it in place)
      const RowList* rows;
      const ojson* found;
    };
  };
  struct BlockDef {
    const Node* node;
    const Template* tpl;
  };
  struct Chain {
    std::string_view name;
    std::vector<BlockDef> defs;  // most derived first
  };

  // Adds an empty chain at the first use of a name. The reference is good until the next chain is
  // added, as chains_ may then move.
  Chain& chain_for(std::string_view name) {
    for (auto& c : chains_) {
      if (c.name == name) return c;
    }
    chains_.push_back(Chain{name, {}});
    return chains_.back();
  }

  [[noreturn]] void fail_at(const Template* t, int line, const std::string& msg) const {
    throw TemplateError(t ? t->name : std::string("<template>"), line, msg);
  }
  // Filters report through this override too; the template named is the one whose text is running
  // now.
  [[noreturn]] void fail(int line, const std::string& msg) const override { fail_at(tpl_, line, msg); }

  // ---- statements

  void exec(const Body& body) {
    for (const Node& n : body) {
      // Text, output and if statements are most of the nodes of a page: run here, without a
      // call per node.
      switch (n.kind) {
        case NodeKind::text:
          out_->append_padded(n.text);
          break;
        case NodeKind::output:
          write(operand(*n.expr));
          break;
        case NodeKind::if_:
          exec_if(n);
          // The size test after the switch is skipped here and for the other statements: any text
          // they produce passes through exec() of an inner body, which tests it there.
          continue;
        default:
          exec(n);
          continue;
      }
      if (out_->size() > max_output) fail(n.line, "page larger than 64 MiB");
    }
  }

  // Runs the first branch whose condition holds; a branch without a condition is the else. No
  // scope is opened, so a set inside an if changes the names of the scope around it.
  [[gnu::always_inline]] void exec_if(const Node& n) {
    for (const auto& [cond, body] : n.branches) {
      if (!cond || truthy(operand(*cond))) {
        exec(body);
        return;
      }
    }
  }

  void exec(const Node& n) {
    switch (n.kind) {
      case NodeKind::text:
        *out_ += n.text;
        if (out_->size() > max_output) fail(n.line, "page larger than 64 MiB");
        break;
      case NodeKind::output:
        write(operand(*n.expr));
        if (out_->size() > max_output) fail(n.line, "page larger than 64 MiB");
        break;
      case NodeKind::if_:
        exec_if(n);
        break;
      case NodeKind::for_:
        exec_for(n);
        break;
      case NodeKind::set:
        // The value is made its own copy first. In "set b = a" it would otherwise be borrowed from
        // a, and the next set of a would replace it underneath b.
        assign(n.text, eval(*n.expr).owned());
        break;
      case NodeKind::set_attr: {
        // Unlike assign(), this searches the outer scopes as well. That is what lets a loop body
        // or a block change a namespace made outside it, where a plain set would make a new name.
        Local* l = find_local(n.text);
        if (!l || !l->value.ns) fail(n.line, "'" + n.text + "' is not a namespace object");
        Value o = eval(*n.expr).owned();
        // Table rows become JSON here, and a value that holds no JSON of its own, such as an
        // undefined one, is stored as null.
        ojson v = o.own ? std::move(*o.own) : o.tabular() ? o.j() : ojson();
        (*l->value.own)[n.attr] = std::move(v);
        break;
      }
      case NodeKind::include:
        exec_include(n);
        break;
      case NodeKind::block:
        exec_block(n);
        break;
    }
  }

  // Undefined values and the loop object write nothing. Texts, lists and mappings are escaped
  // unless marked safe.
  void write(const Value& v) {
    Out& out = *out_;
    if (v.k == Value::K::undef || v.k == Value::K::loop) return;
    const ojson& j = v.j();
    // Texts are most of what a page writes: tested before the others.
    if (j.is_string()) {
      if (v.safe)
        out += text_ref(j);
      else
        escape_to(out, text_ref(j));
      return;
    }
    switch (j.type()) {
      // The commonest number, formatted on the stack without making a string. The longest,
      // -9223372036854775808, takes 20 of the 24 characters.
      case ojson::value_t::number_integer: {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, j.get<std::int64_t>());
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
        return;
      }
      case ojson::value_t::number_unsigned:
      case ojson::value_t::number_float:
      case ojson::value_t::boolean:
      case ojson::value_t::null:
        out += value_text(j);
        return;
      default:
        if (v.safe)
          out += value_text(j);
        else
          escape_to(out, value_text(j));
    }
  }

  // Searches from the newest local back through all scopes, so an inner name hides an outer one.
  Local* find_local(std::string_view name) {
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }

  // Looks only at the innermost scope, from base_ on: a set inside a loop or block leaves an outer
  // name as it was and makes a new one that goes when the scope ends. Replacing a value in place
  // does not change shape_, because cached slots point at the Local's value and so see the new
  // one.
  void assign(std::string_view name, Value v) {
    for (std::size_t i = locals_.size(); i > base_; --i) {
      if (locals_[i - 1].name == name) {
        locals_[i - 1].value = std::move(v);
        return;
      }
    }
    push_local(name, std::move(v));
  }

  // Calls f(item) or f(key, value) for each element of what a for statement iterates.
  void exec_for(const Node& n) {
    const Expr& ie = *n.expr;
    Value seq;
    bool pairs = false;
    // "x.items()" over a mapping walks the mapping itself, sparing the list of pairs that call()
    // would build. kids.size() == 1 means no arguments were given. If x is no mapping, the whole
    // call is evaluated in the ordinary way.
    if (ie.kind == ExprKind::call && ie.text == "items" && ie.kids.size() == 1) {
      seq = eval(*ie.kids[0]);
      pairs = seq.k != Value::K::undef && seq.k != Value::K::loop && seq.j().is_object();
      if (!pairs) seq = eval(ie);
    } else {
      seq = eval(ie);
    }
    // Something a statement inside the loop could change is iterated over a copy of itself.
    if (seq.k == Value::K::ref && !seq.stable) seq = seq.owned();
    if (seq.k == Value::K::loop) fail(n.line, "loop is not iterable");
    if (seq.k == Value::K::rows) {
      exec_for_rows(n, *seq.list);
      return;
    }

    static const ojson empty = ojson::array();
    const ojson* j = seq.k == Value::K::undef ? &empty : &seq.j();
    std::vector<ojson> chars;  // a text is iterated by character
    if (j->is_null()) {
      j = &empty;
    } else if (j->is_string()) {
      for (auto cp : code_points(text_ref(*j))) chars.emplace_back(std::string(cp));
      if (chars.empty()) j = &empty;  // an empty text has no passes, like an empty list
    } else if (!j->is_array() && !j->is_object()) {
      fail(n.line, std::string("'") + type_name(*j) + "' object is not iterable");
    }

    std::size_t saved_base = base_;
    std::size_t mark = locals_.size();
    // Done after the iterated expression has been evaluated, so that in "for x in x" the second x
    // is still the outer one.
    base_ = mark;
    // The targets take the places from `mark` on, once for the whole loop. Each pass overwrites
    // their values in place, so shape_ stands still and the body's cached names stay valid from
    // pass to pass.
    for (const auto& t : n.targets) push_local(t, Value{});
    // A key comes only with pairs. Two targets get key and value directly; any other number gets
    // the list [key, value], so "for p in x.items()" binds the pair and three targets fail in
    // bind_unpack. The key is copied because the one passed in lives for a single call.
    auto bind = [&](Value item, const ojson* key) {
      if (key && n.targets.size() == 2) {
        locals_[mark].value = Value::make(*key);
        locals_[mark + 1].value = std::move(item);
        return;
      }
      if (key) item = Value::make(ojson::array({*key, item.j()}));
      bind_unpack(n, mark, std::move(item));
    };
    // Reads chars, j and pairs when it is called, not when it is made. The filter pass below
    // changes all three and then uses this same walk over what it kept.
    auto each = [&](auto&& f) {
      if (!chars.empty()) {
        for (const auto& c : chars) f(Value::of(c), nullptr);
      } else if (j->is_array()) {
        for (const auto& item : *j) f(Value::of(item), nullptr);
      } else if (pairs) {
        for (const auto& kv : object_ref(*j)) {
          const ojson key(kv.first);
          f(Value::of(kv.second), &key);
        }
      } else {
        // A mapping iterated without items() gives its keys.
        for (const auto& kv : object_ref(*j)) f(Value::make(ojson(kv.first)), nullptr);
      }
    };

    // With "if": the items that pass, bound by name (loop is not defined yet), as Jinja does.
    ojson kept;
    if (n.filter) {
      kept = ojson::array();
      each([&](Value item, const ojson* key) {
        // The filter pass counts as well: 100 items of which 30 pass cost 130 of the page's
        // allowance.
        if (++iterations_ > max_iterations) fail(n.line, "too many loop passes in one page");
        // Bound as a copy, since the item is needed again below if it passes.
        bind(item, key);
        if (!truthy(eval(*n.filter))) return;
        kept.push_back(key ? ojson::array({*key, item.j()}) : item.j());
      });
      // A kept pair is now an ordinary list [key, value], so the passes treat `kept` as a plain
      // list and bind_unpack takes the pairs apart. chars must be emptied, or the walk would take
      // the unfiltered characters first.
      j = &kept;
      chars.clear();
      pairs = false;
    }
    // Known before the first pass, because loop.last and loop.revindex need it from the start.
    const std::int64_t length =
        chars.empty() ? static_cast<std::int64_t>(j->size()) : static_cast<std::int64_t>(chars.size());
    run_passes(n, mark, saved_base, length, [&](LoopInfo& info) {
      each([&](Value item, const ojson* key) {
        if (++iterations_ > max_iterations) fail(n.line, "too many loop passes in one page");
        bind(std::move(item), key);
        exec(n.body);
        // Names set inside the body stay for the next pass, as Jinja's loop frame keeps them.
        ++info.index0;
      });
    });
  }

  // The passes of a for statement whose names start at `mark` (the scope before it began at
  // `saved_base`): with `loop` bound, or the else part when there are none.
  template <class Passes>
  void run_passes(const Node& n, std::size_t mark, std::size_t saved_base, std::int64_t length,
                  Passes&& passes) {
    if (length > 0) {
      LoopInfo info;
      info.length = length;
      Value lv;
      lv.k = Value::K::loop;
      lv.loop = &info;
      // Added after the targets, so their places from `mark` on do not shift. The value points at
      // `info` on this frame, and each index the body reads is the one the passes keep raising
      // there.
      push_local("loop", lv);
      passes(info);
    }
    // The loop's names go before the else part runs, so that part belongs to the scope around the
    // loop: it does not see the targets, and a name it sets outlives the statement.
    drop_locals(mark);
    base_ = saved_base;
    if (length == 0) exec(n.else_body);
  }

  // A for statement over table rows: each row is bound as it is, never turned into JSON.
  void exec_for_rows(const Node& n, const RowList& list) {
    // A list without a table (an empty list cell) has no rows: only its else part runs.
    static const Table* const no_table = new Table();
    const Table& table = list.table() ? *list.table() : *no_table;
    std::size_t saved_base = base_;
    std::size_t mark = locals_.size();
    base_ = mark;
    for (const auto& t : n.targets) push_local(t, Value{});
    // With "if": the rows that pass, bound by name (loop is not defined yet), as Jinja does.
    std::vector<std::uint32_t> kept;
    // Only row numbers are kept, four bytes for each row that passes; the rows stay in the table.
    // As in exec_for, the filter pass counts towards the limit too.
    const bool filtered = n.filter != nullptr;
    if (filtered) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (++iterations_ > max_iterations) fail(n.line, "too many loop passes in one page");
        bind_unpack(n, mark, Value::of_row(table, list.at(i)));
        if (truthy(eval(*n.filter))) kept.push_back(list.at(i));
      }
    }
    const std::size_t length = filtered ? kept.size() : list.size();
    run_passes(n, mark, saved_base, static_cast<std::int64_t>(length), [&](LoopInfo& info) {
      for (std::size_t i = 0; i < length; ++i) {
        if (++iterations_ > max_iterations) fail(n.line, "too many loop passes in one page");
        bind_unpack(n, mark, Value::of_row(table, filtered ? kept[i] : list.at(i)));
        exec(n.body);
        ++info.index0;
      }
    });
  }

  // With one target the item is bound whole, a list included. With more, it must be a list of
  // exactly that many elements.
  void bind_unpack(const Node& n, std::size_t mark, Value item) {
    if (n.targets.size() == 1) {
      locals_[mark].value = std::move(item);
      return;
    }
    const ojson& j = item.j();
    if (!j.is_array() || j.size() != n.targets.size()) {
      fail(n.line, "cannot unpack " + std::string(type_name(j)) + " into " +
                       std::to_string(n.targets.size()) + " names");
    }
    for (std::size_t i = 0; i < n.targets.size(); ++i) {
      // Elements of a borrowed list are borrowed in turn, with the same stability. Those of an
      // owned item are copied, because the item is destroyed when this returns.
      locals_[mark + i].value = item.k == Value::K::ref ? Value::of(j[i], item.stable) : Value::make(j[i]);
    }
  }

  // The name may be a list, of which the first template found is used; if none is found, the error
  // names the first one asked for.
  void exec_include(const Node& n) {
    Value name = eval(*n.expr);
    std::vector<std::string> names;
    if (name.defined() && name.j().is_array()) {
      for (const auto& x : name.j()) names.push_back(x.is_string() ? x.get<std::string>() : value_text(x));
    } else {
      names.push_back(text_of(name));
    }
    std::shared_ptr<const Template> found;
    for (const auto& nm : names) {
      found = loader_.find(nm);
      if (found) break;
    }
    if (!found) {
      // Covers only a name that is not found. An error while rendering a template that was found
      // still fails the page.
      if (n.ignore_missing) return;
      fail(n.line, "template '" + (names.empty() ? std::string() : names.front()) + "' not found");
    }
    keep_.push_back(found);
    run(found);
  }

  void exec_block(const Node& n) {
    for (std::size_t c = 0; c < chains_.size(); ++c) {
      if (chains_[c].name == n.text) {
        // Level 0 is the most derived definition, whichever template of the lineage the block
        // statement stands in.
        render_block(c, 0);
        return;
      }
    }
    // A template rendered without extends shows its own block in place.
    std::size_t saved_base = base_;
    std::size_t mark = locals_.size();
    base_ = mark;
    exec(n.body);
    drop_locals(mark);
    base_ = saved_base;
  }

  // Runs one definition of a block in a scope of its own: outer names can be read, and names it
  // sets are gone afterwards. The chain and level are remembered for super(), and the former ones
  // put back so that a block nested in another leaves the outer block's super() working.
  void render_block(std::size_t chain, std::size_t level) {
    const BlockDef def = chains_[chain].defs[level];
    const Template* saved_tpl = tpl_;
    std::size_t saved_chain = cur_chain_, saved_level = cur_level_;
    std::size_t saved_base = base_;
    std::size_t mark = locals_.size();
    tpl_ = def.tpl;
    cur_chain_ = chain;
    cur_level_ = level;
    base_ = mark;
    exec(def.node->body);
    drop_locals(mark);
    base_ = saved_base;
    cur_chain_ = saved_chain;
    cur_level_ = saved_level;
    tpl_ = saved_tpl;
  }

  // ---- expressions

  // Names are the texts of the parsed templates, which stay put while the page renders; the
  // page rows and the context do not change, and which local a name finds changes only when
  // locals are added or dropped. So where a name was found is kept, at the name's cache place,
  // by the text's address and the local names' shape, and a loop's body finds its names again
  // without a search.
  const NameSlot& slot_for(std::string_view name, std::uint32_t place) {
    // Places 5 and 1029 share slot 5. The comparison below then fails and the name is searched
    // again, so a clash costs time but does not give a wrong value. The reference must be used
    // before another name is looked up, which may overwrite the slot.
    NameSlot& slot = name_slots_[place & (slots - 1)];
    if (slot.name != name.data() || slot.size != name.size() || slot.shape != shape_) resolve(slot, name);
    return slot;
  }

  Value lookup(const Expr& e) { return slot_value(slot_for(e.text, e.slot)); }

  Value slot_value(const NameSlot& slot) {
    switch (slot.where) {
      case NameSlot::in_locals: {
        const Value& v = *slot.local;
        if (v.k == Value::K::own) {
          // A local's own value is lent, not copied, and marked as not stable because a later set
          // may replace it; exec_for copies such a value before looping over it. safe and ns
          // belong to the Value and not to its JSON, so they are carried over by hand.
          Value r = Value::of(*v.own, false);
          r.safe = v.safe;
          r.ns = v.ns;
          return r;
        }
        return v;
      }
      case NameSlot::in_rows:
        return Value::of_rows(*slot.rows);
      case NameSlot::in_context:
        return Value::of(*slot.found);
      case NameSlot::none:
        break;
    }
    return Value{};
  }

  // Looks through the locals from the newest back, then the page rows, then the context, and fills
  // the slot. `where` is set to none first, so a name found nowhere is remembered as undefined and
  // not searched for again until the shape changes.
  [[gnu::noinline]] void resolve(NameSlot& slot, std::string_view name) {
    slot.name = name.data();
    slot.size = static_cast<std::uint32_t>(name.size());
    slot.shape = shape_;
    slot.where = NameSlot::none;
    for (std::size_t i = locals_.size(); i > 0; --i) {
      if (locals_[i - 1].name == name) {
        slot.where = NameSlot::in_locals;
        slot.local = &locals_[i - 1].value;
        return;
      }
    }
    for (const auto& r : rows_) {
      if (r.name != name) continue;
      if (r.rows) {
        slot.where = NameSlot::in_rows;
        slot.rows = r.rows;
      }
      // A name listed among the page rows ends the search even when it has no rows: it is then
      // undefined, and the context is not asked.
      return;
    }
    slot.found = root_.is_object() ? member(root_, name) : nullptr;
    if (slot.found) slot.where = NameSlot::in_context;
  }

  // Locals are added and dropped only through these two, which keep the shape count.
  void push_local(std::string_view name, Value v) {
    // Adding at the end of a deque leaves the other elements where they are, so pointers to them
    // stay good. shape_ must still move on, as the new name may hide one already cached.
    locals_.push_back(Local{name, std::move(v)});
    ++shape_;
  }
  void drop_locals(std::size_t mark) {
    // A scope that added no names leaves shape_ alone, so the cached names are still good after
    // it.
    if (locals_.size() == mark) return;
    locals_.resize(mark);
    ++shape_;
  }

  // A member of a table row: a value borrowed from the table, or a list of rows. With a cache
  // place the name is a template text (see lookup) and its column is kept per table.
  Value row_member(const Value& base, std::string_view name, const std::uint32_t* place) {
    const Table& t = *base.table;
    std::optional<std::size_t> c;
    if (place) {
      ColumnSlot& slot = column_slots_[*place & (slots - 1)];
      // In a loop over one table the column is searched for once and then read from the slot. A
      // missing column is remembered too, as -1.
      if (slot.table != &t || slot.name != name.data() || slot.size != name.size()) {
        slot.table = &t;
        slot.name = name.data();
        slot.size = static_cast<std::uint32_t>(name.size());
        const auto found = t.find(name);
        slot.column = found ? static_cast<std::int32_t>(*found) : -1;
      }
      if (slot.column >= 0) c = static_cast<std::size_t>(slot.column);
    } else {
      // A computed key has no lasting address to be recognised by, so its column is searched for
      // each time.
      c = t.find(name);
    }
    if (!c) return Value{};
    if (t.is_list(*c)) return Value::of_rows(t.list(base.row, *c));
    return Value::of(t.at(base.row, *c));
  }

  // base[key] where the base is already evaluated: borrowed when the base is borrowed.
  static Value child(const Value& base, const ojson* target) {
    if (!target) return Value{};
    if (base.k == Value::K::ref) return Value::of(*target, base.stable);
    // The base may be a temporary that dies with the expression, so its member is copied.
    return Value::make(*target);
  }

  // On the third of five passes, index0 is 2 and length 5: index is 3, revindex 3, revindex0 2,
  // and first and last are both false.
  static Value loop_attr(const LoopInfo& l, LoopAttr a) {
    switch (a) {
      case LoopAttr::index:
        return Value::integer(l.index0 + 1);
      case LoopAttr::index0:
        return Value::integer(l.index0);
      case LoopAttr::first:
        return Value::boolean(l.index0 == 0);
      case LoopAttr::last:
        return Value::boolean(l.index0 + 1 == l.length);
      case LoopAttr::length:
        return Value::integer(l.length);
      case LoopAttr::revindex:
        return Value::integer(l.length - l.index0);
      case LoopAttr::revindex0:
        return Value::integer(l.length - l.index0 - 1);
      case LoopAttr::none:
        break;
    }
    return Value{};
  }

  // base.name of the attr node `a`.
  [[gnu::always_inline]] Value attr(const Value& base, const Expr& a) {
    // Loop objects and table rows are answered before base.j() is asked for, so reading one member
    // does not turn a row into JSON. A member that does not exist, or a base without members,
    // gives undefined and not an error.
    const std::string_view name = a.text;
    if (base.k == Value::K::loop) return loop_attr(*base.loop, a.loop_attr);
    if (base.k == Value::K::undef) return Value{};
    if (base.k == Value::K::row) return row_member(base, name, &a.slot);
    if (base.k == Value::K::rows) return Value{};
    const ojson& j = base.j();
    if (!j.is_object()) return Value{};
    return child(base, member(j, name));
  }

  // A missing key, an index out of range or a key of the wrong type gives undefined, so a page
  // does not fail over absent data. Booleans are turned away as indexes although is_int accepts
  // them.
  Value item(const Value& base, const Value& key) override {
    if (base.k == Value::K::undef || base.k == Value::K::loop || !key.defined()) return Value{};
    if (key.k == Value::K::loop) return Value{};
    if (base.k == Value::K::row || base.k == Value::K::rows) {
      const ojson& k = key.j();
      if (base.k == Value::K::row) {
        if (k.is_string()) return row_member(base, text_ref(k), nullptr);
        if (is_int(k) && !k.is_boolean()) return row_member(base, std::to_string(to_i(k)), nullptr);
        return Value{};
      }
      if (!is_int(k) || k.is_boolean()) return Value{};
      std::int64_t i = to_i(k);
      const auto n = static_cast<std::int64_t>(base.list->size());
      // In a list of four, -1 becomes 3, while -5 becomes -1 and is refused by the test below.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Value{};
      return Value::of_row(*base.list->table(), base.list->at(static_cast<std::size_t>(i)));
    }
    const ojson& j = base.j();
    const ojson& k = key.j();
    if (j.is_object()) {
      if (k.is_string()) return child(base, member(j, text_ref(k)));
      // Mappings keyed by a row id arrive as JSON objects, whose keys are the ids' text.
      if (is_int(k) && !k.is_boolean()) return child(base, member(j, std::to_string(to_i(k))));
      return Value{};
    }
    if (!is_int(k) || k.is_boolean()) return Value{};
    std::int64_t i = to_i(k);
    if (j.is_array()) {
      std::int64_t n = static_cast<std::int64_t>(j.size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Value{};
      return child(base, &j[static_cast<std::size_t>(i)]);
    }
    if (j.is_string()) {
      // Counts characters and not bytes, so the text is split up first and an index cannot cut a
      // character in two.
      auto cps = code_points(text_ref(j));
      std::int64_t n = static_cast<std::int64_t>(cps.size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Value{};
      return Value::make(std::string(cps[static_cast<std::size_t>(i)]));
    }
    return Value{};
  }

  // kids[0] is the base and kids[1] to kids[3] are start, stop and step, null where the template
  // leaves them out. The result is a new list or text; any other base gives undefined.
  [[gnu::noinline]] Value slice(const Expr& e) {
    Value base = eval(*e.kids[0]);
    if (!base.defined() || base.k == Value::K::loop) return Value{};
    std::optional<std::int64_t> b[3];
    for (int i = 0; i < 3; ++i) {
      if (!e.kids[i + 1]) continue;
      Value v = eval(*e.kids[i + 1]);
      // A bound that is undefined or null counts as left out.
      if (!v.defined() || v.j().is_null()) continue;
      if (!is_int(v.j())) fail(e.line, "slice indices must be integers or None");
      b[i] = to_i(v.j());
    }
    std::int64_t step = b[2].value_or(1);
    if (step == 0) fail(e.line, "slice step cannot be zero");
    const ojson& j = base.j();
    std::vector<std::string_view> cps;
    std::int64_t n = 0;
    if (j.is_array()) {
      n = static_cast<std::int64_t>(j.size());
    } else if (j.is_string()) {
      cps = code_points(text_ref(j));
      n = static_cast<std::int64_t>(cps.size());
    } else {
      return Value{};
    }
    // Python's slice bounds: negative counts from the end, then clamped.
    auto norm = [&](std::optional<std::int64_t> x, std::int64_t def) {
      // The default is returned before the negative adjustment. Going backwards the default stop
      // is -1, meaning before the first element; taken as a template's -1 it would become n - 1
      // and the result would be empty.
      if (!x) return def;
      std::int64_t v = *x;
      if (v < 0) v += n;
      if (step > 0) return std::clamp<std::int64_t>(v, 0, n);
      // Backwards, the positions run from n - 1 down to -1. With n = 5, [::-1] starts at 4 and
      // stops at -1, giving all five; going forwards, [-2:] starts at 3 and stops at 5, giving the
      // last two.
      return std::clamp<std::int64_t>(v, -1, n - 1);
    };
    std::int64_t start = norm(b[0], step > 0 ? 0 : n - 1);
    std::int64_t stop = norm(b[1], step > 0 ? n : -1);
    if (j.is_array()) {
      ojson out = ojson::array();
      for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
        out.push_back(j[static_cast<std::size_t>(i)]);
      return Value::make(std::move(out));
    }
    std::string out;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
      out += cps[static_cast<std::size_t>(i)];
    return Value::make(std::move(out), base.safe);
  }

  [[gnu::noinline]] Value call(const Expr& e) {
    Value base = operand(*e.kids[0]);
    if (base.k == Value::K::loop) {
      if (e.text == "cycle") {
        // kids[0] is the loop itself, so the choices start at kids[1]. With three of them and
        // index0 at 4, 4 % 3 is 1 and the second is taken; only the chosen one is evaluated.
        const auto n = static_cast<std::int64_t>(e.kids.size()) - 1;
        if (n == 0) fail(e.line, "no items for cycling given");
        return eval(*e.kids[static_cast<std::size_t>(1 + base.loop->index0 % n)]);
      }
      return Value{};
    }
    // get(k[, d]) is called on most rows of some pages: two arguments need no vector.
    if (e.text == "get" && (e.kids.size() == 2 || e.kids.size() == 3)) {
      Value key = eval(*e.kids[1]);
      // Evaluated even if the key turns out to be there. Without a second argument a missing key
      // gives null, not undefined.
      Value fallback = e.kids.size() == 3 ? eval(*e.kids[2]) : Value::make(nullptr);
      if (base.k != Value::K::row && (base.k == Value::K::undef || !base.j().is_object())) return Value{};
      Value v = item(base, key);
      // A key that is present with the value null counts as defined, so null is returned and not
      // the fallback.
      if (v.defined()) return v;
      return fallback;
    }
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i]));
    if (base.k == Value::K::row && e.text == "get" && !args.empty() && args.size() <= 2) {
      Value v = item(base, args[0]);
      if (v.defined()) return v;
      return args.size() == 2 ? args[1] : Value::make(nullptr);
    }
    if (base.k == Value::K::undef || !base.j().is_object()) return Value{};
    const ojson& j = base.j();
    if (e.text == "get") {
      if (args.empty() || args.size() > 2) fail(e.line, "get() takes one or two arguments");
      Value v = item(base, args[0]);
      if (v.defined()) return v;
      return args.size() == 2 ? args[1] : Value::make(nullptr);
    }
    // By now get() has been dealt with. items, keys and values each build a new list; any other
    // method name without arguments gives undefined, and with arguments fails.
    if (!args.empty()) fail(e.line, e.text + "() takes no arguments");
    if (e.text == "items") {
      ojson out = ojson::array();
      for (const auto& kv : object_ref(j)) out.push_back(ojson::array({kv.first, kv.second}));
      return Value::make(std::move(out));
    }
    if (e.text == "keys") {
      ojson out = ojson::array();
      for (const auto& kv : object_ref(j)) out.push_back(kv.first);
      return Value::make(std::move(out));
    }
    if (e.text == "values") {
      ojson out = ojson::array();
      for (const auto& kv : object_ref(j)) out.push_back(kv.second);
      return Value::make(std::move(out));
    }
    return Value{};
  }

  // An operand: constants, names and member chains without a call of eval, which most operands
  // of a page are (d.id, d.dane.model, 'aktywne').
  [[gnu::always_inline]] Value operand(const Expr& e) {
    if (e.kind == ExprKind::constant) return Value::of(e.value);
    if (e.kind == ExprKind::name) return lookup(e);
    if (e.kind == ExprKind::attr) return member_chain(e);
    return eval(e);
  }

  // base.member, the base read in place where it is a name: a local holding a row or the loop
  // (d.nazwa, loop.index) is not copied, and each member of a chain (d.dane.model) is one call.
  Value member_chain(const Expr& e) {
    if (!e.base_name.empty()) {
      const NameSlot& slot = slot_for(e.base_name, e.base_slot);
      // attr() reads the row or loop straight from the local. Other values go through
      // slot_value(), which lends them marked as changeable where they are the local's own.
      if (slot.where == NameSlot::in_locals &&
          (slot.local->k == Value::K::row || slot.local->k == Value::K::loop)) {
        return attr(*slot.local, e);
      }
      return attr(slot_value(slot), e);
    }
    const Expr& b = *e.kids[0];
    if (b.kind == ExprKind::attr) return attr(member_chain(b), e);
    return attr(eval(b), e);
  }

  Value eval(const Expr& e) {
    switch (e.kind) {
      case ExprKind::constant:
        return Value::of(e.value);
      case ExprKind::name:
        return lookup(e);
      case ExprKind::attr:
        return member_chain(e);
      case ExprKind::index: {
        Value base = operand(*e.kids[0]);
        Value key = operand(*e.kids[1]);
        return item(base, key);
      }
      case ExprKind::slice:
        return slice(e);
      case ExprKind::list:
      case ExprKind::dict:
      case ExprKind::namespace_:
        return literal(e);
      case ExprKind::not_:
        return Value::boolean(!truthy(operand(*e.kids[0])));
      // As in Python, `and` and `or` give one of their operands and not a boolean, and evaluate
      // the right one only if the left does not decide. So "name or 'none'" gives the name itself
      // when it is not empty.
      case ExprKind::and_: {
        Value a = operand(*e.kids[0]);
        if (!truthy(a)) return a;
        return operand(*e.kids[1]);
      }
      case ExprKind::or_: {
        Value a = operand(*e.kids[0]);
        if (truthy(a)) return a;
        return operand(*e.kids[1]);
      }
      case ExprKind::cond: {
        // kids[1] is the condition, kids[0] the value if it holds and kids[2] the else, which may
        // be missing: the result is then undefined. The value not chosen is not evaluated.
        if (truthy(operand(*e.kids[1]))) return operand(*e.kids[0]);
        if (e.kids[2]) return operand(*e.kids[2]);
        return Value{};
      }
      case ExprKind::neg:
      case ExprKind::pos:
        return unary(e);
      case ExprKind::compare:
        return compare(e);
      case ExprKind::binary:
        return binary(e);
      case ExprKind::test:
        // `negated` turns the result round for "is not".
        return Value::boolean(test(e) != e.negated);
      case ExprKind::filter:
        return filter(e);
      case ExprKind::call:
        return call(e);
      case ExprKind::super_:
        return super_call(e);
    }
    return Value{};
  }

  // List, mapping and namespace() literals. Kept out of eval, as every function below that eval
  // calls, so the recursion's own frame stays small.
  [[gnu::noinline]] Value literal(const Expr& e) {
    if (e.kind == ExprKind::list) {
      ojson out = ojson::array();
      for (const auto& k : e.kids) {
        Value v = eval(*k);
        // JSON has no undefined, so such an element, or the loop object, becomes null and the
        // others keep their positions.
        out.push_back(v.defined() && v.k != Value::K::loop ? v.j() : ojson());
      }
      return Value::make(std::move(out));
    }
    if (e.kind == ExprKind::dict) {
      ojson out = ojson::object();
      for (std::size_t i = 0; i + 1 < e.kids.size(); i += 2) {
        Value k = eval(*e.kids[i]);
        Value v = eval(*e.kids[i + 1]);
        // Keys are stored as text, and of two equal keys the later one wins.
        out[text_of(k)] = v.defined() && v.k != Value::K::loop ? v.j() : ojson();
      }
      return Value::make(std::move(out));
    }
    ojson out = ojson::object();
    for (std::size_t i = 0; i < e.kids.size(); ++i) {
      Value v = eval(*e.kids[i]);
      out[e.names[i]] = v.defined() && v.k != Value::K::loop ? v.j() : ojson();
    }
    Value r = Value::make(std::move(out));
    // This mark is what the statement "set name.attr" demands; a plain mapping does not have it.
    r.ns = true;
    return r;
  }

  // Renders the next less derived definition of the current block into a string and returns that
  // as a value, so a template can filter it or join it to other text. It is marked safe because
  // its parts were escaped as they were written.
  [[gnu::noinline]] Value super_call(const Expr& e) {
    if (cur_chain_ == npos || cur_level_ + 1 >= chains_[cur_chain_].defs.size()) {
      fail(e.line, "super() used outside a block that overrides one");
    }
    std::string buf;
    {
      Out sub(buf);
      Out* saved = out_;
      out_ = &sub;
      render_block(cur_chain_, cur_level_ + 1);
      out_ = saved;
    }
    return Value::make(std::move(buf), true);
  }

  [[gnu::noinline]] Value unary(const Expr& e) {
    Value v = eval(*e.kids[0]);
    if (!v.defined()) return v;
    const ojson& j = v.k == Value::K::loop ? ojson() : v.j();
    if (!is_num(j))
      fail(e.line, std::string("bad operand type for unary ") + (e.kind == ExprKind::neg ? "-" : "+") +
                       ": '" + type_name(j) + "'");
    // A plus sign turns a boolean into an integer, so +true is 1; other numbers are returned as
    // they are.
    if (e.kind == ExprKind::pos) return Value::make(j.is_boolean() ? ojson(to_i(j)) : j);
    if (is_int(j)) {
      std::int64_t i = to_i(j);
      // The smallest 64-bit integer has no positive counterpart, so its negation is given as a
      // double.
      if (i == std::numeric_limits<std::int64_t>::min()) return Value::make(-static_cast<double>(i));
      return Value::make(-i);
    }
    return Value::make(-to_d(j));
  }

  // `in` is settled first, with the sides exchanged because the container stands on the right.
  // Undefined values and the loop object have no JSON to compare: two of the same kind are equal,
  // and any ordering with one is false without an error.
  bool compare_one(Op op, const Value& a, const Value& b) {
    if (op == Op::in || op == Op::not_in) return contains(b, a) == (op == Op::in);
    bool ad = a.defined() && a.k != Value::K::loop, bd = b.defined() && b.k != Value::K::loop;
    if (op == Op::eq || op == Op::ne) {
      bool eq = (!ad || !bd) ? (a.k == b.k) : py_eq(a.j(), b.j());
      return eq == (op == Op::eq);
    }
    if (!ad || !bd) return false;
    bool ok = true;
    switch (op) {
      case Op::lt:
        return py_less(a.j(), b.j(), ok);
      case Op::gt:
        return py_less(b.j(), a.j(), ok);
      // py_less reports through `ok` as well as by its result; equality is considered only where
      // `ok` stayed true.
      case Op::le: {
        bool less = py_less(a.j(), b.j(), ok);
        return ok && (less || py_eq(a.j(), b.j()));
      }
      case Op::ge: {
        bool less = py_less(b.j(), a.j(), ok);
        return ok && (less || py_eq(a.j(), b.j()));
      }
      default:
        return false;
    }
  }

  // Looks for a part of a text, an element of a list or a key of a mapping. An empty text is found
  // in every text, and an integer is looked up in a mapping by its digits, as item() does.
  // Anything else is simply not contained.
  bool contains(const Value& container, const Value& needle) {
    if (!container.defined() || container.k == Value::K::loop) return false;
    if (!needle.defined() || needle.k == Value::K::loop) return false;
    const ojson& c = container.j();
    const ojson& n = needle.j();
    if (c.is_string()) {
      if (!n.is_string()) return false;
      return text_ref(c).find(text_ref(n)) != std::string::npos;
    }
    if (c.is_array()) {
      for (const auto& x : c) {
        if (py_eq(x, n)) return true;
      }
      return false;
    }
    if (c.is_object()) {
      if (n.is_string()) return member(c, text_ref(n)) != nullptr;
      if (is_int(n) && !n.is_boolean()) return member(c, std::to_string(to_i(n))) != nullptr;
    }
    return false;
  }

  // In "a < b < c" each operand is evaluated once, the middle one serving both comparisons. The
  // first false one ends the chain and leaves later operands unevaluated.
  [[gnu::noinline]] Value compare(const Expr& e) {
    Value left = operand(*e.kids[0]);
    for (std::size_t i = 0; i < e.ops.size(); ++i) {
      Value right = operand(*e.kids[i + 1]);
      if (!compare_one(e.ops[i], left, right)) return Value::boolean(false);
      left = std::move(right);
    }
    return Value::boolean(true);
  }

  [[noreturn]] void bad_operands(const Expr& e, const char* op, const ojson& a, const ojson& b) {
    fail(e.line, std::string("unsupported operand type(s) for ") + op + ": '" + type_name(a) + "' and '" +
                     type_name(b) + "'");
  }

  [[gnu::noinline]] Value binary(const Expr& e) {
    Value av = eval(*e.kids[0]);
    Value bv = eval(*e.kids[1]);
    if (e.op == Op::concat) {
      // Markup on either side keeps the result markup, the other side escaped.
      if (av.safe || bv.safe) {
        std::string s = av.safe ? text_of(av) : escaped(text_of(av));
        s += bv.safe ? text_of(bv) : escaped(text_of(bv));
        return Value::make(std::move(s), true);
      }
      std::string s = text_of(av);
      s += text_of(bv);
      return Value::make(std::move(s));
    }
    // Arithmetic on an undefined name gives an undefined result rather than a failed page.
    if (!av.defined() || !bv.defined() || av.k == Value::K::loop || bv.k == Value::K::loop) return Value{};
    const ojson& a = av.j();
    const ojson& b = bv.j();
    // Indexed by the value of Op, so its order must follow that enum; operators with no name here
    // are empty.
    static const char* names[] = {"", "", "", "", "", "", "", "", "+", "-", "*", "/", "//", "%", "**", "~"};
    const char* opname = names[static_cast<int>(e.op)];
    if (e.op == Op::add) {
      if (a.is_string() && b.is_string()) {
        // Unlike ~, + escapes neither side, so the result may count as markup only if both sides
        // were.
        return Value::make(text_ref(a) + text_ref(b), av.safe && bv.safe);
      }
      if (a.is_array() && b.is_array()) {
        ojson out = a;
        for (const auto& x : b) out.push_back(x);
        return Value::make(std::move(out));
      }
    }
    if (!is_num(a) || !is_num(b)) bad_operands(e, opname, a, b);
    if (e.op == Op::pow) return power(e, a, b);
    bool ints = is_int(a) && is_int(b);
    // Integer results stay integers while they fit in 64 bits. On overflow the sum, difference or
    // product is worked out again in doubles: 9223372036854775807 + 1 gives about 9.22e18.
    // Division gives a double even for two integers, so 7 / 2 is 3.5.
    if (ints) {
      std::int64_t x = to_i(a), y = to_i(b), r = 0;
      switch (e.op) {
        case Op::add:
          if (!__builtin_add_overflow(x, y, &r)) return Value::make(r);
          return Value::make(static_cast<double>(x) + static_cast<double>(y));
        case Op::sub:
          if (!__builtin_sub_overflow(x, y, &r)) return Value::make(r);
          return Value::make(static_cast<double>(x) - static_cast<double>(y));
        case Op::mul:
          if (!__builtin_mul_overflow(x, y, &r)) return Value::make(r);
          return Value::make(static_cast<double>(x) * static_cast<double>(y));
        case Op::div:
          if (y == 0) fail(e.line, "division by zero");
          return Value::make(static_cast<double>(x) / static_cast<double>(y));
        case Op::floordiv:
        case Op::mod: {
          if (y == 0) fail(e.line, e.op == Op::mod ? "integer modulo by zero" : "integer division by zero");
          // In C++ this one division overflows, for the remainder as well as the quotient, so it
          // is answered before / and % are reached.
          if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
            return e.op == Op::mod ? Value::make(std::int64_t{0}) : Value::make(-static_cast<double>(x));
          }
          std::int64_t q = x / y, m = x % y;
          // C++ rounds towards zero and Python down, so the two are corrected together. For -7 and
          // 2 C++ gives quotient -3 and remainder -1; as the signs of -1 and 2 differ, they become
          // -4 and 1, and -4 * 2 + 1 is -7 again.
          if (m != 0 && ((m < 0) != (y < 0))) {
            --q;
            m += y;
          }
          return e.op == Op::mod ? Value::make(m) : Value::make(q);
        }
        default:
          break;
      }
    }
    double x = to_d(a), y = to_d(b);
    switch (e.op) {
      case Op::add:
        return Value::make(x + y);
      case Op::sub:
        return Value::make(x - y);
      case Op::mul:
        return Value::make(x * y);
      case Op::div:
        if (y == 0) fail(e.line, "float division by zero");
        return Value::make(x / y);
      case Op::floordiv:
        if (y == 0) fail(e.line, "float floor division by zero");
        return Value::make(std::floor(x / y));
      case Op::mod: {
        if (y == 0) fail(e.line, "float modulo");
        double m = std::fmod(x, y);
        // The same rule for doubles: -7.5 % 2 has a remainder of -1.5 from fmod, which becomes
        // 0.5, taking the sign of the divisor.
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        return Value::make(m);
      }
      default:
        break;
    }
    bad_operands(e, opname, a, b);
  }

  // Raises by repeated squaring, so the number of steps follows the bits of the exponent. For 3 **
  // 5, r becomes 3, base goes to 9 and then 81, and r becomes 243. A negative exponent goes to the
  // doubles below, where 2 ** -1 is 0.5.
  Value power(const Expr& e, const ojson& a, const ojson& b) {
    if (is_int(a) && is_int(b) && to_i(b) >= 0) {
      std::int64_t base = to_i(a), ex = to_i(b), r = 1;
      bool overflow = false;
      while (ex > 0 && !overflow) {
        if (ex & 1) overflow = __builtin_mul_overflow(r, base, &r);
        ex >>= 1;
        // Squared only while bits of the exponent remain. For 2 ** 32 one more squaring would
        // overflow after the result is complete, and turn an integer that fits into a double.
        if (ex && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
      }
      if (!overflow) return Value::make(r);
      // Starts again from a and b, since base and r no longer hold the original numbers.
      return Value::make(std::pow(to_d(a), to_d(b)));
    }
    const double x = to_d(a), y = to_d(b);
    if (x == 0 && y < 0) fail(e.line, "0.0 cannot be raised to a negative power");
    const double r = std::pow(x, y);
    // pow gives NaN from two ordinary numbers in a case such as (-8) ** 0.5. A NaN that came in as
    // an operand is passed on without an error.
    if (std::isnan(r) && !std::isnan(x) && !std::isnan(y)) {
      fail(e.line, "a negative number cannot be raised to a fractional power");
    }
    return Value::make(r);
  }

  [[gnu::noinline]] bool test(const Expr& e) {
    Value v = operand(*e.kids[0]);
    if (e.test == BuiltinTest::defined) return v.defined();
    if (e.test == BuiltinTest::undefined) return !v.defined();
    // Apart from the two tests above, an undefined value passes none; through the negation in
    // eval, "x is not none" is thus true for an undefined x.
    if (!v.defined() || v.k == Value::K::loop) return false;
    const ojson& j = v.j();
    switch (e.test) {
      case BuiltinTest::none:
        return j.is_null();
      case BuiltinTest::boolean:
        return j.is_boolean();
      case BuiltinTest::true_:
        return j.is_boolean() && j.get<bool>();
      case BuiltinTest::false_:
        return j.is_boolean() && !j.get<bool>();
      case BuiltinTest::number:
        return is_num(j);
      case BuiltinTest::integer:
        return j.is_number_integer();
      case BuiltinTest::float_:
        return j.is_number_float();
      case BuiltinTest::string:
        return j.is_string();
      case BuiltinTest::mapping:
        return j.is_object();
      case BuiltinTest::sequence:
      case BuiltinTest::iterable:
        return j.is_string() || j.is_array() || j.is_object();
      case BuiltinTest::even:
      case BuiltinTest::odd: {
        if (!is_int(j)) return false;
        // In C++ -3 % 2 is -1, so the remainder is compared with zero and not with 1.
        std::int64_t r = to_i(j) % 2;
        return (r == 0) == (e.test == BuiltinTest::even);
      }
      case BuiltinTest::divisibleby: {
        Value d = eval(*e.kids[1]);
        if (!d.defined() || d.k == Value::K::loop || !is_int(j) || !is_int(d.j())) return false;
        std::int64_t n = to_i(d.j());
        if (n == 0) fail(e.line, "integer modulo by zero");
        // Every integer is divisible by -1; answering here also avoids the smallest 64-bit integer
        // % -1, which overflows.
        if (n == -1) return true;
        return to_i(j) % n == 0;
      }
      default:
        return false;
    }
  }

  // ---- filters

  [[gnu::noinline]] Value filter(const Expr& e) {
    Value in = operand(*e.kids[0]);
    if (in.k == Value::K::loop) in = Value{};
    if (e.custom) {
      std::vector<ojson> args;
      for (std::size_t i = 1; i < e.kids.size(); ++i) {
        Value v = eval(*e.kids[i]);
        args.push_back(v.defined() && v.k != Value::K::loop ? v.j() : ojson());
      }
      try {
        static const ojson null;
        const CustomFilter& f = *e.custom;
        if (in.k == Value::K::row && !f.reads.empty()) {
          // Only the members the filter reads, in column order as the whole row has them.
          ojson part = ojson::object();
          const Table& t = *in.table;
          for (std::size_t c = 0; c < t.width(); ++c) {
            if (t.is_list(c)) continue;
            for (const auto& m : f.reads) {
              if (m == t.name(c)) part[m] = t.at(in.row, c);
            }
          }
          return Value::make(f.fn(part, args));
        }
        return Value::make(f.fn(in.defined() ? in.j() : null, args));
      } catch (const TemplateError&) {
        // Already carries its template and line, so it is passed on as it is; other exceptions are
        // given the filter's name and line below.
        throw;
      } catch (const std::exception& ex) {
        fail(e.line, "filter '" + e.text + "' failed: " + ex.what());
      }
    }
    // Arguments are evaluated before the call, as in Jinja; only those given are made.
    FilterArgs args;
    // Arguments beyond the places in FilterArgs are left unevaluated.
    const std::size_t given = std::min(e.kids.size() - 1, args.values.size());
    if (given == 0) return apply_builtin_filter(e.filter, e.line, in, args, *this);
    ArgStore store;
    for (std::size_t i = 0; i < given; ++i) {
      // A null kid is an argument the template did not give. Its place in args stays untouched,
      // and the later ones keep their positions.
      if (e.kids[i + 1]) args.values[i] = store.add(operand(*e.kids[i + 1]));
    }
    return apply_builtin_filter(e.filter, e.line, in, args, *this);
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  static constexpr std::size_t slots = 1024;  // a power of two
  struct ColumnSlot {
    const Table* table = nullptr;
    const char* name = nullptr;
    std::uint32_t size = 0;
    std::int32_t column = -1;
  };

  // These three are references, so the caller's loader, context and rows must outlive the
  // Renderer.
  const Loader& loader_;
  const ojson& root_;
  const PageRows& rows_;
  // On a 64-bit build the two tables take about 56 KB. They are part of the object, which
  // render_template puts on the stack.
  std::array<NameSlot, slots> name_slots_{};
  std::array<ColumnSlot, slots> column_slots_{};
  // A pointer and not a reference, because super_call points it at a string for a while.
  Out* out_;
  std::deque<Local> locals_;
  std::uint64_t shape_ = 1;  // counts every change of which locals there are
  std::size_t base_ = 0;     // first local of the innermost scope
  std::vector<Chain> chains_;
  // npos while no block is being rendered, which is how super_call recognises a super() outside
  // one.
  std::size_t cur_chain_ = npos;
  std::size_t cur_level_ = 0;
  const Template* tpl_ = nullptr;
  int depth_ = 0;
  // Counts over the whole page, nested loops and included templates together, and is not reset
  // between loops.
  std::int64_t iterations_ = 0;
  std::vector<std::shared_ptr<const Template>> keep_;
};

}  // namespace

void escape_html(std::string& out, std::string_view s) { escape_to(out, s); }

std::string html_safe_json(const ojson& value, int indent) {
  // Non-ASCII as \u escapes, as Python's json.dumps writes them by default.
  const std::string text = to_json_text(value, true, indent);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        // U+2028 and U+2029 end a line inside a JavaScript string literal in older engines.
        if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // Both characters are three bytes in UTF-8, E2 80 A8 and E2 80 A9; this skips two and
          // the loop's own step the third.
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Appends the page to `out`, whose present text is kept and counts towards the size limit. If
// rendering throws, `out` is left with what had been written so far, so a caller that catches the
// error must discard that part itself.
void render_template(const Loader& loader, const std::shared_ptr<const Template>& tpl, const ojson& context,
                     const PageRows& rows, std::string& out) {
  // Made before the Renderer, which keeps a pointer to it, and so destroyed after it; the
  // destructor gives `out` its final length.
  Out page(out);
  Renderer r(loader, context, rows, page);
  r.run(tpl);
}

}  // namespace kolvarine::tmpl::detail
