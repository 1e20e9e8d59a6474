/*
 * Checks how Dahua answers made of key=value lines become records: first the two text readers,
 * _dahua_kv for lines and _dahua_grupy for indexed keys, then the HTTP requests of ZrodloSieci.
 * The network cases start simulated devices on loopback addresses, set a reply per request path in
 * a table and compare the JSON text that comes back. Under Digest a path is requested twice, so
 * the expected request lists hold pairs. A table can be changed between calls, and later steps of
 * a test build on what the earlier ones left in it.
 */
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"

#include "monitor/tests/urzadzenia_testowe.hpp"

namespace kolvarine::monitor {
namespace {

namespace kt = kolvarine::testing;
using testing::Urzadzenie;

// Writes the pairs in the order pary() gives them, so a comparison checks order as well as
// content. A map without pairs gives an empty text.
std::string jako_tekst(const mapa_kv& kv) {
  std::string t;
  for (const auto& [k, v] : kv.pary()) t += "[" + k + "=" + v + "]";
  return t;
}

// A line is cut at its first "=" and both sides are stripped, so " a = 1=2 " gives a with the
// value 1=2. A line without "=" is dropped, while an empty key or an empty value is kept. A
// repeated key keeps its first place but takes the last value: k=1, j=2, k=3 reads as k=3, j=2.
TEST(DahuaKv, LinesKeysAndValues) {
  struct Przypadek {
    std::string txt;
    const char* wynik;
  } przypadki[] = {
      {" a = 1=2 \r\nb=x", "[a=1=2][b=x]"},
      {"no equals\n=v\nk=\n", "[=v][k=]"},
      {"k=1\nj=2\nk=3", "[k=3][j=2]"},
      {"a=1\rb=2\r\nc=3\vd=4\fe=5\x1c"
       "f=6\x1dg=7\x1eh=8",
       "[a=1][b=2][c=3][d=4][e=5][f=6][g=7][h=8]"},
      {"a=1\xc2\x85"
       "b=2\xe2\x80\xa8"
       "c=3\xe2\x80\xa9"
       "d=ż",
       "[a=1][b=2][c=3][d=ż]"},
      {"a=\xc2\xa0x\xc2\xa0\n", "[a=x]"},  // Unicode white space stripped too
      {"", ""},
  };
  for (const auto& p : przypadki) EXPECT_EQ(jako_tekst(_dahua_kv(p.txt)), p.wynik) << p.txt;
  // An absent answer reads as an empty map, just like an empty text.
  EXPECT_TRUE(_dahua_kv(std::nullopt).empty());
}

// A key joins a group only as prefix, decimal index in brackets, dot and non-empty field. That
// leaves out xstates[1], states[a], states[3]=x, "states[4]." and states[5]channel.
TEST(DahuaGrupy, PrefixIndexAndField) {
  const mapa_kv kv = _dahua_kv(
      "states[0].channel=0\nstates[00].connectionState=Connected\nxstates[1].channel=1\nstates[a].channel=2\n"
      "states[3]=x\nstates[4].=y\nstates[5]channel=z\nstates[2].channel=2\nstates[0].channel=9\n"
      "camera[1].DeviceInfo.Address=10.1.1.1\nstates[18446744073709551616].channel=1\n"
      "states[18446744073709551615].channel=7");
  // states[0] and states[00] are one index and share a group. 18446744073709551616 is 2^64, one
  // more than a 64-bit unsigned index can hold, and is dropped instead of wrapping to 0; the
  // number just below it is still accepted.
  const grupy_dahua g = _dahua_grupy(kv, "states");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].first, 0u);
  // The value 9 comes from a later line, yet channel stays in front of connectionState, as with a
  // key repeated in _dahua_kv.
  EXPECT_EQ(jako_tekst(g[0].second), "[channel=9][connectionState=Connected]");
  EXPECT_EQ(g[1].first, 2u);
  EXPECT_EQ(g[2].first, 18446744073709551615u);
  const grupy_dahua c = _dahua_grupy(kv, "camera");
  ASSERT_EQ(c.size(), 1u);
  // Only the dot after the bracket separates index and field; further dots stay in the field name.
  EXPECT_EQ(jako_tekst(c[0].second), "[DeviceInfo.Address=10.1.1.1]");
  // The prefix is literal: no pattern characters in it take effect.
  EXPECT_EQ(_dahua_grupy(_dahua_kv("a.b[1].x=1\naxb[1].x=2"), "a.b").size(), 1u);
  EXPECT_EQ(jako_tekst(_dahua_grupy(_dahua_kv("a.b[1].x=1\naxb[1].x=2"), "a.b")[0].second), "[x=1]");
}

