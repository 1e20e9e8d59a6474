// The import page: the folder listing, the last start-data import, a run with its audit entry,
// and runs that fail.
#include "portal/pages/import.hpp"
#include "importer/importer.hpp"
#include "portal/tests/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kolvarine::portal {
namespace {

namespace fs = std::filesystem;
using testing::PortalTest;

// Fixture for the import page tests. Its helpers put files where the page looks for them. A test
// starts with no import folder, so a case that needs one has to call plik or korekty, or create
// it.
class Import : public PortalTest {
 protected:
  // The tests compare this path with the one the page reports, so both must be derived from dir_
  // in the same way.
  fs::path folder() { return dir_ / "import" / "velno"; }
  // Creates the folder when needed, so it also works after remove_all. An existing file of the
  // same name is replaced, and the temporary stream closes at the end of its statement, so the
  // bytes are written before the next request.
  void plik(const std::string& name, const std::string& text = "x") {
    fs::create_directories(folder());
    std::ofstream(folder() / name, std::ios::binary) << text;
  }
  // A corrections file adding the given devices.
  void korekty(const ojson& urzadzenia) {
    // The file name comes from a default Instalacja, so the test follows that default. A second
    // call overwrites the first, and a later run sees only the newest device list.
    plik(importer::Instalacja{}.plik_korekt(), to_json_text(ojson{{"urzadzenia_dodatkowe", urzadzenia}}));
  }
  // Two devices with different types and addresses, so a run into an empty database counts 2 new
  // ones.
  static ojson dwa() {
    return ojson::array({{{"typ", "switch"}, {"nazwa", "Switch Łącznik"}, {"ip", "127.0.0.50"}},
                         {{"typ", "router"}, {"nazwa", "Router"}, {"ip", "127.0.0.51"}}});
  }
  // A table name cannot be a bound SQL parameter, so it is joined into the text; pass only
  // literals.
  std::int64_t ile(const std::string& table) {
    return sql_one("SELECT COUNT(*) FROM " + table).get<std::int64_t>();
  }
};

// The folder goes through four states in turn: missing, empty, filled, and replaced by a plain
// file. Each get must come before its checks, because page holds the latest rendering.
TEST_F(Import, ListingOfTheFolder) {
  // Missing folder.
  ASSERT_EQ(get("/import").status, 200);
  EXPECT_EQ(page.name, "import.html");
  EXPECT_EQ(page.context["pliki"], ojson::array());
  EXPECT_EQ(page.context["folder"], folder().string());
  EXPECT_EQ(page.context["ostatni"], nullptr);
  EXPECT_EQ(page.context["wynik"], nullptr);

  // Empty folder.
  fs::create_directories(folder());
  get("/import");
  EXPECT_EQ(page.context["pliki"], ojson::array());

  // Files and a subfolder: only the files, by name, in byte order.
  plik("a.csv");
  // Byte order puts 'B' (0x42) before 'a' (0x61); a sort that ignored case would swap the two.
  plik("B.csv");
  plik("ł.txt");
  // The byte 0xFF is not valid UTF-8, so the listing must show U+FFFD (EF BF BD) in its place. The
  // file system has to accept such a name for this step to work.
  plik(std::string("z\xff.txt"));
  fs::create_directories(folder() / "zrzut");
  // A file one level down shows that the listing does not descend into subfolders.
  std::ofstream(folder() / "zrzut" / "w_srodku.csv") << "x";
  get("/import");
  // The name starting with 'z' (0x7A) precedes "ł.txt", whose first byte is 0xC5, although a
  // Polish dictionary order would reverse them.
  EXPECT_EQ(page.context["pliki"], (ojson{"B.csv", "a.csv", "z\xEF\xBF\xBD.txt", "ł.txt"}));

  // A file where the folder should be lists nothing, in both handlers.
  fs::remove_all(folder());
  // remove_all took away only the last path component, so its parent still exists and a file can
  // be written under the folder's name.
  std::ofstream(folder()) << "nie folder";
  EXPECT_EQ(pliki_importu(folder()), ojson::array());
  get("/import");
  EXPECT_EQ(page.context["pliki"], ojson::array());
}

// Newest means last stored, not latest ts: the line dated 2020 wins over the earlier inserted one
// dated 2030.
TEST_F(Import, LastImportIsTheNewestStartDataLine) {
  historia("import", "Import danych startowych: {\"urzadzenia_nowe\": 1}", {{"ts", "2030-01-01 00:00:00"}});
  // The lower-case first letter shows that the prefix is matched without regard to case.
  historia("import", "import danych startowych: {\"urzadzenia_nowe\": 2}", {{"ts", "2020-01-01 00:00:00"}});
  historia("import", "Nowe urządzenie z importu: kamera");  // a per-device line
  // Stored last and with the right prefix, this line would win if typ were not checked as well.
  historia("edycja", "Import danych startowych: nie z importu");
  get("/import");
  EXPECT_EQ(page.context["ostatni"], (ojson{{"ts", "2020-01-01 00:00:00"},
                                            {"opis", "import danych startowych: {\"urzadzenia_nowe\": 2}"}}));
}

// Three runs share one database, so the audit counts of 1, 2 and 3 depend on their order.
TEST_F(Import, RunShowsTheSummaryAndAuditsItWithoutErrors) {
  korekty(dwa());
  plik("notatki.txt");
  fs::create_directories(folder() / "zrzut");
  // A GET would show this line as the last import. The POST must leave "ostatni" null and show
  // only its own result.
  historia("import", "Import danych startowych: {}");

  ASSERT_EQ(post("/import").status, 200);
  EXPECT_EQ(page.name, "import.html");
  EXPECT_EQ(page.context["ostatni"], nullptr);
  // Copied because the next request replaces page. The copy is const, so an optional key has to be
  // tested with contains, as [] needs the key to exist there.
  const ojson wynik = page.context["wynik"];
  EXPECT_EQ(wynik["urzadzenia_nowe"], 2);
  EXPECT_TRUE(wynik.contains("bledy"));
  EXPECT_FALSE(wynik.contains("pominiete_wykluczone"));
  EXPECT_EQ(page.context["pliki"], (ojson{importer::Instalacja{}.plik_korekt(), "notatki.txt"}));
  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["uzytkownik"], "admin");
  EXPECT_EQ(rows[0]["akcja"], "import");
  // Comparing the whole string fixes the key order and the spacing. The "bledy" key is in the
  // page's result but must not be in the audit text.
  EXPECT_EQ(rows[0]["szczegoly"],
            "{\"urzadzenia_nowe\": 2, \"urzadzenia_zaktualizowane\": 0, \"lokalizacje_nowe\": 0, "
            "\"polaczenia_nowe\": 0, \"przypisania\": 0}");

