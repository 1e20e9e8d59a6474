// The launcher's Linux side of lib/platform: the TCP table from /proc, the tree kill, the
// single-instance lock, detached children and the browser call.
#include "lib/platform/detached.hpp"
#include "lib/platform/instance_lock.hpp"
#include "lib/platform/tcp_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace pf = kolvarine::platform;
using namespace std::chrono_literals;

namespace {

// The destructor also runs when an ASSERT returns early from a test body, so a failed test leaves
// no directory behind.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    // Two random draws go into the name because create_directories accepts a directory that
    // already exists, so a clash would go unnoticed.
    path = fs::temp_directory_path() / ("kolv-startownik-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing; an exception leaving a
    // destructor would end the whole test run.
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened gives an empty string, not an error. The detached test relies on
// this to see that a /proc entry is gone.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 10 ms until the file exists and has content. Non-empty does not mean complete, so
// the scripts write to a .tmp name and rename it once all is written.
bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The status of a child after it ended (waits for it).
int wait_status(pid_t pid) {
  int status = 0;
  // Only an interrupted wait is repeated. Any other failure leaves status at 0, which reads as a
  // normal exit, so the WIFSIGNALED checks then fail.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The header and the garbage row must be skipped without losing the rows around them: four lines
// in, two rows out.
TEST(ProcNetTcp, ParsesPortStateAndInodeOfBothFamilies) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F52 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1 0 "
      "100 0 0 10 0\n"
      "   1: 0100007F:1F52 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 12346 1 0\n"
      "   2: garbage\n";
  const std::string v6 =
      "   0: 00000000000000000000000001000000:4E62 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 777 1 0\n";
  const auto a = pf::parse_proc_net_tcp(v4);
  ASSERT_EQ(a.size(), 2u);
  // Ports are hexadecimal in the table: 1F52 is 4096 + 3840 + 80 + 2 = 8018. The inode column is
  // decimal.
  EXPECT_EQ(a[0].local_port, 8018);
  // 0A is the kernel's code for a listening socket, 01 for an established one.
  EXPECT_EQ(a[0].state, 0x0A);
  EXPECT_EQ(a[0].inode, 12345u);
  EXPECT_EQ(a[1].state, 0x01);
  const auto b = pf::parse_proc_net_tcp(v6);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].local_port, 20066);
  EXPECT_EQ(b[0].inode, 777u);
}

TEST(ProcNetTcp, TableFindsOurListenerButNotTheConnectedSocketOnItsPort) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays 0 from the zeroed struct, so the kernel picks a free one; getsockname then
  // writes it back into addr, which also serves as the address to connect to.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On one thread this does not block for good: the kernel completes the connection into the
  // listen backlog before accept is called.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  int listening = 0, connected = 0;
  for (const auto& row : pf::tcp_socket_table()) {
    if (row.local_port != port || row.ipv6) continue;
    if (row.listening) {
      ++listening;
      EXPECT_EQ(row.pid, ::getpid());
    } else {
      ++connected;  // the accepted end shares the port
    }
  }
  EXPECT_EQ(listening, 1);
  // Only the accepted end counts here, since the client socket has a local port of its own.
  EXPECT_GE(connected, 1);
  ::close(accepted);
  ::close(client);
  ::close(server);
}

TEST(TreeKill, StatParentAfterTheLastParenthesis) {
  // The process name may itself hold a parenthesis, here "a) b". Reading on from the first one
  // would take "b)" for the state and "S" for the parent.
  EXPECT_EQ(pf::parse_stat_ppid("123 (a) b) S 45 123 123 0"), 45);
  EXPECT_EQ(pf::parse_stat_ppid("1 (systemd) S 0 1 1"), 0);
  // Failure has to be -1, because 0 is the true parent of process 1.
  EXPECT_EQ(pf::parse_stat_ppid("garbage"), -1);
}