class Dahua : public testing::TestSieci {};

// The paths serve twice, as keys of the reply table and as the expected entries of cele(), so the
// query part has to match the real request exactly.
constexpr const char* STANY = "/cgi-bin/LogicDeviceManager.cgi?action=getCameraState&uniqueChannels=-1";
constexpr const char* KAMERY = "/cgi-bin/LogicDeviceManager.cgi?action=getCameraAll";
constexpr const char* DYSKI = "/cgi-bin/storageDevice.cgi?action=getDeviceAllInfo";
constexpr const char* ZEGAR = "/cgi-bin/global.cgi?action=getCurrentTime";
constexpr const char* UPTIME = "/cgi-bin/magicBox.cgi?action=getUpTime";

TEST_F(Dahua, DigestThenBasicOnlyAfterA401) {
  testing::PrzechwytLogu log;
  const kt::Handler ok = [](const kt::FakeRequest&) -> kt::FakeReply { return {200, {}, "r=1"}; };
  Urzadzenie basic("127.0.0.61", 80, kt::basic_auth("admin", "pw", ok));
  Urzadzenie digest("127.0.0.62", 80, kt::digest_auth("admin", "pw", ok));
  Urzadzenie zabronione("127.0.0.63", 80, [](const kt::FakeRequest&) -> kt::FakeReply {
    return {403, {}, ""};
  });
  Urzadzenie przekierowanie("127.0.0.64", 80, [](const kt::FakeRequest&) -> kt::FakeReply {
    return {302, {{"Location", "/"}}, ""};
  });
  testing::odmawia("127.0.0.65", 80);
  ZrodloSieci z(2.0);
  EXPECT_EQ(z._dahua_get("127.0.0.61", "/p", "admin", "pw"), "r=1");
  EXPECT_EQ(basic.zadania().size(), 2u);  // the Digest attempt, then Basic
  EXPECT_EQ(z._dahua_get("127.0.0.62", "/p", "admin", "pw"), "r=1");
  EXPECT_EQ(z._dahua_get("127.0.0.62", "/p", "admin", "zle"), "_blad:401");
  EXPECT_EQ(z._dahua_get("127.0.0.63", "/p", "admin", "pw"), "_blad:403");
  // A 403 is final: one request, and no second attempt with Basic.
  EXPECT_EQ(zabronione.zadania().size(), 1u);
  EXPECT_EQ(z._dahua_get("127.0.0.64", "/p", "admin", "pw"), "_blad:302");
  // HTTP statuses come back as "_blad:" texts and leave no log line; only the refused connection
  // below is logged.
  EXPECT_EQ(log.tekst(), "");
  // A failed connection gives nothing instead of an "_blad:" text, so a caller can tell an
  // unreachable device from one that refused the request.
  EXPECT_EQ(z._dahua_get("127.0.0.65", "/cgi-bin/x?a=1", "admin", "pw"), std::nullopt);
  const auto linie = log.linie();
  ASSERT_EQ(linie.size(), 1u);  // Basic is not tried after a transport failure
  EXPECT_EQ(linie[0].rfind("monitor|info|Dahua 127.0.0.65/cgi-bin/x?a=1: ", 0), 0u) << linie[0];
}

class DahuaRejestrator : public testing::TestSieci {
 protected:
  void SetUp() override {
    TestSieci::SetUp();
    urz_ = std::make_unique<Urzadzenie>("127.0.0.66", 80, kt::digest_auth("admin", "pw", trasy_.handler()));
  }
  // The word "nothing" is not JSON, so a missing record cannot be mistaken for any record.
  std::string status() {
    const auto r = z_.nvr_status_dahua("127.0.0.66", "admin", "pw");
    return r ? to_json_text(*r) : "nothing";
  }
  // Declared before urz_, so the table is destroyed after the device whose handler was taken from
  // it.
  testing::Trasy trasy_;
  std::unique_ptr<Urzadzenie> urz_;
  ZrodloSieci z_;
};

