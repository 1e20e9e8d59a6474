#include "lib/ipv4.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvarine::ipv4 {
namespace {

TEST(Ipv4, ParseAddress) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"0.0.0.0", 0u},
      {"192.168.7.20", 0xC0A80714u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"192.168.007.1", std::nullopt},  // leading zero
      {"192.168.7.256", std::nullopt},
      {"192.168.7", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2..4", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.+4", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  // The rejected rows fix a strict form: four decimal octets up to 255, without sign, blank,
  // leading zero or anything after the last one.
  for (const auto& c : cases) EXPECT_EQ(parse_address(c.text), c.want) << c.text;
  EXPECT_EQ(format_address(0xC0A80714u), "192.168.7.20");
  EXPECT_EQ(format_address(0), "0.0.0.0");
}

TEST(Ipv4, ParseNetwork) {
  struct Case {
    const char* text;
    std::optional<Network> want;
  } cases[] = {
      {"192.168.7.20", Network{0xC0A80714u, 32}},
      {"192.168.7.0/24", Network{0xC0A80700u, 24}},
      {"192.168.7.77/24", Network{0xC0A80700u, 24}},  // host bits ignored
      {"192.168.7.0/255.255.255.0", Network{0xC0A80700u, 24}},
      {"192.168.7.0/0.0.0.255", Network{0xC0A80700u, 24}},  // host mask
      {"10.1.2.3/0", Network{0u, 0}},
      {"10.1.2.3/0.0.0.0", Network{0u, 0}},
      {"10.1.2.3/32", Network{0x0A010203u, 32}},
      {"192.168.7.0/33", std::nullopt},
      {"192.168.7.0/255.0.255.0", std::nullopt},  // not contiguous
      {"192.168.7.0/", std::nullopt},
      {"192.168.7.0/24/1", std::nullopt},
      {"192.168.7.0 /24", std::nullopt},
      {"192.168.7.0/-1", std::nullopt},
      {"192.168.007.1/24", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_network(c.text), c.want) << c.text;
}

TEST(Ipv4, HostsOfSmallNetworks) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.0/30", {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.0/31", {"10.0.0.0", "10.0.0.1"}},
      {"10.0.0.6/31", {"10.0.0.6", "10.0.0.7"}},
      {"192.168.7.20", {"192.168.7.20"}},
      {"255.255.255.254/31", {"255.255.255.254", "255.255.255.255"}},
  };
  for (const auto& c : cases) EXPECT_EQ(range_host_texts(c.text), c.want) << c.text;
  // 2^32 addresses less two is 4294967294, which fits 32 bits although 2^32 itself does not.
  EXPECT_EQ(host_count(*parse_network("0.0.0.0/0")), 4294967294u);
}

TEST(Ipv4, RangeLists) {
  auto two = range_host_texts("192.168.2.0/24, 192.168.9.0/24");
  ASSERT_EQ(two.size(), 508u);
  EXPECT_EQ(two.front(), "192.168.2.1");
  // Each /24 gives 254 hosts, so index 253 is the last of the first network and 254 starts the
  // second.
  EXPECT_EQ(two[253], "192.168.2.254");
  EXPECT_EQ(two[254], "192.168.9.1");
  EXPECT_EQ(two.back(), "192.168.9.254");

  EXPECT_EQ(range_host_texts("192.168.7.77/24"), range_host_texts("192.168.7.0/24"));

  auto big = range_host_texts("10.0.0.0/20");  // exactly 4096 addresses: still expanded
  ASSERT_EQ(big.size(), 4094u);
  EXPECT_EQ(big.front(), "10.0.0.1");
  EXPECT_EQ(big.back(), "10.0.15.254");
  // A /19 has 8192 addresses, over the limit of 4096, and gives nothing rather than a shortened
  // list.
  EXPECT_TRUE(range_hosts("10.0.0.0/19").empty());
  EXPECT_TRUE(range_hosts("0.0.0.0/0").empty());

  EXPECT_EQ(range_host_texts(" ,10.0.0.7,, 10.0.0.0/30 ,10.0.0.1,"),
            (std::vector<std::string>{"10.0.0.7", "10.0.0.1", "10.0.0.2", "10.0.0.1"}));
  // Unicode white space (a pasted no-break space, an ideographic space) around an entry is
  // ignored like ASCII blanks; inside an entry it still makes the entry invalid.
  EXPECT_EQ(range_host_texts("\xC2\xA0" "10.0.0.7" "\xE3\x80\x80" ",\t10.0.0.8\n"),
            (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));
  EXPECT_TRUE(range_hosts("10.0.0.\xC2\xA0" "7, 10.0.0 .8").empty());
  EXPECT_TRUE(range_hosts("abc, 192.168.7.0/33, 192.168.007.1").empty());
  EXPECT_TRUE(range_hosts("").empty());
  EXPECT_EQ(range_host_texts("abc, 192.168.9.0/30"),
            (std::vector<std::string>{"192.168.9.1", "192.168.9.2"}));
}

}  // namespace
}  // namespace kolvarine::ipv4
