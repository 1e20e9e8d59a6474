/*
 * Checks the device search code at three levels: the exact bytes of the requests, the parsers that
 * turn an answer into a JSON record or refuse it, and whole searches over loopback. In the search
 * tests a fake UDP peer passes a datagram to the test's function and sends back the texts it
 * returns, while loopback_targets() points the groups, the broadcast and the ports at that peer. A
 * search returns a map keyed by address, so the tests look at which answer survived under a key,
 * what the peer received and what was logged. The peer and the log capture must exist before the
 * search is called.
 */
#include "odkrywanie/protokoly.hpp"

#include "odkrywanie/tests/fake_udp_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

using namespace kolvarine::odkrywanie;
using kolvarine::ojson;
using kolvarine::net::datagram;
using kolvarine::net::udp_socket;
using kolvarine::odkrywanie::testing::fake_udp_peer;
using kolvarine::odkrywanie::testing::log_capture;
using clk = std::chrono::steady_clock;

// Accepts one letter case only, chosen by `upper`, because the two protocols differ: the SADP
// request carries the UUID in upper case, the ONVIF one in lower case. Length comes first, so the
// fixed indexes used further down are in range.
bool is_uuid4(const std::string& u, bool upper) {
  if (u.size() != 36) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f')))) {
      return false;
    }
  }
  // Lower-casing lets one comparison serve both cases. Index 19 is the first digit of the fourth
  // group and index 14 the first of the third: in 0f1e2d3c-4b5a-4988-a7b6-c5d4e3f2a1b0 they are
  // 'a' and '4', so the text passes.
  const char variant = static_cast<char>(std::tolower(u[19]));
  return u[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// The text between two markers of a request (the UUID of a probe).
std::string between(const std::string& s, const std::string& a, const std::string& b) {
  // The first `a` counts, and `b` is looked for only after its end. For "<Uuid>X</Uuid>" i is 0
  // and j is 7, so the result is substr(6, 1), "X". A missing marker gives an empty text, which
  // is_uuid4() then refuses by its length.
  const auto i = s.find(a);
  if (i == std::string::npos) return {};
  const auto j = s.find(b, i + a.size());
  return j == std::string::npos ? std::string() : s.substr(i + a.size(), j - i - a.size());
}

// ---------------------------------------------------------------- requests

TEST(ZapytaniaProtokolow, SadpInquiryIs124BytesWithAnUpperCaseUuid4) {
  // Two calls must differ, so the generator cannot return a fixed text. It gives lower case; the
  // upper case of the request is made by _sadp_zapytanie(), as the fixed UUID below shows.
  const std::string u = _uuid4();
  EXPECT_TRUE(is_uuid4(u, false)) << u;
  EXPECT_NE(_uuid4(), u);
  EXPECT_EQ(_sadp_zapytanie("0f1e2d3c-4b5a-4988-a7b6-c5d4e3f2a1b0"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>0F1E2D3C-4B5A-4988-A7B6-C5D4E3F2A1B0"
            "</Uuid><Types>inquiry</Types></Probe>");
  // The size does not depend on the UUID drawn: 38 bytes of XML declaration, 7 for <Probe>, 6 + 36
  // + 7 for the Uuid element, 22 for Types and 8 for the closing tag make 124.
  EXPECT_EQ(_sadp_zapytanie(u).size(), 124u);
}

// The UUID is a parameter, so the whole envelope can be compared as text. Here it stays in lower
// case, unlike in the SADP request.
TEST(ZapytaniaProtokolow, OnvifProbeText) {
  EXPECT_EQ(
      _onvif_zapytanie("0f1e2d3c-4b5a-4988-a7b6-c5d4e3f2a1b0"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
      "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><e:Header>"
      "<w:MessageID>uuid:0f1e2d3c-4b5a-4988-a7b6-c5d4e3f2a1b0</w:MessageID>"
      "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
      "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
      "</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>"
      "</e:Body></e:Envelope>");
}

TEST(ZapytaniaProtokolow, DahuaSearchIs96Bytes) {
  // The length 32 is passed because the header holds zero bytes; without it the string would end
  // after the first byte. "DHIP" is a literal of its own because 'D' is a hex digit and would
  // otherwise be read as part of the \x00 escape before it.
  const std::string header(
      "\x20\x00\x00\x00"
      "DHIP"
      "\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x40\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00",
      32);
  EXPECT_EQ(_dahua_zapytanie(),
            header + R"({"method": "DHDiscover.search", "params": {"mac": "", "uni": 1}})");
  // 32 bytes of header and 64 of JSON. The spaces after the colons and commas count, so a compact
  // JSON dump would change the size.
  EXPECT_EQ(_dahua_zapytanie().size(), 96u);
}

// ---------------------------------------------------------------- parsers

TEST(ParseSadp, ReadsExactTagsTrimmedAndNormalisesTheMac) {
  // Whitespace is cut at the ends of a value only: the model loses its leading spaces and its line
  // break, while the line break inside DeviceSN stays. The MAC arrives with dashes and in lower
  // case and has to come out with colons and in upper case.
  const auto r = _parse_sadp(
      "<?xml version=\"1.0\"?><ProbeMatch><Uuid>X</Uuid><Types>inquiry</Types>"
      "<DeviceType>139</DeviceType><DeviceDescription>  DS-2CD2143G2-I\n</DeviceDescription>"
      "<DeviceSN>DS-2CD2143G2-I20230101AAWRJ12345678\n  line two</DeviceSN>"
      "<MAC>a4-14-37-0b-cc-01</MAC><IPv4Address>\r\n 192.168.1.64 </IPv4Address>"
      "<IPv4SubnetMask>255.255.255.0</IPv4SubnetMask><IPv4Gateway>192.168.1.1</IPv4Gateway>"
      "<SoftwareVersion>V5.7.3build 220112</SoftwareVersion></ProbeMatch>");
  ASSERT_TRUE(r);
  // Comparing the dumps checks the set of keys and the values in one step, so an extra or a lost
  // field fails as well as a wrong one.
  EXPECT_EQ(r->dump(), ojson({{"ip", "192.168.1.64"},
                              {"mac", "A4:14:37:0B:CC:01"},
                              {"model", "DS-2CD2143G2-I"},
                              {"sn", "DS-2CD2143G2-I20230101AAWRJ12345678\n  line two"},
                              {"fw", "V5.7.3build 220112"},
                              {"typ_sadp", "139"},
                              {"brama", "192.168.1.1"},
                              {"maska", "255.255.255.0"}})
                           .dump());
}

TEST(ParseSadp, EdgeCases) {
  // Not a SADP answer at all.
  EXPECT_FALSE(_parse_sadp("<Probe><Uuid>X</Uuid><Types>inquiry</Types></Probe>"));
  // An empty datagram is refused in the same way as a foreign one: the parser returns no record,
  // not a record of empty texts.
  EXPECT_FALSE(_parse_sadp(""));
  // DeviceDescription alone is enough; missing elements give empty texts.
  auto r = _parse_sadp("<DeviceDescription>NVR</DeviceDescription>");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["model"], "NVR");
  EXPECT_EQ((*r)["ip"], "");
  // The record has its eight keys even when a single element was present, so callers can read a
  // field without testing for it.
  EXPECT_EQ(r->size(), 8u);
  // A tag with an attribute or a prefix is not the element; colons are kept, only upper-cased.
  r = _parse_sadp(
      "<ProbeMatch><MAC type=\"x\">a4-14-37-0b-cc-01</MAC><s:IPv4Address>1.2.3.4</s:IPv4Address>"
      "<DeviceSN>ab:cd</DeviceSN></ProbeMatch>");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["mac"], "");
  EXPECT_EQ((*r)["ip"], "");
  r = _parse_sadp("<ProbeMatch><MAC>\n a4:14:37:0b:cc:01 \n</MAC></ProbeMatch>");
  EXPECT_EQ((*r)["mac"], "A4:14:37:0B:CC:01");
  // An opening tag without its closing tag gives the empty text.
  r = _parse_sadp("<ProbeMatch><IPv4Address>1.2.3.4</ProbeMatch>");
  EXPECT_EQ((*r)["ip"], "");
}

// Built so that several rules meet in one answer: the scopes are separated by a line break, a
// space and a tab, there are two name scopes, and the addresses are a host name, an IPv6 address,
// a dotted IPv4 address with a port and one with an upper-case scheme.
const char* const kProbeMatch =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope><SOAP-ENV:Body>"
    "<d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:1</wsa:Address>"
    "</wsa:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>"
    "<d:Scopes xmlns:x=\"y\">onvif://www.onvif.org/type/video_encoder\n"
    "  onvif://www.onvif.org/name/Camera%201 onvif://www.onvif.org/hardware/IPC-HDW+2431T\t"
    "onvif://www.onvif.org/location/city/Pozna%C5%84 onvif://www.onvif.org/name/Second"
    "</d:Scopes>"
    "<d:XAddrs>http://camera.local/onvif/device_service http://[fe80::1]/onvif "
    "http://192.168.1.108:8080/onvif/device_service HTTP://10.0.0.1/</d:XAddrs>"
    "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

TEST(ParseOnvif, ReadsServiceAddressesAndScopes) {
  // The sender passed here must not show up in the record, because the service addresses contain a
  // usable one.
  const auto r = _parse_onvif(kProbeMatch, "127.0.0.9", _odkoduj_procenty);
  ASSERT_TRUE(r);
  // "ip" comes from the third address, the first one with a dotted IPv4 host, while "xaddr" is
  // simply the first entry of the list. The first name scope wins over "Second", the location
  // keeps its inner slash, and the joined scopes are separated by single spaces whatever stood
  // between them.
  EXPECT_EQ(r->dump(),
            ojson({{"ip", "192.168.1.108"},
                   {"xaddr", "http://camera.local/onvif/device_service"},
                   {"name", "Camera 1"},
                   {"hardware", "IPC-HDW+2431T"},
                   {"location", "city/Poznań"},
                   {"scopes",
                    "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Camera 1 "
                    "onvif://www.onvif.org/hardware/IPC-HDW+2431T "
                    "onvif://www.onvif.org/location/city/Poznań onvif://www.onvif.org/name/Second"}})
                .dump());
  // Without a decoder the texts stay as written.
  EXPECT_EQ((*_parse_onvif(kProbeMatch, "127.0.0.9"))["name"], "Camera%201");
}

TEST(ParseOnvif, EdgeCases) {
  struct Case {
    const char* xml;
    const char* ip;
    const char* xaddr;
    const char* name;
  };
  const Case cases[] = {
      // No service addresses: the sender; only an upper-case scheme: still the sender.
      {"<ProbeMatch/>", "127.0.0.9", "", ""},
      {"<ProbeMatch><XAddrs>HTTP://10.0.0.1/ https://host/</XAddrs></ProbeMatch>", "127.0.0.9",
       "HTTP://10.0.0.1/", ""},
      // https and a port; numbers taken as written, without a range test.
      {"<ProbeMatch><a:XAddrs x=\"1\">\n https://300.2.3.4:443/x </a:XAddrs></ProbeMatch>", "300.2.3.4",
       "https://300.2.3.4:443/x", ""},
      // A name key in another case is not found; an unclosed Scopes element gives no scopes.
      {"<ProbeMatch><Scopes>onvif://www.onvif.org/Name/A</Scopes></ProbeMatch>", "127.0.0.9", "", ""},
      {"<ProbeMatch><Scopes>onvif://www.onvif.org/name/A</ProbeMatch>", "127.0.0.9", "", ""},
      // The first tag holding XAddrs is the one read, a closing tag with a prefix ends it.
      {"<ProbeMatch><XAddrsX>http://1.1.1.1/</b:XAddrs><XAddrs>http://2.2.2.2/</XAddrs>", "1.1.1.1",
       "http://1.1.1.1/", ""},
  };
  for (const auto& c : cases) {
    const auto r = _parse_onvif(c.xml, "127.0.0.9", _odkoduj_procenty);
    ASSERT_TRUE(r) << c.xml;
    EXPECT_EQ((*r)["ip"], c.ip) << c.xml;
    EXPECT_EQ((*r)["xaddr"], c.xaddr) << c.xml;
    EXPECT_EQ((*r)["name"], c.name) << c.xml;
    // As with SADP, the number of keys is fixed: what is missing is an empty text, not an absent
    // key.
    EXPECT_EQ(r->size(), 6u);
  }
  // Hello and Bye announcements and other hosts' Probes are not answers.
  EXPECT_FALSE(_parse_onvif("<d:Hello><d:XAddrs>http://1.2.3.4/</d:XAddrs></d:Hello>", "127.0.0.9"));
  EXPECT_FALSE(_parse_onvif("<d:Bye/>", "127.0.0.9"));
  // The search's own request names the device type and holds a d:Probe element but no ProbeMatch,
  // so a probe heard on the group does not become a device.
  EXPECT_FALSE(_parse_onvif(_onvif_zapytanie(_uuid4()), "127.0.0.9"));
}

TEST(ParseOnvif, PercentDecoder) {
  // An escape is decoded only when two hex digits follow the percent sign; otherwise the sign
  // stays and reading goes on, so "%zz%41" becomes "%zzA". The decoded bytes are then taken as
  // UTF-8: C5 82 is one letter, while a lone FF or an unfinished C5 becomes the replacement
  // character U+FFFD, and the x after it is kept. A plus is not a space here.
  const std::pair<std::string, std::string> cases[] = {
      {"Camera%201", "Camera 1"},
      {"a+b", "a+b"},
      {"%C5%82%c5%82", "łł"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C5x", "\xEF\xBF\xBDx"},
      {"no escapes", "no escapes"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_odkoduj_procenty(in), out) << in;
}

TEST(ParseDahua, ReadsTheJsonBetweenTheBracesOfAnAnswer) {
  // Zero bytes again call for explicit lengths: 20 bytes of literal and 12 zeros make a 32-byte
  // header, the same size as in the request.
  const std::string answer =
      std::string(
          "\x20\x00\x00\x00"
          "DHIP\x01\x02\x03\x04\x05\x06\x07\x08\x00\x01\x00\x00",
          20) +
      std::string(12, '\0') +
      R"({"mac": "aa", "method": "client.notifyDevInfo", "params": {"deviceInfo": {)"
      R"("DeviceClass": "IPC", "DeviceType": "IPC-HFW2431S", "HttpPort": 80, "MachineName": )"
      R"("Brama \u0141", "Mac": "3c-ef-8c-01-02-03", "SerialNo": "6G0123", "Version": null, )"
      R"("IPv4Address": {"IPAddress": "192.168.1.108", "DefaultGateway": "192.168.1.1", )"
      R"("SubnetMask": "255.255.255.0"}}}})"
      "\xff\x00tail";
  const auto r = _parse_dahua(answer, "127.0.0.9");
  ASSERT_TRUE(r);
  // deviceInfo's own Mac wins over the top-level "aa". Values keep their JSON type: HttpPort stays
  // a number, and a Version that is present but null stays null, whereas a missing member gives an
  // empty text, as the edge cases show.
  EXPECT_EQ(r->dump(), ojson({{"ip", "192.168.1.108"},
                              {"mac", "3C:EF:8C:01:02:03"},
                              {"model", "IPC-HFW2431S"},
                              {"sn", "6G0123"},
                              {"fw", nullptr},
                              {"nazwa", "Brama Ł"},
                              {"klasa", "IPC"},
                              {"http", 80},
                              {"brama", "192.168.1.1"},
                              {"maska", "255.255.255.0"}})
                           .dump());
}

TEST(ParseDahua, EdgeCases) {
  // Passes bare JSON without the 32-byte header. That works because the parser looks for the
  // braces and does not skip a fixed number of bytes.
  auto rec = [](const std::string& json) { return _parse_dahua(json, "127.0.0.9"); };
  // Empty or missing address: the sender.
  EXPECT_EQ(
      (*rec(R"({"params": {"deviceInfo": {"IPv4Address": {"IPAddress": ""}, "SerialNo": "1"}}})"))["ip"],
      "127.0.0.9");
  // A null in place of the address object is treated like an empty address, and the rest of
  // deviceInfo is still used.
  EXPECT_EQ((*rec(R"({"params": {"deviceInfo": {"SerialNo": "1", "IPv4Address": null}}})"))["ip"],
            "127.0.0.9");
  // No deviceInfo but a top-level mac: the sender, the MAC and empty texts.
  auto r = rec(R"({"mac": "3c-ef-8c-01-02-03", "params": {"deviceInfo": {}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), ojson({{"ip", "127.0.0.9"},
                              {"mac", "3C:EF:8C:01:02:03"},
                              {"model", ""},
                              {"sn", ""},
                              {"fw", ""},
                              {"nazwa", ""},
                              {"klasa", ""},
                              {"http", ""},
                              {"brama", ""},
                              {"maska", ""}})
                           .dump());
  // deviceInfo's empty Mac gives way to the top-level one.
  EXPECT_EQ((*rec(R"({"mac": "aa-bb", "params": {"deviceInfo": {"Mac": "", "SerialNo": "1"}}})"))["mac"],
            "AA:BB");
  // Each of these must give no record. In "} {" both braces are present but the last closing one
  // stands before the first opening one, so there is nothing between them to parse. In another
  // host's search the mac is empty and sits inside params, not at the top level.
  const char* none[] = {
      "",
      "no json here",
      "} {",
      R"({"params": {"deviceInfo": {"SerialNo": "1"})",                       // invalid JSON (cut short)
      R"({"params": {"deviceInfo": null}})",                                  // neither deviceInfo nor mac
      R"({"method": "DHDiscover.search", "params": {"mac": "", "uni": 1}})",  // another host's search
      // Members of another shape are skipped, not fatal.
      R"({"params": ["deviceInfo"]})",
      R"({"params": {"deviceInfo": "IPC"}})",
      R"({"params": {"deviceInfo": {"IPv4Address": 5}}})",
      R"({"params": {"deviceInfo": {"IPv4Address": {"IPAddress": 3232235876}}}})",
      R"({"params": {"deviceInfo": {"Mac": 12}}})",
  };
  for (const char* j : none) EXPECT_FALSE(rec(j)) << j;
  // Brackets nested tens of thousands deep (a datagram can hold that many) are not an answer;
  // copying such a value would exhaust the stack.
  const std::string deep = R"({"params": {"deviceInfo": {"DeviceType": )" + std::string(30000, '[') +
                           std::string(30000, ']') + "}}}";
  // The brackets are balanced and the braces closed, so the text is valid JSON and is refused for
  // its depth, not for its syntax. At about 60,000 bytes it still fits the 65,507 bytes that a UDP
  // datagram over IPv4 can carry.
  EXPECT_FALSE(rec(deep));
}

// ---------------------------------------------------------------- searches over loopback

const std::vector<std::string> kTwoAddresses = {"127.0.0.1", "127.0.0.2"};

// An empty `ip` makes an answer that still parses but has no address to be keyed by.
std::string sadp_answer(const std::string& ip, const std::string& model) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProbeMatch><IPv4Address>" + ip +
         "</IPv4Address><MAC>a4-14-37-0b-cc-01</MAC><DeviceDescription>" + model +
         "</DeviceDescription></ProbeMatch>";
}

