// Test support of the live-source tests: fake devices on 127.0.0.x addresses reached through the
// HTTP client's connect-to map, routing by request target, and a capture of the monitor log.
#pragma once

#include "lib/log.hpp"
#include "lib/net/guard.hpp"
#include "lib/net/http_client.hpp"
#include "lib/testing/auth_fakes.hpp"
#include "lib/testing/fake_servers.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kolvarine::monitor::testing {

namespace kt = kolvarine::testing;

// Every line the "monitor" log (and any other) receives while it exists, message text only.
class PrzechwytLogu {
 public:
  PrzechwytLogu() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%n|%l|%v");
    log::sinks()->add_sink(sink_);
  }
  ~PrzechwytLogu() { log::sinks()->remove_sink(sink_); }
  std::vector<std::string> linie() const {
    std::vector<std::string> l;
    std::istringstream in(out_.str());
    for (std::string s; std::getline(in, s);) l.push_back(s);
    return l;
  }
  std::string tekst() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A fake device: a loopback server standing in for ip:port.
class Urzadzenie {
 public:
  Urzadzenie(const std::string& ip, int port, kt::Handler handler, bool tls = false)
      : serwer_(std::make_unique<kt::FakeHttpServer>(std::move(handler), tls)) {
    net::add_test_connect_to(ip, port, serwer_->port());
  }
  std::vector<kt::FakeRequest> zadania() const { return serwer_->requests(); }
  std::vector<std::string> cele() const {
    std::vector<std::string> c;
    for (const auto& r : serwer_->requests()) c.push_back(r.target);
    return c;
  }

 private:
  std::unique_ptr<kt::FakeHttpServer> serwer_;
};

// ip:port refuses connections.
inline void odmawia(const std::string& ip, int port) {
  net::add_test_connect_to(ip, port, kt::closed_port());
}

// Answers by request target (path and query as sent); 404 for anything else.
inline kt::Handler trasy(std::map<std::string, kt::FakeReply> odpowiedzi) {
  return [odpowiedzi = std::move(odpowiedzi)](const kt::FakeRequest& r) -> kt::FakeReply {
    const auto it = odpowiedzi.find(r.target);
    if (it == odpowiedzi.end()) return {404, {}, "not found"};
    return it->second;
  };
}

// Answers by request target from a table the test changes between requests.
class Trasy {
 public:
  void ustaw(const std::string& cel, kt::FakeReply odpowiedz) {
    std::lock_guard<std::mutex> l(mu_);
    odpowiedzi_[cel] = std::move(odpowiedz);
  }
  void wyczysc() {
    std::lock_guard<std::mutex> l(mu_);
    odpowiedzi_.clear();
  }
  kt::Handler handler() {
    return [this](const kt::FakeRequest& r) -> kt::FakeReply {
      std::lock_guard<std::mutex> l(mu_);
      const auto it = odpowiedzi_.find(r.target);
      if (it == odpowiedzi_.end()) return {404, {}, "not found"};
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, kt::FakeReply> odpowiedzi_;
};

class TestSieci : public ::testing::Test {
 protected:
  void SetUp() override { net::set_loopback_only_for_tests(true); }
  void TearDown() override { net::clear_test_connect_to(); }
};

}  // namespace kolvarine::monitor::testing
