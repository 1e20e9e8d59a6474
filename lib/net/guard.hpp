// The loopback guard: while it is on, every probe, connection and datagram of the system may go
// only to 127.0.0.0/8. It is on in test builds (KOLVARINE_LOOPBACK_GUARD) and whenever the
// environment has KOLVARINE_LOOPBACK_ONLY=1, so that trying the server or running the tests never
// sends a packet to a real network.
#pragma once

#include <string_view>

namespace kolvarine::net {

inline constexpr const char* kLoopbackOnlyEnv = "KOLVARINE_LOOPBACK_ONLY";

// Whether the guard is on (read once per process, at the first call).
bool loopback_only();

// Whether a destination may be used: always when the guard is off; otherwise an IPv4 literal
// inside 127.0.0.0/8 ("localhost" is not resolved here: callers check the address they actually
// connect to), and a multicast group (224.0.0.0/4) or the limited broadcast 255.255.255.255 only
// while the process's network namespace holds no interface but loopback (checked at each call),
// as in the tests that run in a private namespace.
bool destination_allowed(std::string_view ipv4);

// The same for an IPv4 address in host byte order.
bool destination_allowed(unsigned int ipv4_host_order);

// Whether a host may be looked up: always when the guard is off; otherwise only address literals
// (IPv4, IPv6 with or without brackets) and "localhost", so that no name query ever leaves the
// machine either.
bool name_lookup_allowed(std::string_view host);

// Test hook: switch the guard on or off for this process.
void set_loopback_only_for_tests(bool on);

}  // namespace kolvarine::net
