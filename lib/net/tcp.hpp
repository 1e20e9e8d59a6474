// TCP connections with a time limit, through the loopback guard.
#pragma once

#include <chrono>
#include <string>

namespace kolvarine::net {

// An open socket descriptor, closed when the object ends.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  TcpSocket(TcpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

struct TcpConnectResult {
  TcpSocket socket;      // open (blocking mode) when the connection was established
  std::string error;     // why not, else empty
  bool guarded = false;  // the loopback guard refused every address of the host
};

// Connects to `host` (an IPv4 literal or a name resolved for IPv4) at `port`, trying the
// host's addresses in turn until one connects or `timeout` (for all of them together) runs out.
// The guard is checked on each address actually tried. Never throws.
TcpConnectResult tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout);

// Whether a connection to host:port is established within `timeout`; it is closed at once.
bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace kolvarine::net
