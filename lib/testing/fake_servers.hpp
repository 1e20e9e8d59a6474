// Loopback fakes for network tests: an HTTP/1.1 server (plain or TLS with a self-signed
// certificate made at run time), a TCP listener that counts connections, and a port on which
// nothing listens. Everything binds to 127.0.0.1 on an ephemeral port.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kolvarine::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};

struct FakeReply {
  int status = 200;
  Headers headers;
  std::string body;
  // Sent before the reply (a slow device).
  std::chrono::milliseconds delay{0};
};

using Handler = std::function<FakeReply(const FakeRequest&)>;

// Answers every connection with one reply and closes it.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(Handler handler, bool tls = false);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<FakeRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  bool tls_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> workers_;
};

// Accepts TCP connections (the kernel completes them) and counts them.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  int port() const { return port_; }
  // Connections established so far (each is closed once counted).
  int accepted();

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

// A loopback port with nothing listening on it (connections are refused); it stays reserved
// for the rest of the test process.
int closed_port();

// Number of descriptors this process has open.
int open_descriptors();

}  // namespace kolvarine::testing
