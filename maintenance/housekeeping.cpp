#include "lib/platform/thread.hpp"
#include "lib/timefmt.hpp"
#include "maintenance/maintenance.hpp"
#include "maintenance/sqlite_handle.hpp"

#include <atomic>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>

namespace kolvarine::maintenance {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::int64_t kRetentionFallback = 365;
constexpr std::int64_t kBackupHourFallback = 3;
constexpr auto kPassPeriod = std::chrono::seconds(600);

// A decimal whole number with an optional sign, white space around it ignored. Values beyond the
// 64-bit range saturate (a retention of that many days keeps every row, such an hour never comes).
std::optional<std::int64_t> parse_whole(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  const std::size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  const std::size_t e = text.find_last_not_of(ws) + 1;
  std::size_t i = b;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  if (i == e) return std::nullopt;
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

// The setting's number: the fallback for an empty text, nothing when it is not a whole number.
std::optional<std::int64_t> setting_number(const std::string& text, std::int64_t fallback) {
  if (text.empty()) return fallback;
  return parse_whole(text);
}

// `now` minus `dni` calendar days, in local wall-clock time "%Y-%m-%d %H:%M:%S" as the audit's `ts`
// is written. A retention reaching before year 1 gives 0001-01-01 at the same time of day.
std::string cutoff_text(system_clock::time_point now, std::int64_t dni) {
  using namespace std::chrono;
  int y = 0;
  unsigned m = 0, d = 0;
  const std::string date = timefmt::local_text(now, "%Y-%m-%d");
  std::sscanf(date.c_str(), "%d-%u-%u", &y, &m, &d);
  const sys_days today{year{y} / month{m} / day{d}};
  const sys_days first{year{1} / January / 1};
  const std::int64_t span = (today - first).count();
  const year_month_day cut{dni >= span ? first : today - days{dni}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u ", static_cast<int>(cut.year()),
                static_cast<unsigned>(cut.month()), static_cast<unsigned>(cut.day()));
  return buf + timefmt::local_text(now, timefmt::kTime);
}

}  // namespace

std::int64_t cleanup_audit(const fs::path& db_path, std::int64_t dni, system_clock::time_point now) {
  if (dni <= 0) return 0;
  const std::string cutoff = cutoff_text(now, dni);
  sqlite::Connection conn = detail::open(db_path, /*create=*/false, detail::kBusyTimeoutMs);
  // Outside a transaction the statement commits by itself, or leaves nothing deleted when it fails.
  conn.prepare("DELETE FROM audyt WHERE ts < ?").bind_text(1, cutoff).run();
  return conn.changes();
}

void Housekeeping::pass() {
  try {
    std::int64_t dni = kRetentionFallback;
    std::int64_t godz = kBackupHourFallback;
    // A text that is no whole number puts both values back to their fallbacks.
    if (const auto d = setting_number(get_setting("retencja_audytu_dni", "365"), kRetentionFallback)) {
      if (const auto g = setting_number(get_setting("godzina_backupu", "3"), kBackupHourFallback)) {
        dni = *d;
        godz = *g;
      }
    }

    const std::int64_t deleted = cleanup_audit(db_path, dni, clock());
    if (deleted > 0) logger().info("Retencja audytu: usunieto {} wpisow", deleted);

    const system_clock::time_point now = clock();
    const int hour = std::stoi(timefmt::local_text(now, "%H"));
    const std::string today = timefmt::local_text(now, "%Y-%m-%d");
    if (hour >= godz && last_backup_day != today) {
      // Marked before the run: a failed automatic backup is not tried again the same day.
      last_backup_day = today;
      run_backup(base_dir, db_path);
    }
  } catch (const std::exception& e) {
    logger().warn("maintenance: {}", e.what());
  } catch (...) {
    logger().warn("maintenance: {}", "unknown error");
  }
}

void start_background(const fs::path& base_dir, const fs::path& db_path, SettingsReader get_setting) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  remove_backup_leftovers(base_dir);
  Housekeeping hk;
  hk.base_dir = base_dir;
  hk.db_path = db_path;
  hk.get_setting = std::move(get_setting);
  // Detached: the thread ends with the process, also in the middle of a pass.
  std::thread([hk = std::move(hk)]() mutable {
    platform::set_current_thread_name("maintenance");
    for (;;) {
      hk.pass();
      std::this_thread::sleep_for(kPassPeriod);
    }
  }).detach();
}

}  // namespace kolvarine::maintenance
