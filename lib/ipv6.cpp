/*
 * Parses, formats and expands IPv6 addresses, held as 16 bytes in network order. Text is first
 * split into 16-bit groups, with "::" filled up by zeros, and only a full set of eight becomes an
 * address. parse_network builds on that and clears the host bits, which hosts then counts through.
 * A dotted IPv4 ending is handed to the ipv4 parser.
 */
#include "lib/ipv6.hpp"

#include "lib/ipv4.hpp"

namespace kolvarine::ipv6 {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one side of "::" (or of the whole address); the last may be a dotted IPv4 address
// when `allow_ipv4_tail`, giving two groups.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool allow_ipv4_tail) {
  std::vector<std::uint16_t> out;
  // An empty side is valid next to "::", as in "::1". A wholly empty address also gets through
  // here but fails the check for eight groups.
  if (text.empty()) return out;
  std::size_t pos = 0;
  while (true) {
    std::size_t colon = text.find(':', pos);
    std::string_view g =
        text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    // Only the final group can be dotted, so the IPv4 part always fills the last two groups.
    if (colon == std::string_view::npos && allow_ipv4_tail && g.find('.') != std::string_view::npos) {
      auto v4 = ipv4::parse_address(g);
      if (!v4) return std::nullopt;
      out.push_back(static_cast<std::uint16_t>(*v4 >> 16));
      out.push_back(static_cast<std::uint16_t>(*v4 & 0xffff));
      return out;
    }
    if (g.empty() || g.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : g) {
      int d = hex_digit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(d);
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return out;
    pos = colon + 1;
  }
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  std::vector<std::uint16_t> groups;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    auto all = parse_groups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    groups = *all;
  } else {
    // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    auto head = parse_groups(text.substr(0, gap), false);
    auto tail = parse_groups(text.substr(gap + 2), true);
    // With at most seven groups written out, "::" stands for at least one zero group.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    groups = *head;
    // For "2001:db8::1" the head has two groups and the tail one: the head is padded to seven,
    // then the tail makes eight.
    groups.resize(8 - tail->size(), 0);
    groups.insert(groups.end(), tail->begin(), tail->end());
  }
  Address a{};
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    a[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return a;
}

std::string format_address(const Address& a) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // Starting at length 1 leaves a single zero group written as "0", and the strict comparison
  // below keeps the first of two equally long runs. Without a longer run, best stays -1 and no
  // "::" is written.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char* digits = "0123456789abcdef";
  auto hex = [](std::uint16_t v) {
    std::string s;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xf;
      // Drops leading zeros, but the last digit is written regardless, so 0 gives "0".
      if (d || !s.empty() || shift == 0) s += digits[d];
    }
    return s;
  };
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, because the loop's own ++i takes the last step.
      i += best_len - 1;
      continue;
    }
    // The "::" already ends in a colon, so no separator follows it: 1:0:0:2:0:0:0:3 becomes
    // 1:0:0:2::3.
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex(g[i]);
  }
  return out;
}

std::optional<Network> parse_network(std::string_view text) {
  std::size_t slash = text.find('/');
  auto addr = parse_address(text.substr(0, slash));
  if (!addr) return std::nullopt;
  int prefix = 128;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    if (p.empty()) return std::nullopt;
    prefix = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + (c - '0');
      // Checked after each digit, so a long number cannot overflow.
      if (prefix > 128) return std::nullopt;
    }
  }
  Network net{*addr, prefix};
  // Clears the host bits one at a time from the highest; for /12 the first is bit 12, mask 0x08 in
  // byte 1.
  for (int bit = prefix; bit < 128; ++bit) {
    net.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return net;
}

std::vector<Address> hosts(const Network& net, std::uint64_t max_size) {
  const int host_bits = 128 - net.prefix;
  // The width is tested first, so the shift stays within 64 bits. A network over the limit gives
  // an empty list, not a shortened one.
  if (host_bits >= 63 || (std::uint64_t{1} << host_bits) > max_size) return {};
  const std::uint64_t size = std::uint64_t{1} << host_bits;
  std::vector<Address> out;
  // Only the low 64 bits vary in a network this small.
  std::uint64_t low = 0;
  for (int i = 8; i < 16; ++i) low = low << 8 | net.address[i];
  // Skips the address with all host bits zero, except in a /127 or /128. Unlike in IPv4 the last
  // address is kept, so a /126 gives three.
  for (std::uint64_t k = (net.prefix >= 127 ? 0 : 1); k < size; ++k) {
    Address a = net.address;
    // Cannot carry out of the low half as long as the host bits of net.address are clear, as
    // parse_network leaves them.
    std::uint64_t v = low + k;
    for (int i = 15; i >= 8; --i) {
      a[i] = static_cast<std::uint8_t>(v & 0xff);
      v >>= 8;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace kolvarine::ipv6
