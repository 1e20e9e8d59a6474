/*
 * Opens IPv4 connections within one shared time limit and hands the descriptor back in a move-only
 * owner. A request passes the port check, the guard's check of the name, the lookup, then the
 * guard's check of an address before connect_one tries it. One deadline, fixed at the start, is
 * shared by the attempts, so a slow address leaves less time for the next.
 */
#include "lib/net/tcp.hpp"

#include "lib/net/guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kolvarine::net {

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

using Clock = std::chrono::steady_clock;

// One non-blocking connect attempt bounded by `deadline`; the socket is back in blocking mode
// when it returns connected.
TcpSocket connect_one(const sockaddr_in& addr, Clock::time_point deadline, std::string& error) {
  TcpSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.is_open()) {
    error = std::strerror(errno);
    return {};
  }
  int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // After EINPROGRESS or EINTR the kernel carries on connecting, so both go on to the wait below.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    error = std::strerror(errno);
    return {};
  }
  if (rc != 0) {
    for (;;) {
      // Recomputed on each turn, so a signal can't extend the wait. The cast truncates: less than
      // 1 ms left counts as timed out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        error = "connection timed out";
        return {};
      }
      pollfd p{s.fd(), POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) {
        error = std::strerror(errno);
        return {};
      }
    }
    // A failed connect also wakes the poll; SO_ERROR tells the two outcomes apart.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      error = std::strerror(so_error ? so_error : errno);
      return {};
    }
  }
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

}  // namespace

TcpConnectResult tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  TcpConnectResult r;
  const auto deadline = Clock::now() + timeout;
  if (port <= 0 || port > 65535) {
    r.error = "invalid port";
    return r;
  }
  if (!name_lookup_allowed(host)) {
    r.guarded = true;
    r.error = "destination refused by the loopback guard";
    return r;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    r.error = ::gai_strerror(gai);
    return r;
  }
  bool any_allowed = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto& sin = *reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (!destination_allowed(static_cast<unsigned int>(ntohl(sin.sin_addr.s_addr)))) continue;
    any_allowed = true;
    // Drops the previous address's failure, so a later success returns an empty error.
    r.error.clear();
    r.socket = connect_one(sin, deadline, r.error);
    // With the deadline spent, further addresses would just time out, so the last error stands.
    if (r.socket.is_open() || Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  if (!any_allowed) {
    r.guarded = true;
    r.error = "destination refused by the loopback guard";
  }
  return r;
}

bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout) {
  return tcp_connect(host, port, timeout).socket.is_open();
}

}  // namespace kolvarine::net
