// The database file and the scoped connection over the SQLite C interface.
#include "database/database.hpp"

#include "database/detail.hpp"
#include "lib/paths.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <list>
#include <memory>
#include <unordered_map>

namespace kolvarine::database {

namespace {

constexpr int kBusyTimeoutMs = 15000;

std::string canonical_text(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : p.string();
}

[[noreturn]] void throw_engine_error(sqlite3* h) {
  throw Error(sqlite3_errmsg(h), (sqlite3_errcode(h) & 0xff), sqlite3_extended_errcode(h));
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Skips blanks and SQL comments.
std::string_view skip_blanks_and_comments(std::string_view s) {
  while (!s.empty()) {
    if (is_space(s.front())) {
      s.remove_prefix(1);
    } else if (s.starts_with("--")) {
      auto nl = s.find('\n');
      s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    } else if (s.starts_with("/*")) {
      auto end = s.find("*/", 2);
      s = end == std::string_view::npos ? std::string_view() : s.substr(end + 2);
    } else {
      break;
    }
  }
  return s;
}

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
bool changes_data(std::string_view sql, sqlite3_stmt* stmt) {
  std::string_view s = skip_blanks_and_comments(sql);
  for (std::string_view kw : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (starts_with_keyword(s, kw)) return true;
  }
  return starts_with_keyword(s, "WITH") && !sqlite3_stmt_readonly(stmt);
}

void bind_param(sqlite3* h, sqlite3_stmt* stmt, int index, const ojson& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case ojson::value_t::null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case ojson::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
      break;
    case ojson::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
      break;
    case ojson::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument("statement parameter " + std::to_string(index) + " is out of range");
      }
      rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u));
      break;
    }
    case ojson::value_t::number_float:
      rc = sqlite3_bind_double(stmt, index, v.get<double>());
      break;
    case ojson::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default:
      throw std::invalid_argument("statement parameter " + std::to_string(index) +
                                  " must be null, a number or a text");
  }
  if (rc != SQLITE_OK) throw_engine_error(h);
}

ojson column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
    }
    default:
      return nullptr;
  }
}

Row read_row(sqlite3_stmt* stmt) {
  Row row = ojson::object();
  int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    std::string key = name ? name : "";
    // With duplicate result names the first column keeps the name, as lookups by name expect.
    if (!row.contains(key)) row[key] = column_value(stmt, i);
  }
  return row;
}

// Prepares exactly one statement (no parameters bound yet).
Stmt prepare_one(sqlite3* h, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    throw_engine_error(h);
  }
  Stmt stmt(raw);
  if (!stmt) throw std::invalid_argument("empty SQL statement");
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  rest = skip_blanks_and_comments(rest);
  while (!rest.empty() && rest.front() == ';') rest = skip_blanks_and_comments(rest.substr(1));
  if (!rest.empty()) throw std::invalid_argument("only one SQL statement can be executed at a time");
  return stmt;
}

void bind_all(sqlite3* h, sqlite3_stmt* stmt, const Params& params) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw std::invalid_argument("statement takes " + std::to_string(expected) + " parameters, " +
                                std::to_string(params.size()) + " given");
  }
  for (std::size_t i = 0; i < params.size(); ++i) bind_param(h, stmt, static_cast<int>(i + 1), params[i]);
}

std::atomic<std::size_t> g_cache_size{64};

struct OpenInfo {
  const Connection* conn;
  std::string canonical;
};
thread_local std::vector<OpenInfo> t_open;

}  // namespace

struct Connection::StatementCache {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool writes;
  };
  std::list<Entry> lru;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;

  ~StatementCache() { clear(); }
  void clear() {
    for (auto& e : lru) sqlite3_finalize(e.stmt);
    lru.clear();
    index.clear();
  }
  void trim(std::size_t limit) {
    while (lru.size() > limit) {
      index.erase(lru.back().sql);
      sqlite3_finalize(lru.back().stmt);
      lru.pop_back();
    }
  }
};