// Plain loopback addresses take the place of the groups and the broadcast, so a single peer on one
// port hears all three protocols. The local SADP port 0 lets the system choose a free one; a fixed
// port could collide with another program on the machine.
cele_protokolow loopback_targets(std::uint16_t port) {
  cele_protokolow c;
  c.sadp_grupa = c.onvif_grupa = c.dahua_grupa = c.dahua_rozgloszenie = "127.0.0.1";
  c.sadp_port = c.onvif_port = c.dahua_port = port;
  c.sadp_port_lokalny = 0;
  return c;
}

TEST(SzukanieSadp, EveryAddressProbesAndTheLastAnswerWins) {
  fake_udp_peer peer([](const datagram& d) -> std::vector<std::string> {
    if (d.sender == "127.0.0.1") {
      // Two answers of one device: the later one wins; a second device; then an invalid byte
      // inside a value and an answer without an address, which is dropped.
      return {sadp_answer("192.168.1.64", "first"), sadp_answer("192.168.1.64", "second"),
              sadp_answer("192.168.1.65",
                          "DS-\xff"
                          "7608"),
              sadp_answer("", "no-address")};
    }
    return {sadp_answer("192.168.1.64", "third")};
  });
  const auto wynik = sadp(kTwoAddresses, 0.4, loopback_targets(peer.port()));
  ASSERT_EQ(wynik.size(), 2u);
  EXPECT_EQ(wynik.at("192.168.1.64")["model"], "third");
  // The invalid byte is dropped and the text around it joined. This differs from the percent
  // decoder, which puts a replacement character in its place.
  EXPECT_EQ(wynik.at("192.168.1.65")["model"], "DS-7608");
  EXPECT_EQ(wynik.at("192.168.1.65")["mac"], "A4:14:37:0B:CC:01");

  const auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  // A set drops equal values, so two entries prove that the two probes carried different UUIDs.
  std::set<std::string> uuids;
  for (const auto& d : got) {
    EXPECT_EQ(d.data.size(), 124u);
    const auto u = between(d.data, "<Uuid>", "</Uuid>");
    EXPECT_TRUE(is_uuid4(u, true)) << u;
    uuids.insert(u);
  }
  EXPECT_EQ(uuids.size(), 2u) << "a new UUID for every local address";
  EXPECT_EQ(got[0].sender, "127.0.0.1");
  EXPECT_EQ(got[1].sender, "127.0.0.2");
}

