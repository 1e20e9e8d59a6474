// Whole scans through the live source against fake devices on 127.0.0.x.
#include "monitor/zrodlo_sieci.hpp"

#include "monitor/tests/fixture.hpp"
#include "monitor/tests/onvif_testowy.hpp"
#include "monitor/tests/urzadzenia_testowe.hpp"

#include <gmock/gmock.h>

namespace kolvarine::monitor {
namespace {

namespace kt = kolvarine::testing;
using ::testing::UnorderedElementsAre;
using testing::Urzadzenie;

// Fixture for scans that go through the real ZrodloSieci while fake servers on loopback addresses
// play the devices. A test registers devices with urz, sets their maker with producent, starts an
// Urzadzenie server per answering device, then passes the result of zrodlo to skanuj and reads
// back the database. The servers must be up before skanuj runs, because that is when the source
// connects.
class SkanSieci : public testing::BazaTest {
 protected:
  // The base class is set up first and, in TearDown, taken down last, so the network switches are
  // changed while the database fixture exists.
  void SetUp() override {
    BazaTest::SetUp();
    net::set_loopback_only_for_tests(true);
  }
  void TearDown() override {
    net::clear_test_connect_to();
    BazaTest::TearDown();
  }
  // Runs after urz, since an UPDATE for an id that is not in the table changes nothing. The bound
  // values follow the order of the question marks: maker first, then id.
  void producent(std::int64_t id, const std::string& p) {
    sql("UPDATE urzadzenia SET producent = ? WHERE id = ?", {p, id});
  }
  // The live source with a liveness test that knows these addresses.
  ZrodloSieci zrodlo(std::map<std::string, bool> zywe) {
    konfiguracja_sieci k;
    // The map is captured by value because the test outlives neither it nor needs it: the callback
    // is kept in the source after this function has returned. An address missing from the map
    // counts as dead, the same as one listed with false.
    k.zyje = [zywe](const std::string& ip) {
      const auto it = zywe.find(ip);
      return it != zywe.end() && it->second;
    };
    return ZrodloSieci(3.0, k);
  }
  // Turns each measurement into "name kind ok", for example "Switch B ping 0", so that
  // expectations need no ids. The inner join leaves out a measurement whose device is not in the
  // register.
  std::vector<std::string> pomiary() {
    std::vector<std::string> out;
    for (const auto& r : wiersze("SELECT u.nazwa, p.rodzaj, p.ok FROM pomiary p JOIN urzadzenia u ON u.id = "
                                 "p.urzadzenie_id ORDER BY p.id"))
      out.push_back(r["nazwa"].get<std::string>() + " " + r["rodzaj"].get<std::string>() + " " +
                    std::to_string(r["ok"].get<std::int64_t>()));
    return out;
  }
};

// The adjacent literals join into one JSON text. The wired port is plugged in but reports speed
// 10, which is what leads to the ":eth" alert expected below; the empty station list gives no
// further alert.
const char* STATUS_RADIA =
    R"({"host": {"hostname": "AP-Dach", "uptime": 86400, "fwversion": "XW.v6.3.6", "devmodel": "Rocket M5"}, )"
    R"("wireless": {"mode": "ap-ptmp", "essid": "miasto", "frequency": 5500, "chanbw": 20, "sta": []}, )"
    R"("interfaces": [{"ifname": "eth0", "status": {"speed": 10, "plugged": true}}]})";

// One device per route through the source: a radio, three recorders, a camera and two switches.
// Each family has its own password setting, so a mix-up between them would make a fake device
// refuse the login.
TEST_F(SkanSieci, RadioRecordersCameraAndSwitches) {
  testing::PrzechwytLogu log;
  database::set_setting("airos_login", "ubnt", path_);
  database::set_setting("airos_haslo", "radio-haslo-1", path_);
  database::set_setting("nvr_haslo", "nvr-haslo-2", path_);
  database::set_setting("kamera_haslo", "kam-haslo-3", path_);

  const auto radio = urz("antena", "AP Dach", "127.0.0.111");
  const auto hik = urz("nvr", "NVR Hik", "127.0.0.112");
  producent(hik, "Hikvision");
  const auto dahua = urz("nvr", "NVR Dahua", "127.0.0.113");
  producent(dahua, "Dahua");
  const auto kamera = urz("kamera", "Kamera Wjazd", "127.0.0.114");
  producent(kamera, "Hikvision");
  urz("switch", "Switch A", "127.0.0.115");
  const auto martwy = urz("switch", "Switch B", "127.0.0.116");
  const auto gluchy = urz("nvr", "NVR Głuchy", "127.0.0.117");
  producent(gluchy, "Hikvision");

  // Plays the radio's login sequence. The form body is compared whole, so both the field order and
  // the password from the settings matter: any other body gets 403 instead of the redirect.
  Urzadzenie r(
      "127.0.0.111", 443,
      [](const kt::FakeRequest& q) -> kt::FakeReply {
        if (q.target == "/") return {200, {{"Set-Cookie", "AIROS_SESSIONID=a; Path=/"}}, ""};
        if (q.target == "/api/auth")
          return q.body == "username=ubnt&password=radio-haslo-1"
                     ? kt::FakeReply{302, {{"Location", "/"}}, ""}
                     : kt::FakeReply{403, {}, ""};
        if (q.target == "/status.cgi") return {200, {}, STATUS_RADIA};
        return {404, {}, ""};
      },
      true);
  // Channel 2 is offline, yet no alert for it is expected after this first scan. Memory is 950
  // used and 50 available, so 50 of 1000, or 5 percent, is left, and that gives the ":pamiec"
  // alert.
  Urzadzenie h("127.0.0.112", 80,
               kt::digest_auth("admin", "nvr-haslo-2",
                               testing::trasy({
                                   {"/ISAPI/ContentMgmt/InputProxy/channels/status",
                                    {200,
                                     {},
                                     "<L "
                                     "xmlns=\"urn:h\"><C><id>1</id><online>true</online></C><C><id>2</"
                                     "id><online>false</online></C></L>"}},
                                   {"/ISAPI/System/status",
                                    {200,
                                     {},
                                     "<S><MemoryList><Memory><memoryUsage>950</"
                                     "memoryUsage><memoryAvailable>50</memoryAvailable></Memory>"
                                     "</MemoryList></S>"}},
                               })));
  // Two replies have to be combined: the first holds the channel state, the second the address and
  // name of the remote camera. They are matched by index 0, and lines end in CRLF.
  Urzadzenie d(
      "127.0.0.113", 80,
      kt::basic_auth(
          "admin", "nvr-haslo-2",
          testing::trasy({
              {"/cgi-bin/LogicDeviceManager.cgi?action=getCameraState&uniqueChannels=-1",
               {200, {}, "states[0].channel=0\r\nstates[0].connectionState=Connected\r\n"}},
              {"/cgi-bin/LogicDeviceManager.cgi?action=getCameraAll",
               {200, {}, "camera[0].DeviceInfo.Address=10.1.1.5\r\ncamera[0].DeviceInfo.Name=Wjazd\r\n"}},
          })));
  // The fields are chosen to show the conversions checked below: version "V5.5" and release "b1"
  // become one firmware text, and the lower-case MAC address is stored in upper case.
  Urzadzenie k(
      "127.0.0.114", 80,
      kt::digest_auth(
          "admin", "kam-haslo-3",
          testing::trasy({
              {"/ISAPI/System/deviceInfo",
               {200,
                {},
                "<DeviceInfo><model>DS-2CD2143G0-I</model><serialNumber>SN9</serialNumber>"
                "<firmwareVersion>V5.5</firmwareVersion><firmwareReleasedDate>b1</firmwareReleasedDate>"
                "<macAddress>c0:56:e3:00:00:01</macAddress></DeviceInfo>"}},
          })));
  // This recorder gets no Urzadzenie server. It must end as "nvr 0" with an offline alert, and
  // without costing the other six devices their results.
  testing::odmawia("127.0.0.117", 80);

  // Lists just the camera and the switches, the devices whose measurements include a ping. The
  // radio and the recorders are missing from the map and still get asked, as their expected rows
  // show.
  ZrodloSieci z = zrodlo({{"127.0.0.114", true}, {"127.0.0.115", true}, {"127.0.0.116", false}});
  const ojson w = skanuj(z, "monitor", std::nullopt, path_);
  EXPECT_EQ(w["zrodlo"], "sieć");
  // Seven devices split into five that answered and two that did not: Switch B, dead to ping, and
  // the deaf recorder.
  EXPECT_EQ(w["odpytane"], 7);
  EXPECT_EQ(w["odpowiedzialo"], 5);
  EXPECT_EQ(w["bez_odpowiedzi"], 2);
  EXPECT_EQ(w["pominiete"], 0);

  // Eight rows for seven devices, because the live camera gives two: one for the ping and one for
  // the identity read over ISAPI.
  EXPECT_THAT(pomiary(), UnorderedElementsAre("AP Dach airos 1", "NVR Hik nvr 1", "NVR Dahua nvr 1",
                                              "Kamera Wjazd ping 1", "Kamera Wjazd isapi 1",
                                              "Switch A ping 1", "Switch B ping 0", "NVR Głuchy nvr 0"));
  // Alerts: the radio's slow wired port, the nearly full recorder, the two that did not answer.
  EXPECT_THAT(klucze(),
              UnorderedElementsAre(std::to_string(radio) + ":eth", std::to_string(hik) + ":pamiec",
                                   std::to_string(martwy) + ":offline", std::to_string(gluchy) + ":offline"));
  // The Dahua recorder's remote camera became a channel assignment.
  const auto p = wiersze("SELECT host_id, numer, kamera_ip, nazwa, online FROM przypisania");
  // Has to be an ASSERT: the lines below index p[0], which would be undefined on an empty result.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["host_id"], dahua);
  // The device counts channels from 0 and the register from 1, so index 0 in the replies becomes
  // number 1 here.
  EXPECT_EQ(p[0]["numer"], 1);
  EXPECT_EQ(p[0]["kamera_ip"], "10.1.1.5");
  EXPECT_EQ(p[0]["nazwa"], "Wjazd");
  EXPECT_EQ(p[0]["online"], "online");
  // The camera's identity filled its empty columns.
  const auto kam =
      wiersze("SELECT model, numer_seryjny, firmware, mac FROM urzadzenia WHERE id = ?", {kamera});
  EXPECT_EQ(kam[0]["model"], "DS-2CD2143G0-I");
  EXPECT_EQ(kam[0]["numer_seryjny"], "SN9");
  EXPECT_EQ(kam[0]["firmware"], "V5.5 b1");
  EXPECT_EQ(kam[0]["mac"], "C0:56:E3:00:00:01");

  ASSERT_FALSE(log.linie().empty());  // the deaf recorder's failed request
  for (const char* haslo : {"radio-haslo-1", "nvr-haslo-2", "kam-haslo-3"})
    EXPECT_EQ(log.tekst().find(haslo), std::string::npos) << haslo;
}

// Covers the two protocols the first scan leaves out: a recorder with a login token and a camera
// that speaks ONVIF.
TEST_F(SkanSieci, ReolinkRecorderAndOnvifCamera) {
  testing::PrzechwytLogu log;
  database::set_setting("nvr_haslo", "nvr-haslo-4", path_);
  database::set_setting("kamera_haslo", "kam-haslo-5", path_);
  const auto nvr = urz("nvr", "NVR Reolink", "127.0.0.121");
  producent(nvr, "Reolink");
  const auto kamera = urz("kamera", "Kamera ONVIF", "127.0.0.122");
  producent(kamera, "BCS");

  // Failure is reported inside the body, not by the HTTP status: a wrong password still gets 200,
  // but with code 1 and no token.
  Urzadzenie r("127.0.0.121", 80, [](const kt::FakeRequest& q) -> kt::FakeReply {
    if (q.target == "/cgi-bin/api.cgi?cmd=Login") {
      // Looks for the exact text, including the space after the colon, so the request's JSON has
      // to be written in that style to be accepted.
      if (q.body.find("\"password\": \"nvr-haslo-4\"") == std::string::npos)
        return {200, {}, R"([{"code": 1}])"};
      return {200, {}, R"([{"code": 0, "value": {"Token": {"name": "T0K"}}}])"};
    }
    // The channel list is given out just for the token issued at login. With another token the
    // request falls through to the empty value below, and the assignment checked later would not
    // appear.
    if (q.target == "/cgi-bin/api.cgi?cmd=GetChannelstatus&token=T0K")
      return {
          200,
          {},
          R"([{"code": 0, "value": {"status": [{"channel": 0, "online": 1, "name": "Brama", "ip": "10.2.2.2"}]}}])"};
    return {200, {}, R"([{"code": 0, "value": {}}])"};
  });
  // Declared before the server that takes its handler, so it is destroyed after that server.
  testing::OnvifTestowy onvif("admin", "kam-haslo-5");
  onvif.ustaw("GetDeviceInformation", 200, testing::INFO_ONVIF);
  onvif.ustaw("GetNetworkInterfaces", 200, testing::SIEC_ONVIF);
  onvif.ustaw("GetSystemDateAndTime", 200, testing::CZAS_ONVIF);
  Urzadzenie o("127.0.0.122", 80, onvif.handler());

  ZrodloSieci z = zrodlo({{"127.0.0.122", true}});
  const ojson w = skanuj(z, "monitor", std::nullopt, path_);
  EXPECT_EQ(w["odpowiedzialo"], 2);
  EXPECT_THAT(pomiary(),
              UnorderedElementsAre("NVR Reolink nvr 1", "Kamera ONVIF ping 1", "Kamera ONVIF onvif 1"));
  const auto p = wiersze("SELECT host_id, numer, kamera_ip, nazwa FROM przypisania");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["kamera_ip"], "10.2.2.2");
  EXPECT_EQ(p[0]["nazwa"], "Brama");
  const auto kam = wiersze("SELECT producent, model, mac, dane_json FROM urzadzenia WHERE id = ?", {kamera});
  EXPECT_EQ(kam[0]["model"], "BCS-P-DIP24FSR3");
  EXPECT_EQ(kam[0]["mac"], "A4:14:37:0B:CD:EF");
  // Compares the stored text, not parsed JSON. The service address found during the scan must have
  // been saved in the camera's technical data.
  EXPECT_NE(kam[0]["dane_json"].get<std::string>().find(
                "\"onvif_xaddr\": \"http://127.0.0.122/onvif/device_service\""),
            std::string::npos)
      << kam[0]["dane_json"];
  // The session token is checked along with the passwords because it travels in the request
  // target, where logging the full target would reveal it.
  for (const char* haslo : {"nvr-haslo-4", "kam-haslo-5", "T0K"})
    EXPECT_EQ(log.tekst().find(haslo), std::string::npos) << haslo;
}

}  // namespace
}  // namespace kolvarine::monitor
