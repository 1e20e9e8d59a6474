/*
 * Checks the rules that hold for an import run as a whole, mostly with a corrections file as the
 * sole input. Unreadable corrections are reported in bledy and the run still finishes, whereas
 * readable ones of the wrong shape throw and leave the database unchanged. A finished run adds a
 * closing row to historia that repeats the summary without bledy. The later tests check that a
 * repeated run changes nothing more and that two simultaneous runs do not duplicate devices.
 */
#include "importer/tests/fixture.hpp"

#include <thread>

namespace kolvarine::importer {
namespace {

using database::db;
using testing::ImportTest;

// Text of the closing history row when nothing was imported. It has no bledy member, so it stays
// the same for a run that reported errors.
const char* kZero =
    "Import danych startowych: {\"urzadzenia_nowe\": 0, \"urzadzenia_zaktualizowane\": 0, "
    "\"lokalizacje_nowe\": 0, "
    "\"polaczenia_nowe\": 0, \"przypisania\": 0}";

// The returned summary for the same case, which does include bledy.
ojson zero_summary() {
  return ojson::parse(R"({"urzadzenia_nowe": 0, "urzadzenia_zaktualizowane": 0, "lokalizacje_nowe": 0,
                          "polaczenia_nowe": 0, "przypisania": 0, "bledy": []})");
}

using RunTest = ImportTest;

TEST_F(RunTest, EmptyAndMissingFolderPlaceHandEnteredDevicesOnCatchAll) {
  sql("INSERT INTO urzadzenia(typ, nazwa, ip) VALUES('switch', 'SW-1', '10.0.0.2')");
  // A missing import folder is not an error: the run still places devices without a site and
  // writes its closing row.
  std::filesystem::remove_all(folder_);
  EXPECT_EQ(run(), zero_summary());
  auto h =
      rows("SELECT typ, opis, uzytkownik, urzadzenie_id, lokalizacja_id, przed_json, po_json FROM historia");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], (ojson{{"typ", "import"},
                         {"opis", kZero},
                         {"uzytkownik", "jan"},
                         {"urzadzenie_id", nullptr},
                         {"lokalizacja_id", nullptr},
                         {"przed_json", ""},
                         {"po_json", ""}}));
  auto s = rows("SELECT id, nazwa, typ, opis, potwierdzona FROM lokalizacje");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["nazwa"], "Nieprzypisane");
  EXPECT_EQ(s[0]["typ"], "inne");
  EXPECT_EQ(s[0]["opis"], "Urządzenia z importu bez znanego miejsca — przenieś je na właściwy obiekt.");
  EXPECT_EQ(s[0]["potwierdzona"], 0);
  EXPECT_EQ(scalar("SELECT lokalizacja_id FROM urzadzenia"), s[0]["id"]);

  // An empty folder, nothing without a site: no catch-all made, a second closing line.
  std::filesystem::create_directories(folder_);
  // The device still points to the site now marked as deleted. It therefore counts as placed, and
  // no replacement catch-all is created.
  sql("UPDATE lokalizacje SET usunieta=1");
  EXPECT_EQ(run(), zero_summary());
  EXPECT_EQ(count("lokalizacje"), 1);
  EXPECT_EQ(count("historia"), 2);
}

TEST_F(RunTest, UnreadableCorrectionsAreReportedAndTheRunGoesOn) {
  // The first two texts hold a device entry that would otherwise be importable, so urzadzenia_nowe
  // staying 0 shows that nothing is taken from a rejected file.
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF{\"urzadzenia_dodatkowe\": [{\"typ\": \"switch\", \"ip\": \"10.0.0.3\"}]}",
       "korekty: plik zaczyna się znacznikiem BOM"},
      {"{\"urzadzenia_dodatkowe\": [{\"typ\": \"switch\", \"nazwa\": \"z\xC3\"}]}",
       "korekty: tekst nie jest poprawnym UTF-8"},
      {"{\"urzadzenia_dodatkowe\": [", "korekty: niepoprawny JSON: "},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    korekty(text);
    ojson s = run();
    ASSERT_EQ(s["bledy"].size(), 1u);
    EXPECT_TRUE(s["bledy"][0].get<std::string>().starts_with(message)) << s["bledy"][0];
    EXPECT_EQ(s["urzadzenia_nowe"], 0);
    EXPECT_EQ(scalar("SELECT opis FROM historia ORDER BY id DESC LIMIT 1"), kZero);
  }
  EXPECT_EQ(count("urzadzenia"), 0);
  // Another date in the name is not the corrections file.
  write("korekty_2024-06-04.json", "{");
  // The file left in the folder is cut-off JSON, so an empty bledy shows that it was not read as
  // corrections.
  std::filesystem::remove(folder_ / "korekty_2024-06-03.json");
  EXPECT_EQ(run()["bledy"], ojson::array());
}

