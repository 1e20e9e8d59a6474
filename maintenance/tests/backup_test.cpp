/*
 * Runs the backup functions against a real SQLite file in a temporary folder and checks what ends
 * up in backup/. The fixture gives each test its own database with one known audit row, which the
 * tests look for in the finished copy. Several tests compare the complete set of file names, so a
 * stray partial file fails them just as a missing copy does. Since run_backup takes its stamp from
 * the clock, expected names are derived from the path it returns. Rotation and age are driven by
 * setting file times instead of waiting.
 */
#include "maintenance/maintenance.hpp"
#include "maintenance/tests/support.hpp"

#include "lib/timefmt.hpp"

#include <future>
#include <map>
#include <thread>

namespace {

using namespace kolvarine::maintenance;
using namespace kolvarine::maintenance::testing;
using std::chrono::hours;
using std::chrono::system_clock;

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    make_audit_db(db_);
    exec_sql(db_, "INSERT INTO audyt(akcja, szczegoly) VALUES('login', 'zażółć')");
  }
  fs::path backup_dir() const { return dir_.path / "backup"; }
  static std::string stamp_of(const fs::path& copy) {
    const std::string n = copy.filename().string();  // kolvar_<stamp>.db
    // Drops the 7 characters of "kolvar_" and the 3 of ".db": a 27-character name such as
    // kolvar_2026-01-02_030000.db leaves the 17 of its stamp.
    return n.substr(7, n.size() - 10);
  }

  // Has to stay declared before db_, whose initializer reads dir_.path; members are initialized in
  // declaration order.
  TempDir dir_;
  fs::path db_ = dir_.path / "kolvar.db";
};

TEST_F(Backup, CopiesTheDatabaseAndThePresentInstallationFiles) {
  struct Case {
    std::vector<std::string> present;  // installation files written before the run
    std::vector<std::string> copied;   // .bak prefixes expected beside the database copy
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{".secret_key"}, {"secret_key"}},
      {{"config.json", ".secret_key", ".settings_key"}, {"config.json", "secret_key", "settings_key"}},
  };
  // Far enough in the past that a .bak file with this time must have received it from its source,
  // not from the moment of copying.
  const auto old_time = system_clock::now() - hours(50);
  // The key copies never allow more than their owner, even when the source is too open.
  const std::map<std::string, fs::perms> source_mode = {
      {"config.json", fs::perms(0644)}, {".secret_key", fs::perms(0600)}, {".settings_key", fs::perms(0640)}};
  // A secret's mode is masked with owner read and write, so 0640 becomes 0600; config.json is not
  // secret and keeps 0644.
  const std::map<std::string, fs::perms> copy_mode = {
      {"config.json", fs::perms(0644)}, {".secret_key", fs::perms(0600)}, {".settings_key", fs::perms(0600)}};
  for (const Case& c : cases) {
    // The cases share one fixture, so the files of the case before are cleared; otherwise its
    // copies would show up in the name comparison.
    fs::remove_all(backup_dir());
    for (const char* f : {"config.json", ".secret_key", ".settings_key"}) fs::remove(dir_.path / f);
    for (const std::string& f : c.present) {
      write_file(dir_.path / f, "content of " + f);
      fs::permissions(dir_.path / f, source_mode.at(f));
      set_mtime(dir_.path / f, old_time);
    }
    const fs::path copy = run_backup(dir_.path, db_);
    const std::string stamp = stamp_of(copy);
    EXPECT_EQ(copy.parent_path(), backup_dir());
    std::set<std::string> expected = {copy.filename().string()};
    for (const std::string& p : c.copied) expected.insert(p + "_" + stamp + ".bak");
    EXPECT_EQ(names_in(backup_dir()), expected);

    EXPECT_EQ(query_text(copy, "SELECT akcja, szczegoly FROM audyt"), "login|zażółć");
    // present and copied run in parallel: the same index names the source file and its .bak
    // prefix, which lacks the leading dot.
    for (std::size_t i = 0; i < c.present.size(); ++i) {
      const fs::path bak = backup_dir() / (c.copied[i] + "_" + stamp + ".bak");
      EXPECT_EQ(read_file(bak), "content of " + c.present[i]);
      EXPECT_EQ(fs::status(bak).permissions(), copy_mode.at(c.present[i])) << bak;
      EXPECT_EQ(fs::last_write_time(bak), fs::last_write_time(dir_.path / c.present[i])) << bak;
    }
  }
}

