#include "odkrywanie/zyje.hpp"

#include "lib/net/guard.hpp"
#include "lib/testing/fake_servers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace odk = kolvarine::odkrywanie;
namespace kt = kolvarine::testing;
using namespace std::chrono_literals;

namespace {

// Fake ping commands: small shell scripts in a temporary folder, run by path. Each writes its
// arguments to the folder's call log before doing its part.
class Zyje : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvarine::net::set_loopback_only_for_tests(true);
    std::random_device rd;
    dir_ =
        std::filesystem::temp_directory_path() / ("kolv-zyje-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  odk::ustawienia_zyje ping(const std::string& nazwa, const std::string& cialo) {
    const auto p = dir_ / nazwa;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" << (dir_ / "wywolania").string() << "\"\n"
                     << cialo << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    odk::ustawienia_zyje u;
    u.ping = p.string();
    return u;
  }
  std::string wywolania() const {
    std::ifstream in(dir_ / "wywolania");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

constexpr const char* ODPOWIEDZ =
    "echo 'PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.'\n"
    "echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.044 ms'\nexit 0";

}  // namespace

TEST_F(Zyje, EchoReplyAnswersWithoutAnyConnect) {
  kt::TcpListener port;
  EXPECT_TRUE(odk::zyje("127.0.0.1", {port.port()}, ping("ping", ODPOWIEDZ)));
  EXPECT_EQ(port.accepted(), 0);
  EXPECT_EQ(wywolania(), "-n -c 1 -W 1 -- 127.0.0.1\n");
}

TEST_F(Zyje, PingWithoutAProperReplyFallsBackToThePortWalk) {
  struct Przypadek {
    const char* nazwa;
    std::string cialo;
  } przypadki[] = {
      {"bez_ttl", "echo '1 packets transmitted, 0 received'; exit 0"},
      {"ttl_kod_1", "echo 'ttl=64'; exit 1"},
      {"wisi", "echo 'ttl=64'; sleep 30; exit 0"},  // killed at the limit
      {"brak", ""},                                 // replaced below by a path that does not exist
  };
  for (const auto& p : przypadki) {
    odk::ustawienia_zyje u = ping(p.nazwa, p.cialo);
    if (std::string(p.nazwa) == "brak") u.ping = (dir_ / "nie-ma-takiego-ping").string();
    if (std::string(p.nazwa) == "wisi") u.limit_pingu = 1000ms;
    kt::TcpListener pierwszy, drugi;
    const int zamkniety = kt::closed_port();
    // A refused port counts as no answer; the walk stops at the first port that connects.
    EXPECT_TRUE(odk::zyje("127.0.0.1", {zamkniety, pierwszy.port(), drugi.port()}, u)) << p.nazwa;
    EXPECT_EQ(pierwszy.accepted(), 1) << p.nazwa;
    EXPECT_EQ(drugi.accepted(), 0) << p.nazwa;
    EXPECT_FALSE(odk::zyje("127.0.0.1", {zamkniety, kt::closed_port()}, u)) << p.nazwa;
    EXPECT_FALSE(odk::zyje("127.0.0.1", {}, u)) << p.nazwa;  // an empty list rests on the ping alone
  }
  EXPECT_TRUE(odk::zyje("127.0.0.1", {}, ping("ping", ODPOWIEDZ)));
}

TEST_F(Zyje, AddressesThatCouldBeOptionsNeverReachPing) {
  const auto u = ping("ping", ODPOWIEDZ);
  for (const char* ip : {"-f", "--help", "127.0.0.1 -f", "$(id)", "127.0.0.1;id", ""})
    EXPECT_FALSE(odk::zyje(ip, {}, u)) << ip;
  EXPECT_EQ(wywolania(), "");
}

TEST_F(Zyje, GuardRefusesNonLoopbackProbes) {
  const auto u = ping("ping", ODPOWIEDZ);
  for (const char* ip : {"192.0.2.1", "10.0.0.1"}) EXPECT_FALSE(odk::zyje(ip, {80}, u)) << ip;
  // A name is not pinged while the guard is on: the command would resolve it out of sight.
  EXPECT_FALSE(odk::zyje("localhost", {}, u));
  EXPECT_EQ(wywolania(), "");
}

TEST_F(Zyje, ManyCallsAtOnceLeaveNoOpenDescriptors) {
  const auto u = ping("bez_ttl", "exit 0");
  kt::TcpListener port;
  const int zamkniety = kt::closed_port();
  const int przed = kt::open_descriptors();
  std::atomic<int> zywe{0};
  std::vector<std::thread> watki;
  for (int i = 0; i < 48; ++i)
    watki.emplace_back([&] {
      if (odk::zyje("127.0.0.1", {zamkniety, port.port()}, u)) ++zywe;
    });
  for (auto& w : watki) w.join();
  EXPECT_EQ(zywe.load(), 48);
  EXPECT_EQ(port.accepted(), 48);
  EXPECT_EQ(kt::open_descriptors(), przed);
}