TEST(TreeKill, OrderIsDescendantsFirstAndRefusesInitAndItself) {
  // Pairs are process and parent. Below 100 lie 200 and 201, below 200 lies 300, below that 999;
  // the last argument of tree_kill_order is the caller's own id.
  const std::vector<std::pair<long long, long long>> parents{{1, 0},     {100, 1}, {200, 100}, {300, 200},
                                                             {201, 100}, {50, 1},  {999, 300}};
  EXPECT_EQ(pf::tree_kill_order(100, parents, 50), (std::vector<long long>{999, 300, 201, 200, 100}));
  EXPECT_EQ(pf::tree_kill_order(300, parents, 999), (std::vector<long long>{300})) << "never this process";
  EXPECT_TRUE(pf::tree_kill_order(1, parents, 50).empty());
  EXPECT_TRUE(pf::tree_kill_order(0, parents, 50).empty());
  EXPECT_TRUE(pf::tree_kill_order(50, parents, 50).empty());
  EXPECT_FALSE(pf::kill_process_tree(::getpid()));
  // To kill(), a negative id means a whole process group, so it must be refused before a signal is
  // sent.
  EXPECT_FALSE(pf::kill_process_tree(-3));
}

TEST(TreeKill, EndsAChildAndTheGrandchildItStarted) {
  // Orphans come back to this process, so the grandchild's end can be seen with waitpid.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  const auto pid_file = dir.path / "grandchild";
  const pid_t child = ::fork();
  // The shell's last wait keeps it alive as the parent of the sleep. If exec fails, _exit ends the
  // forked copy without running the test program's exit handlers.
  if (child == 0) {
    // Written aside and renamed, so the file is never seen before the number is in it.
    const std::string script = "sleep 300 & echo $! > '" + pid_file.string() + ".tmp'; mv '" +
                               pid_file.string() + ".tmp' '" + pid_file.string() + "'; wait";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(wait_for_file(pid_file));
  const pid_t grandchild = static_cast<pid_t>(std::stol(read_all(pid_file)));
  EXPECT_TRUE(pf::kill_process_tree(child));
  const int cs = wait_status(child);
  EXPECT_TRUE(WIFSIGNALED(cs) && WTERMSIG(cs) == SIGKILL);
  // The order matters: the grandchild is handed to this process only once its parent has ended.
  // Waited for earlier, it might not be ours yet.
  const int gs = wait_status(grandchild);
  EXPECT_TRUE(WIFSIGNALED(gs) && WTERMSIG(gs) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(InstanceLock, OneHolderAtATimeAndNoLinkFollowed) {
  TempDir dir;
  setenv("KOLVARINE_INSTANCE_LOCK", (dir.path / "one.lock").c_str(), 1);
  {
    auto first = pf::InstanceLock::acquire("KolvarineSingleInstance");
    EXPECT_EQ(first.state(), pf::InstanceLock::State::acquired) << first.error();
    // Both attempts come from one process, so the lock must conflict within a process too; classic
    // fcntl record locks would let the second one through.
    auto second = pf::InstanceLock::acquire("KolvarineSingleInstance");
    EXPECT_EQ(second.state(), pf::InstanceLock::State::held);
    EXPECT_EQ(fs::status(dir.path / "one.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(pf::InstanceLock::acquire("KolvarineSingleInstance").state(), pf::InstanceLock::State::acquired)
      << "released with its holder";

  // The link's target does not exist, so an open that followed the link and created the file would
  // leave "elsewhere" behind.
  fs::create_symlink(dir.path / "elsewhere", dir.path / "planted.lock");
  setenv("KOLVARINE_INSTANCE_LOCK", (dir.path / "planted.lock").c_str(), 1);
  const auto planted = pf::InstanceLock::acquire("KolvarineSingleInstance");
  EXPECT_EQ(planted.state(), pf::InstanceLock::State::failed);
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
  unsetenv("KOLVARINE_INSTANCE_LOCK");
}

TEST(Detached, RunsInItsFolderInASessionOfItsOwnAndEndsWithItsGroup) {
  TempDir dir;
  fs::create_directories(dir.path / "app dir");
  const auto out = dir.path / "seen";
  const std::string tmp = out.string() + ".tmp";
  // Four lines are written: working directory, session id (field 6 of stat), target of descriptor
  // 1 and the sleep's id. Inside $(...) $$ is still the main shell, so readlink sees that shell's
  // output and not the substitution's pipe.
  const std::string script = "sleep 300 & pwd > '" + tmp + "'; cut -d' ' -f6 /proc/$$/stat >> '" + tmp +
                             "'; o=$(readlink /proc/$$/fd/1); echo \"$o\" >> '" + tmp + "'; echo $! >> '" +
                             tmp + "'; mv '" + tmp + "' '" + out.string() + "'; wait";
  std::string error;
  auto child = pf::start_detached({"/bin/sh", {"/bin/sh", "-c", script}, ""}, dir.path / "app dir", error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(wait_for_file(out));
  std::istringstream seen(read_all(out));
  std::string cwd, sid, fd1, sleeper;
  std::getline(seen, cwd);
  std::getline(seen, sid);
  std::getline(seen, fd1);
  std::getline(seen, sleeper);
  EXPECT_EQ(cwd, (dir.path / "app dir").string());
  EXPECT_EQ(std::stoll(sid), child->pid) << "leads its own session";
  EXPECT_EQ(fd1, "/dev/null");

  // The shell is still waiting on its 300 s sleep, so reap must return without blocking and leave
  // ended unset.
  pf::reap(*child);
  EXPECT_FALSE(child->ended);
  pf::terminate(*child);
  for (int i = 0; i < 500 && !child->ended; ++i) {
    std::this_thread::sleep_for(10ms);
    pf::reap(*child);
  }
  EXPECT_TRUE(child->ended);
  // The group's sleep got the signal too: gone, or a zombie waiting for whoever adopted it.
  const auto stat = fs::path("/proc") / sleeper / "stat";
  bool sleeper_ended = false;
  for (int i = 0; i < 500 && !sleeper_ended; ++i) {
    const std::string st = read_all(stat);
    // The state letter follows the name's closing parenthesis. Left alone the sleep would last 300
    // s, so its end within these 5 s comes from the signal.
    sleeper_ended = st.empty() || st.find(") Z") != std::string::npos;
    if (!sleeper_ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sleeper_ended);
  pf::terminate(*child);  // once more: no error, no signal to a reused id

  // A program that cannot be run must be reported by the call itself, not show up later as a child
  // that ended early.
  const auto missing = pf::start_detached({"/nonexistent/kolvarine-server", {"x"}, ""}, dir.path, error);
  EXPECT_FALSE(missing);
  EXPECT_NE(error.find("/nonexistent/kolvarine-server"), std::string::npos);
}

TEST(Detached, BrowserGetsTheUrlAsItsOnlyArgument) {
  TempDir dir;
  const auto stub = dir.path / "browser";
  const auto args = dir.path / "args";
  // The stub prints the argument count, then each argument, with a bar after each, as printf
  // repeats its format. A split URL or an added option would change the leading 1.
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << args.string() << ".tmp'; mv '"
                      << args.string() << ".tmp' '" << args.string() << "'\n";
  fs::permissions(stub, fs::perms::owner_all);
  setenv("KOLVARINE_BROWSER", stub.c_str(), 1);
  EXPECT_TRUE(pf::open_url("http://127.0.0.1:9000/mapa"));
  ASSERT_TRUE(wait_for_file(args));
  EXPECT_EQ(read_all(args), "1|http://127.0.0.1:9000/mapa|");
  setenv("KOLVARINE_BROWSER", (dir.path / "no-such-browser").c_str(), 1);
  EXPECT_FALSE(pf::open_url("http://127.0.0.1:9000"));
  unsetenv("KOLVARINE_BROWSER");
}

}  // namespace
