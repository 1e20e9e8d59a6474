/*
 * Tests the live network source end to end against servers on loopback, and the page-text helpers
 * directly. The fixture turns on the loopback-only guard before its tests, so probes to other
 * addresses are refused rather than sent. A typical test starts fake servers, puts their ports
 * into konfiguracja_sieci, builds the source from it and compares the answer; ports that must stay
 * silent come from closed_port. A fake server has to stay alive until the operation under test
 * returns.
 */
#include "odkrywanie/zrodlo_sieci.hpp"

#include "odkrywanie/tests/fake_udp_peer.hpp"
#include "lib/net/guard.hpp"
#include "lib/testing/fake_servers.hpp"
#include "lib/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace odk = kolvarine::odkrywanie;
namespace kt = kolvarine::testing;
using kolvarine::ojson;
using namespace std::chrono_literals;

namespace {

class ZrodloSieci : public ::testing::Test {
 protected:
  void SetUp() override { kolvarine::net::set_loopback_only_for_tests(true); }

  // A source whose three HTTP destinations are the given loopback ports (closed when 0).
  static odk::ZrodloSieciOdkrywanie zrodlo(int http, int https, std::size_t limit = 2u << 20) {
    // A port of 0 becomes a closed one, so that scheme gives no answer; the default limit, 2u <<
    // 20, is 2097152 bytes.
    odk::konfiguracja_sieci k;
    k.port_http = http ? http : kt::closed_port();
    k.port_https = https ? https : kt::closed_port();
    k.limit_tresci = limit;
    return odk::ZrodloSieciOdkrywanie(1.2, 48, k);
  }

