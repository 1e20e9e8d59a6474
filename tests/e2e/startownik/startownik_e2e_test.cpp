// startownik end to end: installed beside the real server, on a free loopback port. Every
// process these tests end is one they started themselves, checked by its parent and program.
#include "lib/platform/tcp_table.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
namespace pf = kolvarine::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A file that cannot be opened gives an empty string, so callers can poll for output that is not
// there yet and read /proc entries of processes that have gone.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long long parent_of(long long pid) {
  return pf::parse_stat_ppid(read_all(fs::path("/proc") / std::to_string(pid) / "stat"));
}

// With the error_code overload, a process that has gone or cannot be read gives an empty path,
// which equals no installed program, instead of an exception.
fs::path program_of(long long pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
}

// The status line's code of GET path on 127.0.0.1:port, 0 when nothing answers.
int http_status(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Five seconds at most for the answer, so a server that accepts but stays silent cannot block
  // the polling loops.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int code = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 11, so more than 12 bytes
      // hold it whole. atoi stops at the space and gives 200; the zeroed last byte of buf ends the
      // text in any case.
      if (::recv(fd, buf, sizeof buf - 1, 0) > 12 && std::string(buf, 7) == "HTTP/1.")
        code = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return code;
}

// Duplicates are kept: the result has one pid for each matching row of the table.
std::vector<long long> listeners_on(int port) {
  std::vector<long long> pids;
  for (const auto& r : pf::tcp_socket_table())
    if (r.listening && r.local_port == port) pids.push_back(r.pid);
  return pids;
}

