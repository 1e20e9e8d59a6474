// A discovery peer for the tests: a UDP socket on an ephemeral loopback port that records every
// datagram it receives and answers it with whatever the test's answer function returns.
#pragma once

#include "lib/log.hpp"
#include "lib/udp/udp.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kolvarine::odkrywanie::testing {

class fake_udp_peer {
 public:
  using answer_fn = std::function<std::vector<std::string>(const net::datagram&)>;

  explicit fake_udp_peer(answer_fn answer, const char* address = "127.0.0.1") : answer_(std::move(answer)) {
    sock_.bind(address, 0);
    sock_.set_receive_timeout(0.02);
    thread_ = std::thread([this] { run(); });
  }
  ~fake_udp_peer() {
    stop_ = true;
    thread_.join();
  }

  std::uint16_t port() const { return sock_.local_port(); }

  // What came in so far; waits up to two seconds for at least `at_least` datagrams, since a
  // search may return before its last datagram has reached this thread.
  std::vector<net::datagram> received(std::size_t at_least = 0) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(m_);
        if (received_.size() >= at_least) return received_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(m_);
    return received_;
  }

 private:
  void run() {
    while (!stop_) {
      auto d = sock_.receive();
      if (!d) continue;
      {
        std::lock_guard lock(m_);
        received_.push_back(*d);
      }
      for (const auto& a : answer_(*d)) sock_.send_to(a, d->sender, d->sender_port);
    }
  }

  answer_fn answer_;
  net::udp_socket sock_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<net::datagram> received_;
  std::thread thread_;
};

// Captures the records of the process-wide log sink as "logger|level|text" lines.
class log_capture {
 public:
  log_capture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%n|%l|%v");
    log::sinks()->add_sink(sink_);
  }
  ~log_capture() { log::sinks()->remove_sink(sink_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace kolvarine::odkrywanie::testing
