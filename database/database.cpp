// The database file and the scoped connection, over the SQLite layer of lib/.
#include "database/database.hpp"

#include "lib/tmpl/table.hpp"

#include "database/detail.hpp"
#include "lib/json_read.hpp"
#include "lib/paths.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <memory>

namespace kolvarine::database {

namespace {

// The busy timeout of every connection of the data store.
constexpr sqlite::OpenOptions kOpenOptions{.create = true, .busy_timeout_ms = 15000};

#ifndef NDEBUG
// Resolves links and ".." so that two spellings of one database file compare equal. The file need
// not exist yet; on an error the path is used as given.
std::string canonical_text(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : p.string();
}
#endif

// `keyword` must be in upper case; `s` may use either case. The keyword has to end there as a
// word: "insert into" matches INSERT, "INSERTED" does not.
bool starts_with_keyword(std::string_view s, std::string_view keyword) {
  if (s.size() < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  if (s.size() == keyword.size()) return true;
  char next = s[keyword.size()];
  return !(std::isalnum(static_cast<unsigned char>(next)) || next == '_');
}

// A statement that changes data opens the block's transaction: INSERT (upserts included),
// UPDATE, DELETE, REPLACE, and a WITH statement that is not read-only.
bool changes_data(std::string_view sql, const sqlite::Statement& stmt) {
  std::string_view s = sqlite::skip_blanks_and_comments(sql);
  for (std::string_view kw : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (starts_with_keyword(s, kw)) return true;
  }
  // WITH can head a SELECT as well as a write, so the prepared statement has to tell which it is.
  return starts_with_keyword(s, "WITH") && !stmt.read_only();
}

void bind_param(sqlite::Statement& stmt, int index, const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null:
      stmt.bind_null(index);
      break;
    case ojson::value_t::boolean:
      stmt.bind_int(index, v.get<bool>() ? 1 : 0);
      break;
    case ojson::value_t::number_integer:
      stmt.bind_int(index, v.get<std::int64_t>());
      break;
    case ojson::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // SQLite integers are signed 64-bit: 9223372036854775808 would be stored as a negative
      // number by the cast below.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument("statement parameter " + std::to_string(index) + " is out of range");
      }
      stmt.bind_int(index, static_cast<std::int64_t>(u));
      break;
    }
    case ojson::value_t::number_float:
      stmt.bind_real(index, v.get<double>());
      break;
    case ojson::value_t::string:
      stmt.bind_text(index, v.get_ref<const std::string&>());
      break;
    default:
      throw std::invalid_argument("statement parameter " + std::to_string(index) +
                                  " must be null, a number or a text");
  }
}

Row read_row(const sqlite::Statement& stmt) {
  Row row = ojson::object();
  int n = stmt.column_count();
  for (int i = 0; i < n; ++i) {
    std::string key(stmt.column_name(i));
    // With duplicate result names the first column keeps the name, as lookups by name expect.
    if (!row.contains(key)) row[key] = stmt.value(i);
  }
  return row;
}

// SQLite treats an unbound parameter as NULL, so a missing value would go unnoticed without this
// count check. Parameters are numbered from 1, the vector from 0.
void bind_all(sqlite::Statement& stmt, const Params& params) {
  int expected = stmt.parameter_count();
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw std::invalid_argument("statement takes " + std::to_string(expected) + " parameters, " +
                                std::to_string(params.size()) + " given");
  }
  for (std::size_t i = 0; i < params.size(); ++i) bind_param(stmt, static_cast<int>(i + 1), params[i]);
}

// Relaxed order is enough because no other data depends on this number.
std::atomic<std::size_t> g_cache_size{64};

#ifndef NDEBUG
// The connections open on this thread, for the debug check of writers with a connection of their
// own (see check_no_open_write).
struct OpenInfo {
  const Connection* conn;
  std::string canonical;
};
// The destructor removes the entry from the list of the thread it runs on, so a connection has to
// be destroyed on the thread that opened it.
thread_local std::vector<OpenInfo> t_open;
#endif

}  // namespace

void set_statement_cache_size(std::size_t size) { g_cache_size.store(size, std::memory_order_relaxed); }
std::size_t statement_cache_size() { return g_cache_size.load(std::memory_order_relaxed); }

std::filesystem::path BASE_DIR() { return kolvarine::base_dir(); }
std::filesystem::path db_path_in(const std::filesystem::path& base_dir) { return base_dir / "kolvar.db"; }
std::filesystem::path DB_PATH() { return db_path_in(BASE_DIR()); }

// The index counts the entries of the row, not the result columns: "SELECT a, b, a" gives two
// entries, so index 2 throws.
const ojson& column(const Row& row, std::size_t index) {
  if (!row.is_object() || index >= row.size()) throw std::out_of_range("column index out of range");
  auto it = row.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  return *it;
}

Connection::Connection(const std::string& path) : conn_(path, kOpenOptions) {
  conn_.set_statement_cache_capacity(statement_cache_size());
  execute("PRAGMA foreign_keys=ON");
#ifndef NDEBUG
  t_open.push_back({this, canonical_text(path)});
#endif
}

