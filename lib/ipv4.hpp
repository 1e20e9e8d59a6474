// IPv4 addresses and networks in the forms the range settings use: dotted decimal without
// leading zeros, networks as "a.b.c.d/n", "a.b.c.d/netmask" or "a.b.c.d/hostmask", host bits
// beyond the prefix ignored, and comma-separated range lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::ipv4 {

// A network: its address with the host bits cleared, and its prefix length 0..32.
struct Network {
  std::uint32_t address = 0;
  int prefix = 32;

  std::uint32_t netmask() const;
  // Number of addresses, the first (network) and last (broadcast) included: 2^(32-prefix).
  std::uint64_t size() const;
  std::uint32_t first() const { return address; }
  std::uint32_t last() const;
  bool contains(std::uint32_t ip) const;
  bool operator==(const Network&) const = default;
};

// Networks larger than this are never expanded into host lists (a /20 is the largest).
inline constexpr std::uint64_t kMaxRangeSize = 4096;

// Four decimal parts 0..255, ASCII digits only, no leading zeros ("0" itself allowed), no
// blanks; nullopt otherwise.
std::optional<std::uint32_t> parse_address(std::string_view text);

// Dotted decimal text of an address.
std::string format_address(std::uint32_t ip);

// A single address (a /32), "address/prefix" (prefix 0..32, decimal digits), "address/netmask"
// (contiguous ones) or "address/hostmask" (contiguous ones inverted); host bits are ignored, so
// "192.168.7.77/24" is 192.168.7.0/24. nullopt for anything else.
std::optional<Network> parse_network(std::string_view text);

// The host addresses of a network in ascending order: all but the first and last for prefix
// lengths 0..30, both for /31, the one address for /32. host_count gives their number without
// building the list; hosts() builds it, so call it only on networks of bounded size.
std::uint64_t host_count(const Network& net);
std::vector<std::uint32_t> hosts(const Network& net);

// The entries of a comma-separated list of ranges: split at ",", blanks around each entry
// removed, empty entries dropped.
std::vector<std::string_view> range_entries(std::string_view ranges);

// The host addresses of a comma-separated list of ranges: pieces trimmed of blanks, empty
// pieces dropped, unreadable pieces and networks of more than `max_size` addresses skipped
// silently; ranges in order, hosts ascending within each, repeats kept.
std::vector<std::uint32_t> range_hosts(std::string_view ranges, std::uint64_t max_size = kMaxRangeSize);
// The same as dotted texts.
std::vector<std::string> range_host_texts(std::string_view ranges, std::uint64_t max_size = kMaxRangeSize);

}  // namespace kolvarine::ipv4