// Channels are numbered from 1, so channel=0 becomes "1". Only the exact text Connected means
// online, hence false for "connected", and a state without a channel is dropped. A camera is left
// out when disabled, without an address or with an unreadable UniqueChannel; with none at all its
// index counts, so camera[3] becomes "4". Disk totals are summed: 1048576 + 3145728 bytes is 4 MB,
// less 2 × 524288 used leaves 3 MB, and "abc" is skipped.
TEST_F(DahuaRejestrator, FullAnswerInRequestOrder) {
  trasy_.ustaw(STANY, {200,
                       {},
                       "states[0].channel=0\r\nstates[0].connectionState=Connected\r\nstates[1].channel=1\r\n"
                       "states[1].connectionState=Disconnected\r\nstates[2].channel=2\r\nstates[2]."
                       "connectionState=connected\r\n"
                       "states[3].connectionState=Connected\r\n"});
  trasy_.ustaw(KAMERY,
               {200,
                {},
                "camera[0].DeviceInfo.Address=10.0.0.11\r\ncamera[0].DeviceInfo.Name=Brama\r\n"
                "camera[0].DeviceInfo.DeviceType=IPC-HFW2431S\r\ncamera[0].DeviceInfo.SerialNo=SN0\r\n"
                "camera[0].UniqueChannel=0\r\ncamera[0].Enable=true\r\n"
                "camera[1].DeviceInfo.Address=10.0.0.12\r\ncamera[1].Enable=FALSE\r\n"
                "camera[2].DeviceInfo.Address=\r\ncamera[2].UniqueChannel=5\r\n"
                "camera[3].DeviceInfo.Address=10.0.0.14\r\ncamera[3].Name=Parking\r\n"
                "camera[4].DeviceInfo.Address=10.0.0.15\r\ncamera[4].UniqueChannel=x\r\n"});
  trasy_.ustaw(DYSKI,
               {200,
                {},
                "list.info[0].Detail[0].TotalBytes=1048576\r\nlist.info[0].Detail[0].UsedBytes=524288\r\n"
                "list.info[1].Detail[0].TotalBytes=3145728.0\r\nlist.info[1].Detail[0].UsedBytes=524288\r\n"
                "list.info[1].Detail[1].TotalBytes=abc\r\n"});
  trasy_.ustaw(ZEGAR, {200, {}, "result=2026-12-26 10:11:12\r\n"});
  trasy_.ustaw(UPTIME, {200, {}, "info.TotalUpTime=90.9\r\n"});
  EXPECT_EQ(
      status(),
      R"({"kanaly": {"1": true, "2": false, "3": false}, "wolna_pamiec_mb": 3.0, "calkowita_pamiec_mb": 4.0, )"
      R"("uptime_s": 90, "czas": "2026-12-26 10:11:12", "kamery_zdalne": {)"
      R"("1": {"ip": "10.0.0.11", "nazwa": "Brama", "model": "IPC-HFW2431S", "sn": "SN0"}, )"
      R"("4": {"ip": "10.0.0.14", "nazwa": "Parking", "model": "", "sn": ""}}, "api": "dahua"})");
  // Each path appears twice, for the request that is challenged and its repeat with the Digest
  // answer. The list also fixes the order of the five questions.
  EXPECT_EQ(urz_->cele(), (std::vector<std::string>{STANY, STANY, KAMERY, KAMERY, DYSKI, DYSKI, ZEGAR, ZEGAR,
                                                    UPTIME, UPTIME}));
}

