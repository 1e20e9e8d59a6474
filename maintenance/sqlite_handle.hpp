// How the maintenance module opens the database file (private to the module).
#pragma once

#include "lib/sqlite/sqlite.hpp"

#include <filesystem>
#include <string>

namespace kolvarine::maintenance::detail {

// The data store's busy timeout: a connection waits this long for a lock held by another one.
inline constexpr int kBusyTimeoutMs = 15000;

// Opens the file read-write (`create` also makes a missing one); a busy timeout of 0 keeps the
// engine's default.
inline sqlite::Connection open(const std::filesystem::path& path, bool create, int busy_timeout_ms) {
  const std::u8string name = path.u8string();  // SQLite takes UTF-8 file names everywhere
  return sqlite::Connection(std::string(name.begin(), name.end()),
                            {.create = create, .busy_timeout_ms = busy_timeout_ms});
}

}  // namespace kolvarine::maintenance::detail
