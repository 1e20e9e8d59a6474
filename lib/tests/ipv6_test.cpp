/*
 * Checks IPv6 parsing, compressed text and host expansion by turning text into addresses and back.
 * A failed parse becomes the word "invalid", so good and bad input can share one table of strings.
 */
#include "lib/ipv6.hpp"

#include <gtest/gtest.h>

namespace kolvarine::ipv6 {
namespace {

std::string round_trip(std::string_view text) {
  auto a = parse_address(text);
  return a ? format_address(*a) : "invalid";
}

TEST(Ipv6, ParseAndCompressedText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longest run of zeros
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},         // the first of two equal runs
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // a single zero group stays
      {"::ffff:192.168.1.2", "::ffff:c0a8:102"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", "invalid"},
      {"1::2::3", "invalid"},
      {":1::2", "invalid"},
      {"1:2:3:4:5:6:7", "invalid"},
      {"12345::", "invalid"},
      {"g::", "invalid"},
      {"::1.2.3", "invalid"},
      {"fe80::1%eth0", "invalid"},
      {"", "invalid"},
  };
  // In the row with a dotted tail, 192.168 becomes c0a8 and 1.2 becomes 0102, printed without its
  // leading zero as 102.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.want) << c.text;
}

TEST(Ipv6, NetworksAndHosts) {
  auto texts = [](const char* text) {
    std::vector<std::string> out;
    auto net = parse_network(text);
    if (!net) return std::vector<std::string>{"invalid"};
    for (const auto& a : hosts(*net, 4096)) out.push_back(format_address(a));
    return out;
  };
  // The /126 around ::7 covers ::4 to ::7. Only the first address is left out, as IPv6 has no
  // broadcast address, so three remain.
  EXPECT_EQ(texts("2001:db8::7/126"),
            (std::vector<std::string>{"2001:db8::5", "2001:db8::6", "2001:db8::7"}));
  EXPECT_EQ(texts("2001:db8::/127"), (std::vector<std::string>{"2001:db8::", "2001:db8::1"}));
  EXPECT_EQ(texts("2001:db8::9"), (std::vector<std::string>{"2001:db8::9"}));
  EXPECT_EQ(texts("2001:db8::ffff/120").front(), "2001:db8::ff01");  // host bits ignored
  // A /116 has 2^12 = 4096 addresses, just within the limit passed to hosts, and loses the first.
  // A /115 has 8192 and gives an empty list, which differs from "invalid".
  EXPECT_EQ(texts("2001:db8::/116").size(), 4095u);
  EXPECT_TRUE(texts("2001:db8::/115").empty());
  EXPECT_TRUE(texts("::/0").empty());
  EXPECT_EQ(texts("2001:db8::/129"), std::vector<std::string>{"invalid"});
  EXPECT_EQ(texts("2001:db8::/ff"), std::vector<std::string>{"invalid"});
}

}  // namespace
}  // namespace kolvarine::ipv6
