// The three searches with their real destinations (the groups, ports and the broadcast address),
// run in a private network namespace that holds only loopback, against peers that join the
// groups as devices do. Every datagram stays inside the namespace.
#include "lib/net/guard.hpp"
#include "lib/testing/netns.hpp"
#include "lib/udp/udp.hpp"
#include "odkrywanie/protokoly.hpp"
#include "odkrywanie/tests/fake_udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace kolvarine::odkrywanie;
using kolvarine::net::udp_socket;
using kolvarine::odkrywanie::testing::log_capture;

// The local address the searches send from (an extra address of lo in the namespace).
constexpr const char* kA = "127.0.0.2";

// One datagram as a device sees it: besides the sender, the destination address of its header
// and the time-to-live it arrived with.
struct seen {
  // The addresses are dotted texts, so they can be compared with literals and used again as the
  // destination of an answer.
  std::string data, sender, destination;
  std::uint16_t sender_port = 0;
  // Stays -1 if no time-to-live came with the datagram, so a comparison with a real value then
  // fails.
  int ttl = -1;
};

// The destination is free to choose: the sender's address and port, or a group.
struct answer {
  std::string ip;
  std::uint16_t port;
  std::string data;
};

// A device on the namespace's loopback: listens on bind_ip:port, member of `groups` on lo,
// and answers each datagram with what the test's function returns, from a socket of its own.
class device_peer {
 public:
  using answer_fn = std::function<std::vector<answer>(const seen&)>;

