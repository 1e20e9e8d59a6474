/*
 * Checks how Uniview LAPI JSON and Axis VAPIX text become device records, first by calling the
 * converters directly, then through ZrodloSieci against fake devices. In the fixture tests a
 * Urzadzenie maps an ip and port to a loopback server, and the replies are changed between calls
 * to walk through the cases. Camera lookups that get no usable identity from the maker's API go on
 * to the ONVIF client at xaddr. Whatever a handler captures has to be declared before its
 * Urzadzenie, so that it outlives the server.
 */
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"

#include "monitor/tests/onvif_testowy.hpp"
#include "monitor/tests/urzadzenia_testowe.hpp"

namespace kolvarine::monitor {
namespace {

namespace kt = kolvarine::testing;
using testing::OnvifTestowy;
using testing::Urzadzenie;

constexpr const char* KANALY = "/LAPI/V1.0/Channels/System/ChannelDetailInfos";
constexpr const char* INFO = "/LAPI/V1.0/System/DeviceInfo";
constexpr const char* VAPIX =
    "/axis-cgi/param.cgi?action=list&group=Brand,Properties.System.SerialNumber,Properties.Firmware.Version,"
    "Network.eth0.MACAddress";

std::optional<ojson> js(const char* t) { return parse_json(t); }

TEST(ZUniview, ChannelList) {
  // Channel numbers are ID + 1, with 4.9 cut to 4 and so channel 5. An entry without ID counts as
  // ID 0, which makes "Bez ID" overwrite channel 1: its state turns false and its camera record is
  // replaced whole, losing 192.168.0.11. For channel 2 the empty IPAddr gives way to
  // Address.IPAddr. Channel 3 appears twice and the last Status, 0, wins; with neither address nor
  // name it gets no entry in kamery_zdalne.
  EXPECT_EQ(
      to_json_text(_z_uniview_kanaly(js(
          R"({"Response": {"ResponseURL": "/x", "StatusCode": 0, "Data": {"Nums": 9, "DetailInfos": [)"
          R"({"ID": 0, "Status": 1, "IPAddr": "192.168.0.11", "Name": "Brama", "DeviceModel": "IPC2124", "SerialNumber": "S1"},)"
          R"( {"ID": 1, "Status": 2, "IPAddr": "", "Address": {"IPAddr": "192.168.0.12"}},)"
          R"( {"ID": 2, "Status": "1"}, {"Name": "Bez ID"}, {"ID": "x", "Status": 1}, {"ID": null}, 7,)"
          R"( {"ID": 4.9, "Status": 1.5, "Name": "Ułamek"}, {"ID": 5, "Status": "on"}, {"ID": 2, "Status": 0}]}}})"))),
      R"({"kanaly": {"1": false, "2": false, "3": false, "5": true, "6": false}, "wolna_pamiec_mb": null, )"
      R"("calkowita_pamiec_mb": null, "uptime_s": null, "czas": "", "kamery_zdalne": {)"
      R"("1": {"ip": "", "nazwa": "Bez ID", "model": "", "sn": ""}, )"
      R"("2": {"ip": "192.168.0.12", "nazwa": "", "model": "", "sn": ""}, )"
      R"("5": {"ip": "", "nazwa": "Ułamek", "model": "", "sn": ""}}, "api": "uniview"})");
  // A recorder body of the wrong shape yields this empty state, not nullopt, even when there was
  // no JSON at all.
  const std::string pusty =
      R"({"kanaly": {}, "wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": null, "czas": "", )"
      R"("kamery_zdalne": {}, "api": "uniview"})";
  for (const char* t : {R"({"Response": {"Data": null}})", "{}", "[]", R"({"Response": 0})",
                        R"({"Response": {"Data": {"DetailInfos": {}}}})"})
    EXPECT_EQ(to_json_text(_z_uniview_kanaly(js(t))), pusty) << t;
  EXPECT_EQ(to_json_text(_z_uniview_kanaly(std::nullopt)), pusty);
}

TEST(ZUniview, DeviceInfo) {
  EXPECT_EQ(
      to_json_text(*_z_uniview_info(js(
          R"({"Response": {"Data": {"DeviceModel": "IPC2124SR3", "SerialNumber": "210235", "FirmwareVersion": "GIPC-B6202",)"
          R"( "MACAddress": "48-ea-63-0a-0b-0c", "DeviceName": "Wjazd", "Manufacturer": "UNV"}}})"))),
      R"({"model": "IPC2124SR3", "sn": "210235", "fw": "GIPC-B6202", "mac": "48-EA-63-0A-0B-0C", "nazwa": "Wjazd", )"
      R"("producent": "UNV", "_api": "uniview"})");
  EXPECT_EQ(
      to_json_text(*_z_uniview_info(
          js(R"({"Response": {"Data": {"DeviceModel": "M", "MACAddress": 7, "Manufacturer": ""}}})"))),
      R"({"model": "M", "sn": "", "fw": "", "mac": "", "nazwa": "", "producent": "Uniview", "_api": "uniview"})");
  // Without a filled Data object there is no identity; nullopt here is what sends
  // kamera_info_uniview to ONVIF.
  for (const char* t : {R"({"Response": {"Data": {}}})", R"({"Response": {"Data": false}})", "{}", "[1]"})
    EXPECT_EQ(_z_uniview_info(js(t)), std::nullopt) << t;
}

TEST(ZVapix, ParameterAnswer) {
  EXPECT_EQ(
      to_json_text(*_z_vapix("root.Brand.Brand=AXIS\r\nroot.Brand.ProdFullName=AXIS P1375 Network Camera\r\n"
                             "root.Brand.ProdNbr=P1375\r\nroot.Brand.ProdShortName=AXIS P1375\r\n"
                             "root.Properties.System.SerialNumber=B8A44F000001\r\n"
                             "root.Properties.Firmware.Version=10.12.114\r\nroot.Network.eth0.MACAddress=b8:"
                             "a4:4f:00:00:01\r\n")),
      R"({"model": "P1375", "sn": "B8A44F000001", "fw": "10.12.114", "mac": "B8:A4:4F:00:00:01", )"
      R"("nazwa": "AXIS P1375 Network Camera", "producent": "AXIS", "_api": "axis"})");
  // An empty ProdNbr gives way to ProdShortName. The MAC is only put in upper case: "ac-cc" keeps
  // its dash and its short length. Lines may end in LF as well as CRLF.
  EXPECT_EQ(
      to_json_text(*_z_vapix(
          "root.Brand.ProdNbr=\nroot.Brand.ProdShortName=M3106\nroot.Network.eth0.MACAddress=ac-cc\n")),
      R"({"model": "M3106", "sn": "", "fw": "", "mac": "AC-CC", "nazwa": "", "producent": "Axis", "_api": "axis"})");
  // One line starting with "root." is enough for a parameter answer, even if none of the wanted
  // keys is in it.
  EXPECT_EQ(
      to_json_text(*_z_vapix("root.Other=1")),
      R"({"model": "", "sn": "", "fw": "", "mac": "", "nazwa": "", "producent": "Axis", "_api": "axis"})");
  // Text without such a line, or with the prefix left out, is no answer.
  EXPECT_EQ(_z_vapix("# Error: Error -1 getting param in group 'Brand'\n"), std::nullopt);
  EXPECT_EQ(_z_vapix("Brand.Brand=AXIS"), std::nullopt);
  EXPECT_EQ(_z_vapix(std::nullopt), std::nullopt);
}

class UniviewAxis : public testing::TestSieci {};

TEST_F(UniviewAxis, UniviewRecorderAndCameraWithTheOnvifFallback) {
  testing::PrzechwytLogu log;
  testing::Trasy lapi;
  // The Digest check wraps the table, so a wrong password gets 401 whatever reply is set.
  Urzadzenie u("127.0.0.91", 80, kt::digest_auth("admin", "pw", lapi.handler()));
  ZrodloSieci z;
  lapi.ustaw(KANALY,
             {200,
              {},
              R"({"Response": {"Data": {"DetailInfos": [{"ID": 0, "Status": 1, "IPAddr": "10.0.0.5"}]}}})"});
  EXPECT_EQ(to_json_text((*z.nvr_status("127.0.0.91", "admin", "pw", "Uniview", ""))["kanaly"]),
            R"({"1": true})");
  // A refusal comes back as an object with _blad, which keeps it apart from nullopt, the result
  // for a body that is not JSON.
  EXPECT_EQ(to_json_text(*z.nvr_status_uniview("127.0.0.91", "admin", "zle")), R"({"_blad": "LAPI 401"})");
  // HTTP status 200 does not settle it: a non-zero _kod in the body is reported as the error code.
  lapi.ustaw(KANALY, {200, {}, R"({"_kod": 7})"});
  EXPECT_EQ(to_json_text(*z.nvr_status_uniview("127.0.0.91", "admin", "pw")), R"({"_blad": "LAPI 7"})");
  lapi.ustaw(KANALY, {200, {}, "[1, 2]"});
  EXPECT_EQ(to_json_text((*z.nvr_status_uniview("127.0.0.91", "admin", "pw"))["kanaly"]), "{}");
  EXPECT_EQ(log.tekst(), "");
  lapi.ustaw(KANALY, {200, {}, "<html>"});
  EXPECT_EQ(z.nvr_status_uniview("127.0.0.91", "admin", "pw"), std::nullopt);
  ASSERT_EQ(log.linie().size(), 1u);
  EXPECT_EQ(
      log.linie()[0].rfind("monitor|info|LAPI 127.0.0.91/LAPI/V1.0/Channels/System/ChannelDetailInfos: ", 0),
      0u);

  // The camera: its LAPI identity, else the ONVIF client with the same login and xaddr.
  OnvifTestowy onvif("admin", "pw");
  onvif.ustaw("GetDeviceInformation", 200, testing::INFO_ONVIF);
  // Same address, other port: the map takes ip and port together, so LAPI on 80 and ONVIF on 8080
  // stand side by side.
  Urzadzenie ou("127.0.0.91", 8080, onvif.handler());
  const std::string xaddr = "http://127.0.0.91:8080/onvif/device_service";
  lapi.ustaw(INFO, {200, {}, R"({"Response": {"Data": {"DeviceModel": "IPC2124"}}})"});
  EXPECT_EQ((*z.kamera_info("127.0.0.91", "admin", "pw", "unv", "", xaddr))["_api"], "uniview");
  // Each case is the LAPI reply and the password the caller gives. The second shows that _kod
  // being present is enough to refuse the identity, even at 0 and with a DeviceModel beside it.
  struct Przypadek {
    kt::FakeReply odp;
    const char* haslo;
  } fallbacki[] = {
      {{200, {}, R"({"Response": {"Data": {}}})"}, "pw"},
      {{200, {}, R"({"_kod": 0, "Response": {"Data": {"DeviceModel": "X"}}})"}, "pw"},
      {{200, {}, "{}"}, "pw"},
      {{200, {}, "not json"}, "pw"},
      {{404, {}, ""}, "pw"},
      {{200, {}, R"({"Response": {"Data": {"DeviceModel": "X"}}})"}, "zle"},  // 401 from the Digest check
  };
  for (const auto& p : fallbacki) {
    lapi.ustaw(INFO, p.odp);
    const auto r = z.kamera_info_uniview("127.0.0.91", "admin", p.haslo, xaddr);
    ASSERT_TRUE(r) << p.odp.body;
    EXPECT_EQ((*r)["_api"], "onvif") << p.odp.body;
  }
}

TEST_F(UniviewAxis, AxisVapixAsRootAndTheOnvifFallbackWithTheCallersLogin) {
  testing::PrzechwytLogu log;
  // The handler holds status and cialo by reference, so assigning them changes the next reply
  // without a new server.
  int status = 200;
  std::string cialo = "root.Brand.Brand=AXIS\nroot.Brand.ProdNbr=P1375\n";
  // Only root with an empty password passes, so the "axis" result for an empty caller login shows
  // that the client filled in root itself.
  Urzadzenie vapix("127.0.0.92", 80,
                   kt::digest_auth("root", "", [&](const kt::FakeRequest&) -> kt::FakeReply {
                     return {status, {}, cialo};
                   }));
  OnvifTestowy onvif("", "");
  onvif.ustaw("GetDeviceInformation", 200, testing::INFO_ONVIF);
  Urzadzenie ou("127.0.0.92", 8080, onvif.handler());
  const std::string xaddr = "http://127.0.0.92:8080/onvif/device_service";
  ZrodloSieci z;
  EXPECT_EQ((*z.kamera_info("127.0.0.92", "", "", "Axis Communications AB", "", xaddr))["_api"], "axis");
  EXPECT_EQ(vapix.cele().back(), VAPIX);
  EXPECT_TRUE(onvif.zadania().empty());  // xaddr has no effect while VAPIX answers

  for (int s : {200, 401, 404}) {
    status = s;
    cialo = s == 200 ? "<html>no parameters</html>" : "";
    const auto r = z.kamera_info_axis("127.0.0.92", "", "", xaddr);
    ASSERT_TRUE(r) << s;
    EXPECT_EQ((*r)["_api"], "onvif") << s;
  }
  // The fallback got the empty login: no WS-Security header.
  for (const auto& [element, uzytkownik] : onvif.zadania()) EXPECT_EQ(uzytkownik, "") << element;
  EXPECT_EQ(log.tekst(), "");
  // No xaddr is given below, so the ONVIF client tries its own ports. Refusing 80, 8000 and 8899
  // makes four log lines: one for VAPIX on 80 and three for ONVIF.
  testing::odmawia("127.0.0.93", 80);
  testing::odmawia("127.0.0.93", 8000);
  testing::odmawia("127.0.0.93", 8899);
  EXPECT_EQ(z.kamera_info_axis("127.0.0.93", "admin", "pw"), std::nullopt);
  const auto linie = log.linie();
  ASSERT_EQ(linie.size(), 4u);
  EXPECT_EQ(linie[0].rfind("monitor|info|VAPIX 127.0.0.93: ", 0), 0u) << linie[0];
  EXPECT_EQ(linie[1].rfind("monitor|info|ONVIF http://127.0.0.93/onvif/device_service: ", 0), 0u) << linie[1];
}

// 8081 is the only port mapped for this address, so an answer can come only by way of the xaddr
// passed in; the result hands it back.
TEST_F(UniviewAxis, OnvifFamilyGetsTheKnownAddress) {
  OnvifTestowy onvif("admin", "pw");
  onvif.ustaw("GetDeviceInformation", 200, testing::INFO_ONVIF);
  Urzadzenie ou("127.0.0.94", 8081, onvif.handler());
  ZrodloSieci z;
  const auto r =
      z.kamera_info("127.0.0.94", "admin", "pw", "BCS", "", "http://127.0.0.94:8081/onvif/device_service");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["xaddr"], "http://127.0.0.94:8081/onvif/device_service");
}

}  // namespace
}  // namespace kolvarine::monitor
