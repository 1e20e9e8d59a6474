/*
 * Checks how ISAPI answers in XML become recorder and camera records. A simulated device behind
 * Digest serves bodies from a table keyed by path; the tests swap a body, call ZrodloSieci and
 * compare the JSON text. The recorder record is built from the channel list first and the system
 * status second: a bad channel list makes the whole result an error, while a bad status leaves
 * only its figures empty. The camera record comes from a single request and is either complete in
 * its keys or absent.
 */
#include "monitor/zrodlo_sieci.hpp"

#include "monitor/tests/urzadzenia_testowe.hpp"

namespace kolvarine::monitor {
namespace {

namespace kt = kolvarine::testing;
using testing::Urzadzenie;

constexpr const char* KANALY = "/ISAPI/ContentMgmt/InputProxy/channels/status";
constexpr const char* STATUS = "/ISAPI/System/status";
constexpr const char* INFO = "/ISAPI/System/deviceInfo";

// Puts the channels into a list with a default namespace, so the reader must find elements by
// local name.
std::string lista(const std::string& wnetrze) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InputProxyChannelStatusList version=\"2.0\" "
         "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">\n" +
         wnetrze + "</InputProxyChannelStatusList>\n";
}
// Both id and online are passed as whole elements, so a case can leave one out, or pad its text.
// The nested descriptor is there as extra content the reader has to pass over.
std::string kanal(const std::string& id, const std::string& online) {
  return "<InputProxyChannelStatus version=\"2.0\">" + id +
         "<sourceInputPortDescriptor><ipAddress>10.0.0.9</ipAddress></sourceInputPortDescriptor>" + online +
         "</InputProxyChannelStatus>\n";
}

class Isapi : public testing::TestSieci {
 protected:
  void SetUp() override {
    TestSieci::SetUp();
    // The device is created here, after the base SetUp, and demands Digest with these credentials;
    // tests use another password to get a 401.
    urz_ =
        std::make_unique<Urzadzenie>("127.0.0.51", 80, kt::digest_auth("admin", "12345", trasy_.handler()));
  }
  testing::Trasy trasy_;
  std::unique_ptr<Urzadzenie> urz_;
  ZrodloSieci z_;
};

// An id is stripped, so " 3 " is 3, but online must be exactly "true": "True", "TRUE", " true" and
// a missing element all mean false. A channel with no id or an empty one is skipped. An id that is
// not a whole number, such as 2a or 1.0, rejects the entire list, and so does a document with an
// entity declaration. "01" is channel 1 again: it overwrites the value and keeps the first place.
// Prefixes and wrapper names do not matter.
TEST_F(Isapi, ChannelList) {
  struct Przypadek {
    std::string body;
    const char* wynik;  // kanaly, or the whole error record
  } przypadki[] = {
      {lista(kanal("<id>1</id>", "<online>true</online>") + kanal("<id>2</id>", "<online>false</online>")),
       R"({"1": true, "2": false})"},
      {lista(kanal("<id> 3 </id>", "<online>true</online>")), R"({"3": true})"},
      {lista(kanal("<id>4</id>", "<online>True</online>") + kanal("<id>5</id>", "<online>TRUE</online>") +
             kanal("<id>6</id>", "<online> true</online>") + kanal("<id>7</id>", "")),
       R"({"4": false, "5": false, "6": false, "7": false})"},
      {lista(kanal("", "<online>true</online>") + kanal("<id></id>", "") +
             kanal("<id>8</id>", "<online>true</online>")),
       R"({"8": true})"},
      {lista(kanal("<id>1</id>", "<online>true</online>") + kanal("<id>2</id>", "<online>true</online>") +
             kanal("<id>01</id>", "<online>false</online>")),
       R"({"1": false, "2": true})"},
      {"<h:L xmlns:h=\"urn:x\"><h:C><h:id>9</h:id><h:online>true</h:online></h:C></h:L>", R"({"9": true})"},
      {lista(kanal("<id>1</id>", "<online>true</online>") + kanal("<id>2a</id>", "<online>true</online>")),
       R"({"_blad": "xml"})"},
      {lista(kanal("<id>1.0</id>", "<online>true</online>")), R"({"_blad": "xml"})"},
      {"<html>not xml", R"({"_blad": "xml"})"},
      {"", R"({"_blad": "xml"})"},
      {"<!DOCTYPE L [<!ENTITY e \"5\">]><L><C><id>&e;</id><online>true</online></C></L>",
       R"({"_blad": "xml"})"},
      {lista(""), "{}"},
  };
  for (const auto& p : przypadki) {
    trasy_.ustaw(KANALY, {200, {}, p.body});
    const auto r = z_.nvr_status_isapi("127.0.0.51", "admin", "12345");
    // A malformed body must still give a record; nothing is kept for a device that could not be
    // reached.
    ASSERT_TRUE(r) << p.body;
    // The error record is compared whole, which also proves it has no kanaly beside the error.
    if (r->contains("_blad")) {
      EXPECT_EQ(to_json_text(*r), p.wynik) << p.body;
    } else {
      EXPECT_EQ(to_json_text((*r)["kanaly"]), p.wynik) << p.body;
    }
  }
}

TEST_F(Isapi, RequestResultsAndErrors) {
  testing::PrzechwytLogu log;
  trasy_.ustaw(KANALY, {200, {}, lista("")});
  EXPECT_EQ(to_json_text(*z_.nvr_status_isapi("127.0.0.51", "admin", "zle")), R"({"_blad": "_blad:401"})");
  EXPECT_EQ(z_._isapi("127.0.0.51", "/brak", "admin", "12345"), "_blad:404");
  trasy_.ustaw("/przekierowanie", {302, {{"Location", "/ISAPI/System/status"}}, ""});
  // Nothing is set at the redirect's target, so following it would have given "_blad:404"; the 302
  // shows that it is not followed.
  EXPECT_EQ(z_._isapi("127.0.0.51", "/przekierowanie", "admin", "12345"), "_blad:302");
  trasy_.ustaw("/pusty", {200, {}, ""});
  // An empty body with status 200 is a valid answer at this level; it only becomes an error where
  // XML is expected.
  EXPECT_EQ(z_._isapi("127.0.0.51", "/pusty", "admin", "12345"), "");
  // Digest is answered also with empty credentials.
  Urzadzenie pusty("127.0.0.52", 80,
                   kt::digest_auth("", "", testing::trasy({{INFO, {200, {}, "<D><model>M</model></D>"}}})));
  EXPECT_EQ((*z_.kamera_info_isapi("127.0.0.52"))["model"], "M");
  // None of the statuses above left a log line, so the line counted below can only come from the
  // refused connection.
  EXPECT_EQ(log.tekst(), "");

  testing::odmawia("127.0.0.53", 80);
  ZrodloSieci z(2.0);
  // The second source has a time-out of 2 s; the refused connection ends as nothing.
  EXPECT_EQ(z.nvr_status_isapi("127.0.0.53", "admin", "tajne"), std::nullopt);
  const auto linie = log.linie();
  ASSERT_EQ(linie.size(), 1u);
  EXPECT_EQ(linie[0].rfind("monitor|info|ISAPI 127.0.0.53/ISAPI/ContentMgmt/InputProxy/channels/status: ", 0),
            0u)
      << linie[0];
  // The log line names address and path, and the password must not get into it.
  EXPECT_EQ(log.tekst().find("tajne"), std::string::npos);
}

// Figures are read in the order memoryAvailable, memoryUsage, deviceUpTime, currentDeviceTime, and
// an unreadable one ends the reading while the earlier ones stay. With 8 MB free and a usage of
// "nan", free is 8.0 but the total is null and the uptime 5 is never taken. A missing figure does
// not stop it: usage 10 alone gives 0.0 free and 10.0 in total. An uptime of 0 is stored as null,
// yet the clock after it is still read.
TEST_F(Isapi, SystemStatusFiguresStopAtTheFirstUnreadable) {
  const std::string ns = " xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"";
  struct Przypadek {
    int status;
    std::string body;
    // Total is free plus used, so 212.5 and 300 give 512.5.
    const char* wynik;  // the record without kanaly
  } przypadki[] = {
      {200,
       "<DeviceStatus" + ns +
           "><currentDeviceTime>2026-12-26T10:00:00+01:00</currentDeviceTime><deviceUpTime>3600</"
           "deviceUpTime>"
           "<MemoryList><Memory><memoryDescription>m</memoryDescription><memoryUsage>300</memoryUsage>"
           "<memoryAvailable>212.5</memoryAvailable></Memory></MemoryList></DeviceStatus>",
       R"("wolna_pamiec_mb": 212.5, "calkowita_pamiec_mb": 512.5, "uptime_s": 3600, "czas": "2026-12-26T10:00:00+01:00")"},
      {200,
       "<DeviceStatus" + ns +
           "><deviceUpTime>0</deviceUpTime><currentDeviceTime>t</currentDeviceTime></DeviceStatus>",
       R"("wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": null, "czas": "t")"},
      {200, "<S><Memory><memoryUsage>10</memoryUsage></Memory></S>",
       R"("wolna_pamiec_mb": 0.0, "calkowita_pamiec_mb": 10.0, "uptime_s": null, "czas": "")"},
      // An empty Memory inside MemoryList: the first Memory anywhere is taken instead.
      {200,
       "<S><a><Memory><memoryAvailable>5</memoryAvailable></Memory></a><MemoryList><Memory/></MemoryList></"
       "S>",
       R"("wolna_pamiec_mb": 5.0, "calkowita_pamiec_mb": 5.0, "uptime_s": null, "czas": "")"},
      {200,
       "<S><MemoryList><Memory><memoryAvailable>7</memoryAvailable></Memory></"
       "MemoryList><Memory><memoryAvailable>1</memoryAvailable></Memory></S>",
       R"("wolna_pamiec_mb": 7.0, "calkowita_pamiec_mb": 7.0, "uptime_s": null, "czas": "")"},
      {200,
       "<S><Memory><memoryAvailable>8</memoryAvailable></Memory><deviceUpTime>36.5</"
       "deviceUpTime><currentDeviceTime>t</currentDeviceTime></S>",
       R"("wolna_pamiec_mb": 8.0, "calkowita_pamiec_mb": 8.0, "uptime_s": null, "czas": "")"},
      {200,
       "<S><Memory><memoryAvailable>8</memoryAvailable><memoryUsage>nan</memoryUsage></"
       "Memory><deviceUpTime>5</deviceUpTime></S>",
       R"("wolna_pamiec_mb": 8.0, "calkowita_pamiec_mb": null, "uptime_s": null, "czas": "")"},
      {200, "<S><Memory><memoryAvailable>inf</memoryAvailable></Memory><deviceUpTime>5</deviceUpTime></S>",
       R"("wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": null, "czas": "")"},
      {200, "<S><x><y><deviceUpTime> 42 </deviceUpTime></y></x></S>",
       R"("wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": 42, "czas": "")"},
      {403, "<S><deviceUpTime>5</deviceUpTime></S>",
       R"("wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": null, "czas": "")"},
      {200, "not xml",
       R"("wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": null, "czas": "")"},
  };
  // The channel list stays the same for every case, because without a readable one no status
  // figures would be returned.
  trasy_.ustaw(KANALY, {200, {}, lista(kanal("<id>1</id>", "<online>true</online>"))});
  for (const auto& p : przypadki) {
    trasy_.ustaw(STATUS, {p.status, {}, p.body});
    const auto r = z_.nvr_status_isapi("127.0.0.51", "admin", "12345");
    ASSERT_TRUE(r);
    // The channels must survive whatever the status answer was, even a 403 or a text that is not
    // XML.
    EXPECT_EQ(to_json_text(*r), std::string(R"({"kanaly": {"1": true}, )") + p.wynik + "}") << p.body;
  }
}

// fw joins version and release date with a space, so when both are missing a single space remains.
// The MAC is put in capitals but keeps its separators: c0-56-e3 becomes C0-56-E3. Only direct
// children of the root count, so a model inside another element is ignored. The namespace differs
// from the one in lista() and is accepted as well.
TEST_F(Isapi, CameraIdentity) {
  struct Przypadek {
    int status;
    std::string body;
    const char* wynik;  // nullptr: nothing
  } przypadki[] = {
      {200,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeviceInfo version=\"2.0\" "
       "xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><deviceName>Wejscie</"
       "deviceName><model>DS-2CD2143G0-I</model>"
       "<serialNumber>DS-2CD2143G0-I20190101AAWR123</serialNumber><macAddress>c0:56:e3:aa:bb:0f</macAddress>"
       "<firmwareVersion>V5.5.82</firmwareVersion><firmwareReleasedDate>build "
       "190909</firmwareReleasedDate></DeviceInfo>",
       R"({"model": "DS-2CD2143G0-I", "sn": "DS-2CD2143G0-I20190101AAWR123", "fw": "V5.5.82 build 190909", "mac": "C0:56:E3:AA:BB:0F"})"},
      {200, "<DeviceInfo><macAddress>c0-56-e3</macAddress></DeviceInfo>",
       R"({"model": "", "sn": "", "fw": " ", "mac": "C0-56-E3"})"},
      {200, "<DeviceInfo><x><model>inner</model></x></DeviceInfo>",
       R"({"model": "", "sn": "", "fw": " ", "mac": ""})"},
      {200, "", nullptr},
      {200, "<DeviceInfo>", nullptr},
      {401, "", nullptr},
      {500, "<DeviceInfo/>", nullptr},
  };
  for (const auto& p : przypadki) {
    trasy_.ustaw(INFO, {p.status, {}, p.body});
    const auto r = z_.kamera_info_isapi("127.0.0.51", "admin", "12345");
    // Broken XML and statuses other than 200 give nothing; for 500 that holds although the body is
    // well formed.
    if (!p.wynik) {
      EXPECT_EQ(r, std::nullopt) << p.body;
    } else {
      ASSERT_TRUE(r) << p.body;
      EXPECT_EQ(to_json_text(*r), p.wynik);
    }
  }
}

}  // namespace
}  // namespace kolvarine::monitor