TEST(SzukanieSadp, ABindFailureEndsOnlyThatAddress) {
  fake_udp_peer peer([](const datagram&) { return std::vector<std::string>{sadp_answer("10.1.1.1", "m")}; });
  // Port taken on 127.0.0.2 by a socket without address reuse.
  udp_socket holder;
  holder.bind("127.0.0.2", 0);
  auto cele = loopback_targets(peer.port());
  cele.sadp_port_lokalny = holder.local_port();
  log_capture log;
  // The failing address comes first in the list, so a search that stopped at the first error would
  // return nothing. The peer gets one datagram because the bind comes before the send.
  const auto wynik = sadp({"127.0.0.2", "127.0.0.1"}, 0.3, cele);
  EXPECT_EQ(wynik.size(), 1u);
  EXPECT_EQ(wynik.count("10.1.1.1"), 1u);
  EXPECT_EQ(log.text(), "odkrywanie|info|sadp 127.0.0.2: bind 127.0.0.2:" +
                            std::to_string(holder.local_port()) + ": Address already in use\n");
  EXPECT_EQ(peer.received().size(), 1u);
}

TEST(SzukanieSadp, NoListeningTimeStillSendsAndNoAddressSendsNothing) {
  fake_udp_peer peer([](const datagram&) { return std::vector<std::string>{sadp_answer("10.1.1.1", "m")}; });
  const auto t0 = clk::now();
  // The peer does answer, but with a time of 0 or -1 nobody waits for it, so the result is empty
  // although the probes went out.
  EXPECT_TRUE(sadp(kTwoAddresses, 0, loopback_targets(peer.port())).empty());
  EXPECT_TRUE(sadp(kTwoAddresses, -1, loopback_targets(peer.port())).empty());
  EXPECT_TRUE(sadp({}, 3.0, loopback_targets(peer.port())).empty());
  EXPECT_TRUE(onvif({}, 3.0, loopback_targets(peer.port())).empty());
  EXPECT_TRUE(dahua({}, 3.0, loopback_targets(peer.port())).empty());
  // The three calls with an empty address list ask for 3 seconds each. Staying under 2 seconds in
  // total shows that they return at once and do not wait out their time.
  EXPECT_LT(clk::now() - t0, std::chrono::seconds(2));
  // Two addresses in two calls make four datagrams; the calls without addresses add none.
  EXPECT_EQ(peer.received(4).size(), 4u);
}