TEST_F(RunTest, CorrectionsOfTheWrongShapeFailTheRunNamingTheMember) {
  // The expected message gives the path to the faulty member, with the list index, and a null in a
  // required member is reported as missing.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "korekty: plik nie zawiera obiektu JSON"},
      {R"({"urzadzenia_dodatkowe": {"typ": "switch"}})", "korekty: urzadzenia_dodatkowe nie jest listą"},
      {R"({"urzadzenia_dodatkowe": ["switch"]})", "korekty: urzadzenia_dodatkowe[0] nie jest obiektem"},
      {R"({"urzadzenia_dodatkowe": [{"typ": "switch", "ip": 10}]})",
       "korekty: urzadzenia_dodatkowe[0].ip nie jest tekstem"},
      {R"({"urzadzenia_dodatkowe": [{"typ": null, "ip": "10.0.0.1"}]})",
       "korekty: urzadzenia_dodatkowe[0].typ: brak wymaganego pola"},
  };
  for (const auto& [text, message] : cases) {
    korekty(text);
    try {
      run();
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // Not even the closing row remains after a failed run.
  EXPECT_EQ(count("historia"), 0);
  // null members count as absent.
  korekty(R"({"urzadzenia_dodatkowe": [{"typ": "switch", "ip": "10.0.0.1", "mac": null}], "kanaly": null})");
  EXPECT_EQ(run()["urzadzenia_nowe"], 1);
}

// Every table the import writes, as text, without the columns that change on every run.
std::string dump(const std::string& path) {
  // Turns the tables into one string, ordered by id, so that two database states can be compared
  // with a single check.
  return db(path, [](database::Connection& c) {
    std::string out;
    for (const char* t : {"urzadzenia", "lokalizacje", "polaczenia", "przypisania", "historia"}) {
      for (auto& r : c.query(std::string("SELECT * FROM ") + t + " ORDER BY id")) {
        r.erase("ostatnio_widziano");
        out += std::string(t) + " " + to_json_text(r) + "\n";
      }
    }
    return out;
  });
}

TEST_F(RunTest, CorrectionsImportedTwice) {
  // This hand-entered switch has an empty model and a MAC in upper case with colons. The
  // corrections write the same MAC in lower case with dashes, so the match depends on a common
  // form.
  sql("INSERT INTO urzadzenia(typ, nazwa, ip, mac) VALUES('switch', 'SW-rdzeń', '10.0.0.2', "
      "'AA:00:00:00:00:02')");
  sql("INSERT INTO wykluczenia(ip, mac, powod) VALUES('10.0.0.66', '', 'obcy')");
  // The four devices cover the outcomes: two are new, the third matches the existing switch by
  // MAC, and the last has an excluded address. That gives the 2, 1 and 1 in the summary below.
  korekty(R"({
    "kanaly": {"10.0.0.21": {"freq": 5180}},
    "urzadzenia_dodatkowe": [
      {"typ": "switch", "nazwa": "SW-szafa", "ip": "10.0.0.5", "mac": "aa-00-00-00-00-05", "model": "GS108",
       "producent": "Netgear", "numer_seryjny": "N1", "firmware": "1.0", "uwagi": "z inwentaryzacji"},
      {"typ": "zasilanie", "nazwa": "UPS", "ip": "10.0.0.6", "model": "SMT1500"},
      {"typ": "switch", "nazwa": "SW-rdzeń nowy", "mac": "aa-00-00-00-00-02", "model": "CRS326"},
      {"typ": "komputer", "nazwa": "obcy", "ip": "10.0.0.66"}
    ],
    "lokalizacje_potwierdzone": []
  })");
  ojson first = run();
  EXPECT_EQ(to_json_text(first),
            "{\"urzadzenia_nowe\": 2, \"urzadzenia_zaktualizowane\": 1, \"lokalizacje_nowe\": 0, "
            "\"polaczenia_nowe\": 0, \"przypisania\": 0, \"bledy\": [], \"pominiete_wykluczone\": 1}");
  EXPECT_EQ(
      scalar("SELECT opis FROM historia ORDER BY id DESC LIMIT 1"),
      "Import danych startowych: {\"urzadzenia_nowe\": 2, \"urzadzenia_zaktualizowane\": 1, "
      "\"lokalizacje_nowe\": 0, \"polaczenia_nowe\": 0, \"przypisania\": 0, \"pominiete_wykluczone\": 1}");
  EXPECT_EQ(scalar("SELECT model FROM urzadzenia WHERE id=1"), "CRS326");
  // An empty field is filled from the corrections, but a name that is already set is kept.
  EXPECT_EQ(scalar("SELECT nazwa FROM urzadzenia WHERE id=1"), "SW-rdzeń");
  EXPECT_EQ(scalar("SELECT count(*) FROM urzadzenia WHERE lokalizacja_id IS NULL"), 0);
  std::string before = dump(path_);

  ojson second = run();
  EXPECT_EQ(to_json_text(second),
            "{\"urzadzenia_nowe\": 0, \"urzadzenia_zaktualizowane\": 0, \"lokalizacje_nowe\": 0, "
            "\"polaczenia_nowe\": 0, \"przypisania\": 0, \"bledy\": [], \"pominiete_wykluczone\": 1}");
  // The same but for the second closing line.
  EXPECT_EQ(count("historia"), 5);
  // The five rows are one for each of the two new devices, one for the updated switch and two
  // closing rows. Removing the newest leaves the state after the first run.
  sql("DELETE FROM historia WHERE id=(SELECT max(id) FROM historia)");
  EXPECT_EQ(dump(path_), before);
}

