/*
 * Keeps network traffic on the local machine while one process-wide atomic flag is set. With the
 * flag off each check allows everything; with it on, a text that is no numeric address is refused,
 * apart from "localhost" in name lookups.
 */
#include "lib/net/guard.hpp"

#include "lib/platform/netinfo.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kolvarine::net {

namespace {

int initial_state() {
#ifdef KOLVARINE_LOOPBACK_GUARD
  return 1;
#else
  const char* env = std::getenv(kLoopbackOnlyEnv);
  return (env && std::strcmp(env, "1") == 0) ? 1 : 0;
#endif
}

std::atomic<int>& state() {
  // The build macro or the environment is consulted once, on first use; later changes of the
  // variable have no effect.
  static std::atomic<int>* s = new std::atomic<int>(initial_state());
  return *s;
}

}  // namespace

bool loopback_only() { return state().load() != 0; }

void set_loopback_only_for_tests(bool on) { state().store(on ? 1 : 0); }

bool destination_allowed(unsigned int ipv4_host_order) {
  if (!loopback_only()) return true;
  if ((ipv4_host_order >> 24) == 127) return true;
  // A group (224.0.0.0/4) or the limited broadcast goes out of every interface that routes it:
  // safe only while the namespace has no interface but loopback, asked again at every send.
  const bool group_or_broadcast = (ipv4_host_order >> 28) == 0xE || ipv4_host_order == 0xFFFFFFFFu;
  return group_or_broadcast && platform::only_loopback_interfaces();
}

bool destination_allowed(std::string_view ipv4) {
  if (!loopback_only()) return true;
  std::string text(ipv4);
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  // s_addr is in network order, while the other overload shifts a host-order value.
  return destination_allowed(ntohl(addr.s_addr));
}

bool name_lookup_allowed(std::string_view host) {
  if (!loopback_only()) return true;
  if (host == "localhost") return true;
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr a4{};
  in6_addr a6{};
  // Numeric literals need no name server, so even a non-loopback one passes here;
  // destination_allowed judges the address itself.
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

}  // namespace kolvarine::net
