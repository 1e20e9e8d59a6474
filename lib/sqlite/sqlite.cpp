/*
 * Wraps SQLite in Connection, Statement and Transaction objects that turn engine failures into
 * Error exceptions and release what they hold in their destructors. Connection::prepare hands out
 * statements from a least-recently-used cache keyed by SQL text; when a Statement ends, a cached
 * one is reset for the next user and an uncached one is finalised. Transaction begins in its
 * constructor and rolls back in its destructor unless commit was called. keep_idle_connection
 * holds one open connection per file for the life of the process.
 */
#include "lib/sqlite/sqlite.hpp"

#include "lib/sqlite/engine_memory.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kolvarine::sqlite {

namespace {

// Settings of the engine for the whole process, made once before the first connection opens
// (they are refused, harmlessly, when the engine was already in use). No memory statistics:
// keeping them takes a process-wide lock on every allocation. No bulk page-cache allocation at a
// connection's first read: a short-lived connection takes only the pages it reads. The engine's
// memory from engine_memory.hpp (not under AddressSanitizer, which is to see every block itself).
void configure_engine() {
  static const bool done = [] {
#if !defined(__SANITIZE_ADDRESS__)
    sqlite3_config(SQLITE_CONFIG_MALLOC, &engine_memory_methods());
#endif
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    // Comes last because sqlite3_config is refused once the engine is initialised. The static
    // makes other threads wait here until the settings are in place.
    sqlite3_initialize();
    return true;
  }();
  (void)done;
}

}  // namespace

std::string_view skip_blanks_and_comments(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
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

Error::Error(const std::string& message, int code, int extended_code)
    : std::runtime_error(message), code_(code), extended_code_(extended_code) {}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}

