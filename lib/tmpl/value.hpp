// Values of the renderer and their Python-like semantics (truth, equality, ordering, text
// form, number parsing). Private to lib/tmpl; shared by the tree walk and the built-in filters.
#pragma once

#include "lib/tmpl/render.hpp"
#include "lib/tmpl/table.hpp"
#include "lib/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::tmpl::detail {

// The text or the members of a JSON value already known to be a text or an object, without the
// type check and throw of get_ref.
inline const std::string& text_ref(const ojson& j) { return *j.get_ptr<const std::string*>(); }
inline const ojson::object_t& object_ref(const ojson& j) { return *j.get_ptr<const ojson::object_t*>(); }

inline const ojson& null_json() {
  static const ojson null;
  return null;
}

struct LoopInfo {
  std::int64_t index0 = 0;
  std::int64_t length = 0;
};

struct Value {
  // ref: borrowed JSON; own: a JSON value of its own; loop: the loop variable; row: one row of a
  // table; rows: a list of table rows. Values are made and dropped at every step of the tree
  // walk, so they stay small: one pointer for what they borrow, the JSON they own.
  enum class K : std::uint8_t { undef, ref, own, loop, row, rows };
  K k = K::undef;
  bool safe = false;      // markup: written without escaping
  bool stable = true;     // ref: its target cannot change while the render runs
  bool ns = false;        // a namespace() object
  std::uint32_t row = 0;  // row: its position in `table`
  union {
    const ojson* ref = nullptr;
    const LoopInfo* loop;
    const Table* table;   // row
    const RowList* list;  // rows
  };
  // own: the value (always engaged). row, rows: their JSON form, made only where an operation
  // has no path of its own for table rows.
  mutable std::optional<ojson> own;

  static Value of(const ojson& j, bool stable = true) {
    Value v;
    v.k = K::ref;
    v.ref = &j;
    v.stable = stable;
    return v;
  }
  static Value make(ojson j, bool safe = false) {
    Value v;
    v.k = K::own;
    v.own = std::move(j);
    v.safe = safe;
    return v;
  }
  static Value of_row(const Table& t, std::uint32_t r) {
    Value v;
    v.k = K::row;
    v.table = &t;
    v.row = r;
    return v;
  }
  static Value of_rows(const RowList& l) {
    Value v;
    v.k = K::rows;
    v.list = &l;
    return v;
  }
  // True or false, borrowed from two constants.
  static Value boolean(bool b) {
    static const ojson* const t = new ojson(true);
    static const ojson* const f = new ojson(false);
    return of(b ? *t : *f);
  }
  // A whole number; those a loop counts with are borrowed from a table of constants.
  static Value integer(std::int64_t i) {
    static constexpr std::int64_t shared = 4096;
    static const std::vector<ojson>* const small = [] {
      auto* v = new std::vector<ojson>();
      v->reserve(shared);
      for (std::int64_t n = 0; n < shared; ++n) v->emplace_back(n);
      return v;
    }();
    if (i >= 0 && i < shared) return of((*small)[static_cast<std::size_t>(i)]);
    return make(i);
  }
  bool defined() const { return k != K::undef; }
  bool tabular() const { return k == K::row || k == K::rows; }
  const ojson& j() const {
    if (k == K::ref) return *ref;
    if (own) return *own;
    return made_j();
  }
  // The JSON form of table rows, made at the first need.
  [[gnu::noinline]] const ojson& made_j() const {
    if (k == K::row) return own.emplace(table->row_json(row));
    if (k == K::rows) return own.emplace(list->to_json());
    return null_json();
  }
  // An owned copy that outlives whatever the value borrows from (table rows outlive the render).
  Value owned() const {
    Value v = *this;
    if (k == K::ref) {
      v.k = K::own;
      v.own = *ref;
      v.ref = nullptr;
    }
    v.stable = true;
    return v;
  }
};

struct Local {
  std::string_view name;
  Value value;
};

