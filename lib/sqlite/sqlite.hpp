// The one layer over the SQLite C interface that every module opening the database file uses: a
// connection with its cache of prepared statements, one use of a statement, and a transaction.
// Each caller chooses how its connections are opened (busy timeout, whether a missing file is
// created); the layer itself runs no pragma.
//
// A connection is used only by the thread that opened it (it is opened without the engine's
// own mutex). Destructors never commit: a COMMIT can fail, so it is always an explicit call.
#pragma once

#include "lib/json_text.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kolvarine::sqlite {

// An error reported by the engine: its message, primary result code (SQLITE_BUSY ...) and
// extended result code (SQLITE_CONSTRAINT_UNIQUE ...).
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, int code, int extended_code);
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }

 private:
  int code_;
  int extended_code_;
};

// How a connection is opened.
struct OpenOptions {
  // A missing file is created empty; otherwise opening it fails.
  bool create = true;
  // How long a statement that meets another connection's lock retries before it fails with
  // SQLITE_BUSY; 0: it fails at once (the engine's default).
  int busy_timeout_ms = 0;
};

// One use of a prepared statement. A statement from the connection's cache is reset and its
// parameters cleared when the use ends (also when a step threw); an uncached one is finalised.
// Column values read through text() stay valid until the next step.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as the "?" placeholders stand in the text.
  Statement& bind_null(int index);
  Statement& bind_int(int index, std::int64_t value);
  template <std::integral T>
  Statement& bind_int(int index, T value) {
    return bind_int(index, static_cast<std::int64_t>(value));
  }
  Statement& bind_real(int index, double value);
  Statement& bind_text(int index, std::string_view value);
  int parameter_count() const;

  // One step: true while a row is available, false when the statement is done. Engine errors
  // throw Error.
  bool step();
  // Steps to the end; result rows are dropped.
  void run();
  // Whether the statement leaves the database unchanged.
  bool read_only() const;

  int column_count() const;
  std::string_view column_name(int i) const;
  // The position of the first result column called `name`, or -1.
  int column_index(std::string_view name) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int i) const;
  std::int64_t integer(int i) const;
  double real(int i) const;
  // The bytes of a text or blob value (empty for null).
  std::string_view text(int i) const;
  // The value as stored: integer, real, text (a blob's bytes as text) or null.
  ojson value(int i) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool cached) : db_(db), stmt_(stmt), cached_(cached) {}
  void check(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool cached_;
};

// One connection to a database file. The path is UTF-8 text.
class Connection {
 public:
  Connection(const std::string& path, const OpenOptions& options);
  // Finalises the cached statements and closes; the engine rolls back an open transaction.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a script of one or more statements without parameters; result rows are dropped.
  void exec(std::string_view sql);
  // Prepares exactly one statement (more than one in the text, or none, is refused with
  // std::invalid_argument), taking it from the cache when the same text was prepared before.
  Statement prepare(std::string_view sql);

  // How many prepared statements the connection keeps, keyed by their text (the least recently
  // used is finalised first); 0 prepares every statement afresh. 64 by default.
  void set_statement_cache_capacity(std::size_t capacity);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether a transaction is open.
  bool in_transaction() const;
  // COMMIT when a transaction is open; when it fails, rolls back and throws the commit's error.
  void commit();
  // ROLLBACK when a transaction is open; never throws.
  void rollback() noexcept;
  // Closes now (an open transaction is rolled back); the connection is then unusable.
  void close() noexcept;

  const std::string& path() const { return path_; }
  // The raw handle, for what this class does not cover (the online backup).
  sqlite3* handle() const { return db_; }

  // The engine's error of the last failed call on this connection, as an Error.
  [[noreturn]] void fail() const;

 private:
  struct StatementCache;

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// A transaction on a connection: BEGIN on construction (DEFERRED or IMMEDIATE), COMMIT only
// through commit(). Left without a commit (an exception, an early return) it is rolled back.
class Transaction {
 public:
  enum class Mode { deferred, immediate };
  explicit Transaction(Connection& conn, Mode mode = Mode::deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // COMMIT; when it fails, the transaction is rolled back and the commit's error thrown.
  void commit();

 private:
  Connection& conn_;
  bool open_ = true;
};

// `sql` without its leading blanks and SQL comments ("--" to the end of the line, "/* ... */").
std::string_view skip_blanks_and_comments(std::string_view sql);

// Opens one connection on `path` (once per file for the whole process; later calls for the same
// file do nothing) that reads the file's header once and then stays idle for the life of the
// process: it takes part in no transaction and runs no further statement. While it is open the
// write-ahead journal and its shared-memory index stay in place, so no other connection's close
// checkpoints the journal or deletes those files, and the next open finds them ready.
// Throws Error when the file cannot be opened.
void keep_idle_connection(const std::string& path, const OpenOptions& options);

}  // namespace kolvarine::sqlite
