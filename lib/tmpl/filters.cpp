// The built-in filters of the template language (default, length, escape, safe, tojson, join,
// upper, lower, trim, truncate, replace, round, int), with Jinja's behaviour over the renderer's
// values.
#include "lib/tmpl/filters.hpp"

#include <algorithm>

namespace kolvarine::tmpl::detail {

namespace {

// Implements the template language's built-in filters as one switch over the filter id fixed when
// the template was parsed. apply_builtin_filter builds a short-lived Builtins around the renderer
// and the evaluated arguments, and apply either answers directly or passes on to a method such as
// join or truncate. Arguments are read by position through arg, has_arg and int_arg, where a null
// entry means "not given". Results carry a safe mark that decides whether output escapes them
// later, so each filter has to choose whether to keep, set or drop it. Errors and member lookups
// go back to the renderer through FilterHost.
struct Call {
  int line;
  BuiltinFilter filter;
};

class Builtins {
 public:
  Builtins(FilterHost& host, const FilterArgs& args) : host_(host), args_(args) {}

  // An omitted argument reads as one shared undefined value, so callers can treat "not given" and
  // "given but undefined" alike; has_arg tells the two apart where it matters.
  const Value& arg(const Call&, std::size_t i) const {
    static const Value undefined;
    return args_.values[i] ? *args_.values[i] : undefined;
  }
  bool has_arg(const Call&, std::size_t i) const { return args_.values[i] != nullptr; }

  // Omitted, undefined and none all give `def`; any other value that is not an integer fails at
  // the call's line, with `what` naming the argument in the message.
  std::int64_t int_arg(const Call& e, std::size_t i, std::int64_t def, const char* what) {
    if (!has_arg(e, i)) return def;
    const Value& v = arg(e, i);
    if (!v.defined() || v.j().is_null()) return def;
    if (!is_int(v.j())) fail(e.line, std::string(what) + " must be an integer");
    return to_i(v.j());
  }