// The handle is null after a move or once prepare has given it to the cache. Resetting does not
// clear bindings, so both calls are needed to keep old values from the next user of the same SQL.
Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// The low byte of a result code is its primary code: 2067, a unique constraint failure, gives 19,
// the general constraint error.
void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_), rc & 0xff, sqlite3_extended_errcode(db_));
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_real(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// SQLITE_TRANSIENT makes the engine take its own copy, so `value` need not outlive the call.
Statement& Statement::bind_text(int index, std::string_view value) {
  check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw Error(sqlite3_errmsg(db_), rc & 0xff, sqlite3_extended_errcode(db_));
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? std::string_view(name) : std::string_view();
}

// The match is exact, the first of several equal names wins, and -1 means there is no such column.
int Statement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return -1;
}

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::int64_t Statement::integer(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::real(int i) const { return sqlite3_column_double(stmt_, i); }

// The length is asked for after the pointer, since fetching a number as text converts it and
// changes its byte count. The view lasts until the statement steps, resets or ends, so callers who
// need it longer must copy it.
std::string_view Statement::text(int i) const {
  const void* p = sqlite3_column_type(stmt_, i) == SQLITE_BLOB ? sqlite3_column_blob(stmt_, i)
                                                               : sqlite3_column_text(stmt_, i);
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

// Text and blobs both come back as a string holding the column's bytes.
ojson Statement::value(int i) const {
  switch (column_type(i)) {
    case SQLITE_INTEGER:
      return integer(i);
    case SQLITE_FLOAT:
      return real(i);
    case SQLITE_NULL:
      return nullptr;
    default:
      return std::string(text(i));
  }
}

// ---------------------------------------------------------------------------------------------
// Connection

struct Connection::StatementCache {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::size_t capacity = 64;
  std::list<Entry> lru;  // most recently used first
  // The keys are views of the `sql` strings in `lru`. List nodes do not move, so keys and
  // iterators survive reordering.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;

  ~StatementCache() { trim(0); }
  void trim(std::size_t limit) {
    while (lru.size() > limit) {
      // The index entry goes first because its key points into the list entry removed below.
      index.erase(lru.back().sql);
      sqlite3_finalize(lru.back().stmt);
      lru.pop_back();
    }
  }
};

Connection::Connection(const std::string& path, const OpenOptions& options) : path_(path) {
  configure_engine();
  // No mutex of the engine's own: a connection is used only by the thread that opened it.
  const int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and must be closed here, as
    // the destructor does not run when a constructor throws. Without a handle the text comes from
    // the code alone.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(message + ": " + path_, rc & 0xff, rc);
  }
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(db_, options.busy_timeout_ms);
  cache_ = std::make_unique<StatementCache>();
}

Connection::~Connection() { close(); }

// A second call returns at once, so the destructor may follow an explicit close.
void Connection::close() noexcept {
  if (!db_) return;
  cache_.reset();  // finalised before the handle closes
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::fail() const {
  throw Error(sqlite3_errmsg(db_), sqlite3_errcode(db_) & 0xff, sqlite3_extended_errcode(db_));
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  const std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw Error(message, sqlite3_errcode(db_) & 0xff, sqlite3_extended_errcode(db_));
  }
}

// A hit moves the entry to the front and returns the same handle. A miss compiles the text, checks
// that it holds exactly one statement, and caches it if the capacity allows.
Statement Connection::prepare(std::string_view sql) {
  StatementCache& cache = *cache_;
  if (cache.capacity > 0) {
    if (auto it = cache.index.find(sql); it != cache.index.end()) {
      cache.lru.splice(cache.lru.begin(), cache.lru, it->second);
      return Statement(db_, it->second->stmt, true);
    }
  } else {
    cache.trim(0);
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) fail();
  // Owns the handle before the checks below, so that a throw finalises it.
  Statement fresh(db_, raw, false);
  // Text of nothing but blanks or comments compiles without error to a null handle.
  if (!raw) throw std::invalid_argument("empty SQL statement");
  // `tail` points just past the first statement. "SELECT 1; -- done" leaves only a comment and
  // passes, while "SELECT 1; SELECT 2" is refused.
  std::string_view rest = skip_blanks_and_comments(sql.substr(static_cast<std::size_t>(tail - sql.data())));
  while (!rest.empty() && rest.front() == ';') rest = skip_blanks_and_comments(rest.substr(1));
  if (!rest.empty()) {
    throw std::invalid_argument("only one SQL statement can be executed at a time");
  }
  if (cache.capacity == 0) return fresh;
  // Makes room first: with the default capacity of 64 it trims to 63, and the new entry fills the
  // last place.
  cache.trim(cache.capacity - 1);
  // Ownership passes to the cache, so `fresh` ends with a null handle and finalises nothing.
  cache.lru.push_front({std::string(sql), std::exchange(fresh.stmt_, nullptr)});
  cache.index.emplace(cache.lru.front().sql, cache.lru.begin());
  return Statement(db_, cache.lru.front().stmt, true);
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
  cache_->capacity = capacity;
  cache_->trim(capacity);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// SQLite switches autocommit off while a transaction is open. A closed connection counts as having
// none.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::commit() {
  if (!in_transaction()) return;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The error is taken before the rollback, which would replace the handle's message with its
    // own result.
    Error error(sqlite3_errmsg(db_), sqlite3_errcode(db_) & 0xff, sqlite3_extended_errcode(db_));
    rollback();
    throw error;
  }
}

// Does nothing when the engine has already rolled back by itself, as it does after some errors.
void Connection::rollback() noexcept {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
  // BEGIN IMMEDIATE takes the write lock now; plain BEGIN waits until a statement needs a lock.
  conn_.exec(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (open_) conn_.rollback();
}

void Transaction::commit() {
  // Cleared first because a failed Connection::commit rolls back itself, leaving nothing for the
  // destructor.
  open_ = false;
  conn_.commit();
}

// ---------------------------------------------------------------------------------------------
// The idle connection per file

void keep_idle_connection(const std::string& path, const OpenOptions& options) {
  // Never destroyed: the connections stay open until the process ends.
  static std::mutex* mutex = new std::mutex();
  static auto* kept = new std::map<std::string, std::unique_ptr<Connection>>();
  std::error_code ec;
  // Different spellings of one path then share an entry. If the path cannot be resolved, it serves
  // as the key as given.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  const std::string key = ec ? path : canonical.string();
  std::lock_guard lock(*mutex);
  // The lock is held from this check to the insertion, so two threads cannot both open the file. A
  // repeated call ignores its options.
  if (kept->contains(key)) return;
  auto conn = std::make_unique<Connection>(path, options);
  // With no cache, the statement below is finalised as soon as it has run.
  conn->set_statement_cache_capacity(0);
  // One read opens the journal and its index, which the connection then holds.
  conn->prepare("SELECT 1 FROM sqlite_master LIMIT 1").run();
  // Stored after the read has succeeded; if opening or reading throws, nothing is kept and a later
  // call tries again.
  kept->emplace(key, std::move(conn));
}

}  // namespace kolvarine::sqlite
