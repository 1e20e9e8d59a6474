// Slow and idle clients cannot starve the server: while hundreds of connections trickle a header
// or sit idle, /api/ping is still answered, and the trickling ones are closed by the header
// deadline (shortened here, so the test does not wait ten seconds).
#include "lib/web/server.hpp"
#include "lib/web/tests/raw_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace kolvarine;
using namespace std::chrono_literals;
using kolvarine::testing::RawClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSlow = 300;
constexpr int kIdle = 300;
const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: a\r\n\r\n";

// Clients spread over a few loopback source addresses, within the per-client limit.
std::string source_for(int group, int i) { return "127.0.0." + std::to_string(2 + group * 3 + i % 3); }

}  // namespace

TEST(Liveness, PingIsAnsweredWhileSlowAndIdleConnectionsAreOpen) {
  kolvarine::testing::raise_open_file_limit();
  web::App app;
  app.get("/api/ping", [](web::Request&) { return web::Response::json(ojson{{"app", "Kolvarine"}}); });
  web::ServerOptions options{"127.0.0.1", 0};
  options.header_deadline = 3s;
  web::Server server(app, options);
  server.start();

  std::vector<RawClient> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(server.port(), source_for(1, i));
    ASSERT_TRUE(idle.back().send(kPing));
    ASSERT_TRUE(idle.back().read_answer().has_value()) << i;
  }
  const auto start = Clock::now();
  std::vector<RawClient> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back(server.port(), source_for(0, i));
    ASSERT_TRUE(slow.back().send("GET /api/ping HTTP/1.1\r\nHost: a\r\n"));
  }

  // For five seconds: a header byte on every slow connection each 2 s, and a ping from a new
  // client every 100 ms, each answered within 2 s.
  auto next_drip = start + 2s;
  std::size_t open_before_deadline = 0;
  std::chrono::milliseconds worst{0};
  int pings = 0;
  while (Clock::now() - start < 5s) {
    if (Clock::now() >= next_drip) {
      for (auto& c : slow) c.send("X");
      next_drip += 2s;
      if (open_before_deadline == 0) open_before_deadline = server.open_connections();
    }
    const auto sent = Clock::now();
    RawClient client(server.port());
    ASSERT_TRUE(client.send(kPing));
    const auto answer = client.read_answer(2s);
    ASSERT_TRUE(answer.has_value()) << "ping " << pings;
    EXPECT_EQ(answer->status, 200);
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    ++pings;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(worst, 2s);
  EXPECT_GT(pings, 20);

  // Until the deadline every connection was open; after it, only the idle ones are.
  EXPECT_GE(open_before_deadline, static_cast<std::size_t>(kSlow + kIdle));
  for (auto& c : slow) EXPECT_TRUE(c.closed_within(1s));
  EXPECT_LE(server.open_connections(), static_cast<std::size_t>(kIdle + 1));
  for (int i = 0; i < kIdle; i += 50) {
    ASSERT_TRUE(idle[static_cast<std::size_t>(i)].send(kPing)) << i;
    EXPECT_TRUE(idle[static_cast<std::size_t>(i)].read_answer(2s).has_value()) << i;
  }
  server.stop();
}