// The port must bind on loopback and on the wildcard address. Each socket is closed before the
// next try, as the first would otherwise make the second bind fail. Nothing holds the port after
// the return.
bool bindable(int port) {
  for (const in_addr_t a : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return listeners_on(port).empty();
}

// A free port below the ephemeral range: no other test's port-0 listener can be given it.
int free_port_below_ephemeral() {
  // 32768 stands when the range file cannot be read; otherwise its first number, the lower bound,
  // replaces it.
  int lo = 32768;
  std::istringstream(read_all("/proc/sys/net/ipv4/ip_local_port_range")) >> lo;
  std::mt19937 rng(std::random_device{}());
  // With lo at 32768 the choice is 20000 to 32767. The distribution needs its lower bound not
  // above its upper one, so max() keeps the range valid when lo is small: 1024 gives 20000 to
  // 20001.
  std::uniform_int_distribution<int> pick(20000, std::max(20001, lo - 1));
  for (int i = 0; i < 200; ++i) {
    const int p = pick(rng);
    if (bindable(p)) return p;
  }
  // After 200 failed tries 0 means no port, which SetUp rejects.
  return 0;
}

// Looks every 20 ms and once more after the limit, so a condition that comes true during the last
// sleep still counts. After a true result done() is not called again, which matters when it reaps
// a child, as in finish().
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class StartownikEndToEnd : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so it must cope with a
  // half-made fixture.
  void SetUp() override {
    std::random_device rd;
    root_ =
        fs::temp_directory_path() / ("kolv-startownik-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    // The space reaches the install command, the launcher's path and the script's working
    // directory; wherever a shell reads the path it has to be quoted.
    app_ = root_ / "app dir";
    fs::create_directories(app_);
    const std::string install = std::string(KOLVARINE_CMAKE) + " --install '" + KOLVARINE_BUILD_DIR +
                                "' --prefix '" + app_.string() + "' > /dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0);
    ASSERT_TRUE(fs::exists(app_ / "startownik"));
    port_ = free_port_below_ephemeral();
    ASSERT_GT(port_, 0);
    std::ofstream(app_ / "config.json") << "{\"port\": " << port_ << ", \"demo_mode\": false}\n";
    // The script writes its argument count and then each argument, all followed by "|". The mv
    // makes browser.args appear in one step, so once the file exists its text is complete.
    std::ofstream(root_ / "browser") << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '"
                                     << (root_ / "browser.tmp").string() << "'; mv '"
                                     << (root_ / "browser.tmp").string() << "' '"
                                     << (root_ / "browser.args").string() << "'\n";
    fs::permissions(root_ / "browser", fs::perms::owner_all);
  }

  // The server goes first, while its launcher still lives: killing the launcher would give the
  // server another parent, and the parent_of() check would then leave it running.
  void TearDown() override {
    // Only what this test started: its own server (checked again) and its own launchers.
    if (server_ > 0 && program_of(server_) == app_ / "kolvarine-server" && parent_of(server_) == first_)
      ::kill(static_cast<pid_t>(server_), SIGKILL);
    // SIGKILL cannot be caught or ignored, so the blocking waitpid does not hang on a stubborn
    // child.
    for (const pid_t p : started_) {
      ::kill(p, SIGKILL);
      int status;
      ::waitpid(p, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Output goes to name.out and name.err in root_. Names must differ within a test, because
  // O_TRUNC empties a file of the same name.
  pid_t launch(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv(*e);
      // KOLVARINE_ settings inherited from the calling shell are dropped, so the launcher sees
      // just the ones added below.
      if (kv.rfind("KOLVARINE_", 0) != 0) env.push_back(kv);
    }
    for (const std::string kv : {"KOLVARINE_HOST=127.0.0.1", "KOLVARINE_LOOPBACK_ONLY=1"}) env.push_back(kv);
    env.push_back("KOLVARINE_INSTANCE_LOCK=" + (root_ / "instance.lock").string());
    env.push_back("KOLVARINE_BROWSER=" + (root_ / "browser").string());
    // The pointers refer into the strings of env, so env must be complete by now: a later
    // push_back could move the strings. The same holds for argv and argp, and both arrays must end
    // with a null pointer.
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{(app_ / "startownik").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    // posix_spawn returns its error number directly, and a pid is recorded only when a child was
    // started.
    const int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc == 0) started_.push_back(pid);
    return pid;
  }

  // The exit code of a launcher that ends by itself within `limit`; -1 otherwise.
  int finish(pid_t pid, std::chrono::milliseconds limit = 30s) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    // A reaped pid may be given to another process, so it must leave started_ before TearDown
    // sends SIGKILL to the rest.
    started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
    // An end by signal is told apart from an exit code: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // waitpid gives 0 only for a child that still runs. One that has ended is reaped by this call,
  // and its exit code is then lost to finish().
  bool running(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }

  int count_servers() {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code, so an entry that is no process or has just vanished is passed over,
      // while an error in ec ends the scan.
      std::error_code e2;
      if (fs::read_symlink(it->path() / "exe", e2) == app_ / "kolvarine-server") ++n;
    }
    return n;
  }

  std::string diagnostics(const std::string& name) {
    return read_all(root_ / (name + ".out")) + read_all(root_ / (name + ".err"));
  }

  fs::path root_, app_;
  int port_ = 0;
  std::vector<pid_t> started_;
  pid_t first_ = -1;
  // Stays -1 while no server is known, and then TearDown signals none.
  long long server_ = -1;
};

TEST_F(StartownikEndToEnd, StartsTheServerOpensTheRunningPanelAndStopsIt) {
  first_ = launch({}, "first");
  ASSERT_TRUE(eventually([&] { return http_status(port_, "/api/ping") == 200; }, 90s))
      << diagnostics("first");
  EXPECT_EQ(read_all(root_ / "first.out"),
            "Kolvarine startuje (tryb konsolowy)... Panel: http://127.0.0.1:" + std::to_string(port_) + "\n");

  // The one listener on the port is the server the launcher started, from the installation.
  const auto listening = listeners_on(port_);
  ASSERT_FALSE(listening.empty());
  // Stored before the two checks below, so if one of them fails TearDown has the pid but repeats
  // both checks before it kills.
  server_ = listening[0];
  ASSERT_EQ(parent_of(server_), first_);
  ASSERT_EQ(program_of(server_), app_ / "kolvarine-server");

  // A second start shows the running panel and starts nothing.
  const pid_t second = launch({}, "second");
  EXPECT_EQ(finish(second), 0) << diagnostics("second");
  // The browser script is a process of its own, so the launcher's exit does not prove that the
  // file is written.
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "browser.args"); }, 10s));
  EXPECT_EQ(read_all(root_ / "browser.args"), "1|http://127.0.0.1:" + std::to_string(port_) + "|");
  EXPECT_EQ(count_servers(), 1);
  EXPECT_EQ(http_status(port_, "/api/ping"), 200);

  // --stop ends the server that listens on the port (ours, checked once more); the first
  // launcher runs on.
  ASSERT_EQ(listeners_on(port_).front(), server_);
  // A fatal check just before --stop: if the listener is not ours, the test ends here and asks
  // nothing to stop.
  ASSERT_EQ(parent_of(server_), first_);
  EXPECT_EQ(finish(launch({"--stop"}, "stop")), 0) << diagnostics("stop");
  EXPECT_TRUE(eventually([&] { return count_servers() == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return listeners_on(port_).empty(); }, 10s));
  // Forgotten once it has gone, so TearDown cannot mistake a reused pid for it.
  server_ = -1;
  EXPECT_TRUE(running(first_));

  // Nothing left to stop: still exit code 0.
  EXPECT_EQ(finish(launch({"extra", "--stop"}, "stop2")), 0) << diagnostics("stop2");
  EXPECT_TRUE(running(first_));

  ASSERT_TRUE(listeners_on(port_).empty());
  ::kill(first_, SIGINT);
  // An uncaught SIGINT would come back as 128 + 2 = 130, so 0 shows that the launcher handled it.
  EXPECT_EQ(finish(first_, 10s), 0) << diagnostics("first");
}