  // The next GET shows this run's history line.
  get("/import");
  ASSERT_TRUE(page.context["ostatni"].is_object());
  // rfind with position 0 matches only at the start of the text, so 0 means "begins with". The
  // count of 2 tells this line from the seeded one with empty braces.
  EXPECT_EQ(page.context["ostatni"]["opis"].get<std::string>().rfind(
                "Import danych startowych: {\"urzadzenia_nowe\": 2", 0),
            0u);

  // Again, with one device on the exclusion list: the count comes last; names are \u-escaped.
  korekty(ojson::array({{{"typ", "switch"}, {"nazwa", "Nowy ą"}, {"ip", "127.0.0.60"}},
                        {{"typ", "switch"}, {"nazwa", "Wykluczony"}, {"ip", "127.0.0.61"}}}));
  // Only the address matches the second device, since the name here is "x"; that is enough to skip
  // it. The new corrections file no longer lists the first two devices, so the updated count stays
  // 0.
  insert("wykluczenia", {{"ip", "127.0.0.61"}, {"nazwa", "x"}, {"powod", "test"}});
  ASSERT_EQ(post("/import").status, 200);
  // This key appears only when something was skipped: the first run had no such key.
  EXPECT_EQ(page.context["wynik"]["pominiete_wykluczone"], 1);
  rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["szczegoly"],
            "{\"urzadzenia_nowe\": 1, \"urzadzenia_zaktualizowane\": 0, \"lokalizacje_nowe\": 0, "
            "\"polaczenia_nowe\": 0, \"przypisania\": 0, \"pominiete_wykluczone\": 1}");

  // A missing folder still runs: zero counts, and a history line for the next GET.
  fs::remove_all(folder());
  ASSERT_EQ(post("/import").status, 200);
  EXPECT_EQ(page.context["pliki"], ojson::array());
  EXPECT_EQ(page.context["wynik"]["urzadzenia_nowe"], 0);
  EXPECT_EQ(audit_rows().size(), 3u);
}

// The corrections file is valid and would add two devices, so the zero count at the end proves
// that a refused POST never started the import.
TEST_F(Import, OnlyTheAdministratorReachesIt) {
  korekty(dwa());
  for (const char* who : {"operator", "podglad"}) {
    for (bool is_post : {false, true}) {
      const web::Response r = is_post ? post("/import", {}, who) : get("/import", who);
      EXPECT_EQ(redirect(r).location, "/?err=brak_uprawnien") << who;
    }
  }
  EXPECT_EQ(ile("urzadzenia"), 0);
  EXPECT_TRUE(audit_rows().empty());
}