  // A failed bind or group join is not thrown but kept for ready(), which a test checks before it
  // searches. With `reuse_address` false the port is held exclusively, and a later bind to it by
  // the search fails.
  device_peer(const char* bind_ip, std::uint16_t port, std::vector<const char*> groups, answer_fn fn,
              bool reuse_address = true)
      : fn_(std::move(fn)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Has to be set before the bind to take effect. On Linux both sockets need it to share a UDP
    // port, here the device's and the search's.
    if (reuse_address) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    // 20 ms. The timeout wakes run() regularly so that it can look at stop_; with a receive that
    // blocked for good, the destructor's join would never return.
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, bind_ip, &sa.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    for (const char* g : groups) {
      ip_mreq m{};
      ::inet_pton(AF_INET, g, &m.imr_multiaddr);
      ::inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
      // The && keeps an earlier failure: once false, bound_ stays false and no further group is
      // joined.
      bound_ = bound_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    out_.bind("127.0.0.1", 0);
    out_.set_multicast_interface("127.0.0.1");
    // Started last, because run() uses the function, the socket and out_ straight away.
    thread_ = std::thread([this] { run(); });
  }
  ~device_peer() {
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // descriptor closed, so run() never receives on a closed one.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ready() const { return bound_; }

  // What came in so far (waits up to two seconds for `at_least`).
  std::vector<seen> received(std::size_t at_least = 0) {
    // 200 rounds of 10 ms make the two seconds. With the default of 0 the first look already
    // returns.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(m_);
        if (got_.size() >= at_least) return got_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Time is up: whatever has arrived is returned, even if fewer than asked for, so callers check
    // the size themselves.
    std::lock_guard lock(m_);
    return got_;
  }

 private:
  void run() {
    while (!stop_) {
      // Larger than any UDP payload over IPv4, so no datagram is cut short.
      std::string buf(65535, '\0');
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      char control[256];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      // recvmsg overwrites the lengths in this structure, which is why it is set up afresh in
      // every round.
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      // Mostly the 20 ms timeout with nothing received; going back to the loop condition is what
      // notices stop_.
      if (n < 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      seen s;
      s.data = buf;
      char text[INET_ADDRSTRLEN] = {};
      s.sender = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      s.sender_port = ntohs(from.sin_port);
      // The destination and the time-to-live are not in the payload or the sender address. The
      // kernel delivers them as control messages because the constructor asked for them.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP) continue;
        if (c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          // Copied out rather than read through a cast pointer, since the control data need not be
          // aligned for the structure.
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          char dst[INET_ADDRSTRLEN] = {};
          s.destination = ::inet_ntop(AF_INET, &info.ipi_addr, dst, sizeof dst);
        } else if (c->cmsg_type == IP_TTL) {
          // The option is switched on as IP_RECVTTL, but the message arrives with the type IP_TTL
          // and carries an int.
          std::memcpy(&s.ttl, CMSG_DATA(c), sizeof s.ttl);
        }
      }
      // Called on the peer's thread and outside the lock, so state captured by a test's function
      // is touched by this thread while the peer runs.
      const std::vector<answer> answers = fn_(s);
      {
        // Stored before the answers are sent, so once a search has an answer, the request behind
        // it is already in received().
        std::lock_guard lock(m_);
        got_.push_back(s);
      }
      for (const answer& a : answers) out_.send_to(a.data, a.ip, a.port);
    }
  }

  answer_fn fn_;
  int fd_ = -1;
  bool bound_ = false;
  udp_socket out_;
  // Written by the destructor's thread and read by run(), hence atomic.
  std::atomic<bool> stop_{false};
  // Guards got_, the list that both the test and the peer's thread use.
  std::mutex m_;
  std::vector<seen> got_;
  std::thread thread_;
};

std::string sadp_answer(const std::string& ip, const std::string& model) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProbeMatch><IPv4Address>" + ip +
         "</IPv4Address><MAC>a4-14-37-0b-cc-01</MAC><DeviceDescription>" + model +
         "</DeviceDescription><DeviceSN>DS0001</DeviceSN></ProbeMatch>";
}

// Separates the search's probe from the device's own answers, which return to it when sent to the
// group. Without this test the device would answer its own answers without end.
bool is_inquiry(const seen& s) { return s.data.find("<Types>inquiry</Types>") != std::string::npos; }

TEST(SiecPrywatna, GroupsAndTheBroadcastPassTheGuardOnlyHere) {
  KOLVARINE_IN_PRIVATE_NETNS();
  kolvarine::net::set_loopback_only_for_tests(true);
  for (const char* a : {"239.255.255.250", "239.255.255.251", "224.0.0.1", "255.255.255.255", "127.0.0.2"}) {
    EXPECT_TRUE(kolvarine::net::destination_allowed(a)) << a;
  }
  for (const char* a : {"10.0.0.1", "192.168.1.255", "172.16.0.1", "8.8.8.8", "0.0.0.0", "240.0.0.1"}) {
    EXPECT_FALSE(kolvarine::net::destination_allowed(a)) << a;
  }
}

// A device answers to the sender, to the group, or both; each way it is found, and once.
TEST(SiecPrywatna, SadpFindsAnswersToTheSenderAndToTheGroup) {
  // Comes before any socket is opened, because a socket belongs to the network namespace it was
  // created in.
  KOLVARINE_IN_PRIVATE_NETNS();
  enum class way { sender, group, both };
  for (const way w : {way::sender, way::group, way::both}) {
    SCOPED_TRACE(static_cast<int>(w));
    device_peer peer("239.255.255.250", 37020, {"239.255.255.250"}, [w](const seen& s) {
      std::vector<answer> out;
      if (!is_inquiry(s)) return out;  // its own answers to the group come back to it too
      const std::string a = sadp_answer("192.168.1.64", "DS-2CD2143G2-I");
      // The two conditions overlap on purpose: `sender` takes only the first, `group` only the
      // second, and `both` sends the answer twice, which must still give one entry.
      if (w != way::group) out.push_back({s.sender, s.sender_port, a});
      if (w != way::sender) out.push_back({"239.255.255.250", 37020, a});
      return out;
    });
    ASSERT_TRUE(peer.ready());
    log_capture log;
    const auto wynik = sadp({kA}, 0.5);
    ASSERT_EQ(wynik.size(), 1u);
    EXPECT_EQ(wynik.at("192.168.1.64")["model"], "DS-2CD2143G2-I");
    EXPECT_EQ(wynik.at("192.168.1.64")["mac"], "A4:14:37:0B:CC:01");
    EXPECT_EQ(log.text(), "");

    std::vector<seen> inquiries;
    // When answers go to the group, the peer's list also holds those answers, so the probes are
    // picked out before they are counted.
    for (const seen& s : peer.received(1)) {
      if (is_inquiry(s)) inquiries.push_back(s);
    }
    ASSERT_EQ(inquiries.size(), 1u);
    const seen& q = inquiries.front();
    EXPECT_EQ(q.destination, "239.255.255.250");
    EXPECT_EQ(q.sender, kA);
    // By default the search sends from the SADP port itself, unlike in the loopback tests, which
    // set the local port to 0.
    EXPECT_EQ(q.sender_port, 37020);
    EXPECT_EQ(q.ttl, 2);
    EXPECT_EQ(q.data.size(), 124u);
    // rfind with position 0 looks only at the start of the text, so this is a starts-with test.
    EXPECT_EQ(q.data.rfind(R"(<?xml version="1.0" encoding="utf-8"?><Probe><Uuid>)", 0), 0u);
  }
}

TEST(SiecPrywatna, SadpKeepsTheLastAnswerHeardOnTheGroup) {
  KOLVARINE_IN_PRIVATE_NETNS();
  device_peer peer("239.255.255.250", 37020, {"239.255.255.250"}, [](const seen& s) {
    if (!is_inquiry(s)) return std::vector<answer>{};
    // Two answers for one address and one for another, all heard through the group. The later
    // "second" has to replace "first", and "other" must not disturb that.
    return std::vector<answer>{{"239.255.255.250", 37020, sadp_answer("192.168.1.64", "first")},
                               {"239.255.255.250", 37020, sadp_answer("192.168.1.64", "second")},
                               {"239.255.255.250", 37020, sadp_answer("192.168.1.65", "other")}};
  });
  ASSERT_TRUE(peer.ready());
  const auto wynik = sadp({kA}, 0.5);
  ASSERT_EQ(wynik.size(), 2u);
  EXPECT_EQ(wynik.at("192.168.1.64")["model"], "second");
}

// The group socket cannot be had (a device holds the port without address reuse): one log line
// in the search's own form, and the answer to the sender is still found.
TEST(SiecPrywatna, SadpWithoutTheGroupSocketStillHearsTheSender) {
  KOLVARINE_IN_PRIVATE_NETNS();
  device_peer peer(
      "0.0.0.0", 37020, {"239.255.255.250"},
      [](const seen& s) {
        if (!is_inquiry(s)) return std::vector<answer>{};
        return std::vector<answer>{{s.sender, s.sender_port, sadp_answer("192.168.1.64", "m")}};
      },
      /*reuse_address=*/false);
  ASSERT_TRUE(peer.ready());
  cele_protokolow cele;
  // The device holds 37020 on every local address, so the sending socket needs another port;
  // otherwise its bind would fail too and no probe would go out.
  cele.sadp_port_lokalny = 37022;
  log_capture log;
  const auto wynik = sadp({kA}, 0.5, cele);
  // The device answers to the port the probe came from, so the sending socket hears it without the
  // group socket.
  EXPECT_EQ(wynik.size(), 1u);
  EXPECT_EQ(log.text(),
            "odkrywanie|info|sadp 127.0.0.2: bind 239.255.255.250:37020: Address already in use\n");
}

std::string probe_match(const std::string& xaddrs, const std::string& name) {
  return "<d:ProbeMatches><d:ProbeMatch><d:Scopes>onvif://www.onvif.org/name/" + name +
         " onvif://www.onvif.org/hardware/DS-2CD2143G2-I</d:Scopes><d:XAddrs>" + xaddrs +
         "</d:XAddrs></d:ProbeMatch></d:ProbeMatches>";
}

TEST(SiecPrywatna, OnvifProbeGoesToTheGroupAndAnswersComeBackToTheSender) {
  KOLVARINE_IN_PRIVATE_NETNS();
  // No filter for its own answers is needed, since they go to the sender and never to the group.
  device_peer peer("239.255.255.250", 3702, {"239.255.255.250"}, [](const seen& s) {
    return std::vector<answer>{
        {s.sender, s.sender_port, probe_match("http://192.168.1.70/onvif/device_service", "first")},
        {s.sender, s.sender_port, probe_match("http://192.168.1.70/onvif/device_service", "Kamera%201")}};
  });
  ASSERT_TRUE(peer.ready());
  const auto wynik = onvif({kA}, 0.5);
  ASSERT_EQ(wynik.size(), 1u);
  const auto& r = wynik.at("192.168.1.70");
  EXPECT_EQ(r["name"], "Kamera 1");
  EXPECT_EQ(r["hardware"], "DS-2CD2143G2-I");
  EXPECT_EQ(r["xaddr"], "http://192.168.1.70/onvif/device_service");

  const auto got = peer.received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].destination, "239.255.255.250");
  EXPECT_EQ(got[0].sender, kA);
  EXPECT_EQ(got[0].ttl, 2);
  const auto at = got[0].data.find("uuid:");
  ASSERT_NE(at, std::string::npos);
  // Takes the 36 characters after "uuid:" (5 long) and builds the request again from them, so the
  // whole text can be compared although its UUID is random.
  EXPECT_EQ(got[0].data, _onvif_zapytanie(got[0].data.substr(at + 5, 36)));
}