// Another program on the port: neither --stop nor the launcher's quit ends it, the console names
// it, and the server's own "in use" error reaches the console.
TEST_F(StartownikEndToEnd, ForeignListenerOnThePortIsLeftAlone) {
  const std::string code = "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', " +
                           std::to_string(port_) + "))\ns.listen()\ntime.sleep(300)\n";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", code};
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());  // outside the application folder
  pid_t stranger = -1;
  ASSERT_EQ(posix_spawn(&stranger, argp[0], &fa, nullptr, argp.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  started_.push_back(stranger);
  // Waits for exactly this one listener, so the launcher does not run before the port is taken.
  ASSERT_TRUE(eventually([&] { return listeners_on(port_) == std::vector<long long>{stranger}; }, 30s));
  const std::string held = "startownik: port " + std::to_string(port_) + " zajmuje inny program (PID " +
                           std::to_string(stranger) + "), nie serwer Kolvarine; pozostawiono go\n";

  EXPECT_EQ(finish(launch({"--stop"}, "stop")), 0) << diagnostics("stop");
  EXPECT_EQ(read_all(root_ / "stop.err"), held);
  EXPECT_TRUE(running(stranger));

  first_ = launch({}, "first");
  const std::string in_use = "port " + std::to_string(port_) + " is in use";
  ASSERT_TRUE(
      eventually([&] { return read_all(root_ / "first.err").find(in_use) != std::string::npos; }, 60s))
      << diagnostics("first");
  EXPECT_EQ(read_all(root_ / "first.out"),
            "Kolvarine startuje (tryb konsolowy)... Panel: http://127.0.0.1:" + std::to_string(port_) + "\n");
  // rfind with position 0 matches only at the start, so the message must open the error output;
  // the server's own error follows in the same file.
  EXPECT_EQ(read_all(root_ / "first.err").rfind(held, 0), 0u) << diagnostics("first");
  ::kill(first_, SIGINT);
  EXPECT_EQ(finish(first_, 10s), 0) << diagnostics("first");
  EXPECT_TRUE(running(stranger));
  EXPECT_EQ(listeners_on(port_), std::vector<long long>{stranger});
}

TEST_F(StartownikEndToEnd, StartScriptRunsInTheApplicationDirectoryInsteadOfTheServer) {
  const auto seen = root_ / "script.seen";
  // The mv publishes folder and pid together. exec keeps the shell's pid, so the recorded number
  // stays that of the sleeping process.
  std::ofstream(app_ / "start_server.sh")
      << "pwd > '" << seen.string() << ".tmp'; echo $$ >> '" << seen.string() << ".tmp'; mv '"
      << seen.string() << ".tmp' '" << seen.string() << "'\nexec sleep 300\n";
  first_ = launch({}, "first");
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); }, 30s)) << diagnostics("first");
  std::istringstream lines(read_all(seen));
  std::string cwd, pid;
  std::getline(lines, cwd);
  std::getline(lines, pid);
  EXPECT_EQ(cwd, app_.string());
  EXPECT_EQ(parent_of(std::stoll(pid)), first_);

  // A server that must not appear gives no event to wait for, so it gets a second in which to show
  // itself.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_servers(), 0);
  EXPECT_TRUE(listeners_on(port_).empty());

  // Quitting asks the script's process group to end.
  ::kill(first_, SIGINT);
  EXPECT_EQ(finish(first_, 10s), 0) << diagnostics("first");
  const auto stat = fs::path("/proc") / pid / "stat";
  EXPECT_TRUE(eventually(
      [&] {
        const std::string st = read_all(stat);
        // An empty read means the process has gone. A dead one that is not yet reaped still has an
        // entry, such as "4242 (sleep) Z", and counts as ended too.
        return st.empty() || st.find(") Z") != std::string::npos;
      },
      10s));
}

}  // namespace
