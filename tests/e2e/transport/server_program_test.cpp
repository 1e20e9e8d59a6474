// The server program's start-up: a port in use is refused before anything is written, and the
// files and folders it creates are for its own account only.
#include "lib/web/tests/raw_client.hpp"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kolvarine::testing::RawClient;

namespace {

// Runs the server binary as a child process on a temporary base folder and judges it by exit code,
// error text, ping answers and the modes of what it creates. Each test takes its folders here and
// a port from free_loopback_port(), and a Running object keeps the server up for the length of an
// inner block. That block has to close before remove_all, so the server has ended when its folder
// is deleted.
fs::path fresh_base(const std::string& name) {
  const fs::path base =
      fs::temp_directory_path() / ("kolvarine-" + name + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(base);
  return base;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// is closed before the return, so the port is free but not reserved.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool ping(std::uint16_t port) {
  // An exception from the client counts as no answer, so the start-up loop can simply try again.
  try {
    RawClient c(port);
    if (!c.send("GET /api/ping HTTP/1.1\r\nHost: a\r\n\r\n")) return false;
    const auto answer = c.read_answer(2s);
    return answer && answer->status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// With a null err the server shares the test's standard error; with a pipe the caller reads it.
Poco::ProcessHandle launch(const fs::path& base, std::uint16_t port, Poco::Pipe* err) {
  Poco::Process::Env env{{"KOLVARINE_BASE_DIR", base.string()}, {"KOLVARINE_LOOPBACK_ONLY", "1"}};
  return Poco::Process::launch(KOLVARINE_SERVER_BIN, {"--host", "127.0.0.1", "--port", std::to_string(port)},
                               base.string(), nullptr, nullptr, err, env);
}

// A server process that answers /api/ping on `port`; ended when the object goes.
class Running {
 public:
  // Members are set in the order of their declaration, handle_ before port_, so launch() takes the
  // parameter and not the member.
  Running(const fs::path& base, std::uint16_t port) : handle_(launch(base, port, nullptr)), port_(port) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The loop also ends when the process exits early. The constructor reports neither case, so
    // callers must check up().
    while (std::chrono::steady_clock::now() < until && Poco::Process::isRunning(handle_)) {
      if (ping(port_)) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Running() {
    if (Poco::Process::isRunning(handle_)) Poco::Process::requestTermination(handle_.id());
    // Called even when the process has already exited, since the child still has to be reaped.
    handle_.wait();
  }
  bool up() const { return up_; }

 private:
  Poco::ProcessHandle handle_;
  std::uint16_t port_;
  bool up_ = false;
};

// The mask keeps the set-id and sticky bits besides the rwx bits, so an extra one of those breaks
// an equality check too.
fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

}  // namespace

TEST(ServerProgram, ASecondServerOnABusyPortExitsWithoutTouchingItsDatabase) {
  const fs::path first_base = fresh_base("first");
  const fs::path second_base = fresh_base("second");
  const std::uint16_t port = free_loopback_port();
  {
    Running first(first_base, port);
    ASSERT_TRUE(first.up());

    Poco::Pipe err;
    auto second = launch(second_base, port, &err);
    Poco::PipeInputStream err_stream(err);
    std::ostringstream text;
    // Reads until the second server closes its end of the pipe by exiting. Waiting first could
    // hang if the child blocked on a full pipe.
    text << err_stream.rdbuf();
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(text.str(), "port " + std::to_string(port) + " is in use\n");
    // No database file shows that the port was refused before the database was created.
    EXPECT_FALSE(fs::exists(second_base / "kolvar.db"));
    EXPECT_TRUE(ping(port));  // the first one goes on serving
  }
  fs::remove_all(first_base);
  fs::remove_all(second_base);
}

TEST(ServerProgram, CreatedFilesAndFoldersAreOwnerOnly) {
  const fs::path base = fresh_base("modes");
  {
    Running server(base, free_loopback_port());
    ASSERT_TRUE(server.up());
    // The day's backup is made by the first housekeeping pass once the backup hour (3:00 by
    // default) has passed.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // At 2:59 tm_hour is 2 and no backup is awaited; from 3:00 on it is.
    const bool backup_expected = local.tm_hour >= 3;
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto backup_count = [&] {
      std::error_code ec;
      if (!fs::is_directory(base / "backup", ec)) return 0;
      int n = 0;
      for (const auto& e : fs::directory_iterator(base / "backup", ec)) n += e.is_regular_file() ? 1 : 0;
      return n;
    };
    // Running out of time is no failure here; the count is asserted further down.
    while (backup_expected && backup_count() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    // More files may follow the second one, so they get a moment before the modes are read.
    std::this_thread::sleep_for(200ms);

    const auto owner_file = fs::perms::owner_read | fs::perms::owner_write;
    for (const char* name :
         {"kolvar.db", "kolvar.db-wal", "kolvar.db-shm", ".secret_key", "logs/kolvarine.log"}) {
      // Files that may be absent are checked only if present; the database and the log are
      // required separately below.
      if (fs::exists(base / name)) {
        EXPECT_EQ(mode(base / name), owner_file) << name;
      }
    }
    EXPECT_TRUE(fs::exists(base / "kolvar.db"));
    EXPECT_TRUE(fs::exists(base / "logs/kolvarine.log"));
    for (const char* dir : {"logs", "media", "media/zdjecia", "backup"}) {
      if (fs::exists(base / dir)) {
        // Folders need the execute bit to be entered, hence 0700 here against 0600 for files.
        EXPECT_EQ(mode(base / dir), fs::perms::owner_all) << dir;
      }
    }
    if (backup_expected) {
      EXPECT_GE(backup_count(), 2);  // the database copy and the copies beside it
      for (const auto& e : fs::directory_iterator(base / "backup")) {
        EXPECT_EQ(mode(e.path()), owner_file) << e.path();
      }
    }
  }
  fs::remove_all(base);
}