// Only the channel question can turn the whole result into an error record; the other four at
// worst leave their own fields empty.
TEST_F(DahuaRejestrator, FirstAnswerDecidesLaterOnesOnlyFillTheirFields) {
  trasy_.ustaw(STANY, {200, {}, ""});
  const std::string pusty =
      R"({"kanaly": {}, "wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": null, "czas": "", )"
      R"("kamery_zdalne": {}, "api": "dahua"})";
  EXPECT_EQ(status(), pusty);
  EXPECT_EQ(urz_->cele().size(), 10u);  // an empty first answer still leads to the other requests

  trasy_.ustaw(STANY, {401, {}, ""});  // behind Digest anyway; a 401 body of the device itself
  EXPECT_EQ(z_.nvr_status_dahua("127.0.0.66", "admin", "zle"), blad("_blad:401"));
  // With the table empty the device answers 404 to everything, and the 404 to the channel question
  // becomes the record.
  trasy_.wyczysc();
  EXPECT_EQ(status(), R"({"_blad": "_blad:404"})");

  // Used space above the total is clamped: 4 bytes less 5 gives 0.0 free, and 4 / 1048576 is
  // 3.814697265625e-06 MB. Two totals of 1e308 overflow to infinity and give null. A blank
  // TotalUpTime passes on to the next name, but "abc" does not and ends as null. Channel -1
  // becomes 0, while 9223372036854775807 is dropped because adding 1 would overflow.
  struct Przypadek {
    const char* cel;
    std::string body;
    const char* fragment;
  } przypadki[] = {
      {DYSKI, "a.UsedBytes=5\r\nb.TotalBytes=4\r\n",
       R"("wolna_pamiec_mb": 0.0, "calkowita_pamiec_mb": 3.814697265625e-06)"},
      {DYSKI, "a.UsedBytes=5\r\n", R"("wolna_pamiec_mb": null, "calkowita_pamiec_mb": null)"},
      {DYSKI, "a.TotalBytes=1e308\r\nb.TotalBytes=1e308\r\n",
       R"("wolna_pamiec_mb": null, "calkowita_pamiec_mb": null)"},
      {UPTIME, "info.UpTime=77.7\r\n", R"("uptime_s": 77)"},
      {UPTIME, "info.TotalUpTime=\r\ninfo.TotalUptime=12\r\ninfo.UpTime=99\r\n", R"("uptime_s": 12)"},
      {UPTIME, "info.TotalUpTime=abc\r\ninfo.UpTime=99\r\n", R"("uptime_s": null)"},
      {UPTIME, "info.TotalUpTime=nan\r\n", R"("uptime_s": null)"},
      {UPTIME, "info.TotalUpTime=1e30\r\n", R"("uptime_s": null)"},
      {ZEGAR, "other=1\r\n", R"("czas": "")"},
      {STANY, "states[0].channel=9223372036854775807\r\nstates[1].channel=-1\r\nstates[2].channel=1.5\r\n",
       R"("kanaly": {"0": false})"},
      {KAMERY,
       "camera[9223372036854775807].DeviceInfo.Address=10.0.0.1\r\ncamera[2].DeviceInfo.Address=10.0.0.2\r\n",
       R"("kamery_zdalne": {"3": {"ip": "10.0.0.2", "nazwa": "", "model": "", "sn": ""}})"},
  };
  for (const auto& p : przypadki) {
    trasy_.wyczysc();
    trasy_.ustaw(STANY, {200, {}, ""});
    // For the STANY case this replaces the empty reply set just above. Paths not set answer 404,
    // so the fragment under test depends on this one body.
    trasy_.ustaw(p.cel, {200, {}, p.body});
    const std::string s = status();
    EXPECT_NE(s.find(p.fragment), std::string::npos) << p.body << " -> " << s;
  }
}

// The MAC is the first PhysicalAddress that is not empty, here eth1, written in capitals with
// colons in place of dashes.
TEST_F(Dahua, CameraIdentity) {
  testing::Trasy trasy;
  Urzadzenie u("127.0.0.67", 80, kt::digest_auth("admin", "pw", trasy.handler()));
  ZrodloSieci z;
  const char* SYS = "/cgi-bin/magicBox.cgi?action=getSystemInfo";
  const char* WER = "/cgi-bin/magicBox.cgi?action=getSoftwareVersion";
  const char* NET = "/cgi-bin/configManager.cgi?action=getConfig&name=Network";
  trasy.ustaw(SYS, {200, {}, "deviceType=IPC-HFW2431S\r\nserialNumber=7A0123\r\nprocessor=x\r\n"});
  trasy.ustaw(WER, {200, {}, "version=2.800.0000016.0.R,build:2020-06-01\r\n"});
  trasy.ustaw(
      NET, {200,
            {},
            "table.Network.eth0.PhysicalAddress=\r\ntable.Network.eth1.PhysicalAddress=3c-ef-8c-01-02-0a\r\n"
            "table.Network.eth2.PhysicalAddress=00:11:22:33:44:55\r\n"});
  EXPECT_EQ(to_json_text(*z.kamera_info_dahua("127.0.0.67", "admin", "pw")),
            R"({"model": "IPC-HFW2431S", "sn": "7A0123", "fw": "2.800.0000016.0.R,build:2020-06-01", )"
            R"("mac": "3C:EF:8C:01:02:0A", "_api": "dahua"})");
  EXPECT_EQ(u.cele(), (std::vector<std::string>{SYS, SYS, WER, WER, NET, NET}));

  // A failed version request and an empty network answer blank only fw and mac; model and serial
  // number still make a record.
  trasy.ustaw(WER, {500, {}, ""});
  trasy.ustaw(NET, {200, {}, ""});
  EXPECT_EQ(to_json_text(*z.kamera_info_dahua("127.0.0.67", "admin", "pw")),
            R"({"model": "IPC-HFW2431S", "sn": "7A0123", "fw": "", "mac": "", "_api": "dahua"})");
  trasy.ustaw(SYS, {200, {}, ""});
  // The two later answers carry no value either by now, and the result is nothing, not a record of
  // empty strings.
  EXPECT_EQ(z.kamera_info_dahua("127.0.0.67", "admin", "pw"), std::nullopt);
  trasy.ustaw(SYS, {404, {}, ""});
  EXPECT_EQ(z.kamera_info_dahua("127.0.0.67", "admin", "pw"), std::nullopt);
}

}  // namespace
}  // namespace kolvarine::monitor
