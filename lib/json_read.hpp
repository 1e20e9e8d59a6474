// Reading values out of parsed JSON (device answers, stored JSON columns, files) without
// throwing: a member that is absent or of another kind reads as the empty value that each
// accessor names; and the bounded reader of a UTF-8 JSON file.
#pragma once

#include "lib/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::json {

// The member `key` of `o`; null when `o` is no object or has no such member.
const ojson& member(const ojson& o, std::string_view key);

// `v` when it is an object, else an empty object.
const ojson& object_or_empty(const ojson& v);

// `v` when it is a list, else an empty list.
const ojson& list_or_empty(const ojson& v);

// object_or_empty(member(o, key)) and list_or_empty(member(o, key)).
const ojson& member_object(const ojson& o, std::string_view key);
const ojson& member_list(const ojson& o, std::string_view key);

// A value as text: null reads as "", a text as it is, any other value in its plain text form
// (value_text).
std::string text(const ojson& v);
// text(member(o, key)).
std::string member_text(const ojson& o, std::string_view key);

// Only a text counts: the text, or "" for a value of any other kind.
std::string string_or_empty(const ojson& v);
// string_or_empty(member(o, key)).
std::string member_string(const ojson& o, std::string_view key);

// Whether a value counts as set the way a script language tests it: not null, false, zero, or
// an empty text, list or object.
bool truthy(const ojson& v);

// A JSON number as a real; nullopt for any other kind (booleans are no numbers).
std::optional<double> number(const ojson& v);

// A whole number: a number cut toward zero, or a text holding a whole decimal number (one sign
// and surrounding blanks allowed). nullopt for any other value, for NaN and infinities, and for
// a value beyond the 64-bit range.
std::optional<std::int64_t> whole_number(const ojson& v);

// As whole_number, except that an unsigned whole number above INT64_MAX reads as INT64_MAX
// instead of nullopt (a too large count or index stays large rather than unknown).
std::optional<std::int64_t> whole_number_saturating(const ojson& v);

// The JSON document of a file, read whole and checked before parsing: at most `max_bytes`, no
// byte-order mark, valid UTF-8. Throws std::runtime_error with the Polish reason shown to users:
// "nie można odczytać pliku (<cause>)", "plik większy niż <N> MiB", "nie można otworzyć pliku",
// "błąd odczytu pliku", "plik zaczyna się znacznikiem BOM", "tekst nie jest poprawnym UTF-8",
// "niepoprawny JSON: <the parser's reason>".
ojson read_json_file(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace kolvarine::json
