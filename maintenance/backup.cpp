#include "lib/platform/files.hpp"
#include "lib/timefmt.hpp"
#include "maintenance/maintenance.hpp"
#include "maintenance/sqlite_handle.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace kolvarine::maintenance {

namespace fs = std::filesystem;

namespace {

// Installation files a restore needs beside the database: the session secret, and the key of the
// encrypted password settings (without it a restored database cannot read its stored passwords).
struct ExtraFile {
  const char* name;
  bool secret;
};
constexpr ExtraFile kExtraFiles[] = {{"config.json", false}, {".secret_key", true}, {".settings_key", true}};

// Two runs in one second would write the same names: runs of the process take turns.
std::mutex& backup_mutex() {
  static std::mutex* m = new std::mutex();  // never destroyed: the housekeeping thread may hold it at exit
  return *m;
}

struct Copy {
  fs::path path;
  fs::file_time_type mtime;
};

bool is_copy_name(const std::string& n) {
  return n.size() >= 10 && n.rfind("kolvar_", 0) == 0 && n.compare(n.size() - 3, 3, ".db") == 0;
}

// The database copies in `dir`, newest modification time first (equal times: later name first).
// A copy that vanishes while the folder is read is left out; other errors are thrown.
std::vector<Copy> list_copies(const fs::path& dir) {
  std::vector<Copy> copies;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!is_copy_name(name)) continue;
    std::error_code ec;
    const bool regular = e.is_regular_file(ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !regular)) continue;
    if (ec) throw fs::filesystem_error("cannot read backup copy", e.path(), ec);
    const auto mtime = fs::last_write_time(e.path(), ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) throw fs::filesystem_error("cannot read backup copy", e.path(), ec);
    copies.push_back({e.path(), mtime});
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path.filename() > b.path.filename();
  });
  return copies;
}

// One consistent image of the database at `db_path`, written into `target` with SQLite's online
// backup, all pages in one step. The source must exist: a backup never creates an empty database.
void copy_database(const fs::path& db_path, const fs::path& target) {
  sqlite::Connection src = detail::open(db_path, /*create=*/false, detail::kBusyTimeoutMs);
  sqlite::Connection dst = detail::open(target, /*create=*/true, 0);
  std::string error;
  if (sqlite3_backup* b = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main")) {
    // The source's busy handler already waits for its lock; a step still refused (a lock held past
    // that wait, or a locked shared cache) is tried again until the busy timeout is used up.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(detail::kBusyTimeoutMs);
    int rc = sqlite3_backup_step(b, -1);
    while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rc = sqlite3_backup_step(b, -1);
    }
    const int finish_rc = sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) error = finish_rc != SQLITE_OK ? sqlite3_errmsg(dst.handle()) : sqlite3_errstr(rc);
  } else {
    error = sqlite3_errmsg(dst.handle());
  }
  dst.close();
  src.close();
  if (!error.empty()) throw std::runtime_error(error);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A copy in the making is named kolvar_<stamp>.db.part; its rollback journal adds "-journal".
bool is_part_name(const std::string& n) {
  if (n.rfind("kolvar_", 0) != 0) return false;
  return n.ends_with(".db.part") || n.ends_with(".db.part-journal");
}

// Deletes what a run that was cut short (the process killed mid-copy) left behind. The caller
// holds the backup lock, so no copy of this process is being written.
void remove_leftovers_locked(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_part_name(it->path().filename().string())) {
      remove_quietly(it->path());
      logger().info("Usunięto niedokończoną kopię: {}", it->path().filename().string());
    }
  }
}

// Copies an installation file with its content, times and permission bits. The copies of the keys
// never get more than owner access, whatever the source allows.
void copy_extra(const fs::path& from, const fs::path& to, bool secret) {
  fs::remove(to);  // an older file of this name may carry wider permissions than the new copy
  fs::copy_file(from, to);
  fs::perms mode = fs::status(from).permissions();
  if (secret) mode &= fs::perms::owner_read | fs::perms::owner_write;
  fs::permissions(to, mode, fs::perm_options::replace);
  platform::copy_file_times(from, to);
}

// Keeps the `keep` newest copies; every further copy goes, with the .bak files of its stamp. Errors
// of one copy leave it (and its .bak files) in place and never reach the caller.
void rotate(const fs::path& dir, int keep) {
  std::vector<Copy> copies;
  try {
    copies = list_copies(dir);
  } catch (const std::exception&) {
    return;
  }
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < copies.size(); ++i) {
    std::error_code ec;
    if (!fs::remove(copies[i].path, ec) || ec) continue;
    const std::string name = copies[i].path.filename().string();
    const std::size_t us = name.find('_');
    if (us == std::string::npos) continue;
    const std::string stamp = name.substr(us + 1, name.size() - us - 1 - 3);  // without ".db"
    if (stamp.empty()) continue;
    // Matched as literal text: a copy's name is not a file pattern.
    const std::string suffix = "_" + stamp + ".bak";
    try {
      for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.size() >= suffix.size() && n[0] != '.' &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
          remove_quietly(e.path());
        }
      }
    } catch (const std::exception&) {
      // the folder could not be read: this copy's .bak files stay
    }
  }
}

}  // namespace

void remove_backup_leftovers(const fs::path& base_dir) {
  std::lock_guard<std::mutex> lock(backup_mutex());
  remove_leftovers_locked(base_dir / "backup");
}

fs::path run_backup(const fs::path& base_dir, const fs::path& db_path, int keep) {
  std::lock_guard<std::mutex> lock(backup_mutex());
  const fs::path dir = base_dir / "backup";
  fs::create_directory(dir);  // throws when base_dir is missing: parents are not created
  remove_leftovers_locked(dir);

  const std::string stamp = timefmt::now_text(timefmt::kStamp);
  const fs::path target = dir / ("kolvar_" + stamp + ".db");
  // Written under another name and renamed only when complete, so that a failed copy can neither
  // push a good one out of the rotation nor pass for the newest backup.
  fs::path part = target;
  part += ".part";
  try {
    copy_database(db_path, part);
    fs::rename(part, target);
  } catch (...) {
    remove_quietly(part);
    remove_quietly(fs::path(part) += "-journal");
    throw;
  }

  for (const ExtraFile& extra : kExtraFiles) {
    const fs::path from = base_dir / extra.name;
    if (!fs::is_regular_file(from)) continue;  // missing, or a folder of that name
    std::string bak = extra.name;
    bak.erase(0, bak.find_first_not_of('.'));
    copy_extra(from, dir / (bak + "_" + stamp + ".bak"), extra.secret);
  }

  rotate(dir, keep);
  logger().info("Kopia zapasowa: {}", target.filename().string());
  return target;
}

std::optional<ostatnia_kopia> last_backup_info(const fs::path& base_dir) {
  const fs::path dir = base_dir / "backup";
  if (!fs::is_directory(dir)) return std::nullopt;
  // A copy that a rotation deletes while this reads it is skipped; the next one then is the newest.
  for (;;) {
    const std::vector<Copy> copies = list_copies(dir);
    if (copies.empty()) return std::nullopt;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(copies.front().path, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) throw fs::filesystem_error("cannot read backup copy", copies.front().path, ec);
    const auto sys = std::chrono::file_clock::to_sys(copies.front().mtime);
    return ostatnia_kopia{
        copies.front().path.filename().string(),
        timefmt::local_text(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys),
                            "%Y-%m-%d %H:%M"),
        static_cast<std::int64_t>(size / 1024),
        static_cast<std::int64_t>(copies.size()),
    };
  }
}

}  // namespace kolvarine::maintenance
