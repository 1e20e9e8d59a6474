#include "lib/net/guard.hpp"

#include "lib/platform/netinfo.hpp"

#include <gtest/gtest.h>

namespace net = kolvarine::net;

TEST(LoopbackGuard, OnlyLoopbackWhileOn) {
  net::set_loopback_only_for_tests(true);
  EXPECT_TRUE(net::destination_allowed("127.0.0.1"));
  EXPECT_TRUE(net::destination_allowed("127.1.2.3"));
  for (const char* a :
       {"192.168.1.1", "10.0.0.1", "0.0.0.0", "128.0.0.1", "localhost", "", "127.0.0.1.5", "::1"}) {
    EXPECT_FALSE(net::destination_allowed(a)) << a;
  }
  EXPECT_FALSE(net::destination_allowed(0xC0A80101u));
  EXPECT_TRUE(net::destination_allowed(0x7F000001u));
  // Names other than "localhost" are never looked up while the guard is on: a resolver query
  // would leave the machine before any address could be checked.
  for (const char* h : {"127.0.0.1", "192.168.1.1", "::1", "[::1]", "localhost"}) {
    EXPECT_TRUE(net::name_lookup_allowed(h)) << h;
  }
  for (const char* h : {"kamera.example", "example.com", "", "[]", "local host"}) {
    EXPECT_FALSE(net::name_lookup_allowed(h)) << h;
  }
  net::set_loopback_only_for_tests(false);
  EXPECT_TRUE(net::destination_allowed("192.168.1.1"));
  EXPECT_TRUE(net::name_lookup_allowed("example.com"));
  net::set_loopback_only_for_tests(true);
}

// Groups and the limited broadcast would leave through the machine's real interfaces: refused
// wherever the namespace has one (the tests that may use them run in a loopback-only namespace).
TEST(LoopbackGuard, GroupsAndBroadcastRefusedBesideARealInterface) {
  if (kolvarine::platform::only_loopback_interfaces()) GTEST_SKIP() << "this namespace holds only loopback";
  net::set_loopback_only_for_tests(true);
  for (const char* a : {"239.255.255.250", "239.255.255.251", "224.0.0.1", "255.255.255.255"}) {
    EXPECT_FALSE(net::destination_allowed(a)) << a;
  }
  EXPECT_FALSE(net::destination_allowed(0xEFFFFFFAu));
}
