// A device that sends one byte just inside each network wait cannot hold a monitoring request
// beyond its total limit: five times the source's time-out.
#include "lib/net/http_client.hpp"
#include "monitor/tests/urzadzenia_testowe.hpp"
#include "monitor/zrodlo_sieci.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kolvarine::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every connection with a header that announces a long body, then sends one byte of it
// every `krok`, for as long as the client stays (but at most 40, so that a client without a
// total limit fails the test instead of holding it).
class KapiaceUrzadzenie {
 public:
  explicit KapiaceUrzadzenie(std::chrono::milliseconds krok) : krok_(krok) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    watek_ = std::thread([this] { obsluguj(); });
  }
  ~KapiaceUrzadzenie() {
    koniec_ = true;
    watek_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void obsluguj() {
    while (!koniec_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      const std::string naglowek = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
      bool jest = ::send(c, naglowek.data(), naglowek.size(), MSG_NOSIGNAL) > 0;
      for (int i = 0; i < 40 && jest && !koniec_; ++i) {
        std::this_thread::sleep_for(krok_);
        jest = ::send(c, "x", 1, MSG_NOSIGNAL) == 1;
      }
      ::close(c);
    }
  }

  std::chrono::milliseconds krok_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> koniec_{false};
  std::thread watek_;
};

class LimitCzasu : public testing::TestSieci {};

TEST_F(LimitCzasu, ATricklingDeviceEndsWithinFiveTimeOuts) {
  // Waits of 1 s, a byte every 250 ms (room for a loaded machine): no single wait expires; the
  // total limit is 5 s, and the device would go on for 10 s.
  KapiaceUrzadzenie urzadzenie(250ms);
  net::add_test_connect_to("127.0.0.43", 80, urzadzenie.port());
  testing::PrzechwytLogu log;
  ZrodloSieci z(1.0);
  for (const char* producent : {"Hikvision", "Dahua"}) {
    SCOPED_TRACE(producent);
    const auto od = Clock::now();
    EXPECT_EQ(z.nvr_status("127.0.0.43", "admin", "x", producent), std::nullopt);
    const auto trwalo = Clock::now() - od;
    EXPECT_GE(trwalo, 4500ms);
    EXPECT_LT(trwalo, 8s);
  }
  // Logged as any time-out is.
  EXPECT_NE(log.tekst().find("timed out waiting for http://127.0.0.43/"), std::string::npos) << log.tekst();
}

}  // namespace
}  // namespace kolvarine::monitor
