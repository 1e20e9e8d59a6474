// The server program end to end: a real process on a free loopback port, a real HTTP client.
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/web/session.hpp"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Process.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace kolvarine;

namespace {

const std::string kSecret = "5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply fetch(const std::string& url, const std::string& cookie = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!cookie.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

std::uint16_t free_loopback_port() {
  Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
  return probe.address().port();
}

class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& base) {
    // The port is free when probed; should another process take it first, try another.
    for (int attempt = 0; attempt < 3 && !handle_; ++attempt) {
      port_ = free_loopback_port();
      Poco::Process::Env env{{"KOLVARINE_BASE_DIR", base.string()}, {"KOLVARINE_LOOPBACK_ONLY", "1"}};
      Poco::ProcessHandle handle = Poco::Process::launch(
          KOLVARINE_SERVER_BIN, {"--host", "127.0.0.1", "--port", std::to_string(port_)}, base.string(),
          nullptr, nullptr, nullptr, env);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline && Poco::Process::isRunning(handle)) {
        if (fetch(url("/api/ping")).status == 200) {
          handle_.emplace(handle);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!handle_ && Poco::Process::isRunning(handle)) {
        Poco::Process::kill(handle);
        handle.wait();
      }
    }
  }
  ~ServerProcess() {
    if (handle_) {
      Poco::Process::requestTermination(handle_->id());
      handle_->wait();
    }
  }
  bool running() const { return handle_.has_value(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Asks the server to end and returns its exit code.
  int stop() {
    Poco::Process::requestTermination(handle_->id());
    const int code = handle_->wait();
    handle_.reset();
    return code;
  }

 private:
  std::uint16_t port_ = 0;
  std::optional<Poco::ProcessHandle> handle_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST(ServerEndToEnd, PingStaticFilesAndTheSessionCookie) {
  const fs::path base =
      fs::temp_directory_path() / ("kolvarine-e2e-" + std::to_string(std::random_device{}()));
  fs::create_directories(base / "static");
  fs::create_directories(base / "media/zdjecia");
  std::ofstream(base / "static/hello.txt") << "Dzień dobry\n";
  std::ofstream(base / "media/zdjecia/foto.jpg") << "jpeg";
  std::ofstream(base / ".secret_key") << kSecret << "\n";
  // The account the cookie names exists and has chosen its own password: the access check
  // reads it on every request.
  setenv(bramka::ADMIN_PASSWORD_ENV, "Start-e2e-2026", 1);
  const fs::path db = base / "kolvar.db";
  database::init_db(db.string());
  bramka::init_users(db);
  bramka::set_password(db, 1, "Wlasne-haslo-1");
  const std::optional<ojson> user = bramka::authenticate(db, "admin", "Wlasne-haslo-1");
  ASSERT_TRUE(user);

  {
    ServerProcess server(base);
    ASSERT_TRUE(server.running());

    const Reply ping = fetch(server.url("/api/ping"));
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, R"({"app": "Kolvarine", "version": "1.0"})");
    EXPECT_NE(ping.headers.find("Content-Type: application/json"), std::string::npos) << ping.headers;

    const Reply hello = fetch(server.url("/static/hello.txt"));
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "Dzień dobry\n");
    EXPECT_NE(hello.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_EQ(fetch(server.url("/static/%2e%2e/.secret_key")).status, 404);

    // Photos are served only with a cookie signed with the secret of .secret_key; without one
    // the access check sends the browser to the sign-in page before the mount is reached.
    const ojson session = {{"user", *user}};
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string good = "kolvarine_session=" + web::encode_session(session, kSecret, now);
    const Reply photo = fetch(server.url("/media/zdjecia/foto.jpg"), good);
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.body, "jpeg");
    EXPECT_EQ(photo.headers.find("Set-Cookie"), std::string::npos);
    for (const std::string& cookie :
         {std::string(), "kolvarine_session=" + web::encode_session(session, std::string(64, 'a'), now),
          "kolvarine_session=" + web::encode_session(session, kSecret, now - 604801), good + "x"}) {
      const Reply refused = fetch(server.url("/media/zdjecia/foto.jpg"), cookie);
      EXPECT_EQ(refused.status, 303) << cookie;
      EXPECT_NE(refused.headers.find("Location: /login?next="), std::string::npos) << refused.headers;
      EXPECT_EQ(refused.body.find("jpeg"), std::string::npos);
    }
    EXPECT_EQ(server.stop(), 0);
  }
  // The existing secret was used as it is, not replaced.
  EXPECT_EQ(read_file(base / ".secret_key"), kSecret + "\n");
  EXPECT_TRUE(fs::is_directory(base / "media/zdjecia"));
  fs::remove_all(base);
}
