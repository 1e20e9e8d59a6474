/*
 * Exercises udp_socket over real loopback sockets: a round trip with its sender, the two limits on
 * a receive, the texts of errors and the loopback guard. Binding to port 0 lets the system choose
 * free ports, which local_port() then reports, so no test depends on a fixed port for its own
 * sockets.
 */
#include "lib/udp/udp.hpp"

#include "lib/net/guard.hpp"

#include <gtest/gtest.h>

using kolvarine::net::udp_error;
using kolvarine::net::udp_socket;
using clk = std::chrono::steady_clock;

TEST(Udp, SendsAndReceivesOnLoopbackWithTheSender) {
  udp_socket a, b;
  a.bind("127.0.0.1", 0);
  b.bind("127.0.0.1", 0);
  b.set_receive_timeout(2.0);
  a.set_reuse_address(true);
  a.set_broadcast(true);
  a.set_multicast_interface("127.0.0.1");
  a.set_multicast_ttl(2);
  // The explicit length 4 keeps the embedded NUL; built from the bare literal, the string would
  // end after "ab".
  a.send_to(std::string("ab\0c", 4), "127.0.0.1", b.local_port());
  auto d = b.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, std::string("ab\0c", 4));
  EXPECT_EQ(d->sender, "127.0.0.1");
  EXPECT_EQ(d->sender_port, a.local_port());
}

TEST(Udp, ReceiveEndsAtTheTimeoutOrTheEarlierDeadline) {
  udp_socket s;
  s.bind("127.0.0.1", 0);
  s.set_receive_timeout(0.2);
  auto t0 = clk::now();
  EXPECT_FALSE(s.receive());
  EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(190));
  s.set_receive_timeout(30);
  t0 = clk::now();
  // The 100 ms deadline must beat the 30 s timeout, and the 10 s ceiling below tells the two apart
  // even on a slow machine.
  EXPECT_FALSE(s.receive(t0 + std::chrono::milliseconds(100)));
  const auto waited = clk::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(95));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(Udp, ErrorsCarryTheOperationAndTheSystemText) {
  udp_socket a, b;
  a.bind("127.0.0.1", 0);
  try {
    b.bind("127.0.0.1", a.local_port());
    FAIL() << "second bind succeeded";
  } catch (const udp_error& e) {
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
    // system's wording open.
    EXPECT_EQ(std::string(e.what()).rfind("bind 127.0.0.1:" + std::to_string(a.local_port()) + ": ", 0), 0u)
        << e.what();
  }
  EXPECT_THROW(a.bind("not-an-address", 0), udp_error);
  EXPECT_THROW(a.send_to("x", "1.2.3", 9), udp_error);
}

TEST(Udp, LoopbackGuardRefusesOtherDestinations) {
  kolvarine::net::set_loopback_only_for_tests(true);
  udp_socket s;
  s.bind("127.0.0.1", 0);
  // 0.0.0.0 lies outside 127.0.0.0/8, yet even a broken guard would only reach this host.
  try {
    s.send_to("x", "0.0.0.0", 9);
    FAIL() << "guard let the datagram through";
  } catch (const udp_error& e) {
    EXPECT_NE(std::string(e.what()).find("loopback guard"), std::string::npos) << e.what();
  }
}
