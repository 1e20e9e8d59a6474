// IPv6 networks as the free-address listing reads them: "address/prefix" or a single address,
// host bits ignored, addresses written in the compressed lower-case form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::ipv6 {

// 16 bytes in network order.
using Address = std::array<std::uint8_t, 16>;

struct Network {
  Address address{};  // host bits cleared
  int prefix = 128;
  bool operator==(const Network&) const = default;
};

// Eight groups of 1 to 4 hexadecimal digits separated by ":", at most one "::" standing for one
// or more zero groups, the last two groups optionally written as a dotted IPv4 address; no zone.
std::optional<Address> parse_address(std::string_view text);

// Lower-case groups without leading zeros, the first longest run of two or more zero groups
// written as "::".
std::string format_address(const Address& address);

// "address/prefix" (prefix 0..128, decimal digits) or a single address (a /128).
std::optional<Network> parse_network(std::string_view text);

// The host addresses of a network of at most `max_size` addresses (empty when larger): every
// address but the lowest, both of a /127, the one of a /128; ascending.
std::vector<Address> hosts(const Network& net, std::uint64_t max_size);

}  // namespace kolvarine::ipv6
