/*
 * Runs the import on small CSV files for a decoder and a keyboard and checks the assignments it
 * writes. Each test writes its files, starts the import with run() and then reads the summary and
 * the tables. The fixture first inserts the two hosts and one camera, which the rows refer to by
 * address. Covered are repeated sources, notes made by hand, unknown cameras, a missing decoder
 * and numbers that cannot be read.
 */
#include "importer/tests/fixture.hpp"
#include "lib/csv.hpp"

namespace kolvarine::importer {
namespace {

using testing::ImportTest;

class DekoderTest : public ImportTest {
 protected:
  // The expected ids rest on the order of this insert: decoder 1, keyboard 2, camera 3.
  void SetUp() override {
    ImportTest::SetUp();
    // Instalacja of the tests: decoder 10.0.9.250, keyboard 10.0.9.251.
    sql("INSERT INTO urzadzenia(typ, nazwa, ip) VALUES('dekoder', 'Ściana', '10.0.9.250'), "
        "('klawiatura', 'Pulpit', '10.0.9.251'), ('kamera', 'Rynek', '10.3.1.1')");
  }
};

TEST_F(DekoderTest, StreamsNotesAndCameras) {
  write("dekoder_zrodla_a.csv",
        "srcId,camIp,camCh,nvrIp,nvrCh,name,nvrName\n"
        "1,10.3.1.1,,10.2.0.1,05,Rynek,NVR Ratusz\n"
        "2,10.3.1.99,2,,,Nieznana,\n"
        "2,10.3.1.1,1,,,Rynek bez NVR,Stary\n");
  // The run succeeds although "bad" is no number, so this second file must not be imported next to
  // the first.
  write("dekoder_zrodla_b.csv", "srcId\nbad\n");
  write("klawiatura_a.csv",
        "op,camIp,camCh,nvr,nvrCh,name,nvrName\n"
        "11,10.3.1.1,,10.2.0.1,05,Rynek,NVR Ratusz\n"
        "12,10.3.1.1,,,,Rynek wprost,\n");
  // Takes the slot of keyboard row 11 in advance, so the import has to update a row it did not
  // make.
  sql("INSERT INTO przypisania(typ, host_id, numer, uwagi, zrodlo) VALUES('klawiatura', 2, 11, 'ręcznie', "
      "'reczne')");
  ojson s = run();
  // Three decoder rows and two keyboard rows are counted, but source 2 comes twice, so the table
  // holds four.
  EXPECT_EQ(s["przypisania"], 5);
  EXPECT_EQ(s["urzadzenia_nowe"], 0);
  auto a = rows(
      "SELECT typ, kamera_id, kamera_ip, kanal_kamery, host_id, numer, nazwa, strumien, online, uwagi "
      "FROM przypisania ORDER BY typ, numer");
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0], (ojson{{"typ", "dekoder"},
                         {"kamera_id", 3},
                         {"kamera_ip", "10.3.1.1"},
                         {"kanal_kamery", 1},
                         {"host_id", 1},
                         {"numer", 1},
                         {"nazwa", "Rynek"},
                         {"strumien", "przez NVR 10.2.0.1 ch05"},
                         {"online", ""},
                         {"uwagi", "NVR Ratusz"}}));
  // Two rows of one source: the later one's values; the first one's camera was unknown.
  EXPECT_EQ(a[1]["kamera_id"], 3);
  EXPECT_EQ(a[1]["strumien"], "BRAK NA NVR (kamera odłączona)");
  EXPECT_EQ(a[1]["uwagi"], "Stary");
  EXPECT_EQ(a[2]["strumien"], "NVR 10.2.0.1 ch05 (sub)");
  EXPECT_EQ(a[2]["uwagi"], "ręcznie");  // a hand-edited note stays
  EXPECT_EQ(a[2]["nazwa"], "Rynek");
  EXPECT_EQ(a[3]["strumien"], "wprost z kamery (sub) — kamera fizycznie odłączona");
  EXPECT_EQ(count("historia"), 1);  // the closing line only

  // An unknown camera keeps its address only, no camera is created.
  write("dekoder_zrodla_a.csv", "srcId,camIp,camCh\n7,10.3.1.99,\n");
  // The second run works on the same database; source 7 is new and its empty channel becomes 1.
  run();
  auto u = rows("SELECT kamera_id, kamera_ip, kanal_kamery FROM przypisania WHERE numer=7");
  EXPECT_EQ(u[0], (ojson{{"kamera_id", nullptr}, {"kamera_ip", "10.3.1.99"}, {"kanal_kamery", 1}}));
  EXPECT_EQ(count("urzadzenia"), 3);
}

TEST_F(DekoderTest, NoDecoderWhileTheKeyboardImports) {
  sql("DELETE FROM urzadzenia WHERE typ='dekoder'");
  write("dekoder_zrodla_a.csv", "srcId,camIp\nbad,10.3.1.1\n");  // never read without a decoder
  write("klawiatura_a.csv", "op,camIp\n1,10.3.1.1\n");
  EXPECT_EQ(run()["przypisania"], 1);
  EXPECT_EQ(scalar("SELECT typ FROM przypisania"), "klawiatura");
}

TEST_F(DekoderTest, BadNumbersFailTheRun) {
  // A channel that is no number, a missing srcId column and a number with a space inside.
  for (const char* text : {"srcId,camCh\n1,x\n", "camIp\n10.3.1.1\n", "srcId\n 1 2\n"}) {
    write("dekoder_zrodla_a.csv", text);
    EXPECT_THROW(run(), csv::Error) << text;
  }
  // A failed run leaves nothing behind, not even the closing history line.
  EXPECT_EQ(count("przypisania") + count("historia"), 0);
}

}  // namespace
}  // namespace kolvarine::importer
