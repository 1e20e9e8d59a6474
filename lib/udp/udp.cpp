/*
 * Wraps an IPv4 UDP descriptor in a movable owner and reports failures of setup, sending and
 * receiving as udp_error texts that name the operation. Addresses are parsed to network byte order
 * first, and a destination also has to pass the guard before sendto. Both receive functions run
 * through receive_any, which waits in poll and then reads without blocking. The descriptor is -1
 * once closed or moved from, and timeout_s_ carries the receive timeout from its setter to
 * receive_any.
 */
#include "lib/udp/udp.hpp"

#include "lib/net/guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

namespace kolvarine::net {

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw udp_error(what + ": " + std::system_category().message(err));
}

// inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
// takes only four-part dotted decimal, so "1.2.3" and host names are refused. The result is in
// network byte order, ready for sockaddr_in.
in_addr parse_ipv4(std::string_view text, const char* what) {
  in_addr addr{};
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) {
    throw udp_error(std::string(what) + ": not an IPv4 address: " + s);
  }
  return addr;
}

std::string endpoint_text(std::string_view ip, std::uint16_t port) {
  return std::string(ip) + ":" + std::to_string(port);
}

}  // namespace

udp_socket::udp_socket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) fail("socket", errno);
}

udp_socket::~udp_socket() { close(); }

udp_socket::udp_socket(udp_socket&& other) noexcept : fd_(other.fd_), timeout_s_(other.timeout_s_) {
  // Ownership moves with the descriptor: if it stayed here too, both destructors would close the
  // same number, perhaps after the system had given it to another file.
  other.fd_ = -1;
}

udp_socket& udp_socket::operator=(udp_socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    timeout_s_ = other.timeout_s_;
    other.fd_ = -1;
  }
  return *this;
}

void udp_socket::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void udp_socket::set_reuse_address(bool on) {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) != 0) fail("SO_REUSEADDR", errno);
}

void udp_socket::set_broadcast(bool on) {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) != 0) fail("SO_BROADCAST", errno);
}

void udp_socket::set_multicast_interface(std::string_view local_ipv4) {
  const in_addr addr = parse_ipv4(local_ipv4, "IP_MULTICAST_IF");
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0) {
    fail("IP_MULTICAST_IF " + std::string(local_ipv4), errno);
  }
}

void udp_socket::set_multicast_ttl(int ttl) {
  // Clamped before narrowing, since a plain cast would wrap 256 to 0; here 300 becomes 255 and -1
  // becomes 0.
  const unsigned char v = static_cast<unsigned char>(ttl < 0 ? 0 : (ttl > 255 ? 255 : ttl));
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) != 0) {
    fail("IP_MULTICAST_TTL", errno);
  }
}

void udp_socket::join_group(std::string_view group_ipv4, std::string_view local_ipv4) {
  ip_mreq m{};
  m.imr_multiaddr = parse_ipv4(group_ipv4, "IP_ADD_MEMBERSHIP");
  m.imr_interface = parse_ipv4(local_ipv4, "IP_ADD_MEMBERSHIP");
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    fail("IP_ADD_MEMBERSHIP " + std::string(group_ipv4) + " on " + std::string(local_ipv4), errno);
  }
}

void udp_socket::set_receive_timeout(double seconds) {
  // NaN, infinity, zero and negative values all become 0, which receive_any reads as no timeout.
  timeout_s_ = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
  timeval tv{};
  if (timeout_s_ > 0) {
    tv.tv_sec = static_cast<time_t>(timeout_s_);
    tv.tv_usec = static_cast<suseconds_t>((timeout_s_ - static_cast<double>(tv.tv_sec)) * 1e6);
    // SO_RCVTIMEO takes a zero timeval as "no timeout", so a positive value under a microsecond is
    // raised to one. An ordinary 2.5 s gives tv_sec 2 and tv_usec 500000.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) fail("SO_RCVTIMEO", errno);
}

void udp_socket::bind(std::string_view local_ipv4, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = parse_ipv4(local_ipv4, "bind");
  sa.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    fail("bind " + endpoint_text(local_ipv4, port), errno);
  }
}

std::uint16_t udp_socket::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

void udp_socket::send_to(std::string_view data, std::string_view ipv4, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = parse_ipv4(ipv4, "sendto");
  sa.sin_port = htons(port);
  if (!destination_allowed(ntohl(sa.sin_addr.s_addr))) {
    throw udp_error("sendto " + endpoint_text(ipv4, port) +
                    ": refused by the loopback guard (only 127.0.0.0/8 allowed)");
  }
  ssize_t n;
  do {
    n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  if (n < 0) fail("sendto " + endpoint_text(ipv4, port), errno);
}

namespace {

// The datagram waiting on `fd`, read without blocking; nullopt when there was none after all.
std::optional<datagram> read_waiting(int fd) {
  // Large enough for any IPv4 UDP payload, so none is truncated. The buffer then shrinks to the
  // bytes received, and an empty datagram yields empty data rather than nullopt.
  std::string buf(kMaxDatagram, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    fail("recvfrom", errno);
  }
  buf.resize(static_cast<std::size_t>(n));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return datagram{std::move(buf), text, ntohs(from.sin_port)};
}

}  // namespace

std::optional<datagram> udp_socket::receive(clock::time_point deadline) {
  udp_socket* self = this;
  auto got = receive_any(std::span<udp_socket* const>(&self, 1), deadline);
  if (!got) return std::nullopt;
  return std::move(got->second);
}

std::optional<std::pair<std::size_t, datagram>> udp_socket::receive_any(std::span<udp_socket* const> sockets,
                                                                        clock::time_point deadline) {
  if (sockets.empty()) return std::nullopt;
  const auto start = clock::now();
  auto until = deadline;
  const double timeout_s = sockets.front()->timeout_s_;
  if (timeout_s > 0) {
    const auto limit =
        start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout_s));
    // The earlier limit wins: with a 30 s timeout and a deadline 100 ms away, until is the
    // deadline. It is a fixed point in time, so a poll interrupted by a signal resumes with the
    // remainder, not with a fresh wait.
    if (limit < until) until = limit;
  }
  std::vector<pollfd> fds;
  for (const udp_socket* s : sockets) fds.push_back({s->fd_, POLLIN, 0});
  for (;;) {
    int wait_ms = -1;
    if (until != clock::time_point::max()) {
      const auto left = until - clock::now();
      // Rounded up, so that a wait never ends before the deadline it was asked to reach.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = ms <= 0 ? 0 : (ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms));
    }
    for (pollfd& p : fds) p.revents = 0;
    const int r = ::poll(fds.data(), fds.size(), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    if (r == 0) return std::nullopt;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Error conditions count as well as POLLIN, so that recvfrom collects a pending socket error
      // and reports it.
      if (fds[i].revents == 0) continue;
      // A ready socket can still have nothing to read, for instance when the kernel drops a
      // datagram with a bad checksum. The scan then goes on, and the outer loop polls again while
      // time remains. Among several ready sockets the lowest index wins.
      if (auto d = read_waiting(fds[i].fd)) return std::make_pair(i, std::move(*d));
    }
    if (clock::now() >= until) return std::nullopt;
  }
}

}  // namespace kolvarine::net
