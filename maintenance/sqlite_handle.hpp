// A connection of the maintenance module's own to the database file (private to the module).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kolvarine::maintenance::detail {

// The data store's busy timeout: a connection waits this long for a lock held by another one.
inline constexpr int kBusyTimeoutMs = 15000;

class Connection {
 public:
  // Opens an existing database file read-write (`create` also makes a missing one).
  Connection(const std::filesystem::path& path, bool create, int busy_timeout_ms) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    const std::u8string name = path.u8string();  // SQLite takes UTF-8 file names everywhere
    const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw std::runtime_error(msg + ": " + path.string());
    }
    if (busy_timeout_ms > 0) sqlite3_busy_timeout(db_, busy_timeout_ms);
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  [[noreturn]] void fail() const { throw std::runtime_error(sqlite3_errmsg(db_)); }

  // Closes now (the backup closes its two connections in a fixed order).
  void close() {
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kolvarine::maintenance::detail
