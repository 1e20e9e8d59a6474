// The strict comma-separated list reader.
#include "lib/csv.hpp"

#include "lib/utf8.hpp"

#include <fstream>
#include <limits>

namespace kolvarine::csv {

namespace {

// get returns a reference, so its empty answer must be an object that outlives the call.
const std::string kEmpty;

std::string where(std::string_view file, std::size_t line) {
  return std::string(file) + ", wiersz " + std::to_string(line);
}

// The line (1-based) of byte `pos`.
std::size_t line_of(std::string_view text, std::size_t pos) {
  // Only LF is counted, as in parse, so a lone CR does not start a new line in error messages.
  std::size_t line = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  return line;
}

// The offset of the first byte that makes the text invalid UTF-8.
std::size_t first_invalid(std::string_view text) {
  std::size_t lo = 0;
  // Validate line by line so the offset stays cheap to find.
  while (lo < text.size()) {
    std::size_t nl = text.find('\n', lo);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // Returns the start of the bad line, not the exact byte, which is enough because the caller
    // only turns it into a line number. Cutting after LF cannot split a valid multi-byte
    // character, as LF never occurs inside one.
    if (!utf8::is_valid(text.substr(lo, end - lo))) return lo;
    lo = end;
  }
  return text.size();
}

}  // namespace

bool Table::has(std::string_view column) const { return index_.contains(std::string(column)); }

const std::string& Table::get(const Record& row, std::string_view column) const {
  auto it = index_.find(std::string(column));
  // The second test covers short rows: with "mask" at index 10, a row of five fields gives "".
  if (it == index_.end() || it->second >= row.fields.size()) return kEmpty;
  return row.fields[it->second];
}

const std::string& Table::require(const Record& row, std::string_view column) const {
  // Only a column absent from the header is an error here. A short row still passes as "", which
  // require_int then rejects, because to_int refuses empty text.
  if (!has(column)) {
    throw Error(where(file, row.line) + ": brak wymaganej kolumny \"" + std::string(column) +
                "\" w nagłówku");
  }
  return get(row, column);
}

std::int64_t Table::require_int(const Record& row, std::string_view column) const {
  return to_int(require(row, column), file, row.line, column);
}

void Table::index_header() {
  // Must run again whenever header changes, since the lookups use only this index. For the header
  // "a,b,a" the name a maps to 2.
  index_.clear();
  for (std::size_t i = 0; i < header.size(); ++i) index_[header[i]] = i;  // a later duplicate wins
}

Table parse(std::string_view text, std::string_view file) {
  Table table;
  table.file = std::string(file);
  // The mark is valid UTF-8, so if left in place it would become part of the first column name and
  // lookups of that name would fail.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!utf8::is_valid(text)) {
    throw Error(where(file, line_of(text, first_invalid(text))) + ": tekst nie jest poprawnym UTF-8");
  }