std::string dahua_answer(const std::string& serial) {
  return std::string(
             "\x20\x00\x00\x00"
             "DHIP",
             8) +
         std::string(24, '\0') +
         R"({"method": "client.notifyDevInfo", "params": {"deviceInfo": {"SerialNo": ")" + serial +
         R"(", "DeviceType": "IPC-HFW2431S", "IPv4Address": {"IPAddress": "192.168.1.108"}}}})";
}

TEST(SiecPrywatna, DahuaSearchGoesToTheGroupAndTheBroadcastAddress) {
  KOLVARINE_IN_PRIVATE_NETNS();
  int n = 0;  // the peer's thread only
  device_peer peer("0.0.0.0", 37810, {"239.255.255.251"}, [&n](const seen& s) {
    return std::vector<answer>{{s.sender, s.sender_port, dahua_answer("SN" + std::to_string(++n))}};
  });
  ASSERT_TRUE(peer.ready());
  log_capture log;
  const auto wynik = dahua({kA}, 0.5);
  ASSERT_EQ(wynik.size(), 1u);
  // The answer to the second request, the broadcast, replaces the one to the first under the same
  // address.
  EXPECT_EQ(wynik.at("192.168.1.108")["sn"], "SN2");
  EXPECT_EQ(wynik.at("192.168.1.108")["model"], "IPC-HFW2431S");
  EXPECT_EQ(log.text(), "");

  const auto got = peer.received(2);
  ASSERT_EQ(got.size(), 2u);
  // The group is served first and the broadcast second; the indexes here rely on that order.
  EXPECT_EQ(got[0].destination, "239.255.255.251");
  EXPECT_EQ(got[0].ttl, 1) << "the multicast time-to-live is the system's default";
  EXPECT_EQ(got[1].destination, "255.255.255.255");
  for (const seen& s : got) {
    EXPECT_EQ(s.data, _dahua_zapytanie());
    EXPECT_EQ(s.sender, kA);
  }
}

}  // namespace
