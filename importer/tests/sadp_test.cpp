/*
 * Feeds small device lists to the importer and checks what lands in the urzadzenia table. Each
 * test writes its CSV files, starts the import with run, compares the counts in the returned
 * summary and then reads the stored rows back with SQL. The first test covers the type, name,
 * notes and JSON derived for new devices. The second seeds one row before the import, so an update
 * can be told from an insert.
 */
#include "importer/tests/fixture.hpp"

namespace kolvarine::importer {
namespace {

using testing::ImportTest;
using SadpTest = ImportTest;

const char* kHeader = "ip,mac,model,sn,fw,type,boot,http,port,dhcp,mask,gateway\r\n";

TEST_F(SadpTest, NotesNamesAndTechnicalData) {
  write("sadp_2024-06-01.csv",
        std::string("\xEF\xBB\xBF") + kHeader +
            "10.1.0.1,bc-ad-28-00-00-01,DS-7608NI-K2,SN1,V4.1,NVR,1970-01-01 "
            "08:00:00,80,8000,OFF,255.255.0.0,10.1.0.254\r\n"
            "10.1.0.2,bc-ad-28-00-00-02,DS-2CD2143G2-I,SN2,V5.7,IPC,2024-05-30 12:00:00,80,8000,ON, "
            "255.255.0.0,\r\n"
            "10.1.0.3,bc-ad-28-00-00-03,DS-6904UDI,SN3,V2,DEC,1970-01-02,80,8000,OFF,255.255.0.0/16,\r\n"
            "10.1.0.4,bc-ad-28-00-00-04,DS-1005KI,SN4,V1,KB,2024,80,8000,OFF,255.255.0.0,\r\n"
            "10.1.0.5,bc-ad-28-00-00-05,,SN5,,,,,,,,\r\n"
            "10.1.0.6,bc-ad-28-00-00-06,\"DH-NVR4108HS \",SN6,,,,,,,,\r\n");
  write("sadp_2024-06-02.csv", std::string(kHeader) + "10.1.0.9,bc-ad-28-00-00-09,DS-2CD,S,V,IPC,,,,,,\r\n");
  ojson s = run();
  EXPECT_EQ(s["urzadzenia_nowe"], 6);
  auto d =
      rows("SELECT typ, nazwa, producent, mac, maska, brama, uwagi, dane_json FROM urzadzenia ORDER BY id");
  ASSERT_EQ(d.size(), 6u);  // only the first list by name
  struct Expect {
    const char* typ;
    const char* nazwa;
    const char* uwagi;
  };
  const Expect e[] = {
      {"nvr", "Rejestrator DS-7608NI-K2",
       "SADP: maska /16 (255.255.0.0) — powinno być /24; brak NTP (zegar od 1970)"},
      {"kamera", "DS-2CD2143G2-I", ""},  // a camera gets no name here: the model by fallback
      {"dekoder", "Dekoder ściany TV DS-6904UDI", "brak NTP (zegar od 1970)"},
      {"klawiatura", "Klawiatura DS-1005KI", "SADP: maska /16 (255.255.0.0) — powinno być /24"},
      {"kamera", "10.1.0.5", ""},
      {"nvr", "Rejestrator DH-NVR4108HS", ""},  // only the name is trimmed
  };
  // Row i is compared with e[i], which holds only while ids rise in the order of the list.
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d[i]["typ"], e[i].typ);
    EXPECT_EQ(d[i]["nazwa"], e[i].nazwa);
    EXPECT_EQ(d[i]["uwagi"], e[i].uwagi);
  }
  EXPECT_EQ(d[0]["mac"], "BC:AD:28:00:00:01");
  EXPECT_EQ(d[0]["producent"], "Hikvision");
  EXPECT_EQ(d[0]["brama"], "10.1.0.254");
  EXPECT_EQ(d[1]["maska"], " 255.255.0.0");
  EXPECT_EQ(
      d[0]["dane_json"],
      "{\"sadp_typ\": \"NVR\", \"boot\": \"1970-01-01 08:00:00\", \"http\": \"80\", \"port_sdk\": \"8000\", "
      "\"dhcp\": \"OFF\", \"zrodlo_sadp\": \"sadp_2024-06-01.csv\"}");
  EXPECT_EQ(scalar("SELECT model FROM urzadzenia WHERE id=6"), "DH-NVR4108HS ");
}

TEST_F(SadpTest, KnownDeviceKeepsItsNoteAndHeaderWithoutMaskOrBoot) {
  sql("INSERT INTO urzadzenia(typ, nazwa, ip, mac, uwagi) VALUES('nvr', 'NVR hala', '10.1.0.1', '', '')");
  // Without a mac column, only the address can tie the first row to the seeded device.
  write("sadp_a.csv", "ip,model,type\n10.1.0.1,DS-7608NI-K2,NVR\n10.1.0.7,DS-2CD2,IPC\n");
  ojson s = run();
  EXPECT_EQ(s["urzadzenia_nowe"], 1);
  EXPECT_EQ(s["urzadzenia_zaktualizowane"], 1);
  auto d = rows("SELECT nazwa, uwagi, model, dane_json FROM urzadzenia ORDER BY id");
  EXPECT_EQ(d[0]["nazwa"], "NVR hala");
  EXPECT_EQ(d[0]["uwagi"], "");
  EXPECT_EQ(d[0]["model"], "DS-7608NI-K2");
  EXPECT_EQ(d[1]["uwagi"], "");
  // Columns absent from the header still give their JSON keys, with empty values.
  EXPECT_EQ(d[1]["dane_json"],
            "{\"sadp_typ\": \"IPC\", \"boot\": \"\", \"http\": \"\", \"port_sdk\": \"\", \"dhcp\": \"\", "
            "\"zrodlo_sadp\": \"sadp_a.csv\"}");
}

}  // namespace
}  // namespace kolvarine::importer
