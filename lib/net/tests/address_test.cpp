/*
 * Tables of accepted and refused text pin down what may stand as the address part of a URL: a host
 * with an optional port for url_address_error, a bare host for is_url_host. An accepted address
 * yields nullopt, a refused one an error.
 */
#include "lib/net/address.hpp"

#include <gtest/gtest.h>

namespace net = kolvarine::net;

TEST(UrlAddress, PlainHostsWithOptionalPortPassOthersAreRefused) {
  const char* pass[] = {"10.0.0.1", "10.0.0.1:8080", "cam-1.local",      "cam_2", "[::1]:81", "[fe80::1]",
                        "h:65535",  "h:1",           "NVR01.example.com"};
  for (const char* a : pass) EXPECT_EQ(net::url_address_error(a), std::nullopt) << a;
  const char* refuse[] = {"",      "a/b",     "x@y",    "1.2.3.4/../", " 10.0.0.1", "10.0.0.1 ",
                          "[::1",  "h:99999", "h:0",    "h:",          "h:080",     "h:8a",
                          "a:1:2", "[::1]x",  "[::1]:", "[zz]",        "[]",        "-h",
                          ".h",    "h?x",     "h#x",    "h\n",         "ł.pl",      "[::1%eth0]"};
  for (const char* a : refuse) EXPECT_NE(net::url_address_error(a), std::nullopt) << a;
  // The letters themselves are valid, so length is what refuses this one.
  EXPECT_EQ(net::url_address_error(std::string(254, 'a')).has_value(), true);
}

TEST(UrlAddress, HostAloneTakesNoPort) {
  EXPECT_TRUE(net::is_url_host("10.0.0.1"));
  EXPECT_TRUE(net::is_url_host("[::1]"));
  EXPECT_FALSE(net::is_url_host("10.0.0.1:80"));
  // An IPv6 literal needs its brackets, since a bare colon would read as a port separator.
  EXPECT_FALSE(net::is_url_host("::1"));
  EXPECT_FALSE(net::is_url_host("a/b"));
}