  // The fingerprint of a host whose "/" answers over plain HTTP with this body and status.
  static ojson odcisk(const std::string& body, int status = 200, kt::Headers headers = {}) {
    kt::FakeHttpServer srv([&](const kt::FakeRequest& r) -> kt::FakeReply {
      if (r.target == "/") return {status, headers, body};
      return {404, {}, ""};
    });
    return zrodlo(srv.port(), 0).http("127.0.0.1");
  }
};

// std::string(n, c) repeats a single byte, while a letter such as ł takes two in UTF-8, hence
// whole strings here.
std::string powtorz(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST_F(ZrodloSieci, Defaults) {
  const odk::ZrodloSieciOdkrywanie z;
  EXPECT_EQ(z.nazwa(), "sieć");
  EXPECT_DOUBLE_EQ(z.timeout(), 1.2);
  EXPECT_EQ(z.watki(), 48);
  EXPECT_TRUE(z.ma_onvif() && z.ma_dahua() && z.ma_snmp());
  EXPECT_EQ(odk::PORTY, (std::vector<int>{80, 443, 554, 8000, 8291, 22, 161}));
  EXPECT_EQ(z.konfiguracja().porty_zyje, (std::vector<int>{80, 554, 8000, 443}));
  EXPECT_EQ(z.konfiguracja().zyje.limit_pingu, 4000ms);
  EXPECT_EQ(z.konfiguracja().zyje.limit_portu, 600ms);
  EXPECT_EQ(z.konfiguracja().limit_portu, 500ms);
  const odk::ZrodloSieciOdkrywanie inne(2.5, 8);
  EXPECT_DOUBLE_EQ(inne.timeout(), 2.5);
  EXPECT_EQ(inne.watki(), 8);
}

TEST_F(ZrodloSieci, ArpReadsTheSystemTable) {
  const auto plik =
      std::filesystem::temp_directory_path() / ("kolv-arp-" + std::to_string(std::random_device{}()));
  // The temporary stream closes at the end of the statement, so the table is on disk before arp()
  // opens it. The second row has flags 0x0 and an all-zero address, meaning no resolved neighbour,
  // and must not appear.
  std::ofstream(plik) << "IP address       HW type     Flags       HW address            Mask     Device\n"
                         "192.168.1.64     0x1         0x2         44:19:b6:0a:0b:0c     *        eth0\n"
                         "192.168.1.65     0x1         0x0         00:00:00:00:00:00     *        eth0\n";
  odk::konfiguracja_sieci k;
  k.plik_arp = plik.string();
  {
    odk::testing::log_capture log;
    EXPECT_EQ(odk::ZrodloSieciOdkrywanie(1.2, 48, k).arp(),
              (odk::tablica_arp{{"192.168.1.64", "44:19:B6:0A:0B:0C"}}));
    EXPECT_EQ(log.text(), "");
  }
  // With the file gone the table is empty and nothing is thrown; the failure shows as one info
  // line.
  std::filesystem::remove(plik);
  odk::testing::log_capture log;
  EXPECT_TRUE(odk::ZrodloSieciOdkrywanie(1.2, 48, k).arp().empty());
  const std::string linie = log.text();
  EXPECT_EQ(linie.rfind("odkrywanie|info|arp: ", 0), 0u) << linie;
  EXPECT_EQ(std::count(linie.begin(), linie.end(), '\n'), 1);
}

TEST_F(ZrodloSieci, LocalAddressesMergedWithoutLoopbackSortedAsText) {
  EXPECT_EQ(odk::_polacz_lokalne_ipv4({"192.168.1.9", "127.0.1.1", "10.0.0.10"},
                                      {"127.0.0.1", "10.0.0.9", "192.168.1.9", "192.168.1.10"}),
            (std::vector<std::string>{"10.0.0.10", "10.0.0.9", "192.168.1.10", "192.168.1.9"}));
  EXPECT_TRUE(odk::_polacz_lokalne_ipv4({}, {"127.0.0.1"}).empty());
}

TEST_F(ZrodloSieci, PingIsTheLivenessTestWithTheSourcePorts) {
  kt::TcpListener port;
  odk::konfiguracja_sieci k;
  k.zyje.ping = "/nonexistent/ping";
  k.porty_zyje = {kt::closed_port(), port.port()};
  EXPECT_TRUE(odk::ZrodloSieciOdkrywanie(1.2, 48, k).ping("127.0.0.1"));
  k.porty_zyje = {kt::closed_port()};
  EXPECT_FALSE(odk::ZrodloSieciOdkrywanie(1.2, 48, k).ping("127.0.0.1"));
}

TEST_F(ZrodloSieci, NoAnswerGivesTheInitialFingerprint) {
  EXPECT_EQ(zrodlo(0, 0).http("127.0.0.1"), odk::nowy_odcisk_http());
  // Outside loopback the guard refuses; an address that is no host never becomes a URL.
  for (const char* ip : {"192.0.2.1", "127.0.0.1/@x", "127.0.0.1:1", "a b", ""})
    EXPECT_EQ(zrodlo(0, 0).http(ip), odk::nowy_odcisk_http()) << ip;
}

// The redirect from the root is followed and the fields are taken from the page reached, so the
// Server header of the 302 is lost. The HTTPS page only sets https: title, server, realm and text
// stay those of the HTTP answer.
TEST_F(ZrodloSieci, FinalResponsesOfBothSchemesAndTheIsapiProbe) {
  kt::FakeHttpServer http([](const kt::FakeRequest& r) -> kt::FakeReply {
    if (r.target == "/")
      return {302, {{"Location", "/doc/page/login.asp"}, {"Server", "przekierowanie"}}, ""};
    if (r.target == "/doc/page/login.asp")
      return {401,
              {{"Server", "App-webs/"},
               {"WWW-Authenticate", "Digest realm=\"IP Camera\", nonce=\"1\", qop=\"auth\""},
               {"www-authenticate", "Basic realm=\"IP Camera\""}},
              "<html><HEAD><TITLE>\n   Kamera   IP\n\t  wejście  </TITLE></HEAD><body>Zaloguj  "
              "się</body></html>"};
    if (r.target == "/ISAPI/System/deviceInfo") return {401, {}, ""};
    return {404, {}, ""};
  });
  kt::FakeHttpServer https(
      [](const kt::FakeRequest&) -> kt::FakeReply {
        return {
            200, {{"Server", "inny"}, {"WWW-Authenticate", "Basic realm=\"x\""}}, "<title>Drugi</title>inny"};
      },
      true);
  const ojson o = zrodlo(http.port(), https.port()).http("127.0.0.1");
  const ojson oczekiwany = {
      {"tytul", "Kamera IP wejście"},
      {"server", "App-webs/"},
      {"https", true},
      {"isapi", true},
      {"airos", false},
      {"routeros", false},
      // Both challenge lines of the final response, as one header value.
      {"realm", "Digest realm=\"IP Camera\", nonce=\"1\", qop=\"auth\", Basic realm=\"IP Camera\""},
      {"tekst", " Kamera IP wejście Zaloguj się "}};
  EXPECT_EQ(o, oczekiwany);
  EXPECT_EQ(o.dump(), oczekiwany.dump());  // key order too
  for (const auto& r : http.requests()) EXPECT_EQ(r.header("User-Agent"), "");
}

// Status 500 is still an answer. With the plain port closed, the HTTPS response supplies the
// server field.
TEST_F(ZrodloSieci, HttpsAloneWithAnErrorStatusCounts) {
  kt::FakeHttpServer https(
      [](const kt::FakeRequest&) -> kt::FakeReply {
        return {500, {{"Server", "lighttpd"}}, ""};
      },
      true);
  const ojson o = zrodlo(0, https.port()).http("127.0.0.1");
  EXPECT_EQ(o["https"], true);
  EXPECT_EQ(o["server"], "lighttpd");
  EXPECT_EQ(o["tekst"], "");
}

// The routeros mark is matched without regard to case in the title but exactly in the body:
// lower-case body text gives false. For airos, a title that is only the name, whatever its case
// and outer blanks, still sets the flag but is reported empty; airOS 8 - logowanie has more to it
// and is kept.
TEST_F(ZrodloSieci, AirosAndRouterosTests) {
  struct Przypadek {
    std::string body;
    bool airos;
    bool routeros;
    std::string tytul;
  } przypadki[] = {
      {"<title>  UbiQuiti </title>", true, false, ""},
      {"<title>AIROS</title>", true, false, ""},
      {"<title>airOS 8 - logowanie</title>", true, false, "airOS 8 - logowanie"},
      {"<title>Login</title><script src=/UBNT.js>", true, false, "Login"},
      {"<title>Login</title>routeros w małych literach", false, false, "Login"},
      {"<title>Login</title>RouterOS v6", false, true, "Login"},
      {"<title>routeros router</title>", false, true, "routeros router"},
      {"<title>Login</title>MikroTik", false, true, "Login"},
      {"<title>Kamera</title>", false, false, "Kamera"},
  };
  for (const auto& p : przypadki) {
    const ojson o = odcisk(p.body);
    EXPECT_EQ(o["airos"], p.airos) << p.body;
    EXPECT_EQ(o["routeros"], p.routeros) << p.body;
    EXPECT_EQ(o["tytul"], p.tytul) << p.body;
  }
}

// The two flags do not exclude each other: one title can set both. The HTTPS title x neither
// replaces the HTTP one nor clears a flag.
TEST_F(ZrodloSieci, TitleFoundOverHttpMakesTheHttpsPageCount) {
  kt::FakeHttpServer http([](const kt::FakeRequest& r) -> kt::FakeReply {
    return {r.target == "/" ? 200 : 404, {}, "<title>RouterOS airOS</title>"};
  });
  kt::FakeHttpServer https(
      [](const kt::FakeRequest&) -> kt::FakeReply {
        return {200, {}, "<title>x</title>"};
      },
      true);
  const ojson o = zrodlo(http.port(), https.port()).http("127.0.0.1");
  EXPECT_EQ(o["tytul"], "RouterOS airOS");
  EXPECT_TRUE(o["airos"].get<bool>() && o["routeros"].get<bool>() && o["https"].get<bool>());
}

// The probe accepts 401 outright, and 200 only with DeviceInfo in the body; that word under 403
// does not count. Unlike the root page, it does not follow a redirect: /cel would answer with
// DeviceInfo, so following would turn the fourth case true.
TEST_F(ZrodloSieci, IsapiProbe) {
  struct Przypadek {
    kt::FakeReply odpowiedz;
    bool isapi;
  } przypadki[] = {
      {{401, {}, ""}, true},
      {{200, {}, "<?xml version=\"1.0\"?><DeviceInfo xmlns=\"urn:psialliance-org\"><model>DS-2CD</model>"},
       true},
      {{200, {}, "<html>not here</html>"}, false},
      {{302, {{"Location", "/cel"}}, ""}, false},
      {{403, {}, "<DeviceInfo>"}, false},
  };
  for (const auto& p : przypadki) {
    kt::FakeHttpServer srv([&](const kt::FakeRequest& r) -> kt::FakeReply {
      if (r.target == "/ISAPI/System/deviceInfo") return p.odpowiedz;
      if (r.target == "/cel") return {200, {}, "<DeviceInfo>"};
      return {404, {}, ""};
    });
    EXPECT_EQ(zrodlo(srv.port(), 0).http("127.0.0.1")["isapi"], p.isapi) << p.odpowiedz.status;
    for (const auto& r : srv.requests()) EXPECT_NE(r.target, "/cel");  // a redirect is not followed
  }
}

// In the first case 59995 blanks leave room for 5 of the 10 characters after them, and the blanks
// then shrink to one. A cut at 60000 bytes would have ended inside the third letter.
TEST_F(ZrodloSieci, TextAndTitleCuts) {
  // The text is taken from the first 60000 characters (not bytes) before tags and blanks go.
  EXPECT_EQ(odcisk(std::string(59995, ' ') + "ąęśćźżółń!")["tekst"], " ąęśćź");
  // After the clean-up a second cut leaves at most 6000 characters.
  EXPECT_EQ(odcisk(std::string(7000, 'a'))["tekst"], std::string(6000, 'a'));
  EXPECT_EQ(odcisk("<title>" + powtorz("ł", 100) + "</title>")["tytul"], powtorz("ł", 80));
  // The title search reads the whole body.
  EXPECT_EQ(odcisk(std::string(70000, 'x') + "<title>Późny</title>")["tytul"], "Późny");
  // Runs of blanks shrink to one but the ends are not trimmed, so this is not an empty text.
  EXPECT_EQ(odcisk(" \r\n\t ")["tekst"], " ");
  EXPECT_EQ(odcisk("<b>x</b>")["tekst"], " x ");
  EXPECT_EQ(odcisk("")["tekst"], "");
  EXPECT_EQ(odcisk("<br><br>")["tekst"], " ");
  // Declared charset.
  EXPECT_EQ(odcisk("<title>Wej\xb6\x63ie</title>", 200,
                   {{"Content-Type", "text/html; charset=iso-8859-2"}})["tytul"],
            "Wejście");
}

TEST(TrescStrony, TagsBlanksAndTitle) {
  // A tag runs from an opening bracket to the next closing one with at least one character between
  // them, which may be a line break or a second opening bracket; an empty pair and an unclosed
  // bracket stay as text. U+00A0, U+2003 and 0x1F count as blanks too.
  struct Przypadek {
    const char* tresc;
    const char* tekst;
  } teksty[] = {
      {"<<a>b", " b"},         {"a<>b", "a<>b"},     {"a<b", "a<b"},
      {"x<a\nb>y", "x y"},     {"a<b>c<d", "a c<d"}, {"\u00a0a\u2003\t b\x1f", " a b "},
      {"<p>ą</p>\r\n", " ą "},
  };
  for (const auto& p : teksty) EXPECT_EQ(odk::_tekst_strony(p.tresc), p.tekst) << p.tresc;
  EXPECT_EQ(odk::_tytul_strony("<TITLE>a</title><title>b</title>"), "a");
  EXPECT_EQ(odk::_tytul_strony("</title><Title> x\n y </TITLE>"), "x y");
  // An empty title differs from none: it gives an empty text, while an unclosed or spaced tag
  // gives nullopt.
  EXPECT_EQ(odk::_tytul_strony("<title></title>"), "");
  EXPECT_EQ(odk::_tytul_strony("<title>bez końca"), std::nullopt);
  EXPECT_EQ(odk::_tytul_strony("<title >x</title>"), std::nullopt);
}

TEST_F(ZrodloSieci, BodyOverTheCapIsCut) {
  // Over 4 MiB against a cap of 65536 bytes: the response is cut and still used, so the title at
  // its start is found.
  const std::string body = "<title>Duży</title>" + std::string(4 << 20, 'x') + "<title>za limitem</title>";
  kt::FakeHttpServer srv([&](const kt::FakeRequest& r) -> kt::FakeReply {
    return {r.target == "/" ? 200 : 404, {}, body};
  });
  const ojson o = zrodlo(srv.port(), 0, 64 * 1024).http("127.0.0.1");
  EXPECT_EQ(o["tytul"], "Duży");
  EXPECT_EQ(kolvarine::utf8::length(o["tekst"].get<std::string>()), 6000u);
}

TEST_F(ZrodloSieci, PortyInProbeOrder) {
  kt::TcpListener a, b;
  odk::konfiguracja_sieci k;
  // Listed with the higher port first: the result keeps the probe order, it is not sorted.
  const int wyzszy = std::max(a.port(), b.port()), nizszy = std::min(a.port(), b.port());
  k.porty = {wyzszy, kt::closed_port(), nizszy};
  const odk::ZrodloSieciOdkrywanie z(1.2, 48, k);
  EXPECT_EQ(z.porty("127.0.0.1"), (odk::lista_portow{wyzszy, nizszy}));
  k.porty = {kt::closed_port()};
  EXPECT_TRUE(odk::ZrodloSieciOdkrywanie(1.2, 48, k).porty("127.0.0.1").empty());
  k.porty = {80, 443};
  EXPECT_TRUE(odk::ZrodloSieciOdkrywanie(1.2, 48, k).porty("192.0.2.1").empty());  // guarded
}

TEST_F(ZrodloSieci, ProtocolOperationsUseTheSourceSettings) {
  // The peer records datagrams and never replies, so each operation has to end with its empty
  // result.
  odk::testing::fake_udp_peer peer([](const kolvarine::net::datagram&) { return std::vector<std::string>{}; });
  odk::konfiguracja_sieci k;
  k.cele.sadp_grupa = k.cele.onvif_grupa = k.cele.dahua_grupa = k.cele.dahua_rozgloszenie = "127.0.0.1";
  k.cele.sadp_port = k.cele.onvif_port = k.cele.dahua_port = peer.port();
  k.cele.sadp_port_lokalny = 0;
  k.lokalne_ipv4 = std::vector<std::string>{"127.0.0.1"};
  k.port_snmp = peer.port();
  const odk::ZrodloSieciOdkrywanie z(0.2, 48, k);
  EXPECT_TRUE(z.sadp(0.1).empty());
  EXPECT_TRUE(z.onvif(0.1).empty());
  EXPECT_TRUE(z.dahua(0.1).empty());
  EXPECT_TRUE(z.snmp("127.0.0.1", "tajna").empty());
  const auto got = peer.received(4);
  ASSERT_GE(got.size(), 4u);
  EXPECT_NE(got[0].data.find("<Types>inquiry</Types>"), std::string::npos);
  EXPECT_NE(got[1].data.find("NetworkVideoTransmitter"), std::string::npos);
  // back() instead of index 3, as the dahua search may send to both its group and its broadcast
  // address. The community travels in the datagram as plain text.
  EXPECT_NE(got.back().data.find("tajna"), std::string::npos);
}
