/*
 * Checks the SNMP code from the bottom up: the BER encoder against literal octets, the decoder and
 * the answer parser against good and damaged input, and then whole exchanges over loopback UDP
 * with a fake agent. The helpers response() and request_id() are built from the encoder and
 * decoder under test, so the literal octets in the BER tests are what anchors the later ones.
 * Malformed data is expected to throw blad_snmp, while a well-formed message that does not fit the
 * request gives an empty map.
 */
#include "odkrywanie/snmp.hpp"

#include "odkrywanie/tests/fake_udp_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace kolvarine::odkrywanie;
using kolvarine::net::datagram;
using kolvarine::net::udp_socket;
using kolvarine::odkrywanie::testing::fake_udp_peer;
using kolvarine::odkrywanie::testing::log_capture;
using clk = std::chrono::steady_clock;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The octet is read as unsigned; a negative char would shift to a negative index into d.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// ---------------------------------------------------------------- encoder

TEST(SnmpBer, Encoder) {
  // A length up to 127 takes one octet. Above that the first octet is 0x80 plus the number of
  // length octets: 300 is 0x012C, so 82 01 2C.
  const std::pair<std::uint64_t, const char*> lens[] = {
      {0, "00"},      {127, "7F"},       {128, "81 80"},    {200, "81 C8"},
      {255, "81 FF"}, {256, "82 01 00"}, {300, "82 01 2C"}, {65535, "82 FF FF"}};
  for (const auto& [n, want] : lens) EXPECT_EQ(hex(_ber_len(n)), want) << n;
  // Integers are signed, so a value whose top bit is set gets a leading zero octet: 128 is 00 80,
  // since 80 alone would read as -128. Five content octets are the limit, which makes 2^39 - 1 the
  // largest value accepted and 2^39 an error.
  const std::pair<std::uint64_t, const char*> ints[] = {{0, "02 01 00"},
                                                        {127, "02 01 7F"},
                                                        {128, "02 02 00 80"},
                                                        {255, "02 02 00 FF"},
                                                        {256, "02 02 01 00"},
                                                        {2147483647, "02 04 7F FF FF FF"},
                                                        {(1ull << 39) - 1, "02 05 7F FF FF FF FF"}};
  for (const auto& [v, want] : ints) EXPECT_EQ(hex(_ber_int(v)), want) << v;
  EXPECT_THROW(_ber_int(1ull << 39), blad_snmp);

  // Dots at either end are tolerated. The first two arcs share one octet, 1 * 40 + 3 = 0x2B;
  // larger arcs use 7-bit groups with the top bit set on all but the last, so 128 becomes 81 00.
  EXPECT_EQ(hex(_ber_oid(".1.3.6.")), "06 02 2B 06");
  EXPECT_EQ(hex(_ber_oid("1.3.6.1.4.1.0.128.16384")), "06 0B 2B 06 01 04 01 00 81 00 81 80 00");
  // Refused are fewer than two arcs, empty arcs inside, stray characters, a first arc above 2, a
  // second above 39 under 1, and 2.48, whose first octet would be 2 * 40 + 48 = 128 and no longer
  // fit in seven bits.
  for (const char* bad : {"", "...", "1", "1..3", "1.3.x", "1.3.-6", "1.3.6 ", "3.1", "1.40", "2.48",
                          "1.3.99999999999999999999"}) {
    EXPECT_THROW(_ber_oid(bad), blad_snmp) << bad;
  }
}

TEST(SnmpBer, GetRequestOfTheSystemGroupIs68Octets) {
  const std::string m = _snmp_zapytanie(1, OID_SYSTEMU, "public");
  EXPECT_EQ(hex(m),
            "30 42 02 01 01 04 06 70 75 62 6C 69 63 A0 35 02 01 01 02 01 00 02 01 00 30 2A "
            "30 0C 06 08 2B 06 01 02 01 01 01 00 05 00 "
            "30 0C 06 08 2B 06 01 02 01 01 05 00 05 00 "
            "30 0C 06 08 2B 06 01 02 01 01 02 00 05 00");
  EXPECT_EQ(m.size(), 68u);
}

// ---------------------------------------------------------------- decoder

