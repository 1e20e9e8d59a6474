#include "bramka/bramka.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace kolvarine::bramka;
namespace fs = std::filesystem;

namespace {

class Throttling : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_throttling_for_tests();
    set_throttle_clock_for_tests([this] { return now_; });
  }
  void TearDown() override {
    set_throttle_clock_for_tests(nullptr);
    reset_throttling_for_tests();
  }
  void fail(const std::string& client, const std::string& login, int times = 1) {
    for (int i = 0; i < times; ++i) login_failed(client, login);
  }

  double now_ = 1'700'000'000.0;
};

}  // namespace

TEST_F(Throttling, FiveFailuresLockUntilTheOldestIsTenMinutesOld) {
  const double start = now_;
  for (int i = 0; i < 4; ++i) {
    fail("10.1.1.1", "jan");
    now_ += 100;
  }
  EXPECT_FALSE(login_locked("10.1.1.1", "jan"));
  fail("10.1.1.1", "jan");  // fifth, at start + 400
  EXPECT_TRUE(login_locked("10.1.1.1", "jan"));
  now_ = start + 599.5;
  EXPECT_TRUE(login_locked("10.1.1.1", "jan"));
  now_ = start + 600;  // exactly 600 s old: no longer counts
  EXPECT_FALSE(login_locked("10.1.1.1", "jan"));
  // A refused attempt records nothing; the next real failure locks again.
  fail("10.1.1.1", "jan");
  EXPECT_TRUE(login_locked("10.1.1.1", "jan"));
}

TEST_F(Throttling, KeysArePerClientWithLoginCaseFolded) {
  fail("10.1.1.1", "Łukasz", 3);
  fail("10.1.1.1", "łUKASZ", 2);
  EXPECT_TRUE(login_locked("10.1.1.1", "ŁUKASZ"));
  EXPECT_FALSE(login_locked("10.1.1.2", "łukasz"));
  fail("10.1.1.2", "łukasz", 5);
  login_ok("10.1.1.1", "łukasz");
  EXPECT_FALSE(login_locked("10.1.1.1", "Łukasz"));
  EXPECT_TRUE(login_locked("10.1.1.2", "łukasz"));
  fail("?", "", 5);
  EXPECT_TRUE(login_locked("?", ""));
}

TEST_F(Throttling, AFullTableDropsTheOldestKeysNeverTheWholeTable) {
  // 5000 keys: one with four old failures, 4998 with one newer failure, one locked pair.
  fail("10.0.0.1", "stary", 4);
  now_ += 50;
  for (int i = 0; i < 4998; ++i) fail("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250), "x");
  now_ += 50;
  fail("10.9.9.9", "jan", 5);
  ASSERT_TRUE(login_locked("10.9.9.9", "jan"));
  now_ += 1;
  fail("10.3.3.3", "nowy");  // key 5001: the key whose newest failure is oldest goes
  EXPECT_TRUE(login_locked("10.9.9.9", "jan"));
  fail("10.0.0.1", "stary");
  EXPECT_FALSE(login_locked("10.0.0.1", "stary"));  // its four failures were dropped
  fail("10.3.3.3", "nowy", 4);
  EXPECT_TRUE(login_locked("10.3.3.3", "nowy"));  // the pair that failed was kept

  // Later the old keys have left the window: they go first, the locked pair stays.
  now_ += 500;
  for (int i = 0; i < 10; ++i) fail("10.4.4." + std::to_string(i), "y");
  EXPECT_TRUE(login_locked("10.9.9.9", "jan"));
}

TEST_F(Throttling, CheapFailuresOnOtherLoginsCannotLiftALock) {
  fail("10.9.9.9", "jan", 5);
  ASSERT_TRUE(login_locked("10.9.9.9", "jan"));
  // 6,000 newer single failures on other logins, enough to trim the table more than once.
  for (int i = 0; i < 6000; ++i) {
    now_ += 0.01;
    fail("10.6." + std::to_string(i / 250) + "." + std::to_string(i % 250), "x" + std::to_string(i));
  }
  EXPECT_TRUE(login_locked("10.9.9.9", "jan"));
  EXPECT_FALSE(login_locked("10.6.0.0", "x0"));  // the oldest unlocked keys went first

  // More locked pairs than the table holds: the oldest locks go.
  reset_throttling_for_tests();
  for (int i = 0; i < 5001; ++i) {
    now_ += 0.01;
    fail("10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250), "y", 5);
  }
  EXPECT_FALSE(login_locked("10.7.0.0", "y"));
  EXPECT_TRUE(login_locked("10.7.0.1", "y"));
  EXPECT_TRUE(login_locked("10.7.20.0", "y"));
}

TEST_F(Throttling, RateLimiter) {
  EXPECT_TRUE(rate_limited("10.1.1.1", "zero", 0, 60));
  EXPECT_TRUE(rate_limited("10.1.1.1", "zero", 0, 60));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rate_limited("10.1.1.1", "api", 3, 60)) << i;
    now_ += 10;
  }
  EXPECT_TRUE(rate_limited("10.1.1.1", "api", 3, 60));    // fourth within the window, not counted
  EXPECT_FALSE(rate_limited("10.1.1.2", "api", 3, 60));   // another client
  EXPECT_FALSE(rate_limited("10.1.1.1", "inne", 3, 60));  // another bucket
  now_ += 30;                                             // the first hit is now 60 s old
  EXPECT_FALSE(rate_limited("10.1.1.1", "api", 3, 60));
  EXPECT_TRUE(rate_limited("10.1.1.1", "api", 3, 60));
}

