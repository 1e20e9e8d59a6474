// The system's JSON text form and the plain text form of values.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kolvarine {

using ojson = nlohmann::ordered_json;

// JSON text with ", " and ": " separators and members in insertion order.
// ensure_ascii: non-ASCII characters written as \uXXXX (lower-case hex, surrogate pairs above
// U+FFFF); otherwise written as they are. Invalid UTF-8 inside a string is written as U+FFFD.
// indent >= 0 writes one member per line with that many spaces per level (separators "," and ": ").
std::string to_json_text(const ojson& value, bool ensure_ascii = false, int indent = -1);

// Parses JSON text; invalid UTF-8 is replaced by U+FFFD first, so text from devices never
// makes the parser fail on encoding. Throws ojson::parse_error on a syntax error and on nesting
// deeper than 512 levels.
ojson parse_json(std::string_view text);

// As parse_json, but nullopt on a syntax error or too deep nesting.
std::optional<ojson> try_parse_json(std::string_view text);

// Shortest round-trip text of a real: "5.0", "0.1", "1e+16", "1e-05", "NaN", "Infinity".
std::string real_text(double value);

// The plain text form of a value used in keys, messages and history: text as it is, integers in
// decimal, reals as real_text, null "None", booleans "True"/"False"; lists and objects in the
// literal form "[1, 'a']", "{'k': None}".
std::string value_text(const ojson& value);

}  // namespace kolvarine
