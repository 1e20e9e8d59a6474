// The server program end to end: a real process on a free loopback port, a real HTTP client.
#include "lib/web/session.hpp"
#include "lib/web/tests/raw_client.hpp"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Process.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace kolvarine;
using kolvarine::testing::RawClient;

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

// A GET, or a form POST when `form` is given (urlencoded text).
Reply fetch(const std::string& url, const std::string& cookie = {},
            const std::optional<std::string>& form = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (form) curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form->c_str());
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

// The session cookie a reply sets ("name=value"), or "".
std::string set_cookie(const Reply& reply) {
  const std::string key = "Set-Cookie: kolvarine_session=";
  const auto at = reply.headers.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + std::string("Set-Cookie: ").size();
  return reply.headers.substr(start, reply.headers.find(';', start) - start);
}

const std::string kInitialPassword = "Haslo-Startowe-E2E";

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
      Poco::Process::Env env{{"KOLVARINE_BASE_DIR", base.string()},
                             {"KOLVARINE_LOOPBACK_ONLY", "1"},
                             {"KOLVARINE_ADMIN_PASSWORD", kInitialPassword}};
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
  std::uint16_t port() const { return port_; }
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

    // Sign in with the initial password, change it as the server asks, then fetch a photo.
    const Reply signed_in = fetch(server.url("/login"), {}, "login=admin&password=" + kInitialPassword);
    EXPECT_EQ(signed_in.status, 303);
    const Reply changed = fetch(server.url("/zmien-haslo"), set_cookie(signed_in),
                                "stare=" + kInitialPassword + "&nowe=Nowe-Haslo-E2E&nowe2=Nowe-Haslo-E2E");
    EXPECT_EQ(changed.status, 303);
    EXPECT_NE(changed.headers.find("Location: /?msg=Has%C5%82o%20zmienione.&t=success"), std::string::npos);
    const std::string good = set_cookie(changed);
    const Reply photo = fetch(server.url("/media/zdjecia/foto.jpg"), good);
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.body, "jpeg");
    EXPECT_EQ(photo.headers.find("Set-Cookie"), std::string::npos);
    // Photos are served only with a cookie signed with the secret of .secret_key: anything else
    // is sent to the sign-in page.
    const ojson user = {{"user", {{"id", 1}, {"login", "admin"}, {"rola", "admin"}, {"must_change", false}}}};
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (const std::string& cookie :
         {std::string(), "kolvarine_session=" + web::encode_session(user, std::string(64, 'a'), now),
          "kolvarine_session=" + web::encode_session(user, kSecret, now - 604801), good + "x"}) {
      const Reply refused = fetch(server.url("/media/zdjecia/foto.jpg"), cookie);
      EXPECT_EQ(refused.status, 303) << cookie;
      EXPECT_NE(refused.headers.find("Location: /login?next=/media/zdjecia/foto.jpg"), std::string::npos);
    }
    EXPECT_EQ(server.stop(), 0);
  }
  // The existing secret was used as it is, not replaced.
  EXPECT_EQ(read_file(base / ".secret_key"), kSecret + "\n");
  EXPECT_TRUE(fs::is_directory(base / "media/zdjecia"));
  fs::remove_all(base);
}

TEST(ServerEndToEnd, LargeDeclaredBodiesGetTheirRoutesAnswerAndLeaveSignInWorking) {
  const fs::path base =
      fs::temp_directory_path() / ("kolvarine-e2e-bodies-" + std::to_string(std::random_device{}()));
  fs::create_directories(base);
  ServerProcess server(base);
  ASSERT_TRUE(server.running());
  const std::uint16_t port = server.port();

  // Eight connections from eight addresses declare a 64 MiB sign-in form and send nothing more.
  std::vector<RawClient> held;
  for (int i = 0; i < 8; ++i) {
    held.emplace_back(port, "127.0.0." + std::to_string(2 + i));
    ASSERT_TRUE(
        held.back().send("POST /login HTTP/1.1\r\nHost: a\r\nContent-Type: "
                         "application/x-www-form-urlencoded\r\nContent-Length: 67108864\r\n\r\n"));
  }
  for (auto& c : held) {
    const auto answer = c.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 413);
  }
  // Sign-in works meanwhile, while those connections are still open.
  const Reply signed_in = fetch(server.url("/login"), {}, "login=admin&password=" + kInitialPassword);
  ASSERT_EQ(signed_in.status, 303);
  const Reply changed = fetch(server.url("/zmien-haslo"), set_cookie(signed_in),
                              "stare=" + kInitialPassword + "&nowe=Nowe-Haslo-E2E&nowe2=Nowe-Haslo-E2E");
  ASSERT_EQ(changed.status, 303);
  const std::string cookie = set_cookie(changed);

  // Without a session, a large declared JSON post is refused by the sign-in check, not for its size.
  {
    RawClient anonymous(port);
    ASSERT_TRUE(anonymous.send(
        "POST /api/lokalizacje/3/gps HTTP/1.1\r\nHost: a\r\nContent-Length: 67108864\r\n\r\n"));
    const auto answer = anonymous.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 401);
  }

  // Photos (limit 20 MiB by default): a declared length far above it is answered with the photo
  // page's own message before a byte of it is sent; a file of exactly the limit passes the size
  // test (and reaches the next one: device 999 does not exist); one byte more does not.
  const std::string too_large = "/urzadzenia/999?msg=Plik%20jest%20za%20du%C5%BCy.&t=warning";
  const std::string no_device = "/urzadzenia?msg=Nie%20ma%20takiego%20urz%C4%85dzenia.&t=warning";
  const std::string boundary = "kolvarine-e2e-boundary";
  const auto multipart = [&](std::size_t file_size) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"opis\"\r\n\r\nopis\r\n--" +
           boundary +
           "\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"a.png\"\r\nContent-Type: "
           "image/png\r\n\r\n" +
           std::string(file_size, 'p') + "\r\n--" + boundary + "--\r\n";
  };
  const auto head = [&](std::size_t length) {
    return "POST /urzadzenia/999/zdjecie HTTP/1.1\r\nHost: a\r\nCookie: " + cookie +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  constexpr std::size_t kLimit = 20u * 1024 * 1024;
  struct Case {
    const char* name;
    std::optional<std::size_t> file;  // none: only the header is sent
    std::string location;
  };
  for (const Case& c :
       {Case{"declared 64 MiB", std::nullopt, too_large}, Case{"exactly the limit", kLimit, no_device},
        Case{"one byte above", kLimit + 1, too_large}}) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    if (c.file) {
      const std::string body = multipart(*c.file);
      ASSERT_TRUE(client.send(head(body.size()) + body));
    } else {
      ASSERT_TRUE(client.send(head(64u * 1024 * 1024)));
    }
    const auto answer = client.read_answer(std::chrono::seconds(30));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 303);
    EXPECT_EQ(RawClient::header("Location", answer->head), c.location);
  }
  EXPECT_EQ(server.stop(), 0);
  fs::remove_all(base);
}