  std::vector<Record> records;
  // Counts across the whole text, header included, not per record.
  std::size_t fields = 0;
  std::size_t i = 0;
  std::size_t line = 1;
  const std::size_t n = text.size();
  while (i < n) {
    Record rec;
    // Taken before the fields are read, because line breaks inside quotes move `line` on.
    rec.line = line;
    // An empty line (LF or CRLF alone) is no record.
    if (text[i] == '\n') {
      ++i;
      ++line;
      continue;
    }
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
      i += 2;
      ++line;
      continue;
    }
    bool end_of_record = false;
    // After a comma the loop runs again even at the end of the text, so "a," gives two fields, the
    // second empty.
    while (!end_of_record) {
      std::string field;
      // A quote opens a quoted field only as its first byte; later in an unquoted field it is kept
      // as an ordinary character.
      if (i < n && text[i] == '"') {
        std::size_t open_line = line;
        ++i;
        bool closed = false;
        while (i < n) {
          char c = text[i];
          if (c == '"') {
            // A doubled quote stands for one: "x,""y""" in the text reads as x,"y".
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
            } else {
              ++i;
              closed = true;
              break;
            }
          } else {
            if (c == '\n') ++line;
            field += c;
            ++i;
          }
        }
        // Reported at the opening line, since by now `line` has run on to the end of the text.
        if (!closed) {
          throw Error(where(file, open_line) + ": cudzysłów otwarty do końca pliku");
        }
        // After the closing quote: a comma, the end of the record or the end of the text.
        if (i < n && text[i] != ',' && text[i] != '\n' &&
            !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
          throw Error(where(file, line) + ": tekst po zamykającym cudzysłowie");
        }
      } else {
        std::size_t start = i;
        // A CR not followed by LF is field text, so "a\r\rb" is one field.
        while (i < n && text[i] != ',' && text[i] != '\n' &&
               !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n'))
          ++i;
        field.assign(text.substr(start, i - start));
      }
      // Checked before the field is stored: field number kMaxFields still passes and the next one
      // throws.
      if (++fields > kMaxFields) {
        throw Error(where(file, line) + ": lista ma więcej niż " + std::to_string(kMaxFields) + " pól");
      }
      rec.fields.push_back(std::move(field));
      if (i >= n) {
        end_of_record = true;
      } else if (text[i] == ',') {
        ++i;
      } else if (text[i] == '\n') {
        ++i;
        ++line;
        end_of_record = true;
      } else {  // CRLF
        // Both field branches stop only at the end, a comma, LF or CRLF, so two bytes are left to
        // skip here.
        i += 2;
        ++line;
        end_of_record = true;
      }
    }
    records.push_back(std::move(rec));
  }
  if (!records.empty()) {
    // The records become the rows in place: a second vector of them would double the memory.
    table.header = std::move(records.front().fields);
    records.erase(records.begin());
    table.rows = std::move(records);
  }
  // Has to follow the move into table.header; for text without records it leaves an empty index.
  table.index_header();
  return table;
}

Table read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string name = path.filename().string();
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) throw Error(name + ": nie można odczytać pliku (" + ec.message() + ")");
  // Refused before the buffer is allocated, so an oversized file costs no memory.
  if (size > max_bytes) {
    throw Error(name + ": plik większy niż " + std::to_string(max_bytes / (1024 * 1024)) + " MiB");
  }
  // Binary mode keeps CRLF untranslated, so the number of bytes read can match the size taken
  // above.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(name + ": nie można otworzyć pliku");
  std::string text;
  text.resize(static_cast<std::size_t>(size));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Fewer bytes than the size taken above, as when the file shrank in between, is an error rather
  // than a shortened list.
  if (in.gcount() != static_cast<std::streamsize>(text.size()) || in.bad()) {
    throw Error(name + ": błąd odczytu pliku");
  }
  // A file that grew after its size was taken is read no further than the limit allows.
  if (in.peek() != std::char_traits<char>::eof()) {
    throw Error(name + ": plik zmienił się podczas odczytu");
  }
  return parse(text, name);
}

std::int64_t to_int(std::string_view text, std::string_view file, std::size_t line, std::string_view column) {
  auto fail = [&]() -> Error {
    return Error(where(file, line) + ", kolumna \"" + std::string(column) + "\": \"" + std::string(text) +
                 "\" nie jest liczbą całkowitą");
  };
  // `s` is a view into `t`, so `t` must stay alive to the end. The error message quotes the
  // untrimmed text.
  std::string t = utf8::trim(text);
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches blank text as well as a sign with nothing after it.
  if (s.empty()) throw fail();
  // Accumulate as a negative number so that the lowest value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') throw fail();
    int d = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With value at
    // -922337203685477580, the digit 8 gives a limit of -922337203685477580 and passes, reaching
    // kMin exactly; the digit 9 gives -922337203685477579 and fails.
    if (value < (kMin + d) / 10) throw fail();
    value = value * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus has no positive form in 64 bits, and negating kMin would
    // overflow.
    if (value == kMin) throw fail();
    value = -value;
  }
  return value;
}

}  // namespace kolvarine::csv