// Whether n bytes at a and b (sizeof(Word) <= n <= 2 * sizeof(Word)) are the same: the first
// and the last word of each, which overlap when n is less than two words.
template <class Word>
bool same_words(const char* a, const char* b, std::size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether n bytes at a and b are the same. Member names are short: up to sixteen bytes are
// compared without a call or a loop.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8 && n <= 16) return same_words<std::uint64_t>(a, b, n);
  if (n >= 4 && n < 8) return same_words<std::uint32_t>(a, b, n);
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

inline const ojson* member(const ojson& obj, std::string_view key) {
  for (const auto& kv : object_ref(obj)) {
    const std::string& k = kv.first;
    if (k.size() == key.size() && same_bytes(k.data(), key.data(), key.size())) return &kv.second;
  }
  return nullptr;
}

inline bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Byte length of the UTF-8 sequence at `i`; an invalid byte counts as one character.
inline std::size_t cp_len(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

inline std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = cp_len(s, i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

inline bool is_num(const ojson& j) { return j.is_number() || j.is_boolean(); }
inline bool is_int(const ojson& j) {
  return j.is_boolean() || j.is_number_integer() ||
         (j.is_number_unsigned() &&
          j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}
inline std::int64_t to_i(const ojson& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_unsigned()) return static_cast<std::int64_t>(j.get<std::uint64_t>());
  return j.get<std::int64_t>();
}
inline double to_d(const ojson& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1.0 : 0.0;
  if (j.is_number_float()) return j.get<double>();
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
  return static_cast<double>(j.get<std::int64_t>());
}

inline const char* type_name(const ojson& j) {
  switch (j.type()) {
    case ojson::value_t::null:
      return "NoneType";
    case ojson::value_t::boolean:
      return "bool";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return "int";
    case ojson::value_t::number_float:
      return "float";
    case ojson::value_t::string:
      return "str";
    case ojson::value_t::array:
      return "list";
    case ojson::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

inline bool truthy_json(const ojson& j) {
  // Conditions test flags and texts most: those two before the rest.
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_string()) return !text_ref(j).empty();
  switch (j.type()) {
    case ojson::value_t::null:
      return false;
    case ojson::value_t::boolean:
      return j.get<bool>();
    case ojson::value_t::number_integer:
      return j.get<std::int64_t>() != 0;
    case ojson::value_t::number_unsigned:
      return j.get<std::uint64_t>() != 0;
    case ojson::value_t::number_float:
      return j.get<double>() != 0.0;
    case ojson::value_t::string:
      return !text_ref(j).empty();
    case ojson::value_t::array:
    case ojson::value_t::object:
      return !j.empty();
    default:
      return false;
  }
}

inline bool truthy(const Value& v) {
  if (v.k == Value::K::ref) return truthy_json(*v.ref);
  if (v.k == Value::K::undef) return false;
  if (v.k == Value::K::loop) return true;
  if (v.k == Value::K::rows) return !v.list->empty();
  if (v.k == Value::K::row) return v.table->width() != 0;
  return truthy_json(v.j());
}

// Python equality: numbers compare by value whatever their kind, mappings regardless of order.
inline bool py_eq(const ojson& a, const ojson& b) {
  if (is_num(a) && is_num(b)) {
    if (is_int(a) && is_int(b)) return to_i(a) == to_i(b);
    return to_d(a) == to_d(b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ojson::value_t::null:
      return true;
    case ojson::value_t::string:
      return text_ref(a) == text_ref(b);
    case ojson::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!py_eq(a[i], b[i])) return false;
      }
      return true;
    }
    case ojson::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& kv : object_ref(a)) {
        const ojson* o = member(b, kv.first);
        if (!o || !py_eq(kv.second, *o)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Python ordering; values of kinds that do not order (None, a mapping, a number against a text)
// compare false every way instead of failing the page.
inline bool py_less(const ojson& a, const ojson& b, bool& ok) {
  ok = true;
  if (is_num(a) && is_num(b)) {
    if (is_int(a) && is_int(b)) return to_i(a) < to_i(b);
    return to_d(a) < to_d(b);
  }
  if (a.is_string() && b.is_string()) return text_ref(a) < text_ref(b);
  if (a.is_array() && b.is_array()) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (py_eq(a[i], b[i])) continue;
      return py_less(a[i], b[i], ok);
    }
    return a.size() < b.size();
  }
  ok = false;
  return false;
}

inline void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Python str() of a value, appended.
inline void append_text(std::string& out, const ojson& j) {
  switch (j.type()) {
    case ojson::value_t::string:
      out += text_ref(j);
      break;
    case ojson::value_t::number_integer:
      append_int(out, j.get<std::int64_t>());
      break;
    default:
      out += value_text(j);
  }
}

inline std::string text_of(const Value& v) {
  std::string s;
  if (v.k != Value::K::undef && v.k != Value::K::loop) append_text(s, v.j());
  return s;
}

inline std::string escaped(std::string_view s) {
  std::string out;
  escape_html(out, s);
  return out;
}

// Python's int() of a text in base 10 or another base; false when it is no whole number.
inline bool parse_int_text(std::string_view s, int base, std::int64_t& out) {
  std::string t = utf8::trim(s);
  std::string digits;
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (base == 16 && i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) i += 2;
  bool last_digit = false;
  for (; i < t.size(); ++i) {
    if (t[i] == '_' && last_digit && i + 1 < t.size() && t[i + 1] != '_') {
      last_digit = false;
      continue;
    }
    digits += t[i];
    last_digit = true;
  }
  if (digits.empty() || base < 2 || base > 36) return false;
  std::int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  out = neg ? -v : v;
  return true;
}

inline bool parse_float_text(std::string_view s, double& out) {
  std::string t = utf8::trim(s);
  if (t.empty()) return false;
  const char* b = t.c_str();
  char* e = nullptr;
  out = std::strtod(b, &e);
  return e == b + t.size();
}

// Rounding of a real to `digits` decimals the way Python's round() does: half to even on the
// exact binary value, which is what a correctly rounded fixed-point conversion gives (a text too
// long for the buffer is of a whole number, which rounding leaves as it is).
inline double round_real(double x, std::int64_t digits) {
  if (!std::isfinite(x)) return x;
  if (digits >= 0) {
    if (digits > 340) return x;
    char buf[512];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(digits));
    if (r.ec != std::errc()) return x;
    double out = x;
    std::from_chars(buf, r.ptr, out);
    return out;
  }
  if (digits < -308) return 0.0 * x;
  double p = std::pow(10.0, static_cast<double>(-digits));
  return std::nearbyint(x / p) * p;
}

}  // namespace kolvarine::tmpl::detail
