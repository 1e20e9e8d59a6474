// The transport: serves an App over HTTP/1.1 (and 1.0) on an I/O event loop.
//
// Accepting, reading and writing run asynchronously on a few I/O threads; an open connection,
// idle or slow, costs a socket and a buffer, never a thread. A request goes to the worker pool
// that calls App::handle, because handlers block on the database and on devices; the routes the
// application marks as never blocking (App::never_blocks) are answered on the I/O thread itself.
// Each connection has at most one request in the pool's queue (the next pipelined request is
// parsed only after the answer is written), so the queue is bounded by the number of connections,
// and a request waits there instead of being dropped while every worker is busy.
//
// Request bodies. A body no larger than the smallest route limit (App::smallest_body_limit) is
// read on the I/O threads before the request is handed over, so a slow client holds no worker.
// A larger one (a Content-Length above it, or a chunked body that grows past it) is handed over
// with its header only: the session layer, the middlewares and the route run first, and the body
// is read when the handler asks for it, with the route's own limit. A Content-Length above that
// limit is refused there (HttpError 413, which the route may answer in its own way) without a
// byte of the body read; the connection then closes after the answer, dropping what the client
// still sends for a moment so that it sees the answer. Memory for a body is taken from the
// budgets below as its bytes arrive, never for the declared length.
//
// Every deadline and limit of a connection is below, in one place; ServerOptions starts from
// these values (tests shorten them).
#pragma once

#include "lib/web/app.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kolvarine::web {

// The request header must be complete within this time of its first byte.
inline constexpr std::chrono::seconds kHeaderDeadline{10};
// The body must arrive at least this fast, and gets at least kBodyFloor in all; the rate counts
// only the bytes the route reads, never a larger declared length.
inline constexpr std::size_t kBodyMinBytesPerSecond = 64 * 1024;
inline constexpr std::chrono::seconds kBodyFloor{30};
// A body that makes no progress for this long ends the connection, whatever its length.
inline constexpr std::chrono::seconds kBodyStall{10};
// A keep-alive connection with no request under way is closed after this time.
inline constexpr std::chrono::seconds kIdleTimeout{15};
// A response write that makes no progress for this long closes the connection.
inline constexpr std::chrono::seconds kWriteStall{30};
// The request line and header fields together; beyond it the answer is 431.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The largest body the transport reads for any route (routes set their own, smaller limits).
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Open connections in all, and from one client address; beyond them a new connection is closed
// at once.
inline constexpr std::size_t kMaxConnections = 10000;
inline constexpr std::size_t kMaxConnectionsPerClient = 256;
// Request bodies held in memory at once, from one client address and in all. A connection
// reserves its body's bytes as they arrive and gives them back when the request has been handled;
// a body that grows beyond what is left is answered 503 and not read further.
inline constexpr std::size_t kMaxBodyBytesPerClient = 96 * 1024 * 1024;
inline constexpr std::size_t kMaxBodyBytesInAll = 512 * 1024 * 1024;

struct ServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8018;  // 0 picks a free port (tests)
  int threads = 0;            // worker threads; 0: sized to the machine
  int keep_alive_seconds = static_cast<int>(kIdleTimeout.count());
  int io_threads = 2;
  std::chrono::milliseconds header_deadline = kHeaderDeadline;
  std::size_t body_min_bytes_per_second = kBodyMinBytesPerSecond;
  std::chrono::milliseconds body_floor = kBodyFloor;
  std::chrono::milliseconds body_stall = kBodyStall;
  std::chrono::milliseconds write_stall = kWriteStall;
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t max_body_bytes = kMaxBodyBytes;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_connections_per_client = kMaxConnectionsPerClient;
  std::size_t max_body_bytes_per_client = kMaxBodyBytesPerClient;
  std::size_t max_body_bytes_in_all = kMaxBodyBytesInAll;
};

// The worker count used when ServerOptions::threads is 0.
int default_thread_count();

// Thrown when the listening port is taken by another process; what() is "port N is in use".
class PortInUse : public std::runtime_error {
 public:
  explicit PortInUse(std::uint16_t port);
};

// A bound, listening socket. The server program binds it before the application starts, so a
// port in use stops the program before anything touches the database.
class Listener {
 public:
  // Throws PortInUse when the port is taken, std::runtime_error for another failure (bad host).
  Listener(const std::string& host, std::uint16_t port);
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  std::uint16_t port() const;

  struct Impl;

 private:
  friend class Server;
  std::unique_ptr<Impl> impl_;
};

class Server {
 public:
  // Binds options.host:options.port; throws as Listener does.
  Server(const App& app, ServerOptions options);
  // Serves on a socket bound beforehand (options.host and options.port are not used).
  Server(const App& app, ServerOptions options, Listener listener);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start();
  // Stops accepting, closes every connection and joins the threads.
  void stop();
  // The bound port (useful with port 0).
  std::uint16_t port() const;
  // Connections open at the moment (for tests and benchmarks).
  std::size_t open_connections() const;
  // Request-body bytes reserved at the moment, in all (for tests and benchmarks).
  std::size_t reserved_body_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolvarine::web