TEST_F(RunTest, AnyOtherErrorLeavesNothing) {
  // Two valid entries come before the one without typ, so the zero counts show that work already
  // done is undone as well.
  korekty(
      R"({"urzadzenia_dodatkowe": [{"typ": "switch", "ip": "10.0.0.5"}, {"typ": "switch", "ip": "10.0.0.6"},
                                      {"nazwa": "bez typu"}]})");
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(count("urzadzenia") + count("historia") + count("lokalizacje"), 0);

  korekty(R"({"urzadzenia_dodatkowe": [{"typ": "switch", "ip": "10.0.0.5"}]})");
  // The trigger refuses the closing row, so this failure comes from the database after the
  // corrections were accepted. The device must still be gone afterwards.
  sql("CREATE TRIGGER nie_zamykaj BEFORE INSERT ON historia WHEN NEW.opis LIKE 'Import danych startowych%' "
      "BEGIN SELECT RAISE(ABORT, 'odmowa'); END");
  EXPECT_THROW(run(), database::Error);
  EXPECT_EQ(count("urzadzenia") + count("historia") + count("lokalizacje"), 0);
}

TEST_F(RunTest, TwoRunsAtOnceInsertNoDeviceTwice) {
  korekty(
      R"({"urzadzenia_dodatkowe": [{"typ": "switch", "ip": "10.0.0.5"}, {"typ": "switch", "ip": "10.0.0.6"}]})");
  std::vector<ojson> results(2);
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // An exception that left the thread function would end the whole test program, so it is kept
      // as text and checked after the joins.
      try {
        results[i] = run();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(2));
  EXPECT_EQ(count("urzadzenia"), 2);
  // Either run may insert the devices, so the check is on the sum.
  EXPECT_EQ(results[0]["urzadzenia_nowe"].get<int>() + results[1]["urzadzenia_nowe"].get<int>(), 2);
  // Two device rows and one closing row per run.
  EXPECT_EQ(count("historia"), 4);
}

TEST_F(RunTest, ImportujUsesTheDefaultFolderAndUser) {
  std::filesystem::create_directories(IMPORT_DIR());
  EXPECT_EQ(IMPORT_DIR(), dir_ / "import" / "velno");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before importuj reads it.
  std::ofstream(IMPORT_DIR() / Instalacja().plik_korekt())
      << R"({"urzadzenia_dodatkowe": [{"typ": "inne"}]})";
  // A typ alone is enough for a device entry; name and address may be absent.
  EXPECT_EQ(importuj(IMPORT_DIR(), "import", path_)["urzadzenia_nowe"], 1);
  EXPECT_EQ(scalar("SELECT uzytkownik FROM historia ORDER BY id DESC LIMIT 1"), "import");
}

}  // namespace
}  // namespace kolvarine::importer
