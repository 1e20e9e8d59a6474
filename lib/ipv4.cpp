/*
 * Reads IPv4 addresses, networks and range lists into 32-bit numbers with the first part in the
 * highest byte, and expands networks into host addresses. A range list is split and trimmed by
 * range_entries, each piece goes through parse_network, and hosts expands those within the size
 * limit. The Network methods rely on the host bits of the address being clear, which parse_network
 * ensures.
 */
#include "lib/ipv4.hpp"

#include "lib/utf8.hpp"

namespace kolvarine::ipv4 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unicode white space around an entry is ignored, as the settings page may hold a pasted
// non-breaking space; white space inside an entry still makes it invalid.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = start;
    if (!utf8::is_space(utf8::decode_at(s, p))) break;
    start = p;
  }
  std::size_t end = start;
  for (std::size_t p = start; p < s.size();) {
    // `end` moves only past characters that are not white space, so blanks inside the entry stay
    // and trailing ones fall away.
    if (!utf8::is_space(utf8::decode_at(s, p))) end = p;
  }
  return s.substr(start, end - start);
}

// Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined.
std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix); }

// The prefix length of a contiguous mask (ones then zeros), or -1.
int prefix_of_mask(std::uint32_t mask) {
  for (int p = 0; p <= 32; ++p) {
    if (mask_of(p) == mask) return p;
  }
  return -1;
}

// "/n" with decimal digits only; leading zeros are harmless here ("/024" is 24).
std::optional<int> parse_prefix(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Stopping at the first value above 32 also keeps long digit strings from overflowing.
    if (value > 32) return std::nullopt;
  }
  return value;
}

}  // namespace

std::uint32_t Network::netmask() const { return mask_of(prefix); }

// Needs 64 bits, as a /0 holds 2^32 addresses.
std::uint64_t Network::size() const { return std::uint64_t{1} << (32 - prefix); }

std::uint32_t Network::last() const { return address | ~netmask(); }

// A Network built by hand with host bits set would match nothing here.
bool Network::contains(std::uint32_t ip) const { return (ip & netmask()) == address; }

std::optional<std::uint32_t> parse_address(std::string_view text) {
  std::uint32_t result = 0;
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = text.find('.', pos);
    std::string_view part =
        text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.size() > 3) return std::nullopt;
    // "0" passes but "01" does not, so no part can be taken for octal.
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    result = (result << 8) | value;
    ++parts;
    if (dot == std::string_view::npos) break;
    // A dot after the fourth part ends the parse before a fifth could shift the first out of the
    // result.
    if (parts == 4) return std::nullopt;
    pos = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return result;
}

std::string format_address(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
         std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

std::optional<Network> parse_network(std::string_view text) {
  std::size_t slash = text.find('/');
  auto addr = parse_address(text.substr(0, slash));
  if (!addr) return std::nullopt;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    std::string_view tail = text.substr(slash + 1);
    if (tail.find('/') != std::string_view::npos) return std::nullopt;
    // The order matters little for valid input: a dotted mask fails at its dot as a prefix and is
    // then read as an address.
    if (auto p = parse_prefix(tail)) {
      prefix = *p;
    } else if (auto mask = parse_address(tail)) {
      // A netmask first, then a host mask (its inverse): 0.0.0.0 is read as the netmask /0.
      prefix = prefix_of_mask(*mask);
      if (prefix < 0) prefix = prefix_of_mask(~*mask);
      if (prefix < 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return Network{*addr & mask_of(prefix), prefix};
}

std::uint64_t host_count(const Network& net) {
  // Subtracting two from the single address of a /32 would wrap around to a huge count.
  if (net.prefix >= 31) return net.size();
  return net.size() - 2;
}

std::vector<std::uint32_t> hosts(const Network& net) {
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(host_count(net)));
  std::uint64_t first = net.first();
  std::uint64_t last = net.last();
  if (net.prefix < 31) {
    ++first;
    --last;
  }
  for (std::uint64_t ip = first; ip <= last; ++ip) out.push_back(static_cast<std::uint32_t>(ip));
  return out;
}

std::vector<std::string_view> range_entries(std::string_view ranges) {
  // The pieces are views into `ranges`, so the caller's text must outlive the result.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= ranges.size()) {
    std::size_t comma = ranges.find(',', pos);
    std::string_view piece =
        trim(ranges.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::vector<std::uint32_t> range_hosts(std::string_view ranges, std::uint64_t max_size) {
  std::vector<std::uint32_t> out;
  for (std::string_view piece : range_entries(ranges)) {
    auto net = parse_network(piece);
    // The size is tested before hosts allocates anything. With the default limit a /20 passes,
    // having exactly 4096 addresses, and yields 4094 hosts.
    if (net && net->size() <= max_size) {
      auto h = hosts(*net);
      out.insert(out.end(), h.begin(), h.end());
    }
  }
  return out;
}

std::vector<std::string> range_host_texts(std::string_view ranges, std::uint64_t max_size) {
  std::vector<std::string> out;
  for (std::uint32_t ip : range_hosts(ranges, max_size)) out.push_back(format_address(ip));
  return out;
}

}  // namespace kolvarine::ipv4
