/*
 * Checks the file-based discovery source against small dump folders that the tests write into a
 * temporary directory. A test lays down the SADP export and the radio documents first and
 * constructs the source afterwards, because a bad export already makes the constructor throw. One
 * address can come from the SADP export, a radio document or a caller's extra entry, and the
 * assertions on the public operations fix which of them wins.
 */
#include "odkrywanie/zrodlo_plikow.hpp"

#include "odkrywanie/tests/fixture.hpp"

#include <gtest/gtest.h>

namespace kolvarine::odkrywanie {
namespace {

using testing::zapisz_plik;

class ZrodloPlikow : public testing::KatalogTymczasowy {
 protected:
  // Must equal the folder the default constructor derives, since tests write here and then build
  // the source without arguments.
  std::filesystem::path folder() const { return dir_ / "import" / "velno"; }
};

TEST_F(ZrodloPlikow, MissingFolderAnswersNothing) {
  ZrodloPlikowOdkrywanie z;  // <application directory>/import/velno, which does not exist
  EXPECT_EQ(z.folder(), folder());
  EXPECT_EQ(z.nazwa(), "pliki (zrzuty z audytu)");
  EXPECT_EQ(z.watki(), std::nullopt);
  EXPECT_TRUE(z.zywe().empty());
  EXPECT_FALSE(z.ping("10.0.0.1"));
  EXPECT_TRUE(z.arp().empty());
  EXPECT_TRUE(z.sadp().empty());
  EXPECT_TRUE(z.onvif().empty());
  // An unknown host still yields the full set of keys with empty texts and false flags, not an
  // empty object.
  EXPECT_EQ(z.http("10.0.0.1"), nowy_odcisk_http());
  EXPECT_TRUE(z.porty("10.0.0.1").empty());
}

// The export mixes CRLF and LF endings, a blank line, a quoted comma and doubled quotes; its four
// data rows must all survive.
TEST_F(ZrodloPlikow, SadpExportAndRadioDocuments) {
  // The first export in case-blind order is read; the second would fail (no mac column).
  zapisz_plik(folder() / "SADP_a.csv",
              "\xEF\xBB\xBFip,mac,model,sn,fw,type\r\n"
              "10.0.0.2,aa-bb-cc-00-11-22,\"DS-2CD2143G2-I, rev \"\"B\"\"\",S2,V5.7,IPC\r\n"
              "\r\n"
              "10.0.0.3,bc-ad-28-00-00-03\n"
              ",,NOIP,,,\n"
              "10.0.0.5,BC:AD:28:00:00:05,DS-2CD1,S5,V5,IPC\n");
  zapisz_plik(folder() / "sadp_b.csv", "ip,model\n10.9.9.9,X\n");
  // The address comes from the file name and the MAC from the interface named eth0, not from the
  // first in the list, which is lo with an all-zero address.
  zapisz_plik(
      folder() / "airos" / "air_10.0.0.5.json",
      R"({"host":{"hostname":"AP-Dach","devmodel":"LiteBeam 5AC","fwversion":"WA.v8.7"},)"
      R"("interfaces":[{"ifname":"lo","hwaddr":"00:00:00:00:00:00"},{"ifname":"eth0","hwaddr":"f4-e2-c6-00-00-05"}]})");
  zapisz_plik(folder() / "airos" / "air_10.0.0.6.json",
              R"({"host":{"hostname":"bez-eth0"},"interfaces":[]})");
  zapisz_plik(folder() / "airos" / "air_10.0.0.7.json", "\xEF\xBB\xBF{\"host\":{}}");
  zapisz_plik(folder() / "airos" / "air_10.0.0.8.json", "{not json");
  zapisz_plik(folder() / "airos" / "air_10.0.0.9.json", R"({"host":"text","interfaces":[]})");
  // "air_" is removed where it occurs in the name, once: what a removal joins up stays.
  zapisz_plik(folder() / "airos" / "air_aiair_r_.json", R"({"host":{}})");

  ZrodloPlikowOdkrywanie z;
  mapa_sadp sadp = z.sadp();
  ASSERT_EQ(sadp.size(), 4u);
  EXPECT_EQ(sadp["10.0.0.2"],
            ojson::parse(R"({"ip":"10.0.0.2","mac":"AA:BB:CC:00:11:22","model":"DS-2CD2143G2-I, rev \"B\"",)"
                         R"("sn":"S2","fw":"V5.7","typ_sadp":"IPC"})"));
  // A short row gives empty fields; a row with an empty ip is kept under the empty address.
  EXPECT_EQ(sadp["10.0.0.3"],
            ojson::parse(
                R"({"ip":"10.0.0.3","mac":"BC:AD:28:00:00:03","model":"","sn":"","fw":"","typ_sadp":""})"));
  EXPECT_EQ(sadp[""]["model"], "NOIP");

  // The union of the SADP rows and the accepted radio documents. The entry air_ comes from
  // air_aiair_r_: cutting both occurrences of air_ leaves ai and r_, which join into air_ and are
  // not cut again.
  EXPECT_EQ(z.zywe(), (std::set<std::string>{"", "10.0.0.2", "10.0.0.3", "10.0.0.5", "10.0.0.6", "air_"}));
  EXPECT_TRUE(z.ping("10.0.0.6"));
  EXPECT_FALSE(z.ping("10.0.0.7"));  // byte-order mark: skipped
  EXPECT_FALSE(z.ping("10.0.0.8"));
  EXPECT_FALSE(z.ping("10.0.0.9"));