  // Cases that change nothing move `in` into the result instead of copying it, so the caller must
  // not read `in` afterwards.
  Value apply(const Call& e, Value& in) {
    switch (e.filter) {
      case BuiltinFilter::default_: {
        // Without the second argument only an undefined value is replaced: 0|default(5) stays 0,
        // while 0|default(5, true) gives 5.
        bool boolean = has_arg(e, 1) && truthy(arg(e, 1));
        if (in.defined() && (!boolean || truthy(in))) return std::move(in);
        if (!has_arg(e, 0)) return Value::make(std::string());
        return arg(e, 0);
      }
      case BuiltinFilter::length: {
        if (!in.defined()) return Value::make(0);
        // Row lists and table rows are answered from the list's size and the table's column count,
        // before j() is asked for a JSON value.
        if (in.k == Value::K::rows) return Value::make(static_cast<std::int64_t>(in.list->size()));
        if (in.k == Value::K::row) return Value::make(static_cast<std::int64_t>(in.table->width()));
        const ojson& j = in.j();
        // Counts characters, not bytes: "zażółć" is 6, though it takes 10 bytes in UTF-8.
        if (j.is_string()) return Value::make(static_cast<std::int64_t>(utf8::length(text_ref(j))));
        if (j.is_array() || j.is_object()) return Value::make(static_cast<std::int64_t>(j.size()));
        if (j.is_null()) return Value::make(0);
        fail(e.line, std::string("object of type '") + type_name(j) + "' has no len()");
      }
      case BuiltinFilter::escape:
        // Text already marked safe passes through, so x|e|e escapes once and "<" does not end up
        // as "&amp;lt;".
        if (in.safe) return std::move(in);
        return Value::make(escaped(text_of(in)), true);
      case BuiltinFilter::safe:
        if (!in.defined()) return Value::make(std::string(), true);
        // A string only gets its mark set and is handed on; any other value is turned into text
        // first, and that text is marked.
        if (in.j().is_string()) {
          in.safe = true;
          return std::move(in);
        }
        return Value::make(text_of(in), true);
      case BuiltinFilter::tojson: {
        // The clamp comes before the narrowing to int, so a huge argument neither wraps around nor
        // asks for more than 64 columns of indentation.
        int indent = static_cast<int>(std::clamp<std::int64_t>(int_arg(e, 0, -1, "indent"), -1, 64));
        static const ojson null;
        return Value::make(html_safe_json(in.defined() ? in.j() : null, indent), true);
      }
      case BuiltinFilter::join:
        return join(e, in);
      case BuiltinFilter::upper:
      case BuiltinFilter::lower: {
        if (!in.defined()) return std::move(in);
        std::string t = text_of(in);
        if (is_ascii(t)) {
          // ASCII maps one byte to one byte; everything else needs the Unicode tables.
          for (char& c : t) {
            if (e.filter == BuiltinFilter::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (e.filter == BuiltinFilter::lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
          }
          return Value::make(std::move(t), in.safe);
        }
        return Value::make(e.filter == BuiltinFilter::upper ? utf8::upper(t) : utf8::lower(t), in.safe);
      }
      case BuiltinFilter::trim:
        return trim(e, in);
      case BuiltinFilter::truncate:
        return truncate(e, in);
      case BuiltinFilter::replace:
        return replace(e, in);
      case BuiltinFilter::round:
        return round(e, in);
      case BuiltinFilter::int_:
        return to_int(e, in);
      case BuiltinFilter::custom:
        // Custom filters are not run here; the break leads to the undefined value returned below.
        break;
    }
    return Value{};
  }

  // Turns every item into text first and then glues the texts together. With a separator marked
  // safe, each item is escaped and the result is safe; otherwise the items go in raw and the
  // result is left for output to escape.
  Value join(const Call& e, Value& in) {
    Value sep = has_arg(e, 0) ? arg(e, 0) : Value::make(std::string());
    if (!in.defined() || in.j().is_null()) return Value::make(std::string());
    const ojson& j = in.j();
    std::vector<std::string> items;
    std::string attribute;
    bool by_attr = has_arg(e, 1);
    if (by_attr) attribute = text_of(arg(e, 1));
    auto take = [&](const ojson& x) {
      if (!by_attr) {
        items.push_back(text_of(Value::of(x)));
        return;
      }
      // attribute="a.b" walks members; a number picks a list position.
      Value cur = Value::of(x);
      std::size_t start = 0;
      // For attribute="d.0" the first pass looks up "d" and the second looks up position 0 in what
      // it found. The walk stops early once a step gives an undefined value.
      while (cur.defined()) {
        std::size_t dot = attribute.find('.', start);
        std::string part =
            attribute.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        std::int64_t pos = 0;
        Value key = parse_int_text(part, 10, pos) ? Value::make(pos) : Value::make(part);
        cur = item(cur, key);
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      items.push_back(text_of(cur));
    };
    if (j.is_array()) {
      for (const auto& x : j) take(x);
    } else if (j.is_object()) {
      // A mapping is joined by its keys. The temporary may die after the call because take stores
      // only the finished text.
      for (const auto& kv : object_ref(j)) take(ojson(kv.first));
    } else if (j.is_string()) {
      for (auto cp : code_points(text_ref(j))) items.emplace_back(cp);
    } else {
      fail(e.line, std::string("'") + type_name(j) + "' object is not iterable");
    }
    std::string s;
    std::string sep_text = text_of(sep);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) s += sep_text;
      s += sep.safe ? escaped(items[i]) : items[i];
    }
    return Value::make(std::move(s), sep.safe);
  }

  // Tries cheap checks on the raw bytes before the general paths; with a `chars` argument it
  // strips any characters of that set, not a prefix or suffix.
  Value trim(const Call& e, Value& in) {
    if (!in.defined()) return std::move(in);
    const bool plain = !has_arg(e, 0) || !arg(e, 0).defined() || arg(e, 0).j().is_null();
    if (plain && in.j().is_string()) {
      // Nothing to strip when both ends are visible ASCII characters.
      const std::string& str = text_ref(in.j());
      if (str.empty()) return std::move(in);
      const unsigned char first = static_cast<unsigned char>(str.front());
      const unsigned char last = static_cast<unsigned char>(str.back());
      if (first > 0x20 && first < 0x7F && last > 0x20 && last < 0x7F) return std::move(in);
      // White space among ASCII characters (what Unicode counts so, and the separators 0x1C to
      // 0x1F, as Python does) is stripped here; an end that is not ASCII may be a wider space.
      auto ascii_space = [](char c) {
        return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
      };
      std::size_t b = 0, n = str.size();
      while (b < n && ascii_space(str[b])) ++b;
      while (n > b && ascii_space(str[n - 1])) --n;
      // Either nothing is left, or both remaining ends are ASCII and no wider space can follow.
      // Otherwise the whole text goes through utf8::trim below.
      if (b == n ||
          (static_cast<unsigned char>(str[b]) < 0x80 && static_cast<unsigned char>(str[n - 1]) < 0x80)) {
        return Value::make(str.substr(b, n - b), in.safe);
      }
    }
    std::string t = text_of(in);
    if (plain) return Value::make(utf8::trim(t), in.safe);
    std::string chars = text_of(arg(e, 0));
    // The entries of both lists point into `chars` and `t`, so these strings must stay alive and
    // unchanged until `out` is built. "xxabyx"|trim("xy") gives "ab".
    auto set = code_points(chars);
    auto in_set = [&](std::string_view cp) { return std::find(set.begin(), set.end(), cp) != set.end(); };
    auto cps = code_points(t);
    std::size_t b = 0, n = cps.size();
    while (b < n && in_set(cps[b])) ++b;
    while (n > b && in_set(cps[n - 1])) --n;
    std::string out;
    for (std::size_t i = b; i < n; ++i) out += cps[i];
    return Value::make(std::move(out), in.safe);
  }

  // Shortens to `length` characters including the end mark, but leaves a text alone that is over
  // by no more than `leeway`. With length 9 and leeway 5, a 14-character text is kept, while
  // "hello big world" (15) is cut at 9 - 3 = 6 to "hello " and then back to the space, giving
  // "hello...".
  Value truncate(const Call& e, Value& in) {
    if (!in.defined()) return std::move(in);
    std::int64_t length = int_arg(e, 0, 255, "length");
    bool killwords = has_arg(e, 1) && truthy(arg(e, 1));
    std::string end_text;
    std::string_view end = "...";
    if (has_arg(e, 2)) end = end_text = text_of(arg(e, 2));
    std::int64_t leeway = int_arg(e, 3, 5, "leeway");
    const auto end_len = has_arg(e, 2) ? static_cast<std::int64_t>(utf8::length(end)) : std::int64_t{3};
    // Keeps length - end_len, the place of the cut, from being negative.
    if (length < end_len)
      fail(e.line, "expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
    if (leeway < 0) fail(e.line, "expected leeway >= 0, got " + std::to_string(leeway));
    if (in.j().is_string() && static_cast<std::int64_t>(text_ref(in.j()).size()) <= length) {
      return std::move(in);  // no more characters than bytes
    }
    // Holds the converted text when `in` is not a string, so that the reference `s` has something
    // to refer to.
    std::string own_text;
    const std::string& s = in.j().is_string() ? text_ref(in.j()) : (own_text = text_of(in));
    // Characters counted by their UTF-8 sequences (only as far as the text is known to be too
    // long); the head is cut at a character's first byte.
    auto fits = [&](std::int64_t n) { return n <= length || n - length <= leeway; };
    std::int64_t n = 0;
    std::size_t cut = s.size();
    for (std::size_t i = 0; i < s.size() && fits(n); i += cp_len(s, i), ++n) {
      if (n == length - end_len) cut = i;
    }
    if (fits(n)) return std::move(in);
    std::string head = s.substr(0, cut);
    if (!killwords) {
      std::size_t sp = head.rfind(' ');
      if (sp != std::string::npos) head.resize(sp);
    }
    head += end;
    // The cut text is made without the safe mark, even when `in` had it, so output escapes it.
    return Value::make(std::move(head));
  }

  Value replace(const Call& e, Value& in) {
    if (!in.defined()) return std::move(in);
    std::string s = text_of(in);
    std::string old = text_of(arg(e, 0));
    std::string repl = text_of(arg(e, 1));
    // In safe text "&" stands as "&amp;", so the searched text has to be escaped as well or it
    // would not be found.
    if (in.safe) {
      // Markup.replace escapes what it inserts.
      old = escaped(old);
      repl = escaped(repl);
    }
    std::int64_t count = int_arg(e, 2, -1, "count");
    if (count < 0) count = std::numeric_limits<std::int64_t>::max();
    std::string out;
    // An empty `old` needs its own loop because find would match at the same place again without
    // moving on. "ab"|replace("", "-") gives "-a-b-", and with a count of 2 "-a-b".
    if (old.empty()) {
      // Python inserts the replacement before every character and at the end.
      auto cps = code_points(s);
      std::int64_t done = 0;
      for (auto cp : cps) {
        if (done < count) {
          out += repl;
          ++done;
        }
        out += cp;
      }
      if (done < count) out += repl;
      return Value::make(std::move(out), in.safe);
    }
    std::size_t pos = 0;
    std::int64_t done = 0;
    while (done < count) {
      std::size_t f = s.find(old, pos);
      if (f == std::string::npos) break;
      out.append(s, pos, f - pos);
      out += repl;
      // Continuing after the match means inserted text is not searched again: replacing "aa" by
      // "b" in "aaa" gives "ba".
      pos = f + old.size();
      ++done;
    }
    out.append(s, pos, std::string::npos);
    return Value::make(std::move(out), in.safe);
  }

  // Integers under "common" are rounded in integer arithmetic and stay exact; "ceil" and "floor"
  // go through a double and give a real even for an integer.
  Value round(const Call& e, Value& in) {
    if (!in.defined()) return std::move(in);
    std::int64_t precision = int_arg(e, 0, 0, "precision");
    std::string method = has_arg(e, 1) ? text_of(arg(e, 1)) : std::string("common");
    if (method != "common" && method != "ceil" && method != "floor") {
      fail(e.line, "method must be 'common', 'ceil' or 'floor'");
    }
    const ojson& j = in.j();
    if (!is_num(j)) fail(e.line, std::string("type ") + type_name(j) + " doesn't define __round__ method");
    if (method == "common") {
      if (is_int(j)) {
        std::int64_t x = to_i(j);
        if (precision >= 0) return Value::make(x);
        // The next power, 10^19, no longer fits 64 bits.
        if (precision < -18) return Value::make(std::int64_t{0});
        std::int64_t p = 1;
        for (std::int64_t i = 0; i < -precision; ++i) p *= 10;
        std::int64_t q = x / p, r = x % p;
        // Turns C++ division, which truncates, into floor division, so that 0 <= r < p. For -25 at
        // precision -1, q = -2 and r = -5 become -3 and 5; that is a tie with odd q, so q goes up
        // to -2 and the result is -20.
        if (r < 0) {
          --q;
          r += p;
        }
        // half to even
        if (2 * r > p || (2 * r == p && (q % 2 != 0))) ++q;
        std::int64_t out = 0;
        // Rounding up can leave the 64-bit range: 9223372036854775807 at precision -1 would be
        // 9223372036854775810, which is returned as a real.
        if (__builtin_mul_overflow(q, p, &out))
          return Value::make(static_cast<double>(q) * static_cast<double>(p));
        return Value::make(out);
      }
      return Value::make(round_real(to_d(j), precision));
    }
    // The bounds keep the power finite and above zero, since it is both multiplied and divided by.
    // 1.25 with precision 1 and "ceil" goes to 12.5, 13 and then 1.3.
    double p = std::pow(10.0, static_cast<double>(std::clamp<std::int64_t>(precision, -308, 308)));
    double x = to_d(j) * p;
    return Value::make((method == "ceil" ? std::ceil(x) : std::floor(x)) / p);
  }

  // Returns the default for whatever cannot be converted instead of failing; `base` applies only
  // to the integer reading of a text.
  Value to_int(const Call& e, Value& in) {
    Value def = has_arg(e, 0) ? arg(e, 0) : Value::make(0);
    std::int64_t base = int_arg(e, 1, 10, "base");
    if (!in.defined()) return def;
    const ojson& j = in.j();
    if (is_int(j)) return Value::make(to_i(j));
    if (j.is_number()) {
      double d = to_d(j);
      // The limit lies just under 2^63 (about 9.22e18), so the cast, which drops the fraction, is
      // always in range. NaN and infinities give the default.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return def;
      return Value::make(static_cast<std::int64_t>(d));
    }
    if (j.is_string()) {
      const std::string& s = text_ref(j);
      std::int64_t v = 0;
      if (parse_int_text(s, static_cast<int>(base), v)) return Value::make(v);
      double d = 0;
      // A text that is no integer may still be a real: "3.9" gives 3.
      if (parse_float_text(s, d) && std::isfinite(d) && std::fabs(d) < 9.2e18) {
        return Value::make(static_cast<std::int64_t>(d));
      }
    }
    return def;
  }

 private:
  [[noreturn]] void fail(int line, const std::string& msg) const {
    host_.fail(line, msg);
    __builtin_unreachable();  // the host always throws; a virtual call is not known to
  }
  Value item(const Value& base, const Value& key) { return host_.item(base, key); }

  FilterHost& host_;
  // Held by reference, which is enough because a Builtins object lives for a single apply call.
  const FilterArgs& args_;
};

}  // namespace

Value apply_builtin_filter(BuiltinFilter filter, int line, Value& in, const FilterArgs& args,
                           FilterHost& host) {
  return Builtins(host, args).apply(Call{line, filter}, in);
}

}  // namespace kolvarine::tmpl::detail
