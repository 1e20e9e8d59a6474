/*
 * Converts between JSON text and value trees, and renders values as plain text. Parsing first
 * replaces invalid UTF-8 and measures the nesting, and only then calls the library parser. Writing
 * goes through one recursive function, and JsonWriter reuses it and its string helper, which keeps
 * tree output and piecewise output alike. JsonWriter tracks a pending key and one flag per open
 * bracket, so its calls must nest properly and each key must be followed by one value.
 */
#include "lib/json_text.hpp"
#include "lib/json_writer.hpp"

#include "lib/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kolvarine {

namespace {

void append_hex4(std::string& out, unsigned v) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  out += digits[(v >> 12) & 0xF];
  out += digits[(v >> 8) & 0xF];
  out += digits[(v >> 4) & 0xF];
  out += digits[v & 0xF];
}

void write_string(std::string& out, std::string_view raw, bool ensure_ascii) {
  // Text that is valid UTF-8 (nearly all) is written from where it lies, without a cleaned copy.
  std::string cleaned;
  if (!utf8::is_valid(raw)) cleaned = utf8::decode_replace(raw);
  // Replacement characters make the cleaned copy non-empty, so an empty one means that raw was
  // valid.
  const std::string_view text = cleaned.empty() ? raw : std::string_view(cleaned);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
            append_hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. This works because text is valid UTF-8 by now, so
    // no stray continuation byte can appear here.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (!ensure_ascii) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // decode_at has to move i past the sequence, as this branch has no step of its own.
    char32_t cp = utf8::decode_at(text, i);
    // Surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give d83d and
    // whose lower ten bits 0x200 give de00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_hex4(out, 0xD800 + (cp >> 10));
      append_hex4(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
  out += '"';
}

// With indent 2 and depth 3 it adds six spaces. indent must not be negative, since the cast would
// make it a huge count.
void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

// Recurses once per nesting level, with depth counting the brackets open around v. A negative
// indent keeps everything on one line.
void write_value(std::string& out, const ojson& v, bool ensure_ascii, int indent, int depth) {
  switch (v.type()) {
    case ojson::value_t::null:
      out += "null";
      break;
    case ojson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case ojson::value_t::number_integer: {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      break;
    }
    case ojson::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case ojson::value_t::number_float:
      // real_text keeps a ".0" or an exponent, so a finite real reads back as a real and not as an
      // integer.
      out += real_text(v.get<double>());
      break;
    case ojson::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), ensure_ascii);
      break;
    case ojson::value_t::binary:
      out += "null";
      break;
    case ojson::value_t::discarded:
      out += "null";
      break;
    case ojson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write_value(out, item, ensure_ascii, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      break;
    }
    case ojson::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write_string(out, it.key(), ensure_ascii);
        out += ": ";
        write_value(out, it.value(), ensure_ascii, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      break;
    }
  }
}

// Deeper nesting is refused when parsing: the writer, the text form and the template engine walk
// values recursively, and no device answer or stored value comes anywhere near this depth.
constexpr std::size_t kMaxDepth = 512;

// Offset of the bracket that opens level kMaxDepth + 1, or npos. Brackets inside strings do not
// count; the text need not be valid JSON (the parser judges that).
std::size_t too_deep_at(std::string_view text) {
  // A loop rather than recursion, so its own stack use does not grow with the nesting. Example:
  // 513 opening brackets in a row give offset 512.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Surplus closing brackets are ignored at depth 0, where the unsigned counter would wrap
      // round.
      --depth;
    }
  }
  return std::string_view::npos;
}

std::string repr_text(std::string_view s) {
  // Single quotes unless the text holds a single quote and no double quote.
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // The text it's goes into double quotes; a text with both kinds of quote gets single quotes,
  // with its own single ones escaped.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      // Bytes from 0x80 up also land here unchanged, which keeps UTF-8 sequences whole.
      out += ch;
    }
  }
  out += q;
  return out;
}

// Texts are quoted here, unlike at the top level of value_text. The two functions call each other,
// but value_text sends back only lists and objects, which never reach the default branch.
std::string repr_value(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string:
      return repr_text(v.get_ref<const std::string&>());
    case ojson::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += repr_value(item);
      }
      return out + "]";
    }
    case ojson::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_text(it.key());
        out += ": ";
        out += repr_value(it.value());
      }
      return out + "}";
    }
    default:
      return value_text(v);
  }
}

}  // namespace

std::string real_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out as fixed or exponent text:
  // exponent form when the decimal exponent is below -4 or at least 16.
  char buf[64];
  // 1234.5 comes out as "1.2345e+03", which is split into the digits 12345 and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  const int exp = std::stoi(sci.substr(epos + 1));
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (exp < -4 || exp >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
  }
  std::string out;
  if (exp < 0) {
    // 0.00012 has the digits 12 and exp -4, so three zeros go after the point.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    // 1500 has the digits 15 and exp 3: two zeros fill up to the units place, giving "1500.0".
    out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
          digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return sign + out;
}

std::string to_json_text(const ojson& value, bool ensure_ascii, int indent) {
  std::string out;
  write_value(out, value, ensure_ascii, indent, 0);
  return out;
}

ojson parse_json(std::string_view text) {
  // Error positions refer to this cleaned copy, where each U+FFFD takes three bytes.
  const std::string clean = utf8::decode_replace(text);
  if (const std::size_t at = too_deep_at(clean); at != std::string_view::npos) {
    // Uses the library's own exception type and a 1-based position, so callers catch one kind of
    // error for syntax and depth.
    throw nlohmann::detail::parse_error::create(
        101, at + 1, "syntax error: nesting deeper than " + std::to_string(kMaxDepth) + " levels", nullptr);
  }
  return ojson::parse(clean);
}

std::optional<ojson> try_parse_json(std::string_view text) {
  const std::string clean = utf8::decode_replace(text);
  if (too_deep_at(clean) != std::string_view::npos) return std::nullopt;
  ojson v = ojson::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string value_text(const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::null:
      return "None";
    case ojson::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case ojson::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case ojson::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case ojson::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return real_text(d);
    }
    case ojson::value_t::string:
      return value.get<std::string>();
    case ojson::value_t::array:
    case ojson::value_t::object:
      return repr_value(value);
    default:
      return "None";
  }
}

}  // namespace kolvarine

namespace kolvarine {

// Runs before every key and value. For {"a": 1, "b": 2} the first key finds no earlier item and
// sets the level's flag, the 1 only clears after_key_, and the second key sees the flag and writes
// ", ". Outside any bracket no separator is written.
void JsonWriter::item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ", ";
    has_items_.back() = true;
  }
}

JsonWriter& JsonWriter::open(char bracket) {
  item();
  out_ += bracket;
  // item has already marked the enclosing level, so the new level starts without items.
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  // Needs a matching open call: pop_back on an empty vector is undefined.
  has_items_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  item();
  write_string(out_, name, ensure_ascii_);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(const ojson& v) {
  item();
  // Indent -1 selects the one-line form, whose separators match the writer's own.
  write_value(out_, v, ensure_ascii_, -1, 0);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  item();
  write_string(out_, text, ensure_ascii_);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t n) {
  item();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  return *this;
}

JsonWriter& JsonWriter::null() {
  item();
  out_ += "null";
  return *this;
}

}  // namespace kolvarine