TEST(SnmpBer, ReadSaturatesAndAlwaysAdvances) {
  const std::string shortform = bytes({0x04, 0x03, 'a', 'b', 'c', 'd'});
  auto el = _ber_read(shortform, 0);
  EXPECT_EQ(el.tag, 0x04);
  EXPECT_EQ(el.zawartosc, "abc");
  EXPECT_EQ(el.dalej, 5u);
  // Long form; contents cut at the end of the data; next position past it.
  const std::string longform = bytes({0x04, 0x82, 0x01, 0x00, 'x'});
  el = _ber_read(longform, 0);
  EXPECT_EQ(el.zawartosc, "x");
  EXPECT_EQ(el.dalej, 4u + 256u);
  // Length octets missing: only those present count, none gives 0; indefinite form reads as 0.
  const std::string partial = bytes({0x30, 0x84, 0x01}), none = bytes({0x30, 0x82}),
                    indefinite = bytes({0x30, 0x80, 0x05});
  EXPECT_EQ(_ber_read(partial, 0).zawartosc, "");
  // The header claims four length octets, so the next position is 2 + 4 plus the length 1 read
  // from the one octet present.
  EXPECT_EQ(_ber_read(partial, 0).dalej, 6u + 1u);
  EXPECT_EQ(_ber_read(none, 0).dalej, 4u);
  EXPECT_EQ(_ber_read(indefinite, 0).dalej, 2u);
  // 127 length octets of 0xFF: the length saturates instead of wrapping.
  const std::string huge = bytes({0x04, 0xFF}) + std::string(127, '\xff') + "z";
  el = _ber_read(huge, 0);
  EXPECT_EQ(el.zawartosc, "z");
  EXPECT_EQ(el.dalej, std::numeric_limits<std::size_t>::max());
  EXPECT_THROW(_ber_read(bytes({0x30}), 0), blad_snmp);
  EXPECT_THROW(_ber_read(bytes({0x30, 0x00}), 2), blad_snmp);
  EXPECT_THROW(_ber_read("", 0), blad_snmp);
  // The largest position is what a saturated length yields, so it has to be refused without adding
  // to it: position + 2 would wrap to 1 and look valid.
  EXPECT_THROW(_ber_read(bytes({0x30, 0x00}), std::numeric_limits<std::size_t>::max()), blad_snmp);
}

TEST(SnmpBer, OidTextAndValueTexts) {
  EXPECT_EQ(_ber_oid_str(bytes({0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x00})), "1.3.6.1.4.1.128");
  EXPECT_EQ(_ber_oid_str(bytes({0x2B, 0x06, 0x81})), "1.3.6");
  EXPECT_EQ(_ber_oid_str(""), "");
  // 0x7F is 127 = 3 * 40 + 7. The decoder shows such a first arc, though the encoder refuses to
  // write one.
  EXPECT_EQ(_ber_oid_str(bytes({0x7F})), "3.7");
  // An arc of 2^70: eleven 7-bit groups.
  EXPECT_EQ(_ber_oid_str(bytes({0x2B, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})),
            "1.3.1180591620717411303424");

  const std::string nine_ff(9, '\xff');
  // Tag 0x02 is signed: FF followed by eight zero octets is -2^64. Tags 0x41, 0x42, 0x43 and 0x46
  // are unsigned, so nine FF octets give 2^72 - 1, beyond 64 bits. Text is trimmed and an invalid
  // UTF-8 octet becomes U+FFFD; 0x40 and 0x44 come out as hex; null and the tags 0x80 to 0x82 give
  // an empty text.
  struct Case {
    int tag;
    std::string payload;
    std::string text;
  } cases[] = {
      {0x04, "  Brama 1\r\n", "Brama 1"},
      {0x04, "ab\xff", "ab\xEF\xBF\xBD"},
      {0x02, bytes({0xFF, 0xFF, 0xFF, 0xFF}), "-1"},
      {0x02, bytes({0x80}), "-128"},
      {0x02, bytes({0x00, 0xFF}), "255"},
      {0x02, "", "0"},
      {0x02, bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0}), "18446744073709551616"},
      {0x02, bytes({0xFF, 0, 0, 0, 0, 0, 0, 0, 0}), "-18446744073709551616"},
      {0x42, bytes({0xFF, 0xFF, 0xFF, 0xFF}), "4294967295"},
      {0x41, "", "0"},
      {0x43, bytes({0x01, 0x00}), "256"},
      {0x46, nine_ff, "4722366482869645213695"},
      {0x06, bytes({0x2B, 0x06, 0x01}), "1.3.6.1"},
      {0x44, bytes({0x9F, 0x78}), "9f78"},
      {0x40, bytes({0xC0, 0xA8, 0x01, 0x40}), "c0a80140"},
      {0x05, "", ""},
      {0x80, "", ""},
      {0x81, "", ""},
      {0x82, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_ber_value(static_cast<std::uint8_t>(c.tag), c.payload), c.text) << c.tag;
  }
}