// One use of a statement: a cached one is reset and unbound when the use ends (a throwing
// step included), an uncached one finalised.
struct Connection::Lease {
  sqlite3_stmt* stmt = nullptr;
  bool writes = false;
  Stmt owned;
  Lease() = default;
  Lease(Lease&& o) noexcept
      : stmt(std::exchange(o.stmt, nullptr)), writes(o.writes), owned(std::move(o.owned)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (stmt && !owned) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
};

Connection::Lease Connection::acquire(std::string_view sql, const Params& params) {
  Lease lease;
  const std::size_t limit = g_cache_size.load(std::memory_order_relaxed);
  if (limit == 0) {
    cache_->clear();
    lease.owned = prepare_one(handle_, sql);
    lease.stmt = lease.owned.get();
    lease.writes = changes_data(sql, lease.stmt);
  } else if (auto it = cache_->index.find(sql); it != cache_->index.end()) {
    cache_->lru.splice(cache_->lru.begin(), cache_->lru, it->second);
    lease.stmt = it->second->stmt;
    lease.writes = it->second->writes;
  } else {
    Stmt fresh = prepare_one(handle_, sql);
    bool writes = changes_data(sql, fresh.get());
    cache_->trim(limit - 1);
    cache_->lru.push_front({std::string(sql), fresh.release(), writes});
    cache_->index.emplace(cache_->lru.front().sql, cache_->lru.begin());
    lease.stmt = cache_->lru.front().stmt;
    lease.writes = writes;
  }
  bind_all(handle_, lease.stmt, params);
  return lease;
}

void set_statement_cache_size(std::size_t size) { g_cache_size.store(size, std::memory_order_relaxed); }
std::size_t statement_cache_size() { return g_cache_size.load(std::memory_order_relaxed); }

std::filesystem::path BASE_DIR() { return kolvarine::base_dir(); }
std::filesystem::path db_path_in(const std::filesystem::path& base_dir) { return base_dir / "kolvar.db"; }
std::filesystem::path DB_PATH() { return db_path_in(BASE_DIR()); }

Error::Error(const std::string& message, int code, int extended_code)
    : std::runtime_error(message), code_(code), extended_code_(extended_code) {}

const ojson& column(const Row& row, std::size_t index) {
  if (!row.is_object() || index >= row.size()) throw std::out_of_range("column index out of range");
  auto it = row.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  return *it;
}

Connection::Connection(const std::string& path) : path_(path) {
  int rc = sqlite3_open_v2(path_.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
    int ext = handle_ ? sqlite3_extended_errcode(handle_) : rc;
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    throw Error(message, rc & 0xff, ext);
  }
  sqlite3_extended_result_codes(handle_, 1);
  sqlite3_busy_timeout(handle_, kBusyTimeoutMs);
  cache_ = std::make_unique<StatementCache>();
  try {
    execute("PRAGMA foreign_keys=ON");
  } catch (...) {
    cache_.reset();
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    throw;
  }
  t_open.push_back({this, canonical_text(path_)});
}

Connection::~Connection() {
  rollback();
  std::erase_if(t_open, [this](const OpenInfo& o) { return o.conn == this; });
  cache_.reset();  // finalised before the handle closes
  sqlite3_close_v2(handle_);
}

void Connection::execute(std::string_view sql, const Params& params) {
  Lease stmt = acquire(sql, params);
  if (sqlite3_get_autocommit(handle_) && stmt.writes) {
    if (sqlite3_exec(handle_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) throw_engine_error(handle_);
  }
  int rc;
  while ((rc = sqlite3_step(stmt.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw_engine_error(handle_);
}

Rows Connection::query(std::string_view sql, const Params& params) {
  Lease stmt = acquire(sql, params);
  if (sqlite3_get_autocommit(handle_) && stmt.writes) {
    if (sqlite3_exec(handle_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) throw_engine_error(handle_);
  }
  Rows rows;
  int rc;
  while ((rc = sqlite3_step(stmt.stmt)) == SQLITE_ROW) rows.push_back(read_row(stmt.stmt));
  if (rc != SQLITE_DONE) throw_engine_error(handle_);
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  Rows rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

ojson Connection::scalar(std::string_view sql, const Params& params) {
  auto row = query_one(sql, params);
  if (!row || row->empty()) return nullptr;
  return column(*row, 0);
}

void Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(handle_);
    sqlite3_free(err);
    throw Error(message, (sqlite3_errcode(handle_) & 0xff), sqlite3_extended_errcode(handle_));
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

void Connection::commit() {
  if (!in_transaction()) return;
  if (sqlite3_exec(handle_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error error(sqlite3_errmsg(handle_), (sqlite3_errcode(handle_) & 0xff),
                sqlite3_extended_errcode(handle_));
    rollback();
    throw error;
  }
}

void Connection::rollback() noexcept {
  if (handle_ && in_transaction()) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::string resolve_path(const std::string& path) { return path.empty() ? DB_PATH().string() : path; }

namespace detail {

void check_no_open_write(const std::string& path, std::string_view function) {
#ifdef NDEBUG
  (void)path;
  (void)function;
#else
  if (t_open.empty()) return;
  std::string target = canonical_text(path);
  for (const OpenInfo& o : t_open) {
    if (o.canonical == target && sqlite3_txn_state(o.conn->handle(), "main") == SQLITE_TXN_WRITE) {
      throw std::logic_error(std::string(function) +
                             " writes on a connection of its own and would wait on this thread's open "
                             "write transaction on " +
                             path + "; call it after the db block has ended");
    }
  }
#endif
}

std::string text_of(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value_text(value);
}

bool is_set(const ojson& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_number()) return value != 0;
  if (value.is_boolean()) return value.get<bool>();
  return !value.empty();
}

}  // namespace detail

}  // namespace kolvarine::database
