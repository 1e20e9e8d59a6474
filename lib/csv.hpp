// A small strict reader of comma-separated lists with a header row (RFC 4180 quoting).
//
// The text is UTF-8 (one leading byte-order mark skipped; any invalid byte is an error). Records
// end at LF or CRLF outside quotes; inside quotes commas, CR and LF are kept. A completely empty
// line is no record, a line of commas is a record of empty fields. Fields are kept exactly as
// written (no trimming). The first record is the header; names are matched exactly and a later
// duplicate name wins. A field missing from a short record reads as "".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kolvarine::csv {

// A malformed list or field; the message names the file and line (and column or value).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Record {
  std::size_t line = 0;  // line of the file on which the record starts (1-based)
  std::vector<std::string> fields;
};

class Table {
 public:
  std::string file;  // the name used in error messages
  std::vector<std::string> header;
  std::vector<Record> rows;

  // Whether the header names `column`.
  bool has(std::string_view column) const;
  // The field of `column` in `row`; "" when the header lacks it or the row is short.
  const std::string& get(const Record& row, std::string_view column) const;
  // As get, but a column missing from the header is an Error naming file, line and column.
  const std::string& require(const Record& row, std::string_view column) const;
  // The field read as an integer (see to_int); the column must be in the header.
  std::int64_t require_int(const Record& row, std::string_view column) const;

  void index_header();

 private:
  std::unordered_map<std::string, std::size_t> index_;
};

// The most fields a list may hold (header included). Each field costs some fifty bytes of
// memory beside its text, so a list of millions of tiny fields (a few MiB of commas) would take
// gigabytes; no site list comes near this.
inline constexpr std::size_t kMaxFields = 500000;

// Parses `text`; `file` names it in errors. A list of more than kMaxFields fields is an Error.
Table parse(std::string_view text, std::string_view file);

// Reads and parses the file; a file larger than `max_bytes` or one that cannot be read is an
// Error naming it.
Table read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The integer rule of the lists: white space around, at most one sign, ASCII digits, within
// 64 bits ("05" is 5). Anything else (empty text included) is an Error naming file, line,
// column and value.
std::int64_t to_int(std::string_view text, std::string_view file, std::size_t line, std::string_view column);

}  // namespace kolvarine::csv