  // The radio's MAC is upper-cased but keeps its dashes, and beats SADP; no eth0: no entry.
  tablica_arp arp = z.arp();
  EXPECT_EQ(arp["10.0.0.5"], "F4-E2-C6-00-00-05");
  EXPECT_EQ(arp["10.0.0.2"], "AA:BB:CC:00:11:22");
  EXPECT_FALSE(arp.contains("10.0.0.6"));

  ojson air = z.http("10.0.0.5");
  EXPECT_EQ(
      to_json_text(air),
      R"({"tytul": "airOS", "server": "", "https": true, "isapi": false, "airos": true, "routeros": false, )"
      R"("realm": "", "tekst": "", "hostname": "AP-Dach", "model": "LiteBeam 5AC", "fw": "WA.v8.7"})");
  // This address is in both dumps and the radio document decides the ports; a host known from SADP
  // alone gets 80, 554 and 8000.
  EXPECT_EQ(z.porty("10.0.0.5"), (lista_portow{80, 443, 22}));
  EXPECT_TRUE(z.http("10.0.0.2")["isapi"].get<bool>());
  EXPECT_EQ(z.porty("10.0.0.2"), (lista_portow{80, 554, 8000}));
  EXPECT_EQ(z.snmp("10.0.0.2", "private"), odpowiedz_snmp{});
}

TEST_F(ZrodloPlikow, BrokenSadpExportFailsTheConstruction) {
  // In the second case 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte.
  const std::pair<const char*, const char*> przypadki[] = {
      {"ip,mac,model,sn\n1.2.3.4,a,b,c\n", "nie ma kolumny fw"},
      {"ip,mac,model,sn,fw\n1.2.3.4,\xC3\x28,b,c,d\n", "UTF-8"},
  };
  for (const auto& [tresc, komunikat] : przypadki) {
    zapisz_plik(folder() / "sadp_x.csv", tresc);
    try {
      ZrodloPlikowOdkrywanie z;
      ADD_FAILURE() << "no error for " << tresc;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(komunikat), std::string::npos) << e.what();
    }
  }
  // An export of more fields than any audit holds is refused before it takes gigabytes.
  std::string duzy = "ip,mac,model,sn,fw\n";
  // The header counts too: 5 + 100000 * 5 = 500005. The rows alone would come to exactly 500000,
  // which is not over the limit.
  for (int i = 0; i < 100000; ++i) duzy += "1,2,3,4,5\n";
  zapisz_plik(folder() / "sadp_x.csv", duzy);
  try {
    ZrodloPlikowOdkrywanie z;
    ADD_FAILURE() << "no error for a list of 500005 fields";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Plik SADP sadp_x.csv ma więcej niż 500000 pól");
  }
}

TEST_F(ZrodloPlikow, ExtraHosts) {
  zapisz_plik(folder() / "sadp_1.csv", "ip,mac,model,sn,fw\n10.0.0.2,aa-aa-aa-00-00-02,DS-2CD1,S,F\n");
  ZrodloPlikowOdkrywanie::Dodatkowe extra{
      {"10.0.0.2",
       ojson::parse(R"({"mac":"11:22:33:44:55:66","tytul":"Kamera","isapi":true,"porty":[443]})")},
      {"10.0.0.3",
       ojson::parse(R"({"onvif":{"xaddr":"http://10.0.0.3/onvif","name":"Brama"},"dahua":{},)"
                    R"("snmp":{"1.3.6.1.2.1.1.5.0":"sw","1.3.6.1.2.1.1.3.0":42},"routeros":"yes"})")},
      {"10.0.0.4", ojson("not an entry")},
  };
  ZrodloPlikowOdkrywanie z(folder(), extra);
  EXPECT_EQ(z.arp()["10.0.0.2"], "11:22:33:44:55:66");  // the extra entry wins over SADP
  // The entry's list replaces the SADP ports instead of adding to them.
  EXPECT_EQ(z.porty("10.0.0.2"), (lista_portow{443}));
  // Without a porty list an extra host is given port 80 alone, even when its entry is no object.
  EXPECT_EQ(z.porty("10.0.0.3"), (lista_portow{80}));
  EXPECT_EQ(z.porty("10.0.0.4"), (lista_portow{80}));
  ojson h = z.http("10.0.0.2");
  EXPECT_EQ(h["tytul"], "Kamera");
  EXPECT_TRUE(h["isapi"].get<bool>());
  EXPECT_FALSE(z.http("10.0.0.3")["routeros"].get<bool>());  // not a boolean: read as absent

  mapa_onvif onvif = z.onvif();
  ASSERT_EQ(onvif.size(), 1u);
  // The entry names no ip, so the source appends its key as the last field; comparing text fixes
  // that order.
  EXPECT_EQ(to_json_text(onvif["10.0.0.3"]),
            R"({"xaddr": "http://10.0.0.3/onvif", "name": "Brama", "ip": "10.0.0.3"})");
  EXPECT_TRUE(z.dahua().empty());  // an empty record is no answer
  EXPECT_EQ(z.snmp("10.0.0.3"), (odpowiedz_snmp{{"1.3.6.1.2.1.1.3.0", "42"}, {"1.3.6.1.2.1.1.5.0", "sw"}}));
  EXPECT_TRUE(z.snmp("10.0.0.2").empty());
  EXPECT_TRUE(z.ping("10.0.0.4"));
}

}  // namespace
}  // namespace kolvarine::odkrywanie
