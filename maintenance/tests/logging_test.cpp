/*
 * Checks how logging is set up and how the log file rolls over. The LogSetup tests call
 * setup_logging on a temporary directory and inspect the process-wide sink list, captured stderr
 * and the file. Because that list is shared by the whole process, the fixture empties it before
 * each test and restores it afterwards. The rollover test bypasses setup and drives a
 * RotatingLogFile through a logger of its own.
 */
#include "lib/log.hpp"
#include "maintenance/log_file.hpp"
#include "maintenance/maintenance.hpp"
#include "maintenance/tests/support.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <regex>
#include <sstream>

namespace {

using namespace kolvarine::maintenance;
using namespace kolvarine::maintenance::testing;

// A final newline yields no extra empty entry, so the size equals the number of records written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Every test starts with a bare process-wide sink and gives back what was attached before.
class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kolvarine::log::sinks()->sinks();
    kolvarine::log::sinks()->set_sinks({});
  }
  // Runs before dir_ is destroyed, so the list lets go of its log file sink before the directory
  // is removed.
  void TearDown() override { kolvarine::log::sinks()->set_sinks(saved_); }

  TempDir dir_;

 private:
  std::vector<std::shared_ptr<spdlog::sinks::sink>> saved_;
};

TEST_F(LogSetup, SecondCallAddsNoOutputAndRecordsHaveTheLogForm) {
  fs::create_directory(dir_.path / "logs");
  // Existing content shows whether setup appends to the file or truncates it.
  write_file(dir_.path / "logs" / "kolvarine.log", "earlier record\n");

  ::testing::internal::CaptureStderr();
  setup_logging(dir_.path);
  setup_logging(dir_.path);
  kolvarine::log::get("odkrywanie").info("znaleziono {} hostow", 3);
  kolvarine::log::get("monitor").debug("not written");
  logger().warn("maintenance: dysk pełny");
  kolvarine::log::get("kolvarine").error("blad");
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Two calls still leave one file output and one stderr output, with the file first.
  ASSERT_EQ(kolvarine::log::sinks()->sinks().size(), 2u);
  const auto file = std::dynamic_pointer_cast<RotatingLogFile>(kolvarine::log::sinks()->sinks()[0]);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), dir_.path / "logs" / "kolvarine.log");
  EXPECT_EQ(file->max_bytes(), 5242880u);
  EXPECT_EQ(file->backups(), 5);
  const auto written = lines_of(err);
  // Four records were logged, but the debug one is below the level that gets written.
  ASSERT_EQ(written.size(), 3u) << err;
  const std::string stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )";
  EXPECT_TRUE(
      std::regex_search(written[0], std::regex(stamp + R"(\[INFO\] odkrywanie: znaleziono 3 hostow$)")))
      << written[0];
  EXPECT_TRUE(std::regex_search(written[1], std::regex(stamp + R"(\[WARNING\] maintenance: maintenance: )")))
      << written[1];
  // Compares the UTF-8 bytes at the end of the line, so the non-ASCII letter must come through
  // unchanged.
  EXPECT_TRUE(written[1].ends_with("dysk pełny"));
  EXPECT_TRUE(std::regex_search(written[2], std::regex(stamp + R"(\[ERROR\] kolvarine: blad$)")))
      << written[2];
  // The file was appended to, and holds the same records once.
  EXPECT_EQ(read_file(dir_.path / "logs" / "kolvarine.log"), "earlier record\n" + err);
}

TEST_F(LogSetup, AnOutputOfEitherKindAlreadyAttachedIsNotAddedAgain) {
  std::ostringstream host_console;
  auto console = std::make_shared<spdlog::sinks::ostream_sink_mt>(host_console);
  auto other_file =
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir_.path / "other.log").string(), 1000, 1);
  struct Case {
    std::shared_ptr<spdlog::sinks::sink> attached;
    bool expect_log_file;
    bool expect_stderr;
  };
  // A plain ostream sink counts as a console, so just the log file is added. A rotating file sink
  // counts as a file even at another path, so just stderr is added. Either way two sinks result.
  for (const Case& c : {Case{console, true, false}, Case{other_file, false, true}}) {
    // Replacing the whole list also detaches the previous case's log file before its folder is
    // deleted.
    kolvarine::log::sinks()->set_sinks({c.attached});
    fs::remove_all(dir_.path / "logs");
    ::testing::internal::CaptureStderr();
    setup_logging(dir_.path);
    kolvarine::log::get("monitor").info("probe");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::exists(dir_.path / "logs" / "kolvarine.log"), c.expect_log_file);
    EXPECT_EQ(err.find("probe") != std::string::npos, c.expect_stderr) << err;
    EXPECT_EQ(kolvarine::log::sinks()->sinks().size(), 2u);
    kolvarine::log::sinks()->set_sinks({});
  }
}

TEST_F(LogSetup, FolderOrFileThatCannotBeMadeReachesTheCallerAndAttachesNothing) {
  // In "blocked" the logs folder exists but the file cannot be opened; in "missing" the base
  // directory itself does not exist.
  fs::create_directories(dir_.path / "blocked" / "logs" / "kolvarine.log");  // a folder where the file goes
  for (const fs::path& base : {dir_.path / "missing", dir_.path / "blocked"}) {
    EXPECT_ANY_THROW(setup_logging(base)) << base;
    // Not even the stderr output may remain after a failure, so a later call starts from an empty
    // list.
    EXPECT_TRUE(kolvarine::log::sinks()->sinks().empty()) << base;
  }
  // Setup may create the logs folder but not the base directory above it.
  EXPECT_FALSE(fs::exists(dir_.path / "missing"));
}

TEST(RotatingLogFile, RollsOverBeforeTheLimitAndKeepsFiveOldFiles) {
  TempDir dir;
  const fs::path path = dir.path / "kolvarine.log";
  // Records of 4 bytes and a limit of 20: the fifth record would reach the limit, so each file
  // holds four records.
  auto sink = std::make_shared<RotatingLogFile>(path, 20, 5);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  spdlog::logger log("test", sink);
  for (int i = 1; i <= 29; ++i) log.info("{:03d}", i);

  const auto file_of = [&](int first) {
    std::string s;
    for (int i = first; i < first + 4 && i <= 29; ++i) s += fmt::format("{:03d}\n", i);
    return s;
  };
  // Records 5, 9, 13, 17, 21, 25 and 29 each start a new file, so the current one holds just 029.
  EXPECT_EQ(read_file(path), file_of(29));  // seven rollovers so far
  for (int n = 1; n <= 5; ++n) {
    // Higher suffixes are older: .1 holds records 25 to 28 and .5 holds 9 to 12.
    EXPECT_EQ(read_file(dir.path / ("kolvarine.log." + std::to_string(n))), file_of(29 - 4 * n)) << n;
  }
  EXPECT_EQ(names_in(dir.path).size(), 6u);  // records 1 to 8 went with the oldest files
}

}  // namespace
