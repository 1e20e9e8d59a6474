// The system's JSON text form written piece by piece, for answers made straight from query rows
// without a JSON tree: the same text to_json_text gives for the same values (", " and ": "
// separators, members in the order written, reals in their shortest form, invalid UTF-8 as
// U+FFFD). The caller keeps the nesting right; the writer places the separators.
#pragma once

#include "lib/json_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine {

class JsonWriter {
 public:
  explicit JsonWriter(bool ensure_ascii = false) : ensure_ascii_(ensure_ascii) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  // The name of the next member of the open object.
  JsonWriter& key(std::string_view name);
  // Any value, written as to_json_text writes it.
  JsonWriter& value(const ojson& v);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t n);
  JsonWriter& null();

  // key(name) then value(v).
  JsonWriter& member(std::string_view name, const ojson& v) { return key(name).value(v); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  // Before a value: ", " after an earlier item of the open list (a member's value follows its key).
  void item();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);

  std::string out_;
  bool ensure_ascii_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // per open object or list
};

}  // namespace kolvarine