// A run is all or nothing: the first device is valid, yet it is not stored because the second has
// no "typ".
TEST_F(Import, FailedRunShowsTheErrorAndStoresNothing) {
  korekty(
      ojson::array({{{"typ", "switch"}, {"nazwa", "Dobry"}, {"ip", "127.0.0.50"}}, {{"nazwa", "Bez typu"}}}));
  const web::Response r = post("/import");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(page.name, "import.html");
  EXPECT_NE(page.context["blad"].get<std::string>().find("typ"), std::string::npos);
  EXPECT_EQ(page.context["wynik"], nullptr);
  EXPECT_NE(r.body.find("Import nie powiódł się"), std::string::npos);
  EXPECT_EQ(ile("urzadzenia"), 0);
  // With no history line, a failed run cannot turn up later as the last import.
  EXPECT_EQ(ile("historia"), 0);
  EXPECT_TRUE(audit_rows().empty());
}

// The import is stored before its audit entry is written and does not depend on it: the request
// ends in 500, but both devices stay.
TEST_F(Import, RefusedAuditEntryKeepsTheImport) {
  korekty(dwa());
  database::db(path_, [](database::Connection& c) {
    // RAISE(ABORT) makes every insert into audyt fail, while other tables still accept writes.
    c.execute_script(
        "CREATE TRIGGER nie_audyt BEFORE INSERT ON audyt BEGIN SELECT RAISE(ABORT, 'zablokowane'); END;");
  });
  EXPECT_EQ(post("/import").status, 500);
  EXPECT_EQ(ile("urzadzenia"), 2);
}

TEST_F(Import, PageShowsCountsAndProblems) {
  // The template is rendered directly, without a run, so counts and errors can be chosen freely.
  const web::Response r = render("import.html", {{"pliki", ojson::array()},
                                                 {"folder", "/x"},
                                                 {"ostatni", nullptr},
                                                 {"wynik",
                                                  {{"urzadzenia_nowe", 2},
                                                   {"urzadzenia_zaktualizowane", 0},
                                                   {"lokalizacje_nowe", 1},
                                                   {"polaczenia_nowe", 0},
                                                   {"przypisania", 0},
                                                   {"bledy", {"plik <radio>.json nieczytelny"}},
                                                   {"pominiete_wykluczone", 3}}}});
  EXPECT_NE(r.body.find("Nowe urządzenia"), std::string::npos);
  EXPECT_NE(r.body.find("Pominięte"), std::string::npos);
  EXPECT_NE(r.body.find("alert-warning"), std::string::npos);
  // Error texts may contain markup characters, so they must reach the page escaped.
  EXPECT_NE(r.body.find("plik &lt;radio&gt;.json nieczytelny"), std::string::npos);
  // The errors have their own display; the raw key must not show up as a label among the counts.
  EXPECT_EQ(r.body.find("bledy"), std::string::npos);
}

// The last run from its history line: counts as a labelled table, any other text as stored; after
// a failed run the page says only that this run stored nothing.
TEST_F(Import, PageShowsTheLastRunAndAFailedRun) {
  // Each case gives the two context values and the texts that must and must not appear. Stored
  // JSON that parses becomes a table (1000 is printed as ">1000<", without a separator),
  // "{zepsuty" does not parse and is shown as it is, and an error suppresses the "never run"
  // sentence even though "ostatni" is null.
  struct Case {
    ojson ostatni;
    ojson blad;
    std::vector<std::string> shown, absent;
  } cases[] = {
      {{{"ts", "2030-01-01 00:00:00"},
        {"opis", "Import danych startowych: {\"urzadzenia_nowe\": 1000, \"bledy\": [\"plik x\"]}"}},
       nullptr,
       {"id=\"ostatni-import\"", "Nowe urządzenia", ">1000<", "<li class=\"tekst-zawijany\">plik x</li>"},
       {"{&quot;urzadzenia_nowe", "{\"urzadzenia_nowe", "nie był jeszcze uruchamiany"}},
      {{{"ts", "2030-01-01 00:00:00"}, {"opis", "Import danych startowych: {zepsuty"}},
       nullptr,
       {"Import danych startowych: {zepsuty"},
       {"id=\"ostatni-import\""}},
      {nullptr,
       "brak pliku",
       {"Import nie powiódł się — nic nie zostało zapisane.", "brak pliku"},
       {"nie był jeszcze uruchamiany", "Ostatni import"}},
      {nullptr, nullptr, {"Import danych startowych nie był jeszcze uruchamiany."}, {"Ostatni import"}},
  };
  for (const Case& c : cases) {
    ojson own{{"pliki", ojson::array()}, {"folder", "/x"}, {"ostatni", c.ostatni}, {"wynik", nullptr}};
    // The key is added only for a failed run, so the template must also cope with its absence.
    if (!c.blad.is_null()) own["blad"] = c.blad;
    const web::Response r = render("import.html", own);
    for (const auto& text : c.shown) EXPECT_NE(r.body.find(text), std::string::npos) << text;
    for (const auto& text : c.absent) EXPECT_EQ(r.body.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kolvarine::portal
