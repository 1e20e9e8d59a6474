// The dump file source over small fixture folders, and a whole scan through it.
#include "monitor/zrodlo_plikow.hpp"

#include "monitor/tests/fixture.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace kolvarine::monitor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Gives each test an empty dump folder with airos and nvr inside the directory of BazaTest; the
// tests then write only the files they need.
class ZrodloPlikowTest : public testing::BazaTest {
 protected:
  void SetUp() override {
    BazaTest::SetUp();
    velno_ = dir_ / "import" / "velno";
    fs::create_directories(velno_ / "airos");
    fs::create_directories(velno_ / "nvr");
  }
  // Binary mode keeps the bytes as given, which the byte order mark and broken UTF-8 cases rely
  // on. The temporary stream closes at the end of the statement, so the file is complete before a
  // source reads it.
  void plik(const std::string& rel, const std::string& tresc) {
    fs::create_directories((velno_ / rel).parent_path());
    std::ofstream(velno_ / rel, std::ios::binary) << tresc;
  }
  std::optional<ojson> nvr(const std::string& ip) { return ZrodloPlikow(velno_).nvr_status(ip); }
  fs::path velno_;
};

TEST_F(ZrodloPlikowTest, EmptyFolderAnswersNothingAndDefaultFolder) {
  ZrodloPlikow z(velno_);
  EXPECT_EQ(z.airos_status("192.0.2.10"), std::nullopt);
  EXPECT_EQ(z.nvr_status("192.0.2.10"), std::nullopt);
  EXPECT_EQ(z.ping("192.0.2.10"), std::nullopt);
  EXPECT_EQ(z.kamera_info("192.0.2.10"), std::nullopt);
  EXPECT_EQ(ZrodloPlikow().folder(), velno_);
  EXPECT_EQ(z.nazwa(), "pliki (zrzuty z audytu)");
  // An absent dump means the device is skipped, not that it is down; the network source returns
  // false here.
  EXPECT_TRUE(z.brak_to_pominiecie());
  ZrodloPlikow brak(dir_ / "nie-ma");
  EXPECT_EQ(brak.nvr_status("192.0.2.10"), std::nullopt);
}

TEST_F(ZrodloPlikowTest, RadioAndCameraDumps) {
  plik("airos/air_192.0.2.10.json", R"({"host": {"hostname": "ap"}})");
  plik("airos/air_192.0.2.11.json", "[1, 2]");
  plik("airos/air_192.0.2.12.json", "\xEF\xBB\xBF{}");
  plik("airos/air_192.0.2.13.json", "{\"a\": \"\xC3\x28\"}");
  plik("airos/air_192.0.2.14.json", "{zepsuty");
  // 8u << 20 is 8388608 spaces, so with the two braces the file is 8388610 bytes. Its JSON is
  // valid, which leaves size as the only ground for refusing it.
  plik("airos/air_192.0.2.15.json", std::string(8u << 20, ' ') + "{}");
  plik("nvr/kamera_192.0.2.20_info.json", R"({"model": "DS-2CD", "_api": "onvif"})");
  plik("nvr/kamera_192.0.2.21_info.json", "nie json");
  ZrodloPlikow z(velno_, {{"192.0.2.10", [](ojson d) {
                             d["nadpisane"] = true;
                             return d;
                           }}});
  EXPECT_EQ(z.airos_status("192.0.2.10"), ojson::parse(R"({"host": {"hostname": "ap"}, "nadpisane": true})"));
  for (const char* ip : {"192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14", "192.0.2.15"})
    EXPECT_EQ(z.airos_status(ip), std::nullopt) << ip;
  EXPECT_EQ(z.ping("192.0.2.20"), true);
  EXPECT_EQ(z.kamera_info("192.0.2.20"), ojson::parse(R"({"model": "DS-2CD", "_api": "onvif"})"));
  // ping goes by the presence of the camera file and not its content, so a broken dump still
  // counts as alive while kamera_info has nothing to give.
  EXPECT_EQ(z.ping("192.0.2.21"), true);
  EXPECT_EQ(z.kamera_info("192.0.2.21"), std::nullopt);
  EXPECT_EQ(z.ping("192.0.2.22"), std::nullopt);
}