Connection::~Connection() {
  // Work not committed by now is dropped, also when an exception ends the block.
  rollback();
#ifndef NDEBUG
  std::erase_if(t_open, [this](const OpenInfo& o) { return o.conn == this; });
#endif
}

// The common path of execute, query and query_table. Binding comes before BEGIN, so a wrong
// parameter count or type throws without leaving a transaction open. SQLite refuses a nested
// BEGIN, hence the check; later writes join the transaction already open.
sqlite::Statement Connection::start(std::string_view sql, const Params& params) {
  // Read again for each statement, so a changed size also reaches connections that are already
  // open.
  conn_.set_statement_cache_capacity(statement_cache_size());
  sqlite::Statement stmt = conn_.prepare(sql);
  bind_all(stmt, params);
  if (!conn_.in_transaction() && changes_data(sql, stmt)) conn_.exec("BEGIN");
  return stmt;
}

void Connection::execute(std::string_view sql, const Params& params) { start(sql, params).run(); }

Rows Connection::query(std::string_view sql, const Params& params) {
  // Going through start() means that an INSERT with RETURNING opens the transaction here too.
  sqlite::Statement stmt = start(sql, params);
  Rows rows;
  while (stmt.step()) rows.push_back(read_row(stmt));
  return rows;
}

tmpl::Table Connection::query_table(std::string_view sql, const Params& params) {
  sqlite::Statement stmt = start(sql, params);
  const int n = stmt.column_count();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names.emplace_back(stmt.column_name(i));
  // The result column behind each table column (a repeated name keeps its first column).
  tmpl::Table table(names);
  std::vector<int> source(table.width());
  for (std::size_t c = 0; c < table.width(); ++c) source[c] = stmt.column_index(table.name(c));
  sqlite3_stmt* const raw = stmt.get();
  while (stmt.step()) {
    const std::size_t r = table.add_row();
    for (std::size_t c = 0; c < source.size(); ++c) {
      // One value handle per cell (the connection is this thread's alone): its type, then its
      // bytes or number, without the per-call work of the column functions.
      sqlite3_value* const v = sqlite3_column_value(raw, source[c]);
      // Taken before the text is read, because a conversion by SQLite leaves the reported type
      // undefined.
      const int type = sqlite3_value_type(v);
      switch (type) {
        case SQLITE_INTEGER:
          table.set_int(r, c, sqlite3_value_int64(v));
          break;
        case SQLITE_FLOAT:
          table.set_real(r, c, sqlite3_value_double(v));
          break;
        case SQLITE_NULL:
          break;
        default: {
          // Text or blob: kept as bytes in the table until a page reads them.
          const void* p = type == SQLITE_BLOB ? sqlite3_value_blob(v) : sqlite3_value_text(v);
          // The length is asked for after the pointer, since fetching the text may convert it and
          // change its size. An empty blob gives a null pointer and becomes an empty text.
          table.set_text(r, c,
                         p ? std::string_view(static_cast<const char*>(p),
                                              static_cast<std::size_t>(sqlite3_value_bytes(v)))
                           : std::string_view());
        }
      }
    }
  }
  return table;
}

// Reads the whole result before taking the first row, so a query that can match many rows should
// carry its own LIMIT.
std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  Rows rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// No row and a NULL in the first column both give null; a caller that must tell them apart needs
// query_one.
ojson Connection::scalar(std::string_view sql, const Params& params) {
  auto row = query_one(sql, params);
  if (!row || row->empty()) return nullptr;
  return column(*row, 0);
}

// Bypasses start(): it takes no parameters and opens no transaction, so outside one each statement
// commits by itself unless the script has its own BEGIN.
void Connection::execute_script(std::string_view sql) { conn_.exec(sql); }

std::string resolve_path(const std::string& path) { return path.empty() ? DB_PATH().string() : path; }

void keep_idle_connection(const std::string& path) {
  sqlite::keep_idle_connection(resolve_path(path), kOpenOptions);
}

namespace detail {

void check_no_open_write(const std::string& path, std::string_view function) {
#ifdef NDEBUG
  (void)path;
  (void)function;
#else
  if (t_open.empty()) return;
  std::string target = canonical_text(path);
  for (const OpenInfo& o : t_open) {
    // Such a writer would wait out the busy timeout for a lock its own thread holds. Connections
    // with no transaction, or one that has only read, pass.
    if (o.canonical == target && sqlite3_txn_state(o.conn->handle(), "main") == SQLITE_TXN_WRITE) {
      throw std::logic_error(std::string(function) +
                             " writes on a connection of its own and would wait on this thread's open "
                             "write transaction on " +
                             path + "; call it after the db block has ended");
    }
  }
#endif
}

std::string text_of(const ojson& value) { return json::text(value); }

// Null, "", 0, false and an empty array or object count as not set; the text "0" counts as set.
bool is_set(const ojson& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_number()) return value != 0;
  if (value.is_boolean()) return value.get<bool>();
  return !value.empty();
}

}  // namespace detail

}  // namespace kolvarine::database
