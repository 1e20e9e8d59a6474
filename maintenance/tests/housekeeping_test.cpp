/*
 * Exercises the maintenance housekeeping against real SQLite files in temporary directories: audit
 * row deletion, the daily backup, and the background start. The fixture routes the clock and
 * settings reader of a Housekeeping object to its own fields, so a test sets a time and some
 * settings, runs one pass, then checks the rows left, the backup state and the log. LogCapture
 * must be created before the pass it observes, as it holds what is logged during its own lifetime.
 * Times are built in the local zone of the test run.
 */
#include "lib/log.hpp"
#include "lib/timefmt.hpp"
#include "maintenance/maintenance.hpp"
#include "maintenance/tests/support.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace kolvarine::maintenance;
using namespace kolvarine::maintenance::testing;
using std::chrono::system_clock;

// What the maintenance logger wrote while the capture lived, one "name: message" line each.
class LogCapture {
 public:
  // The sink writes into out_, so out_ has to be declared before sink_, and the destructor must
  // detach the sink from the shared list before the stream goes away.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%n: %v");
    kolvarine::log::sinks()->add_sink(sink_);
  }
  ~LogCapture() { kolvarine::log::sinks()->remove_sink(sink_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(CleanupAudit, DeletesRowsOlderThanTheCutOffInLocalWallTime) {
  TempDir dir;
  const fs::path db = dir.path / "kolvar.db";
  make_audit_db(db);
  // 30 days before 1 April 12:00 summer time is 2 March 12:00 winter time, by the wall clock.
  exec_sql(db,
           "INSERT INTO audyt(ts, akcja) VALUES"
           " ('2026-03-02 12:00:00', 'exact'), ('2026-03-02 11:59:59', 'older'),"
           " ('2025-01-01 00:00:00', 'oldest'), (NULL, 'no_time'), ('2026-03-31 08:00:00', 'recent')");
  // Subtracting 30 times 24 hours instead would give 2 March 11:00 where summer time began in
  // between, and the row at 11:59:59 would stay.
  const auto now = local_time(2026, 4, 1, 12, 0, 0);
  EXPECT_EQ(cleanup_audit(db, 30, now), 2);
  // The comparison is strict, so a row exactly at the cut-off stays, and so does a row with a NULL
  // time.
  EXPECT_EQ(query_text(db, "SELECT akcja FROM audyt ORDER BY id"), "exact;no_time;recent");
  EXPECT_EQ(cleanup_audit(db, 30, now), 0);
  EXPECT_EQ(cleanup_audit(db, 1000000000000, now), 0);  // beyond year 1: nothing is that old
}

TEST(CleanupAudit, NoRetentionNeverOpensTheDatabase) {
  TempDir dir;
  const fs::path missing = dir.path / "nowhere" / "kolvar.db";
  for (std::int64_t dni : {0, -5}) EXPECT_EQ(cleanup_audit(missing, dni), 0) << dni;
  // A positive retention on the same path throws, which shows that the zeros above come from
  // returning before the database is opened.
  EXPECT_ANY_THROW(cleanup_audit(missing, 1));
}

class HousekeepingPass : public ::testing::Test {
 protected:
  void SetUp() override {
    make_audit_db(db_);
    hk_.base_dir = dir_.path;
    hk_.db_path = db_;
    // Both callbacks read the fixture's fields when called, so a test can change settings_ or now_
    // between passes without rebuilding hk_. A missing key yields the caller's default, while an
    // empty stored value is passed on as it is.
    hk_.get_setting = [this](const std::string& key, const std::string& def) {
      const auto it = settings_.find(key);
      return it == settings_.end() ? def : it->second;
    };
    hk_.clock = [this] { return now_; };
  }

  // dir_ has to stay ahead of db_, whose initializer uses its path.
  TempDir dir_;
  fs::path db_ = dir_.path / "kolvar.db";
  std::map<std::string, std::string> settings_;
  system_clock::time_point now_;
  Housekeeping hk_;
};

TEST_F(HousekeepingPass, SettingsAndTheirFallbacks) {
  struct Case {
    const char* retention;  // nullptr: no row
    const char* hour;
    const char* kept;  // audit rows left (100 and 400 days old)
    bool backup;       // at 05:00
  };
  // At 05:00 on 15 June, 365 days reach back to 15 June 2025, so d400 goes and d100 stays; 30 days
  // remove both. One unreadable value discards the other too: "30" with "7.5" keeps d100 and makes
  // a backup, as with 365 and 3. Zero or negative retention deletes nothing, and hour 24 is not
  // reached.
  const Case cases[] = {
      {nullptr, nullptr, "d100", true},  // 365 days, hour 3
      {"", "", "d100", true},           {"30", "7", "", false},        {" 30 ", "+5", "", true},
      {"abc", "7", "d100", true},  // not a number: both fall back
      {"30", "7.5", "d100", true},      {"0", "0", "d100;d400", true}, {"-5", "24", "d100;d400", false},
  };
  now_ = local_time(2026, 6, 15, 5, 0, 0);
  for (const Case& c : cases) {
    settings_.clear();
    if (c.retention) settings_["retencja_audytu_dni"] = c.retention;
    if (c.hour) settings_["godzina_backupu"] = c.hour;
    exec_sql(db_,
             "DELETE FROM audyt; INSERT INTO audyt(ts, akcja) VALUES"
             " ('2026-03-07 05:00:00', 'd100'), ('2025-05-11 05:00:00', 'd400')");
    fs::remove_all(dir_.path / "backup");
    // Without this reset, and the removal of the backup folder above, an earlier case's backup
    // would hold back or stand in for the one expected here.
    hk_.last_backup_day.clear();
    LogCapture log;
    hk_.pass();
    const std::string where = std::string(c.retention ? c.retention : "-") + "/" + (c.hour ? c.hour : "-");
    EXPECT_EQ(query_text(db_, "SELECT akcja FROM audyt ORDER BY id"), c.kept) << where;
    EXPECT_EQ(last_backup_info(dir_.path).has_value(), c.backup) << where;
    // The deletion message is expected exactly when the case loses at least one row.
    const bool deleted = std::string(c.kept) != "d100;d400";
    EXPECT_EQ(log.text().find("maintenance: Retencja audytu: usunieto") != std::string::npos, deleted)
        << where << log.text();
  }
}

TEST_F(HousekeepingPass, OneAutomaticBackupPerDayFromTheBackupHour) {
  settings_["godzina_backupu"] = "3";
  struct Step {
    system_clock::time_point at;
    const char* last_backup_day;  // after the pass
    bool backup;
  };
  const Step steps[] = {
      {local_time(2026, 6, 15, 1, 0, 0), "", false},  // started before the hour
      {local_time(2026, 6, 15, 2, 59, 59), "", false},
      {local_time(2026, 6, 15, 3, 0, 0), "2026-06-15", true},
      {local_time(2026, 6, 15, 10, 0, 0), "2026-06-15", false},
      {local_time(2026, 6, 16, 1, 0, 0), "2026-06-15", false},
      {local_time(2026, 6, 16, 3, 5, 0), "2026-06-16", true},
  };
  // hk_ is kept across the steps, so each pass starts from the last_backup_day left by the one
  // before. The capture is new for each step and shows that pass alone.
  for (const Step& s : steps) {
    now_ = s.at;
    LogCapture log;
    hk_.pass();
    EXPECT_EQ(hk_.last_backup_day, s.last_backup_day) << kolvarine::timefmt::local_text(s.at);
    EXPECT_EQ(log.text().find("maintenance: Kopia zapasowa: kolvar_") != std::string::npos, s.backup)
        << kolvarine::timefmt::local_text(s.at) << log.text();
  }
}

TEST_F(HousekeepingPass, AnErrorEndsThePassWithAWarning) {
  // 10:00 is past the default backup hour of 3, so a pass that got as far as the backup check
  // would set last_backup_day.
  now_ = local_time(2026, 6, 15, 10, 0, 0);
  struct Case {
    std::function<void()> arrange;
    const char* warning;
  };
  const Case cases[] = {
      {[this] {
         hk_.get_setting = [](const std::string&, const std::string&) -> std::string {
           throw std::runtime_error("czytnik padl");
         };
       },
       "maintenance: maintenance: czytnik padl\n"},
      {[this] { hk_.db_path = dir_.path / "nowhere" / "kolvar.db"; },
       "maintenance: maintenance: unable to open"},
  };
  for (const Case& c : cases) {
    // Running SetUp again puts back the reader and database path that the previous case replaced;
    // the table is created with IF NOT EXISTS, so repeating it is harmless.
    SetUp();
    c.arrange();
    LogCapture log;
    EXPECT_NO_THROW(hk_.pass());
    // rfind from position 0 tests for a prefix: the warning must be the first thing logged. The
    // first "maintenance:" is the logger name, the second belongs to the message.
    EXPECT_EQ(log.text().rfind(c.warning, 0), 0u) << log.text();
    EXPECT_EQ(hk_.last_backup_day, "");  // the backup check did not run
  }
}

TEST(StartBackground, ASecondCallStartsNoSecondThread) {
  // The counter is shared by value with the reader, so it lives as long as any copy of the reader
  // does.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Retention 0 and hour 24: a pass reads both settings and touches no file.
  const SettingsReader reader = [calls](const std::string& key, const std::string&) {
    ++*calls;
    return std::string(key == "godzina_backupu" ? "24" : "0");
  };
  start_background("/nonexistent", "/nonexistent/kolvar.db", reader);
  start_background("/nonexistent", "/nonexistent/kolvar.db", reader);
  // Waits up to about two seconds for the first pass to read its two settings. The further 20 ms
  // give a second thread time to show itself, which would raise the count to 4.
  for (int i = 0; i < 2000 && *calls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*calls, 2);
}

}  // namespace
