/*
 * Checks TCP connects against a local listener: success and failure results, the guard's refusal
 * of non-loopback hosts, and the descriptor's release at scope end.
 */
#include "lib/net/tcp.hpp"

#include "lib/net/guard.hpp"
#include "lib/testing/fake_servers.hpp"

#include <gtest/gtest.h>

namespace net = kolvarine::net;
namespace kt = kolvarine::testing;
using namespace std::chrono_literals;

TEST(Tcp, ConnectsToAListenerAndFailsOnAClosedPort) {
  net::set_loopback_only_for_tests(true);
  kt::TcpListener listener;
  const auto ok = net::tcp_connect("127.0.0.1", listener.port(), 500ms);
  EXPECT_TRUE(ok.socket.is_open()) << ok.error;
  EXPECT_TRUE(net::tcp_port_open("localhost", listener.port(), 500ms));
  // One connection comes from tcp_connect, the other from tcp_port_open, which really connects
  // too.
  EXPECT_EQ(listener.accepted(), 2);

  const auto refused = net::tcp_connect("127.0.0.1", kt::closed_port(), 500ms);
  EXPECT_FALSE(refused.socket.is_open());
  // The loopback address passes the guard, so this failure comes from the connect itself.
  EXPECT_FALSE(refused.guarded);
  EXPECT_NE(refused.error, "");
  for (int bad_port : {0, -1, 65536}) EXPECT_FALSE(net::tcp_port_open("127.0.0.1", bad_port, 100ms));
}

TEST(Tcp, GuardRefusesNonLoopbackWithoutConnecting) {
  net::set_loopback_only_for_tests(true);
  // A name other than "localhost" is not even looked up.
  for (const char* host : {"192.0.2.1", "10.0.0.1", "0.0.0.0", "kamera.invalid"}) {
    const auto r = net::tcp_connect(host, 80, 100ms);
    EXPECT_FALSE(r.socket.is_open()) << host;
    EXPECT_TRUE(r.guarded) << host;
  }
}

TEST(Tcp, SocketOwnership) {
  kt::TcpListener listener;
  // Taken once the listener exists, so its descriptors belong to the baseline.
  const int before = kt::open_descriptors();
  {
    auto r = net::tcp_connect("127.0.0.1", listener.port(), 500ms);
    net::TcpSocket moved = std::move(r.socket);
    EXPECT_FALSE(r.socket.is_open());
    EXPECT_TRUE(moved.is_open());
    // One more, not two: the move hands the descriptor over without duplicating it.
    EXPECT_EQ(kt::open_descriptors(), before + 1);
  }
  EXPECT_EQ(kt::open_descriptors(), before);
}
