/*
 * Checks how ZrodloSieci picks a client and what it does when nothing can be asked. Maker and
 * model give an API family through api_marki; cameras and recorders then go to that family's
 * client, and a recorder whose family has none gets the liveness test from konfiguracja_sieci
 * instead. That test is a function passed in, which lets cases here decide who is alive without a
 * ping. The later tests use fake devices mapped to loopback and judge by the answers, the requests
 * received and the lines logged.
 */
#include "monitor/zrodlo_sieci.hpp"

#include "monitor/tests/urzadzenia_testowe.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kolvarine::monitor {
namespace {

using namespace std::chrono_literals;
using testing::TestSieci;
using testing::Urzadzenie;
namespace kt = kolvarine::testing;

// The first rule that fits wins, so moving one changes the family of entries that fit two. Maker
// tests differ in strictness: "dahua" may stand anywhere, "axis" must come at the start, and "unv"
// has to be a whole word, so "unvx" is onvif.
TEST(ApiMarki, FamiliesInTestOrder) {
  struct Przypadek {
    const char* producent;
    const char* model;
    const char* rodzina;
  } przypadki[] = {
      {"Hikvision", "", "hikvision"},
      {"", "ds-2cd2143g0", "hikvision"},
      {"", "iDS-7208", "hikvision"},
      {"Dahua", "DS-7608NI", "hikvision"},         // the model test of the first rule wins
      {"Zhejiang DAHUA Technology", "", "dahua"},  // anywhere, any case
      {"", "nvr4208-8p", "dahua"},
      {"", "ipc-hfw2431s", "dahua"},
      {"", "SD49225", "dahua"},
      {"", "SD3A", "onvif"},           // SD3 is no listed prefix
      {"Reolink", "NVR-16", "dahua"},  // Dahua's model prefixes come before Reolink's maker
      {"hikvision digital", "NVR", "hikvision"},
      {"REOLINK", "", "reolink"},
      {"", "RLC-810A", "reolink"},
      {"", "rln8-410", "reolink"},
      {"", "RLCX", "reolink"},
      {"UNV", "", "uniview"},
      {"unv technologies", "", "uniview"},
      {"Zhejiang Uniview", "", "uniview"},
      {"unvx", "", "onvif"},
      {"AXIS Communications", "", "axis"},
      {"the axis", "", "onvif"},
      {"Łódź Kamery", "", "onvif"},
      {"", "", "onvif"},
  };
  for (const auto& p : przypadki)
    EXPECT_EQ(api_marki(p.producent, p.model), p.rodzina) << p.producent << "/" << p.model;
  EXPECT_TRUE(jest_dahua("xx dahua xx"));
  EXPECT_TRUE(jest_dahua("", "psdw5631s"));
  EXPECT_FALSE(jest_dahua("Hikvision", "DS-2CD"));
  // IPC-HFW passes above and IPC-HDX does not, so "IPC-" alone decides nothing.
  EXPECT_FALSE(jest_dahua("", "IPC-HDX"));
}

TEST(ZrodloSieciStale, NameTimeoutAndSkipMeaning) {
  ZrodloSieci z;
  EXPECT_EQ(z.nazwa(), "sieć");
  // Here no answer is not a skip, unlike for the dump files.
  EXPECT_FALSE(z.brak_to_pominiecie());
  EXPECT_EQ(z.timeout(), 6000ms);
  EXPECT_EQ(ZrodloSieci(2.5).timeout(), 2500ms);
  // The timeout is held between 1 ms and 24 h. 0.0001 s is 0.1 ms and is raised to 1 ms, as are
  // negative values and NaN; infinity and 1e300 stop at 24 h, being far beyond what an integer
  // count of milliseconds can hold.
  EXPECT_EQ(ZrodloSieci(0.0001).timeout(), 1ms);
  EXPECT_EQ(ZrodloSieci(-3).timeout(), 1ms);
  EXPECT_EQ(ZrodloSieci(std::nan("")).timeout(), 1ms);
  EXPECT_EQ(ZrodloSieci(std::numeric_limits<double>::infinity()).timeout(), 24h);
  EXPECT_EQ(ZrodloSieci(1e300).timeout(), 24h);
}

// Replaces only the liveness test; the other settings keep their defaults.
konfiguracja_sieci zyje_jak(std::function<bool(const std::string&)> f) {
  konfiguracja_sieci k;
  k.zyje = std::move(f);
  return k;
}

TEST(ZrodloSieciPing, LivenessAnswerOrNothingWhenTheTestFails) {
  std::vector<std::string> pytane;
  ZrodloSieci zywe(6.0, zyje_jak([&](const std::string& ip) {
                     pytane.push_back(ip);
                     return true;
                   }));
  ZrodloSieci martwe(6.0, zyje_jak([](const std::string&) { return false; }));
  // A test that throws has learned nothing, so ping gives nullopt and not false.
  ZrodloSieci psute(6.0, zyje_jak([](const std::string&) -> bool { throw std::runtime_error("no ping"); }));
  testing::PrzechwytLogu log;

  EXPECT_EQ(zywe.ping("127.0.0.5"), true);
  EXPECT_EQ(martwe.ping("127.0.0.5"), false);
  EXPECT_EQ(psute.ping("127.0.0.5"), std::nullopt);
  EXPECT_EQ(pytane, std::vector<std::string>{"127.0.0.5"});

  // A recorder of a family without its own client: the liveness test stands in.
  EXPECT_EQ(to_json_text(*zywe.nvr_status("127.0.0.6", "admin", "x", "Axis", "")),
            R"({"kanaly": {}, "wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": null, )"
            R"("czas": "", "kamery_zdalne": {}, "api": "ping"})");
  // A dead recorder is an answer with _blad; here only a test that throws leaves nvr_status with
  // nullopt.
  EXPECT_EQ(to_json_text(*martwe.nvr_status("127.0.0.6", "", "", "Nieznany", "X1")),
            R"({"_blad": "brak odpowiedzi"})");
  EXPECT_EQ(psute.nvr_status("127.0.0.6"), std::nullopt);
  EXPECT_EQ(log.tekst(), "");  // a failed liveness test is not logged
  EXPECT_TRUE(static_cast<bool>(konfiguracja_sieci().zyje));
}

class Dyspozycja : public TestSieci {};

TEST_F(Dyspozycja, CamerasAndRecordersGoToTheirFamilyClient) {
  Urzadzenie hik(
      "127.0.0.41", 80,
      kt::digest_auth(
          "admin", "h",
          testing::trasy({
              {"/ISAPI/System/deviceInfo", {200, {}, "<DeviceInfo><model>DS-2CD</model></DeviceInfo>"}},
              {"/ISAPI/ContentMgmt/InputProxy/channels/status",
               {200, {}, "<L><C><id>1</id><online>true</online></C></L>"}},
          })));
  // Dahua counts channels from 0, so states[0].channel=0 is expected as "1", whereas the Hikvision
  // id 1 stays 1.
  Urzadzenie dahua(
      "127.0.0.42", 80,
      kt::digest_auth("admin", "d",
                      testing::trasy({
                          {"/cgi-bin/magicBox.cgi?action=getSystemInfo",
                           {200, {}, "deviceType=IPC-HFW\r\nserialNumber=S1\r\n"}},
                          {"/cgi-bin/LogicDeviceManager.cgi?action=getCameraState&uniqueChannels=-1",
                           {200, {}, "states[0].channel=0\r\nstates[0].connectionState=Connected\r\n"}},
                      })));
  // Alive for all, yet a recorder sent to the liveness test by mistake would show up: its kanaly
  // would be {}.
  ZrodloSieci z(6.0, zyje_jak([](const std::string&) { return true; }));

  const auto kam =
      z.kamera_info("127.0.0.41", "admin", "h", "Hikvision", "", "http://127.0.0.41/onvif/device_service");
  ASSERT_TRUE(kam);
  EXPECT_EQ((*kam)["model"], "DS-2CD");
  EXPECT_FALSE(kam->contains("_api"));
  EXPECT_EQ((*z.nvr_status("127.0.0.41", "admin", "h", "", "DS-7608"))["kanaly"], ojson({{"1", true}}));

  const auto dk = z.kamera_info("127.0.0.42", "admin", "d", "", "IPC-HFW2431", "http://x/");
  ASSERT_TRUE(dk);
  EXPECT_EQ((*dk)["_api"], "dahua");
  EXPECT_EQ((*z.nvr_status("127.0.0.42", "admin", "d", "Dahua"))["kanaly"], ojson({{"1", true}}));
  // An xaddr was passed in for this camera; its maker's client must leave it alone.
  for (const auto& r : hik.zadania()) EXPECT_EQ(r.target.find("onvif"), std::string::npos);
}

TEST_F(Dyspozycja, UnusableAddressesSendNothing) {
  testing::PrzechwytLogu log;
  Urzadzenie pulapka("1.2.3.4", 80, [](const kt::FakeRequest&) -> kt::FakeReply { return {200, {}, "x"}; });
  Urzadzenie pulapka_y("y", 80, [](const kt::FakeRequest&) -> kt::FakeReply { return {200, {}, "x"}; });
  Urzadzenie pulapka_tls(
      "1.2.3.4", 443,
      [](const kt::FakeRequest&) -> kt::FakeReply {
        return {200, {}, "{}"};
      },
      true);
  ZrodloSieci z(2.0);
  for (const char* ip : {"a/b", "x@y", "1.2.3.4/../", " 10.0.0.1", "[::1", "h:99999"}) {
    EXPECT_EQ(z._isapi(ip, "/ISAPI/System/deviceInfo", "admin", "tajne-haslo"), std::nullopt) << ip;
    EXPECT_EQ(z._dahua_get(ip, "/cgi-bin/x", "admin", "tajne-haslo"), std::nullopt) << ip;
    EXPECT_EQ(z.airos_status(ip, "ubnt", "tajne-haslo"), std::nullopt) << ip;
  }
  EXPECT_TRUE(pulapka.zadania().empty());
  EXPECT_TRUE(pulapka_y.zadania().empty());
  EXPECT_TRUE(pulapka_tls.zadania().empty());
  const auto linie = log.linie();
  // 6 addresses times 3 calls give 18 lines. Counting from 0, line n belongs to address n / 3 and
  // call n % 3: 13 is address 4, "[::1", and call 1, _dahua_get.
  ASSERT_EQ(linie.size(), 18u);
  EXPECT_EQ(linie[0],
            "monitor|info|ISAPI a/b/ISAPI/System/deviceInfo: address is no IPv4 address or host name");
  EXPECT_EQ(linie[2], "monitor|info|airOS a/b: address is no IPv4 address or host name");
  EXPECT_EQ(linie[13], "monitor|info|Dahua [::1/cgi-bin/x: address has an unclosed \"[\"");
  EXPECT_EQ(log.tekst().find("tajne-haslo"), std::string::npos);
}

}  // namespace
}  // namespace kolvarine::monitor
