// Small helpers of the maintenance tests: a temporary application directory and a database file
// with the audit table as the data store creates it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace kolvarine::maintenance::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kolvarine-maint-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

inline void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

// Runs SQL on the file (created when missing), failing the test on an error.
inline void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(conn);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

inline std::string query_text(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        conn, sql.c_str(),
        [](void* o, int n, char** vals, char**) {
          auto& s = *static_cast<std::string*>(o);
          for (int i = 0; i < n; ++i)
            s += std::string(i ? "|" : (s.empty() ? "" : ";")) + (vals[i] ? vals[i] : "NULL");
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(conn);
  return out;
}

// A database in write-ahead mode with the audit table of the data store's schema.
inline void make_audit_db(const fs::path& db) {
  exec_sql(db,
           "PRAGMA journal_mode=WAL;"
           "CREATE TABLE IF NOT EXISTS audyt (id INTEGER PRIMARY KEY AUTOINCREMENT,"
           " ts TEXT DEFAULT (datetime('now','localtime')), uzytkownik TEXT DEFAULT '',"
           " akcja TEXT NOT NULL, szczegoly TEXT DEFAULT '', ip TEXT DEFAULT '');");
}

// A local wall-clock time (TZ of the test run) as a time point.
inline std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace kolvarine::maintenance::testing
