/*
 * Runs whole imports over recorder channel lists and checks the recorders, cameras, assignments
 * and sites they produce. Tests write nvr_kanaly CSV files, often after seeding tables with sql()
 * to stand for hand entries or an earlier import, then call run() and read the tables back.
 * Results are ordered by id, so indexes follow the order in which rows were stored. The last test
 * covers failure, where the message must name file, row and column and the database must stay
 * empty.
 */
#include "importer/tests/fixture.hpp"
#include "lib/csv.hpp"

namespace kolvarine::importer {
namespace {

using testing::ImportTest;
using NvrTest = ImportTest;

// Rows joined to this header need ten fields in this order; a row with empty middle fields still
// has to carry its commas so that online lands in the last one.
const char* kHeader = "nvr,ch,ip,srcPort,name,proto,model,sn,fw,online\n";

TEST_F(NvrTest, ChannelsCamerasAndAssignments) {
  write("nvr_kanaly_a.csv",
        std::string(kHeader) +
            "10.2.0.1,1,10.2.1.1,1,D01 - Rynek obrotowa,HIKVISION,DS-2CD2T47G2-L,SN1,V5,true\n"
            "10.2.0.1,2,10.2.1.1,2,D02 - Rynek tandem,HIKVISION,DS-2CD2T47G2-L,SN1,V5,true\n"
            "10.2.0.1,05,10.2.1.5,,  Plac Wolnosci  ,ONVIF,IPC-B140,SN5,V1,True\n"
            "10.2.0.1,6,10.2.1.5,,Plac drugi,ONVIF,IPC-B140,SN5,V1,1\n"
            "10.2.0.1,7,,,,ONVIF,,,,true\n"
            "10.2.0.2,1,10.2.1.9,1,,HIKVISION,,,,false\n");
  write("nvr_kanaly_b.csv", std::string(kHeader) + "10.9.9.9,1,10.9.9.8,1,X,,,,,true\n");
  ojson s = run();
  EXPECT_EQ(s["przypisania"], 6);
  auto nvr = rows("SELECT id, nazwa, ip, producent FROM urzadzenia WHERE typ='nvr' ORDER BY id");
  ASSERT_EQ(nvr.size(), 2u);  // the second list is not read
  EXPECT_EQ(nvr[0]["nazwa"], "Rejestrator 10.2.0.1");
  EXPECT_EQ(nvr[0]["producent"], "Hikvision");

  auto cams = rows(
      "SELECT id, nazwa, ip, uwagi, dane_json, producent FROM urzadzenia WHERE typ='kamera' ORDER BY id");
  ASSERT_EQ(cams.size(), 4u);
  // The dual-channel camera: one device, named from its own channel 1, tandem true.
  EXPECT_EQ(cams[0]["nazwa"], "D01 - Rynek obrotowa");
  EXPECT_EQ(cams[0]["dane_json"], "{\"nvr_proto\": \"HIKVISION\", \"tandem\": true}");
  EXPECT_EQ(cams[0]["uwagi"], "");
  // "True" and "1" are offline; the first offline row's note wins and "05" is written 5.
  EXPECT_EQ(cams[1]["nazwa"], "Plac Wolnosci");
  EXPECT_EQ(cams[1]["uwagi"], "NVR 10.2.0.1 ch5: offline przy imporcie");
  // The list has no maker column; the value is derived on import, and the model IPC-B140 leads to
  // this uncertain label rather than plain Hikvision.
  EXPECT_EQ(cams[1]["producent"], "OEM (Hikvision/HiWatch?)");
  EXPECT_EQ(cams[2]["ip"], "");  // an empty camera address: a camera without address
  EXPECT_EQ(cams[3]["nazwa"], "10.2.1.9");

  auto a = rows(
      "SELECT typ, kamera_id, kamera_ip, kanal_kamery, host_id, numer, nazwa, strumien, online, uwagi, "
      "zrodlo "
      "FROM przypisania ORDER BY id");
  ASSERT_EQ(a.size(), 6u);
  // The whole row is compared, so the keys stand in the order of the SELECT, and channel numbers
  // must be stored as numbers, not as text.
  EXPECT_EQ(a[0], (ojson{{"typ", "nvr"},
                         {"kamera_id", cams[0]["id"]},
                         {"kamera_ip", "10.2.1.1"},
                         {"kanal_kamery", 1},
                         {"host_id", nvr[0]["id"]},
                         {"numer", 1},
                         {"nazwa", "D01 - Rynek obrotowa"},
                         {"strumien", "glowny+sub"},
                         {"online", "online"},
                         {"uwagi", ""},
                         {"zrodlo", "import"}}));
  // Both channels of the dual camera point to one device; the camera's own channel number is what
  // tells the two assignments apart.
  EXPECT_EQ(a[1]["kanal_kamery"], 2);
  EXPECT_EQ(a[1]["kamera_id"], cams[0]["id"]);
  EXPECT_EQ(a[1]["nazwa"], "D02 - Rynek tandem");
  EXPECT_EQ(a[2]["numer"], 5);
  EXPECT_EQ(a[2]["online"], "offline");
  EXPECT_EQ(a[3]["online"], "offline");

  // Sites: cleaned channel names, "Kamera <ip>" for a name that cleans to nothing.
  auto sites = rows(
      "SELECT l.nazwa, l.typ, l.opis, l.potwierdzona FROM urzadzenia u JOIN lokalizacje l "
      "ON l.id=u.lokalizacja_id WHERE u.typ='kamera' ORDER BY u.id");
  ASSERT_EQ(sites.size(), 4u);
  // "D01 - Rynek obrotowa" loses the channel prefix and the trailing camera word, which leaves the
  // bare place name.
  EXPECT_EQ(sites[0]["nazwa"], "Rynek");
  EXPECT_EQ(sites[0]["typ"], "slup");
  EXPECT_EQ(sites[0]["opis"], "Utworzona automatycznie z nazwy kanału NVR — do potwierdzenia.");
  EXPECT_EQ(sites[0]["potwierdzona"], 0);
  EXPECT_EQ(sites[1]["nazwa"], "Plac Wolnosci");
  // This camera has no channel name, so its device name became its address, and the site takes
  // that over.
  EXPECT_EQ(sites[3]["nazwa"], "10.2.1.9");
  EXPECT_EQ(s["lokalizacje_nowe"], 4);
}

TEST_F(NvrTest, SecondImportKeepsHandNotesAndFixesModelNamesOfImportedCamerasOnly) {
  // The ids are 1 for the recorder and 2 to 5 for the cameras. Each camera varies one condition
  // for renaming: entered by hand, a model code from an import, a real name, and a model prefix in
  // lower case.
  sql("INSERT INTO urzadzenia(typ, nazwa, ip, zrodlo) VALUES('nvr', 'NVR', '10.2.0.1', 'reczne'), "
      "('kamera', 'DS-2CD ręczna', '10.2.1.1', 'reczne'), ('kamera', 'DS-2CD2143', '10.2.1.2', 'import'), "
      "('kamera', 'Brama', '10.2.1.3', 'import'), ('kamera', 'ipc-lower', '10.2.1.4', 'import')");
  // These occupy channels 1 and 2 of recorder 1, so the import must update them instead of adding
  // rows. The note entered by hand stays, while the imported one is cleared.
  sql("INSERT INTO przypisania(typ, host_id, numer, uwagi, zrodlo) VALUES('nvr', 1, 1, 'ręczna', 'reczne'), "
      "('nvr', 1, 2, 'z importu', 'import')");
  sql("UPDATE urzadzenia SET uwagi='wymieniona' WHERE id=4");
  write("nvr_kanaly_x.csv", std::string(kHeader) +
                                "10.2.0.1,1,10.2.1.1,1,Park,,,,,false\n"
                                "10.2.0.1,2,10.2.1.2,1,Park wschód,,,,,true\n"
                                "10.2.0.1,3,10.2.1.3,1,Park zachód,,,,,false\n"
                                "10.2.0.1,4,10.2.1.4,1,Park płn,,,,,true\n"
                                "10.2.0.1,4,10.2.1.4,1,Park płn 2,,,,,true\n");
  ojson s = run();
  // Counts the rows handled, including both rows for channel 4, so it is one more than the number
  // of assignments stored.
  EXPECT_EQ(s["przypisania"], 5);
  EXPECT_EQ(s["urzadzenia_nowe"], 0);
  auto n = rows("SELECT nazwa, uwagi FROM urzadzenia ORDER BY id");
  EXPECT_EQ(n[1]["nazwa"], "DS-2CD ręczna");  // entered by hand
  EXPECT_EQ(n[1]["uwagi"], "NVR 10.2.0.1 ch1: offline przy imporcie");
  EXPECT_EQ(n[2]["nazwa"], "Park wschód");  // a model code standing in for a name
  EXPECT_EQ(n[3]["nazwa"], "Brama");        // a real name stays
  EXPECT_EQ(n[3]["uwagi"], "wymieniona");   // a note is never replaced
  EXPECT_EQ(n[4]["nazwa"], "ipc-lower");    // prefixes in the case written
  auto a = rows("SELECT numer, uwagi, nazwa, zmodyfikowano FROM przypisania ORDER BY id");
  ASSERT_EQ(a.size(), 4u);  // two rows of one recorder channel: one assignment with the later values
  EXPECT_EQ(a[0]["uwagi"], "ręczna");
  EXPECT_EQ(a[1]["uwagi"], "");
  EXPECT_EQ(a[3]["nazwa"], "Park płn 2");
}

TEST_F(NvrTest, ExcludedRecorderSkipsRowAndHeaderOnlyStillPlacesCameras) {
  sql("INSERT INTO urzadzenia(typ, nazwa, ip) VALUES('kamera', '3 Rynek', '10.2.1.30'), "
      "('kamera', '', '10.2.1.31')");
  sql("INSERT INTO wykluczenia(ip) VALUES('10.2.0.66')");
  // Either defect would stop the import for an ordinary recorder. That the run succeeds shows that
  // the exclusion is checked before those fields are read.
  write("nvr_kanaly_x.csv", "nvr,ip,srcPort\n10.2.0.66,10.2.1.1,bad\n");  // no "ch" and a bad srcPort
  ojson s = run();
  EXPECT_EQ(s["pominiete_wykluczone"], 1);
  EXPECT_EQ(s["przypisania"], 0);
  auto sites =
      rows("SELECT l.nazwa FROM urzadzenia u JOIN lokalizacje l ON l.id=u.lokalizacja_id ORDER BY u.id");
  ASSERT_EQ(sites.size(), 2u);
  // The leading number of "3 Rynek" is dropped. The site comes from the stored device name, as no
  // channel row names this camera.
  EXPECT_EQ(sites[0]["nazwa"], "Rynek");
  EXPECT_EQ(sites[1]["nazwa"], "Kamera 10.2.1.31");
}

// The same camera gets the site Rynek in the test above. Without a channel list no site is made
// from its name, and it lands in the collective one.
TEST_F(NvrTest, NoListNoSitePass) {
  sql("INSERT INTO urzadzenia(typ, nazwa, ip) VALUES('kamera', '3 Rynek', '10.2.1.30')");
  run();
  EXPECT_EQ(scalar("SELECT l.nazwa FROM urzadzenia u JOIN lokalizacje l ON l.id=u.lokalizacja_id"),
            "Nieprzypisane");
}

TEST_F(NvrTest, BadRowFailsAndLeavesEverythingAsBefore) {
  // Row numbers in the messages count the header as row 1, so the first data row is 2. The first
  // case fails after a good row, which shows that work already done for the list is undone too.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kHeader) + "10.2.0.1,1,10.2.1.1,1,A,,,,,true\n,,,,,,,,,\n",
       "nvr_kanaly_a.csv, wiersz 3: puste pole \"nvr\""},
      {std::string(kHeader) + "10.2.0.1,1,10.2.1.1, ,A,,,,,true\n",
       "nvr_kanaly_a.csv, wiersz 2, kolumna \"srcPort\": \" \" nie jest liczbą całkowitą"},
      {std::string(kHeader) + "10.2.0.1,1x,10.2.1.1,1,A,,,,,true\n",
       "nvr_kanaly_a.csv, wiersz 2, kolumna \"ch\": \"1x\" nie jest liczbą całkowitą"},
      {"nvr,ip\n10.2.0.1,10.2.1.1\n", "nvr_kanaly_a.csv, wiersz 2: brak wymaganej kolumny \"ch\" w nagłówku"},
      {"ip,ch\n10.2.1.1,1\n", "nvr_kanaly_a.csv, wiersz 2: brak wymaganej kolumny \"nvr\" w nagłówku"},
  };
  // Two valid devices in another list, so that a failure in the channel list also has to undo what
  // was stored from here.
  write("sadp_a.csv",
        "ip,mac,model\n10.2.1.1,aa-00-00-00-00-01,DS-2CD\n10.2.0.1,aa-00-00-00-00-02,DS-7608NI\n");
  for (const auto& [text, message] : cases) {
    write("nvr_kanaly_a.csv", text);
    try {
      run();
      ADD_FAILURE() << text;
    } catch (const csv::Error& e) {
      EXPECT_EQ(e.what(), message);
    }
    // The cases share one database, so this check also makes sure that the next case starts from
    // an empty one.
    EXPECT_EQ(count("urzadzenia") + count("historia") + count("przypisania") + count("lokalizacje"), 0);
  }
}

}  // namespace
}  // namespace kolvarine::importer
