/*
 * Checks whether a text can stand as the host part of a URL, with or without a port.
 * url_address_error first splits the text, at the closing bracket or at the first colon, and then
 * tests each piece against a fixed character set or the IPv6 parser.
 */
#include "lib/net/address.hpp"

#include "lib/ipv6.hpp"

#include <algorithm>

namespace kolvarine::net {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An IPv4 literal passes here too, as digits and dots.
bool host_name(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '-' || h.front() == '.') return false;
  return std::all_of(h.begin(), h.end(),
                     [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

bool bracketed_ipv6(std::string_view h) {
  return h.size() > 2 && h.front() == '[' && h.back() == ']' &&
         ipv6::parse_address(h.substr(1, h.size() - 2)).has_value();
}

bool port_text(std::string_view p) {
  if (p.empty() || p.size() > 5 || p.front() == '0') return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // At most five digits get this far, so stoi cannot overflow; 65536 is refused.
  return std::stoi(std::string(p)) <= 65535;
}

}  // namespace

bool is_url_host(std::string_view host) { return host_name(host) || bracketed_ipv6(host); }

std::optional<std::string> url_address_error(std::string_view address) {
  if (address.empty()) return "empty address";
  std::string_view host = address;
  std::optional<std::string_view> port;
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return "address has an unclosed \"[\"";
    host = address.substr(0, close + 1);
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "address has text after its IPv6 literal";
      port = rest.substr(1);
    }
    if (!bracketed_ipv6(host)) return "address holds no valid IPv6 literal in brackets";
  } else {
    const auto colon = address.find(':');
    if (colon != std::string_view::npos) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
    if (!host_name(host)) return "address is no IPv4 address or host name";
  }
  if (port && !port_text(*port)) return "address has no port number 1-65535 after \":\"";
  return std::nullopt;
}

}  // namespace kolvarine::net
