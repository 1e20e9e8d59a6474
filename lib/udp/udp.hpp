// IPv4 UDP datagram sockets for the discovery probes and the SNMP client: the socket options of
// multicast and broadcast searches, sending to a destination and receiving with a deadline.
// Every destination passes the loopback guard (lib/net/guard.hpp) first. Errors are thrown as
// udp_error with a readable text ("bind 10.0.0.5:37020: Address already in use").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kolvarine::net {

struct udp_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One received datagram and who sent it.
struct datagram {
  std::string data;
  std::string sender;  // dotted IPv4 address
  std::uint16_t sender_port = 0;
};

// The largest datagram a receive takes whole.
inline constexpr std::size_t kMaxDatagram = 65535;

// Whether a socket bound to a unicast address misses the datagrams sent to a group on the same
// port (Linux delivers those only to sockets bound to the group or to the wildcard address): a
// search that expects answers to its group then listens on a socket bound to the group as well.
#ifdef _WIN32
inline constexpr bool kGroupAnswersNeedGroupSocket = false;
#else
inline constexpr bool kGroupAnswersNeedGroupSocket = true;
#endif

class udp_socket {
 public:
  using clock = std::chrono::steady_clock;

  // Opens an IPv4 datagram socket (close-on-exec).
  udp_socket();
  ~udp_socket();
  udp_socket(udp_socket&& other) noexcept;
  udp_socket& operator=(udp_socket&& other) noexcept;
  udp_socket(const udp_socket&) = delete;
  udp_socket& operator=(const udp_socket&) = delete;

  void set_reuse_address(bool on);
  void set_broadcast(bool on);
  // Outgoing interface of multicast datagrams, by that interface's IPv4 address.
  void set_multicast_interface(std::string_view local_ipv4);
  void set_multicast_ttl(int ttl);
  // Joins a multicast group on the interface that holds the IPv4 address `local_ipv4`.
  void join_group(std::string_view group_ipv4, std::string_view local_ipv4);
  // Longest single wait of receive(); 0 or less waits without limit.
  void set_receive_timeout(double seconds);

  // Binds to a local IPv4 address ("0.0.0.0" for any) and port (0: the system picks one).
  void bind(std::string_view local_ipv4, std::uint16_t port);
  // The bound local port (0 before bind).
  std::uint16_t local_port() const;

  // Sends one datagram; udp_error when the loopback guard refuses the destination or the
  // system reports an error.
  void send_to(std::string_view data, std::string_view ipv4, std::uint16_t port);

  // Waits for one datagram for at most the receive timeout and never past `deadline`;
  // nullopt when none came in that time. udp_error on a receive error.
  std::optional<datagram> receive(clock::time_point deadline = clock::time_point::max());

  // Waits on several sockets at once, each wait as long as the first socket's receive timeout
  // and never past `deadline`: the first datagram that arrives on any of them, with the index of
  // its socket; nullopt when none came in that time.
  static std::optional<std::pair<std::size_t, datagram>> receive_any(std::span<udp_socket* const> sockets,
                                                                     clock::time_point deadline);

  // Closes the socket now (the destructor does it otherwise).
  void close() noexcept;

 private:
  int fd_ = -1;
  double timeout_s_ = 0;
};

}  // namespace kolvarine::net
