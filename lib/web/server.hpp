// The transport: serves an App over HTTP/1.1 with Poco's HTTP server machinery.
// Keep-alive on, TCP_NODELAY on every accepted connection, and a thread pool sized to the machine.
// Poco runs a keep-alive connection on one pool thread for as long as it is open, so the pool
// holds enough threads for the connections of several browsers at once.
#pragma once

#include "lib/web/app.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace kolvarine::web {

struct ServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8018;  // 0 picks a free port (tests)
  int threads = 0;            // 0: sized to the machine
  int keep_alive_seconds = 15;
};

// The thread count used when ServerOptions::threads is 0.
int default_thread_count();

class Server {
 public:
  // Binds the listening socket; throws on failure (address in use, bad host).
  Server(const App& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start();
  void stop();
  // The bound port (useful with port 0).
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolvarine::web
