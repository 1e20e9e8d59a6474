// Helpers the report builders share for reading record values (private to the module).
#pragma once

#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "lib/tmpl/table.hpp"
#include "lib/utf8.hpp"

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kolvarine::wydruki::detail {

// The text form of a value: null "", text as it is, numbers decimal (reals as real_text), booleans
// "True"/"False".
inline std::string text(const ojson& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return value_text(v);
}

// A required column: throws when the record lacks the key.
inline std::string field(const ojson& row, std::string_view key) { return text(row.at(key)); }

// An optional column: "" when the record lacks the key.
inline std::string optional_field(const ojson& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? std::string() : text(*it);
}

// Whether a value counts as set: not null, not an empty text, not zero, not false.
inline bool is_set(const ojson& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return !v.empty();
}

// The label of a code with the code itself as the fallback.
inline std::string label(std::span<const database::CodeLabel> labels, const ojson& code) {
  return std::string(database::label_of(labels, text(code)));
}

// Producer and model joined by one space, white space trimmed from the whole.
inline std::string producer_model(const ojson& producent, const ojson& model) {
  return utf8::trim(text(producent) + " " + text(model));
}
inline std::string producer_model(const ojson& row) {
  return producer_model(row.at("producent"), row.at("model"));
}

// The position of a required result column: throws when the result lacks it.
inline std::size_t column(const tmpl::Table& table, std::string_view name) {
  if (auto c = table.find(name)) return *c;
  throw std::out_of_range("no result column " + std::string(name));
}

// Date, hours and minutes of a time stamp: its first 16 characters.
inline std::string minutes(const ojson& ts) { return utf8::cut(text(ts), 16); }

}  // namespace kolvarine::wydruki::detail
