// Logging, backups and housekeeping: the log outputs of the whole process, the database backups
// in backup/ with their rotation, and the background thread that keeps the audit log within its
// retention period and makes the day's backup. Opens the database file by the path it is given.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kolvarine::maintenance {

// ---- Log set-up ------------------------------------------------------------------------------

// Creates logs/ in `base_dir` (not its parents) and attaches to the process-wide sink the rotating
// file logs/kolvarine.log and the standard error stream, each only when no output of its kind is
// attached yet; sets the level to info on every call. Throws when the folder or the file cannot be
// made; the server then does not start.
void setup_logging(const std::filesystem::path& base_dir);

// The maintenance module's own logger, "maintenance".
spdlog::logger& logger();

// ---- Database backups ------------------------------------------------------------------------

// Summary of the newest database copy, as the settings page shows it.
struct ostatnia_kopia {
  std::string name;      // file name of the newest copy, without the folder
  std::string time;      // its modification time, local, "%Y-%m-%d %H:%M"
  std::int64_t size_kb;  // its size in bytes / 1024, rounded down
  std::int64_t count;    // number of database copies in backup/
};

// Copies the database at `db_path` into backup/kolvar_<stamp>.db of `base_dir`, with copies of
// config.json, .secret_key and .settings_key, then keeps only the `keep` newest sets. Returns the
// new copy's path; throws when the folder, the database copy or an extra copy fails.
std::filesystem::path run_backup(const std::filesystem::path& base_dir, const std::filesystem::path& db_path,
                                 int keep = 30);

// Deletes the kolvar_<stamp>.db.part files (and their -journal) that a run cut short left in
// backup/ of `base_dir`, under the backup lock; errors are ignored. run_backup does it first too.
void remove_backup_leftovers(const std::filesystem::path& base_dir);

// The newest copy in backup/ by modification time, or nothing when there is none.
std::optional<ostatnia_kopia> last_backup_info(const std::filesystem::path& base_dir);

// ---- Housekeeping ----------------------------------------------------------------------------

// The data store's settings reader: the stored text of `key`, or `default_value` without a row.
using SettingsReader = std::function<std::string(const std::string& key, const std::string& default_value)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Deletes the audit rows older than `dni` days before `now` and returns their number; 0 or less
// keeps every row and leaves the database unopened. Throws on database errors.
std::int64_t cleanup_audit(const std::filesystem::path& db_path, std::int64_t dni,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One pass of the housekeeping thread: audit retention, then the day's backup once the local hour
// has reached the backup-hour setting. Every error of a pass is logged as a warning, never thrown.
struct Housekeeping {
  std::filesystem::path base_dir;
  std::filesystem::path db_path;
  SettingsReader get_setting;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::string last_backup_day;  // "%Y-%m-%d" of the last automatic backup started; empty at start

  void pass();
};

// Starts the housekeeping thread on the first call in the process (a pass at once, then one every
// 600 seconds until the process ends) and returns at once; later calls do nothing.
void start_background(const std::filesystem::path& base_dir, const std::filesystem::path& db_path,
                      SettingsReader get_setting);

}  // namespace kolvarine::maintenance