// A GetResponse built from its parts (the encoder builds the test's answers too).
std::string response(std::uint32_t id, const std::vector<std::pair<std::string, std::string>>& binds,
                     int error_status = 0, int pdu_tag = 0xA2, int outer_tag = 0x30,
                     const std::string& tail = "") {
  std::string vbs;
  // The value arrives already encoded, so a test can bind a tag of its choice. tail is added raw
  // after the bindings, which lets a test end the list with a broken element.
  for (const auto& [oid, value] : binds) vbs += _tlv(0x30, _ber_oid(oid) + value);
  const std::string pdu = _tlv(static_cast<std::uint8_t>(pdu_tag),
                               _ber_int(id) + _ber_int(static_cast<std::uint64_t>(error_status)) +
                                   _ber_int(0) + _tlv(0x30, vbs + tail));
  return _tlv(static_cast<std::uint8_t>(outer_tag), _ber_int(1) + _tlv(0x04, "public") + pdu);
}

const std::string kDescr = "1.3.6.1.2.1.1.1.0", kName = "1.3.6.1.2.1.1.5.0", kId = "1.3.6.1.2.1.1.2.0";

TEST(SnmpOdpowiedz, AcceptsOnlyAMatchingGetResponse) {
  const auto normal = std::vector<std::pair<std::string, std::string>>{
      {kDescr, _tlv(0x04, "  Linux cam\n")},
      {kName, _tlv(0x81, "")},
      {kId, _tlv(0x06, bytes({0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x00}))}};
  EXPECT_EQ(_snmp_odpowiedz(response(7, normal), 7),
            (odpowiedz_snmp{{kDescr, "Linux cam"}, {kId, "1.3.6.1.4.1.128"}}));
  // From here each message differs from the good one in one field: error status, PDU tag, outer
  // tag and request id. Each gives an empty map, not an exception.
  EXPECT_TRUE(_snmp_odpowiedz(response(7, normal, 2), 7).empty());
  EXPECT_TRUE(_snmp_odpowiedz(response(7, normal, 0, 0xA8), 7).empty());
  EXPECT_TRUE(_snmp_odpowiedz(response(7, normal, 0, 0xA2, 0x31), 7).empty());
  EXPECT_TRUE(_snmp_odpowiedz(response(8, normal), 7).empty());
  // A later binding of the same name wins; empty texts are left out.
  EXPECT_EQ(
      _snmp_odpowiedz(
          response(7, {{kName, _tlv(0x04, "a")}, {kName, _tlv(0x04, "b")}, {kDescr, _tlv(0x04, " ")}}), 7),
      (odpowiedz_snmp{{kName, "b"}}));
}

TEST(SnmpOdpowiedz, MalformedAnswersFailWithoutPartialResults) {
  EXPECT_THROW(_snmp_odpowiedz(bytes({0x30}), 1), blad_snmp);
  EXPECT_THROW(_snmp_odpowiedz("", 1), blad_snmp);
  EXPECT_THROW(_snmp_odpowiedz(response(1, {{kName, _tlv(0x04, "ok")}}, 0, 0xA2, 0x30, "\x30"), 1),
               blad_snmp);
  // A message cut after its outer header.
  EXPECT_THROW(_snmp_odpowiedz(bytes({0x30, 0x10, 0x02, 0x01}), 1), blad_snmp);
  // A binding claiming four gigabytes ends the walk instead of overflowing it.
  const std::string big_vb = bytes({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}) + _ber_oid(kName) + _tlv(0x04, "x");
  // The binding's contents are cut at the end of the data, so its name and value are still read;
  // the next position lies far past the end and stops the loop.
  const std::string pdu = _tlv(0xA2, _ber_int(3) + _ber_int(0) + _ber_int(0) + _tlv(0x30, big_vb));
  EXPECT_EQ(_snmp_odpowiedz(_tlv(0x30, _ber_int(1) + _tlv(0x04, "c") + pdu), 3),
            (odpowiedz_snmp{{kName, "x"}}));
}