// The name goes into the scope as written, so a caller can pass percent escapes. Empty `xaddrs`
// leaves an empty element, for which the sender's address is used.
std::string probe_match(const std::string& xaddrs, const std::string& name) {
  return "<d:ProbeMatches><d:ProbeMatch><d:Scopes>onvif://www.onvif.org/name/" + name +
         "</d:Scopes><d:XAddrs>" + xaddrs + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches>";
}

TEST(SzukanieOnvif, OneProbePerCallAndTheLastAnswerWins) {
  fake_udp_peer peer([](const datagram& d) -> std::vector<std::string> {
    if (d.sender == "127.0.0.1") {
      return {"<d:Hello><d:XAddrs>http://10.0.0.7/</d:XAddrs></d:Hello>",
              probe_match("http://10.0.0.7/onvif/device_service", "first"), probe_match("", "no%20address")};
    }
    return {probe_match("http://cam.local/ http://10.0.0.7:80/onvif", "second")};
  });
  const auto cele = loopback_targets(peer.port());
  auto wynik = onvif(kTwoAddresses, 0.4, cele);
  ASSERT_EQ(wynik.size(), 2u);
  EXPECT_EQ(wynik.at("10.0.0.7")["name"], "second");
  EXPECT_EQ(wynik.at("10.0.0.7")["xaddr"], "http://cam.local/");
  // Without service addresses the answer is keyed by its sender.
  EXPECT_EQ(wynik.at("127.0.0.1")["name"], "no address");

  // A second call with no listening time, made just to obtain one more probe. Within a call both
  // local addresses send the same bytes; a new call has a new UUID. SADP differs, drawing one for
  // every address.
  onvif({"127.0.0.1"}, 0, cele);
  const auto got = peer.received(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, got[1].data);
  EXPECT_NE(got[0].data, got[2].data);
  EXPECT_TRUE(is_uuid4(between(got[0].data, "uuid:", "<"), false)) << got[0].data;
}