TEST_F(ZrodloPlikowTest, RecorderJsonDumps) {
  // Two dumps fit 192.0.2.10. The one named a_ is used though b_ was written first, so the choice
  // goes by file name.
  plik("nvr/b_192.0.2.10_status.json", R"({"kanaly": {"1": false}})");
  // States are read by truthiness: 0, null and [] are false, while the non-empty string "false"
  // and {"x": 1} are true. Keys go through a number, so "04" becomes "4" and "07" becomes "7".
  plik("nvr/a_192.0.2.10_status.json",
       R"({"kanaly": {"1": true, "2": 0, "3": "false", "04": null, "5": [], "6": {"x": 1}},
           "wolna_pamiec_mb": 5.5, "czas": "2024", "inne": "zostaje",
           "kamery_zdalne": {"07": {"ip": "192.0.2.77", "nazwa": "x"}}})");
  plik("nvr/x_192.0.2.100_status.json", R"({"kanaly": {"9": true}})");
  plik("nvr/site_1_192.0.2.11_status.json", R"({"kanaly": {}})");
  // The prefix before the address may be empty. A single key that is no number, "1x", spoils the
  // whole dump.
  plik("nvr/_192.0.2.12_status.json", R"({"kanaly": {"1x": true}})");
  plik("nvr/nvr_192.0.2.12_status.xml", "<a><b><id>1</id><online>true</online></b></a>");
  plik("nvr/k_192.0.2.13_status.json", R"({"kanaly": [1]})");
  plik("nvr/k_192.0.2.14_status.json", R"({"kanaly": false})");
  plik("nvr/k_192.0.2.15_status.json", R"([1])");
  EXPECT_EQ(to_json_text(*nvr("192.0.2.10")),
            R"({"kanaly": {"1": true, "2": false, "3": true, "4": false, "5": false, "6": true}, )"
            R"("wolna_pamiec_mb": 5.5, "czas": "2024", "inne": "zostaje", )"
            R"("kamery_zdalne": {"7": {"ip": "192.0.2.77", "nazwa": "x"}}})");
  EXPECT_EQ(to_json_text(*nvr("192.0.2.11")), R"({"kanaly": {}, "kamery_zdalne": {}})");
  EXPECT_EQ(nvr("192.0.2.1"), std::nullopt);
  EXPECT_EQ(nvr("192.0.2.12"), std::nullopt);  // broken JSON dump: the XML one is not read
  EXPECT_EQ(nvr("192.0.2.13"), std::nullopt);
  EXPECT_EQ(to_json_text(*nvr("192.0.2.14")), R"({"kanaly": {}, "kamery_zdalne": {}})");
  EXPECT_EQ(nvr("192.0.2.15"), std::nullopt);
  // A hook that throws on the JSON dump reads as an unreadable dump.
  ZrodloPlikow z(velno_, {{"192.0.2.11", [](ojson) -> ojson { throw std::runtime_error("x"); }}});
  EXPECT_EQ(z.nvr_status("192.0.2.11"), std::nullopt);
}

TEST_F(ZrodloPlikowTest, RecorderXmlDumps) {
  // Elements are matched by local name, so h:id counts. Ids are trimmed (" 2 " gives 2) but online
  // must be exactly "true": "True" and " true" are both false. Entries with an empty or absent id
  // are passed over, and an id without online is false. Id 1 comes twice; the later false replaces
  // true.
  plik("nvr/nvr_192.0.2.10_status.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<InputProxyChannelStatusList xmlns="http://www.hikvision.com/ver20/XMLSchema">
  <InputProxyChannelStatus><id>1</id><online>true</online></InputProxyChannelStatus>
  <InputProxyChannelStatus><id> 2 </id><online>True</online></InputProxyChannelStatus>
  <InputProxyChannelStatus><h:id xmlns:h="urn:x">3</h:id><online> true</online></InputProxyChannelStatus>
  <InputProxyChannelStatus><id></id><online>true</online></InputProxyChannelStatus>
  <InputProxyChannelStatus><online>true</online></InputProxyChannelStatus>
  <InputProxyChannelStatus><id>1</id><online>false</online></InputProxyChannelStatus>
  <InputProxyChannelStatus><id>4</id></InputProxyChannelStatus>
</InputProxyChannelStatusList>)");
  // Unlike an empty id, one that is no number makes the whole dump unreadable.
  plik("nvr/nvr_192.0.2.11_status.xml", "<a><b><id>x</id></b></a>");
  plik("nvr/nvr_192.0.2.12_status.xml", "<a><b><id>1</id>");
  plik("nvr/nvr_192.0.2.13_status.xml",
       R"(<!DOCTYPE a [<!ENTITY e "5">]><a><b><id>&e;</id><online>true</online></b></a>)");
  EXPECT_EQ(to_json_text(*nvr("192.0.2.10")),
            R"({"kanaly": {"1": false, "2": false, "3": false, "4": false}, "wolna_pamiec_mb": null, )"
            R"("calkowita_pamiec_mb": null, "uptime_s": null, "czas": ""})");
  EXPECT_EQ(nvr("192.0.2.11"), std::nullopt);
  EXPECT_EQ(nvr("192.0.2.12"), std::nullopt);
  const auto e = nvr("192.0.2.13");  // the declared entity is not expanded
  // Either outcome will do: a refused document or no channels. What must not appear is channel 5.
  EXPECT_TRUE(!e || (*e)["kanaly"].empty());
}