TEST_F(Throttling, AFullRateTableKeepsLiveKeys) {
  for (int i = 0; i < 9999; ++i)
    rate_limited("10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250), "b", 1, 10);
  now_ += 100;  // those hits have left their 10-second window
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(rate_limited("10.1.1.1", "api", 3, 600));
  EXPECT_FALSE(rate_limited("10.1.1.2", "api", 3, 600));  // key 10001
  EXPECT_TRUE(rate_limited("10.1.1.1", "api", 3, 600));
}

TEST(ClientIp, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  set_trusted_proxies_for_tests({});
  EXPECT_EQ(client_ip("192.0.2.10", "203.0.113.5"), "192.0.2.10");
  EXPECT_EQ(client_ip(std::nullopt, "203.0.113.5"), "?");
  EXPECT_EQ(client_ip("", std::nullopt), "?");

  set_trusted_proxies_for_tests({"10.0.0.1", "10.0.0.2"});
  const struct {
    std::optional<std::string_view> peer, xff;
    const char* client;
  } cases[] = {
      {"10.0.0.1", "203.0.113.5, 198.51.100.7", "198.51.100.7"},
      {"10.0.0.1", " 203.0.113.5 ,10.0.0.2 ", "203.0.113.5"},
      {"10.0.0.1", "10.0.0.2, 10.0.0.1", "10.0.0.1"},
      {"10.0.0.1", " , ,", "10.0.0.1"},
      {"10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1", std::nullopt, "10.0.0.1"},
      {"192.0.2.10", "203.0.113.5", "192.0.2.10"},
      {std::nullopt, "203.0.113.5", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_ip(c.peer, c.xff), c.client) << c.xff.value_or("(none)");
  set_trusted_proxies_for_tests({});
}

TEST(ClientIp, TrustedProxiesFromConfig) {
  const fs::path dir = fs::temp_directory_path() / ("bramka-proxies-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_TRUE(load_trusted_proxies(dir).empty());  // no config.json
  const struct {
    const char* text;
    std::set<std::string> proxies;
  } cases[] = {
      {R"({"port": 8018, "trusted_proxies": ["10.0.0.1", " 10.0.0.2 ", 5, ""]})", {"10.0.0.1", "10.0.0.2"}},
      {R"({"port": 8018})", {}},
      {R"({"trusted_proxies": "10.0.0.1"})", {}},
      {R"({"trusted_proxies": [)", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "config.json") << c.text;
    EXPECT_EQ(load_trusted_proxies(dir), c.proxies) << c.text;
  }
  fs::remove_all(dir);
}
