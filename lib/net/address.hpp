// Whether a device address taken from the register, a device answer or a dump file can be put
// into a URL as it is. Such an address must not be able to change where a request goes: a "/",
// "@", "?", "#", a blank or a second ":" in it would move the request to another host, path or
// user, so only plain forms pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::net {

// A host alone: an IPv4 literal, a host name (ASCII letters, digits, "-", "_" and ".", at most
// 253 characters, not starting with "-" or ".") or an IPv6 literal in brackets ("[::1]").
bool is_url_host(std::string_view host);

// nullopt when `address` is a host as above followed by an optional ":port" (decimal, 1-65535,
// no leading zero); otherwise a short English text saying why it cannot be used.
std::optional<std::string> url_address_error(std::string_view address);

}  // namespace kolvarine::net