TEST_F(ZrodloPlikowTest, AddressesThatCannotNameAFile) {
  plik("airos/air_x.json", "{}");
  plik("nvr/kamera_[1]_info.json", "{}");
  plik("nvr/a_*_status.json", R"({"kanaly": {}})");
  plik("nvr/a_192.0.2.10_status.json", R"({"kanaly": {"1": true}})");
  fs::create_directories(velno_ / "x");
  ZrodloPlikow z(velno_);
  for (const char* ip : {"../x", "a/b", "*", "[1]", "192.0.2.1*", "", " x"}) {
    EXPECT_EQ(z.airos_status(ip), std::nullopt) << ip;
    EXPECT_EQ(z.nvr_status(ip), std::nullopt) << ip;
    EXPECT_EQ(z.ping(ip), std::nullopt) << ip;
    EXPECT_EQ(z.kamera_info(ip), std::nullopt) << ip;
  }
  EXPECT_EQ(z.airos_status("x"), ojson::object());  // a host name is a valid address
}

TEST_F(ZrodloPlikowTest, WholeScanOverADumpFolder) {
  const auto r = urz("antena", "Radio", "192.0.2.1");
  const auto r2 = urz("antena", "Bez zrzutu", "192.0.2.2");
  const auto n = urz("nvr", "NVR", "192.0.2.10");
  const auto k = urz("kamera", "Kam", "192.0.2.20");
  const auto k2 = urz("kamera", "Kam2", "192.0.2.21");
  urz("switch", "Sw", "192.0.2.30");
  // The only alert before the scan, so zamkniete = 1 below is this one.
  sql("INSERT INTO alerty (klucz, urzadzenie_id, kategoria) VALUES (?, ?, 'offline')",
      {std::to_string(r2) + ":offline", r2});
  database::set_setting("kamera_haslo", "h", path_);
  // An uptime of 60 is what raises the restart alert expected below.
  plik("airos/air_192.0.2.1.json", R"({"host": {"uptime": 60}, "wireless": {"frequency": 5200}})");
  plik(
      "nvr/site_192.0.2.10_status.json",
      R"({"kanaly": {"1": true, "2": false}, "kamery_zdalne": {"1": {"ip": "192.0.2.20", "nazwa": "Brama"}}})");
  plik("nvr/kamera_192.0.2.20_info.json", R"({"model": "M1"})");
  plik("nvr/kamera_192.0.2.21_info.json", "zepsute");
  ZrodloPlikow z(velno_);
  const ojson w = skanuj(z, "jan", std::nullopt, path_);
  EXPECT_EQ(w["zrodlo"], "pliki (zrzuty z audytu)");
  EXPECT_EQ(w["odpytane"], 5);
  // Six devices: the radio with a dump, the recorder and both cameras answer, Kam2 by the mere
  // presence of its broken file. The radio without a dump and the switch are the 2 skipped, so
  // none is counted as unanswered.
  EXPECT_EQ(w["odpowiedzialo"], 4);
  EXPECT_EQ(w["bez_odpowiedzi"], 0);
  EXPECT_EQ(w["pominiete"], 2);
  EXPECT_EQ(w["zamkniete"], 1);
  EXPECT_THAT(w["zmiany"], ElementsAre("NVR 192.0.2.10 ch1 ← 192.0.2.20"));
  EXPECT_THAT(klucze(), ElementsAre(std::to_string(r) + ":restart"));
  EXPECT_EQ(jeden("SELECT kamera_id FROM przypisania"), k);
  EXPECT_EQ(jeden("SELECT model FROM urzadzenia WHERE id = ?", {k}), "M1");
  EXPECT_EQ(liczba("SELECT count(*) FROM pomiary WHERE urzadzenie_id = ?", {k2}), 1);
  EXPECT_EQ(liczba("SELECT count(*) FROM pomiary WHERE urzadzenie_id IN (?, ?)", {r2, n}), 1);
  EXPECT_EQ(
      jeden("SELECT opis FROM historia WHERE typ = 'monitor'"),
      "Sprawdzenie (pliki (zrzuty z audytu)): odpytano 5, odpowiedziało 4, bez odpowiedzi 0, nowe alerty 1, "
      "zamknięte 1");
}

}  // namespace
}  // namespace kolvarine::monitor