TEST_F(Backup, AFolderNamedLikeAnInstallationFileIsSkipped) {
  // run_backup passes over anything that is not a regular file, so the folder neither stops the
  // run nor produces a .bak.
  fs::create_directory(dir_.path / "config.json");
  const fs::path copy = run_backup(dir_.path, db_);
  EXPECT_EQ(names_in(backup_dir()), std::set<std::string>{copy.filename().string()});
}

TEST_F(Backup, RotationKeepsThirtyNewestByModificationTime) {
  fs::create_directory(backup_dir());
  const auto now = system_clock::now();
  // Thirty earlier sets, the oldest stamp the newest file time (copied in from elsewhere).
  for (int i = 1; i <= 30; ++i) {
    const std::string stamp = fmt::format("2026-01-{:02d}_030000", i);
    write_file(backup_dir() / ("kolvar_" + stamp + ".db"), "x");
    write_file(backup_dir() / ("config.json_" + stamp + ".bak"), "x");
    write_file(backup_dir() / ("secret_key_" + stamp + ".bak"), "x");
    // Set 1 lies 24 hours ahead, set 2 is 38 hours old and set 30 is 10 hours old. With the new
    // copy there are 31, so keeping 30 drops set 2, the oldest by file time, although set 1 has
    // the older stamp.
    set_mtime(backup_dir() / ("kolvar_" + stamp + ".db"), i == 1 ? now + hours(24) : now - hours(40 - i));
  }
  write_file(backup_dir() / "config.json_2025-12-01_030000.bak", "orphan");  // its copy went by hand

  const fs::path copy = run_backup(dir_.path, db_);

  const auto names = names_in(backup_dir());
  EXPECT_TRUE(names.count(copy.filename().string()));
  EXPECT_TRUE(names.count("kolvar_2026-01-01_030000.db"));
  for (const char* gone : {"kolvar_2026-01-02_030000.db", "config.json_2026-01-02_030000.bak",
                           "secret_key_2026-01-02_030000.bak"}) {
    EXPECT_FALSE(names.count(gone)) << gone;
  }
  EXPECT_TRUE(names.count("secret_key_2026-01-03_030000.bak"));
  // Rotation deletes .bak files just for the stamp of a copy it has removed, so one without a copy
  // stays.
  EXPECT_TRUE(names.count("config.json_2025-12-01_030000.bak"));

  const auto info = last_backup_info(dir_.path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "kolvar_2026-01-01_030000.db");  // newest by file time, not by stamp
  EXPECT_EQ(info->count, 30);
  EXPECT_EQ(info->time, kolvarine::timefmt::local_text(now + hours(24), "%Y-%m-%d %H:%M"));
}

TEST_F(Backup, LastBackupInfoOfFolderStates) {
  EXPECT_FALSE(last_backup_info(dir_.path));  // no backup folder
  fs::create_directory(backup_dir());
  EXPECT_FALSE(last_backup_info(dir_.path));
  // A .bak file alone is not a database copy and does not count as a backup.
  write_file(backup_dir() / "config.json_2026-01-01_030000.bak", "x");
  EXPECT_FALSE(last_backup_info(dir_.path));

  // The size is divided as an integer and so rounded down: 1023 / 1024 gives 0 and 5000 / 1024
  // gives 4.
  for (const auto& [bytes, kb] :
       std::vector<std::pair<std::size_t, std::int64_t>>{{1023, 0}, {1024, 1}, {5000, 4}}) {
    // The same name in each round, so the count stays at 1 while the size changes.
    write_file(backup_dir() / "kolvar_2026-01-01_030000.db", std::string(bytes, 'x'));
    const auto info = last_backup_info(dir_.path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size_kb, kb) << bytes;
    EXPECT_EQ(info->count, 1);
  }
}

