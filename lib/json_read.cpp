/*
 * Turns parsed JSON into plain C++ values and loads JSON files with strict checks. The accessors
 * chain: member finds a value or falls back to a shared null, and the text, object, list and
 * number readers map a wrong kind to their own empty result, so nested lookups need no tests in
 * between. Returned references point into the caller's document or at a process-wide constant, so
 * the document must outlive them. read_json_file instead reports its refusals as
 * std::runtime_error.
 */
#include "lib/json_read.hpp"

#include "lib/utf8.hpp"
#include "lib/web/app.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace kolvarine::json {

namespace {

// Allocated once and left on the heap, so references handed out by member stay valid even during
// static destruction at exit.
const ojson& null_value() {
  static const ojson* v = new ojson(nullptr);
  return *v;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The reader behind both whole-number readers; `saturate` decides a too large unsigned value.
std::optional<std::int64_t> whole(const ojson& v, bool saturate) {
  // Unsigned first: the parser keeps every non-negative whole number unsigned, and
  // is_number_integer() is true for those too.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Example: 18446744073709551615 exceeds INT64_MAX, so it gives INT64_MAX when saturating and
    // nullopt otherwise; without this test the cast would turn it into -1.
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      return saturate ? std::optional<std::int64_t>(INT64_MAX) : std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 9.2e18 lies just under 2^63 (about 9.223e18), so the cast below is always defined: 3.9 gives
    // 3 and -3.9 gives -3. A real this large gives nullopt even when saturating.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string_view t = v.get_ref<const std::string&>();
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return web::parse_whole_number(t);
  }
  return std::nullopt;
}

// The parser's reason without the library's "[json.exception...] " prefix.
std::string parser_reason(const std::exception& e) {
  std::string_view s = e.what();
  // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ..."; a text
  // without the closing "] " is kept whole.
  if (s.starts_with("[json.exception.")) {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace

// A member stored as null and a missing one give the same result.
const ojson& member(const ojson& o, std::string_view key) {
  if (!o.is_object()) return null_value();
  const auto it = o.find(key);
  return it == o.end() ? null_value() : *it;
}

const ojson& object_or_empty(const ojson& v) {
  static const ojson* empty = new ojson(ojson::object());
  return v.is_object() ? v : *empty;
}

const ojson& list_or_empty(const ojson& v) {
  static const ojson* empty = new ojson(ojson::array());
  return v.is_array() ? v : *empty;
}

const ojson& member_object(const ojson& o, std::string_view key) { return object_or_empty(member(o, key)); }

const ojson& member_list(const ojson& o, std::string_view key) { return list_or_empty(member(o, key)); }

std::string text(const ojson& v) {
  // Tested first because value_text would give "None" for null.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return value_text(v);
}

std::string member_text(const ojson& o, std::string_view key) { return text(member(o, key)); }

std::string string_or_empty(const ojson& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string member_string(const ojson& o, std::string_view key) { return string_or_empty(member(o, key)); }

// Only emptiness counts for texts, so "0" and "false" are truthy; NaN is truthy too, since it
// compares unequal to 0.0.
bool truthy(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null:
    case ojson::value_t::discarded:
      return false;
    case ojson::value_t::boolean:
      return v.get<bool>();
    case ojson::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case ojson::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case ojson::value_t::number_float:
      return v.get<double>() != 0.0;
    case ojson::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case ojson::value_t::array:
    case ojson::value_t::object:
      return !v.empty();
    case ojson::value_t::binary:
      return !v.get_binary().empty();
  }
  return false;
}

std::optional<double> number(const ojson& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::int64_t> whole_number(const ojson& v) { return whole(v, false); }

std::optional<std::int64_t> whole_number_saturating(const ojson& v) { return whole(v, true); }

ojson read_json_file(const std::filesystem::path& file, std::size_t max_bytes) {
  std::error_code ec;
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw std::runtime_error("nie można odczytać pliku (" + ec.message() + ")");
  if (size > max_bytes)
    throw std::runtime_error("plik większy niż " + std::to_string(max_bytes >> 20) + " MiB");
  // Binary mode keeps the bytes untranslated, so that the count read can be compared with the file
  // size.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("nie można otworzyć pliku");
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Fewer bytes than announced, as when the file shrank after its size was taken, must not reach
  // the parser padded with zero bytes.
  if (in.gcount() != static_cast<std::streamsize>(text.size()))
    throw std::runtime_error("błąd odczytu pliku");
  // The JSON parser would skip a byte-order mark silently and replace invalid bytes: both are
  // refused here, the file is plain UTF-8.
  if (text.starts_with("\xEF\xBB\xBF")) throw std::runtime_error("plik zaczyna się znacznikiem BOM");
  if (!utf8::is_valid(text)) throw std::runtime_error("tekst nie jest poprawnym UTF-8");
  try {
    return parse_json(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("niepoprawny JSON: " + parser_reason(e));
  }
}

}  // namespace kolvarine::json