// ---------------------------------------------------------------- exchange over loopback

// The request id of a GetRequest as the fake agent reads it.
std::uint32_t request_id(const std::string& request) {
  const auto m = _ber_read(request, 0);
  const auto v = _ber_read(m.zawartosc, 0);
  const auto c = _ber_read(m.zawartosc, v.dalej);
  const auto pdu = _ber_read(m.zawartosc, c.dalej);
  std::uint32_t id = 0;
  // Joins the octets big-endian; the leading zero that the encoder adds when the top bit is set
  // just shifts through, so 00 80 gives 128.
  for (unsigned char b : _ber_read(pdu.zawartosc, 0).zawartosc) id = (id << 8) | b;
  return id;
}

TEST(SnmpGet, AsksTheAgentAndIgnoresOtherSenders) {
  udp_socket other;  // another port on the agent's address
  other.bind("127.0.0.1", 0);
  std::uint32_t seen = 0;
  std::string community;
  fake_udp_peer agent([&](const datagram& d) {
    seen = request_id(d.data);
    const auto m = _ber_read(d.data, 0);
    community = _ber_read(m.zawartosc, _ber_read(m.zawartosc, 0).dalej).zawartosc;
    // A well-formed answer from the wrong port comes first and must be dropped.
    other.send_to(response(seen, {{kDescr, _tlv(0x04, "wrong")}}), d.sender, d.sender_port);
    return std::vector<std::string>{
        response(seen, {{kDescr, _tlv(0x04, "RouterOS RB4011")}, {kName, _tlv(0x04, "maszt-3")}})};
  });
  const auto got = snmp_get("127.0.0.1", OID_SYSTEMU, "sekret", 2.0, agent.port());
  EXPECT_EQ(got, (odpowiedz_snmp{{kDescr, "RouterOS RB4011"}, {kName, "maszt-3"}}));
  EXPECT_GE(seen, 1u);
  EXPECT_LE(seen, 2147483647u);
  EXPECT_EQ(community, "sekret");
  EXPECT_EQ(snmp("127.0.0.1", "sekret", 2.0, agent.port()).size(), 2u);
}

TEST(SnmpGet, TimesOutWhenOnlyAnotherAddressAnswers) {
  udp_socket elsewhere;
  // The stray answer carries the right request id and goes to the right port, so only its source
  // can disqualify it.
  elsewhere.bind("127.0.0.2", 0);
  fake_udp_peer agent([&](const datagram& d) {
    elsewhere.send_to(response(request_id(d.data), {{kDescr, _tlv(0x04, "x")}}), d.sender, d.sender_port);
    return std::vector<std::string>{};
  });
  const auto t0 = clk::now();
  try {
    snmp_get("127.0.0.1", OID_SYSTEMU, "public", 1.0, agent.port());
    FAIL() << "no time-out";
  } catch (const blad_snmp& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
  const auto waited = clk::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(agent.received().size(), 1u) << "one request, no retry";
}

TEST(SnmpGet, LiveSourceOperationGivesAnEmptyMapAndOneDebugLine) {
  udp_socket silent;
  // The socket stays bound but is never read, so the request meets silence; an unbound port could
  // be answered with an ICMP error before the time-out.
  silent.bind("127.0.0.1", 0);
  log_capture log;
  auto& logger = kolvarine::log::get("odkrywanie");
  const auto level = logger.level();
  // The debug level makes sure the line reaches the capture, and the old level is restored
  // afterwards because the logger is shared with other tests.
  logger.set_level(spdlog::level::debug);
  const auto t0 = clk::now();
  const auto got = snmp("127.0.0.1", "public", 1.0, silent.local_port());
  const auto waited = clk::now() - t0;
  logger.set_level(level);
  EXPECT_TRUE(got.empty());
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(log.text(), "odkrywanie|debug|snmp 127.0.0.1: timed out\n");
  // An invalid OID fails before any socket exists.
  EXPECT_THROW(snmp_get("127.0.0.1", {"1.3.6.x"}, "public", 5.0, silent.local_port()), blad_snmp);
}

}  // namespace