TEST(SzukanieOnvif, AFailingAddressIsLoggedAndTheOthersGoOn) {
  fake_udp_peer peer(
      [](const datagram&) { return std::vector<std::string>{probe_match("http://10.0.0.8/", "x")}; });
  log_capture log;
  // 256 is too large for an octet, so the bind fails before anything is sent from that address. It
  // stands first to show that the loop carries on with the next one.
  const auto wynik = onvif({"127.0.0.256", "127.0.0.1"}, 0.3, loopback_targets(peer.port()));
  EXPECT_EQ(wynik.count("10.0.0.8"), 1u);
  EXPECT_EQ(log.text(), "odkrywanie|info|onvif 127.0.0.256: bind: not an IPv4 address: 127.0.0.256\n");
}

// 8 bytes of literal and 24 zeros make the 32-byte header. The device address is fixed, so answers
// with different serials fall under the same key.
std::string dahua_answer(const std::string& serial) {
  return std::string(
             "\x20\x00\x00\x00"
             "DHIP",
             8) +
         std::string(24, '\0') +
         R"({"method": "client.notifyDevInfo", "params": {"deviceInfo": {"SerialNo": ")" + serial +
         R"(", "IPv4Address": {"IPAddress": "192.168.1.108"}}}})";
}

TEST(SzukanieDahua, MulticastAndBroadcastGiveOneEntry) {
  // Declared before the peer and so destroyed after it: the peer's function holds a reference to
  // this counter.
  int n = 0;
  fake_udp_peer peer([&n](const datagram& d) {
    // Runs on the peer's thread only.
    return std::vector<std::string>{d.data.size() == 96 ? dahua_answer("SN" + std::to_string(++n)) : ""};
  });
  log_capture log;
  const auto wynik = dahua({"127.0.0.1"}, 0.4, loopback_targets(peer.port()));
  ASSERT_EQ(wynik.size(), 1u);
  EXPECT_EQ(wynik.at("192.168.1.108")["sn"], "SN2");
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, _dahua_zapytanie());
  EXPECT_EQ(got[1].data, _dahua_zapytanie());
  EXPECT_EQ(log.text(), "");
}

TEST(SzukanieDahua, AFailingMulticastIsSilentAndTheBroadcastStillFinds) {
  fake_udp_peer peer([](const datagram&) { return std::vector<std::string>{dahua_answer("B")}; });
  auto cele = loopback_targets(peer.port());
  // Not an IPv4 address, so the send to the group fails. Nothing is logged for that, and the one
  // datagram the peer receives is the broadcast.
  cele.dahua_grupa = "no multicast route";
  log_capture log;
  const auto wynik = dahua({"127.0.0.1"}, 0.3, cele);
  EXPECT_EQ(wynik.count("192.168.1.108"), 1u);
  EXPECT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(log.text(), "");
  // A failing broadcast ends that address with a log line.
  cele.dahua_rozgloszenie = "nowhere";
  // The group still fails as well, yet the log names only the broadcast's destination. The log was
  // empty up to this point, so the line compared below comes from this call alone.
  EXPECT_TRUE(dahua({"127.0.0.1"}, 0.3, cele).empty());
  EXPECT_EQ(log.text(), "odkrywanie|info|dahua 127.0.0.1: sendto: not an IPv4 address: nowhere\n");
}

}  // namespace