TEST_F(Backup, AFailedCopyLeavesNoDatabaseCopy) {
  write_file(dir_.path / "garbage.db", std::string(4096, 'g'));
  // The two sources fail for different reasons: the first exists but its content is no SQLite
  // database, the second cannot be opened because the source is never created.
  for (const fs::path& source : {dir_.path / "garbage.db", dir_.path / "missing.db"}) {
    EXPECT_ANY_THROW(run_backup(dir_.path, source)) << source;
    // The folder itself exists by now, as run_backup makes it before copying; the unfinished .part
    // file must be gone from it.
    EXPECT_TRUE(names_in(backup_dir()).empty()) << source;
  }
  EXPECT_FALSE(fs::exists(dir_.path / "missing.db"));  // a backup never creates the source
  EXPECT_FALSE(last_backup_info(dir_.path));
}

TEST_F(Backup, WaitsForALockHeldByAnotherConnection) {
  // Makes the backup start after the insert has taken the lock; without it the copy could finish
  // before the holder thread gets that far.
  std::promise<void> locked;
  std::thread holder([&] {
    sqlite3* conn = nullptr;
    sqlite3_open(db_.c_str(), &conn);
    // Exclusive locking keeps even readers of a WAL database out until the connection closes.
    sqlite3_exec(conn, "PRAGMA locking_mode=EXCLUSIVE; INSERT INTO audyt(akcja) VALUES('held');", nullptr,
                 nullptr, nullptr);
    locked.set_value();
    // Short against the 15-second busy timeout, so the backup waits the lock out instead of giving
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sqlite3_close(conn);
  });
  locked.get_future().wait();
  fs::path copy;
  EXPECT_NO_THROW(copy = run_backup(dir_.path, db_));
  holder.join();
  // The row from SetUp plus 'held', which was committed before the connection let go of its lock.
  EXPECT_EQ(query_text(copy, "SELECT count(*) FROM audyt"), "2");
}

// A run cut short leaves its unfinished copy and journal; they go at start and before each backup,
// while finished copies and other files stay.
TEST_F(Backup, LeftoversOfAnInterruptedRunAreRemoved) {
  const std::vector<std::string> leftovers = {"kolvar_2024-01-01_030000.db.part",
                                              "kolvar_2024-01-01_030000.db.part-journal"};
  // The last name ends like an unfinished copy but lacks the "kolvar_" prefix, so the cleanup must
  // leave it alone.
  const std::set<std::string> kept = {"kolvar_2023-12-31_030000.db", "config.json_2023-12-31_030000.bak",
                                      "uwagi.db.part"};
  auto plant = [&] {
    fs::create_directories(backup_dir());
    for (const auto& n : leftovers) write_file(backup_dir() / n, std::string(1000, 'x'));
    for (const auto& n : kept) write_file(backup_dir() / n, "zostaje");
  };
  plant();
  remove_backup_leftovers(dir_.path);
  EXPECT_EQ(names_in(backup_dir()), kept);

  plant();
  // Uses the default of 30 copies, so rotation removes nothing here and any file that disappears
  // was taken by the leftover cleanup.
  const fs::path copy = run_backup(dir_.path, db_);
  std::set<std::string> after = kept;
  after.insert(copy.filename().string());
  EXPECT_EQ(names_in(backup_dir()), after);

  remove_backup_leftovers(dir_.path / "missing");  // no backup folder: nothing to do, no error
}

TEST_F(Backup, MissingApplicationDirectoryIsAnError) {
  // create_directory does not make parents, so the run throws before it reaches the database.
  EXPECT_THROW(run_backup(dir_.path / "missing", db_), fs::filesystem_error);
}

}  // namespace
