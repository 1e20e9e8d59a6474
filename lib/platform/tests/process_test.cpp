#include "lib/platform/process.hpp"

#include "lib/testing/fake_servers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pf = kolvarine::platform;
using namespace std::chrono_literals;

TEST(Process, ArgumentsGoToTheProgramUnchangedAndBothStreamsAreCaptured) {
  // Shell metacharacters stay plain text: no shell reads the arguments.
  const auto r = pf::run_process({"printf", "%s|%s", "a b", "$(echo x); *"});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "a b|$(echo x); *");

  const auto e = pf::run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(e.started && e.exited && !e.timed_out);
  EXPECT_EQ(e.exit_code, 3);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.out, "out\n");
  EXPECT_EQ(e.err, "err\n");
}

TEST(Process, MissingProgramIsReportedNotThrown) {
  for (const char* prog : {"kolvarine-no-such-program", "/nonexistent/dir/prog", ""}) {
    const auto r = pf::run_process({prog, "x"});
    EXPECT_FALSE(r.started) << prog;
    EXPECT_FALSE(r.error.empty()) << prog;
  }
  EXPECT_FALSE(pf::run_process({}).started);
}

TEST(Process, TimeLimitKillsTheWholeProcessGroup) {
  const auto dir = std::filesystem::temp_directory_path() / ("kolv_proc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pidfile = dir / "grandchild.pid";
  pf::ProcessOptions o;
  o.time_limit = 1000ms;
  // The child starts a grandchild that would outlive it, then hangs itself.
  const auto start = std::chrono::steady_clock::now();
  const auto r = pf::run_process(
      {"sh", "-c", "sleep 30 & echo $! > \"$0\"; echo started; sleep 30", pidfile.string()}, o);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "started\n");  // what came before the limit is kept
  EXPECT_LT(took, 10s);
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // The grandchild got SIGKILL with the group; it is init's to reap, so wait until it is gone.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  std::filesystem::remove_all(dir);
}

TEST(Process, OutputBeyondTheCapIsDroppedWithoutBlockingTheChild) {
  pf::ProcessOptions o;
  o.output_cap = 1000;
  const auto r = pf::run_process({"head", "-c", "3000000", "/dev/zero"}, o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000u);
}

TEST(Process, EnvironmentOverrides) {
  pf::ProcessOptions o;
  o.env = {{"LC_ALL", "C"}, {"KOLV_X", "1 2"}};
  const auto r = pf::run_process({"sh", "-c", "printf '%s/%s' \"$LC_ALL\" \"$KOLV_X\""}, o);
  EXPECT_EQ(r.out, "C/1 2");
}

// Children started at the same moment from many threads see only their own three standard
// descriptors, and the parent ends up with no descriptor more than it had.
TEST(Process, ParallelStartsLeakNoDescriptors) {
  const std::vector<std::string> list_fds = {"sh", "-c", "ls /proc/$$/fd"};
  const std::string alone = pf::run_process(list_fds).out;
  ASSERT_FALSE(alone.empty());
  const int before = kolvarine::testing::open_descriptors();
  std::vector<std::string> seen(48);
  std::vector<std::thread> threads;
  for (int i = 0; i < 48; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        const auto r = pf::run_process(list_fds);
        if (r.out != alone) seen[i] = r.out;
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 48; ++i) EXPECT_EQ(seen[i], "") << "thread " << i << " child saw extra descriptors";
  EXPECT_EQ(kolvarine::testing::open_descriptors(), before);
}
