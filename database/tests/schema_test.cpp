#include "database/tests/fixture.hpp"

#include <map>
#include <vector>

namespace kolvarine::database {
namespace {

using testing::TempBase;
using Columns = std::vector<std::string>;

// Column as "name TYPE[ NN][ =default][ PK]" from PRAGMA table_info.
Columns table_columns(Connection& c, const std::string& table) {
  Columns out;
  // A table that does not exist gives no rows here, hence an empty list, which then differs from
  // the expected columns.
  for (const Row& r : c.query("PRAGMA table_info(" + table + ")")) {
    std::string s = r["name"].get<std::string>() + " " + r["type"].get<std::string>();
    if (r["notnull"] == 1) s += " NN";
    // SQLite reports a default as SQL text, so a text default keeps its quotes: typ TEXT NOT NULL
    // DEFAULT 'inne' becomes "typ TEXT NN ='inne'", while a numeric one reads "=1".
    if (!r["dflt_value"].is_null()) s += " =" + r["dflt_value"].get<std::string>();
    // pk is the column's position within the primary key, counted from 1, and 0 for a column
    // outside it.
    if (r["pk"] == 1) s += " PK";
    out.push_back(s);
  }
  return out;
}

// No NN here, because SQLite reports notnull from a written NOT NULL, which a primary key does not
// imply.
const std::string kId = "id INTEGER PK";
const std::string kNow = "TEXT =datetime('now','localtime')";

const std::vector<std::pair<std::string, Columns>>& golden_tables() {
  // Allocated once and kept until the process ends, so no destructor runs at exit. Column order is
  // part of the comparison. SQLite appends a column added to an existing table, so
  // infrastruktura_id and alert_email have to stay last in their tables.
  static const auto* g = new std::vector<std::pair<std::string, Columns>>{
      {"lokalizacje",
       {kId, "nazwa TEXT NN", "typ TEXT NN ='inne'", "adres TEXT =''", "lat REAL", "lon REAL",
        "opis TEXT =''", "dostep TEXT =''", "potwierdzona INTEGER NN =0", "usunieta INTEGER NN =0",
        "utworzono " + kNow, "zmodyfikowano " + kNow, "infrastruktura_id INTEGER NN =1"}},
      {"urzadzenia",
       {kId,
        "typ TEXT NN ='inne'",
        "nazwa TEXT NN =''",
        "producent TEXT =''",
        "model TEXT =''",
        "numer_seryjny TEXT =''",
        "mac TEXT =''",
        "ip TEXT =''",
        "maska TEXT =''",
        "brama TEXT =''",
        "firmware TEXT =''",
        "status TEXT NN ='aktywne'",
        "lokalizacja_id INTEGER",
        "pozycja TEXT =''",
        "nr_inwentarzowy TEXT =''",
        "data_zakupu TEXT =''",
        "gwarancja_do TEXT =''",
        "uwagi TEXT =''",
        "dane_json TEXT ='{}'",
        "zrodlo TEXT ='reczne'",
        "ostatnio_widziano TEXT =''",
        "utworzono " + kNow,
        "zmodyfikowano " + kNow,
        "infrastruktura_id INTEGER NN =1"}},
      {"polaczenia",
       {kId, "a_id INTEGER NN", "a_port TEXT =''", "b_id INTEGER NN", "b_port TEXT =''", "typ TEXT NN ='utp'",
        "parametry_json TEXT ='{}'", "stan TEXT NN ='aktywne'", "uwagi TEXT =''", "zrodlo TEXT ='reczne'",
        "utworzono " + kNow, "zmodyfikowano " + kNow}},
      {"przypisania",
       {kId, "typ TEXT NN", "kamera_id INTEGER", "kamera_ip TEXT =''", "kanal_kamery INTEGER NN =1",
        "host_id INTEGER NN", "numer INTEGER NN", "nazwa TEXT =''", "strumien TEXT =''", "online TEXT =''",
        "uwagi TEXT =''", "zrodlo TEXT ='reczne'", "zmodyfikowano " + kNow}},
      {"historia",
       {kId, "ts " + kNow, "uzytkownik TEXT =''", "urzadzenie_id INTEGER", "lokalizacja_id INTEGER",
        "typ TEXT NN", "opis TEXT =''", "przed_json TEXT =''", "po_json TEXT =''"}},
      {"zdjecia",
       {kId, "urzadzenie_id INTEGER", "lokalizacja_id INTEGER", "plik TEXT NN", "opis TEXT =''",
        "ts " + kNow}},
      {"infrastruktury",
       {kId, "nazwa TEXT NN", "skrot TEXT =''", "kolor TEXT ='#0b2545'", "opis TEXT =''", "kontakt TEXT =''",
        "aktywna INTEGER NN =1", "utworzono " + kNow, "alert_email TEXT =''"}},
      {"pomiary",
       {kId, "ts " + kNow, "urzadzenie_id INTEGER NN", "rodzaj TEXT NN", "ok INTEGER NN =1",
        "wartosci_json TEXT ='{}'"}},
      {"alerty",
       {kId, "klucz TEXT NN", "urzadzenie_id INTEGER", "kategoria TEXT NN", "waga TEXT NN ='uwaga'",
        "opis TEXT =''", "bylo TEXT =''", "jest TEXT =''", "stan TEXT NN ='otwarty'", "pierwszy_ts " + kNow,
        "ostatni_ts " + kNow, "wystapien INTEGER NN =1", "zamknal TEXT =''", "powiadomiono INTEGER NN =0"}},
      {"odkryte",
       {kId, "ip TEXT NN", "mac TEXT =''", "producent TEXT =''", "typ_sugestia TEXT ='inne'",
        "model TEXT =''", "numer_seryjny TEXT =''", "firmware TEXT =''", "nazwa_sugestia TEXT =''",
        "dowody_json TEXT ='[]'", "pierwszy_ts " + kNow, "ostatni_ts " + kNow, "widzen INTEGER NN =1",
        "stan TEXT NN ='nowe'", "infrastruktura_id INTEGER NN =1"}},
      {"wykluczenia",
       {kId, "ip TEXT =''", "mac TEXT =''", "nazwa TEXT =''", "powod TEXT =''", "ts " + kNow,
        "uzytkownik TEXT =''"}},
      {"ustawienia", {"klucz TEXT PK", "wartosc TEXT NN =''"}},
      {"audyt",
       {kId, "ts " + kNow, "uzytkownik TEXT =''", "akcja TEXT NN", "szczegoly TEXT =''", "ip TEXT =''"}},
  };
  return *g;
}

// Each value is the table with its indexed columns in index order; "expr" stands for an indexed
// expression. Uniqueness, sort direction and a WHERE clause do not show in this form, so two
// indexes can read alike, as ix_al_urz and ix_al_urz_niezamkniete do.
const std::map<std::string, std::string> kGoldenIndexes{
    {"ix_lok_nazwa", "lokalizacje(nazwa)"},
    {"ix_urz_ip", "urzadzenia(ip)"},
    {"ix_urz_mac", "urzadzenia(mac)"},
    {"ix_urz_lok", "urzadzenia(lokalizacja_id)"},
    {"ix_urz_wybor", "urzadzenia(typ,nazwa,id,ip,status)"},
    {"ix_pol_a", "polaczenia(a_id)"},
    {"ix_pol_b", "polaczenia(b_id)"},
    {"ix_prz_kam", "przypisania(kamera_id)"},
    {"ix_prz_host", "przypisania(host_id)"},
    {"ix_prz_host_numer", "przypisania(host_id,numer)"},
    {"ix_hist_urz", "historia(urzadzenie_id)"},
    {"ix_hist_lok", "historia(lokalizacja_id)"},
    {"ix_hist_typ", "historia(typ)"},
    {"ix_pom_urz", "pomiary(urzadzenie_id,id)"},
    {"ix_pom_ts", "pomiary(ts)"},
    {"ix_al_klucz", "alerty(klucz,stan)"},
    {"ix_al_stan", "alerty(stan,klucz)"},
    {"ix_al_kat", "alerty(kategoria,stan)"},
    {"ix_al_kolejnosc", "alerty(expr,ostatni_ts,id)"},
    {"ix_al_urz", "alerty(urzadzenie_id)"},
    {"ix_al_stan_kolejnosc", "alerty(stan,expr,ostatni_ts,id)"},
    {"ix_al_urz_niezamkniete", "alerty(urzadzenie_id)"},
    {"ix_al_otwarte_kolejnosc", "alerty(stan,expr,ostatni_ts,klucz,id)"},
    {"ix_al_otwarte_waga", "alerty(stan,waga,urzadzenie_id)"},
    {"ix_odk_ip", "odkryte(ip,stan)"},
};

// Everything init_db may touch, for comparing two runs.
std::string snapshot(const std::string& path) {
  return db(path, [](Connection& c) {
    ojson all = ojson::object();
    // The ORDER BY clauses fix the row order, so two equal databases give equal text.
    all["ustawienia"] = c.query("SELECT * FROM ustawienia ORDER BY klucz");
    all["infrastruktury"] = c.query("SELECT * FROM infrastruktury ORDER BY id");
    // Includes the sql text of each object, so a table rebuilt with a different definition shows
    // up even if its name is unchanged.
    all["schema"] = c.query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    return to_json_text(all);
  });
}

class SchemaTest : public TempBase {};

TEST_F(SchemaTest, NewFileGetsEveryTableIndexSettingAndInfrastructureOne) {
  init_db(path_);
  db(path_, [](Connection& c) {
    std::vector<std::string> names;
    // sqlite_sequence is SQLite's own table for AUTOINCREMENT counters and is not part of the
    // expected list.
    for (const Row& r :
         c.query("SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'")) {
      names.push_back(r["name"]);
    }
    // The equal count rules out an extra table, and the loop below rules out a missing or
    // different one. A failed ASSERT returns from this lambda, not from the test, so the settings
    // checks after the block still run.
    ASSERT_EQ(names.size(), golden_tables().size());
    for (const auto& [table, cols] : golden_tables()) EXPECT_EQ(table_columns(c, table), cols) << table;

    std::map<std::string, std::string> indexes;
    for (const auto& [table, cols] : golden_tables()) {
      for (const Row& ix : c.query("PRAGMA index_list(" + table + ")")) {
        // Origin "c" marks an index made by CREATE INDEX.
        if (ix["origin"] != "c") continue;  // the engine's own unique and key indexes
        std::string name = ix["name"];
        // Built up column by column: "alerty(", "alerty(klucz", "alerty(klucz,stan", then the
        // closing bracket. The separator is left out while the text still ends in the opening
        // bracket.
        std::string desc = table + "(";
        for (const Row& col : c.query("PRAGMA index_info(" + name + ")")) {
          // An expression column has no name.
          desc += (desc.back() == '(' ? "" : ",") +
                  (col["name"].is_null() ? std::string("expr") : col["name"].get<std::string>());
        }
        indexes[name] = desc + ")";
      }
    }
    // Comparing whole maps catches a missing, an extra and a changed index alike.
    EXPECT_EQ(indexes, kGoldenIndexes);
    EXPECT_EQ(c.scalar("PRAGMA journal_mode"), "wal");

    auto infra = c.query("SELECT id, nazwa, skrot, kolor, opis, aktywna, alert_email FROM infrastruktury");
    ASSERT_EQ(infra.size(), 1u);
    // Comparing the JSON text also checks the column order and that aktywna is a number rather
    // than a boolean.
    EXPECT_EQ(
        to_json_text(infra[0]),
        R"J({"id": 1, "nazwa": "Straż Miejska", "skrot": "SM", "kolor": "#0b2545", )J"
        R"J("opis": "Infrastruktura główna (właściciel instalacji)", "aktywna": 1, "alert_email": ""})J");

    // Column defaults of a bare device row, and ids never given again.
    c.execute("INSERT INTO urzadzenia(nazwa) VALUES('k1')");
    auto dev = *c.query_one(
        "SELECT typ, status, dane_json, zrodlo, infrastruktura_id, utworzono, zmodyfikowano "
        "FROM urzadzenia");
    EXPECT_EQ(dev["typ"], "inne");
    EXPECT_EQ(dev["status"], "aktywne");
    EXPECT_EQ(dev["dane_json"], "{}");
    EXPECT_EQ(dev["zrodlo"], "reczne");
    EXPECT_EQ(dev["infrastruktura_id"], 1);
    EXPECT_EQ(dev["utworzono"].get<std::string>().size(), 19u);
    // SQLite keeps 'now' constant within one execution step, so both defaults of a single insert
    // get the same second.
    EXPECT_EQ(dev["utworzono"], dev["zmodyfikowano"]);
    c.execute("INSERT INTO urzadzenia(nazwa) VALUES('k2')");
    // Deletes the highest id. A plain INTEGER PRIMARY KEY would hand out 2 again as the maximum
    // plus one; AUTOINCREMENT remembers 2 and gives 3.
    c.execute("DELETE FROM urzadzenia WHERE id=2");
    c.execute("INSERT INTO urzadzenia(nazwa) VALUES('k3')");
    EXPECT_EQ(c.last_insert_rowid(), 3);
    // Row 1 already has this name, and names of infrastructures are unique.
    EXPECT_THROW(c.execute("INSERT INTO infrastruktury(nazwa) VALUES('Straż Miejska')"), Error);
  });

  ojson settings = all_settings(path_);
  // Checked before the loop, since operator[] on a missing key would insert a null and change the
  // size.
  ASSERT_EQ(settings.size(), 30u);
  for (const SettingDefault& s : DEFAULT_SETTINGS) EXPECT_EQ(settings[std::string(s.key)], s.value) << s.key;
}

// The edits cover an emptied setting, a changed one and a renamed infrastructure. A second init_db
// that wrote its defaults over existing rows would undo at least one of them.
TEST_F(SchemaTest, SecondRunChangesNothing) {
  init_db(path_);
  set_setting("nazwa_miasta", "", path_);
  set_setting("mapa_zoom", "15", path_);
  db(path_, [](Connection& c) { c.execute("UPDATE infrastruktury SET nazwa='Inna' WHERE id=1"); });
  // Taken after the edits, so it is the edited state that has to survive.
  std::string before = snapshot(path_);
  init_db(path_);
  EXPECT_EQ(snapshot(path_), before);
  // The fallback "x" would appear if the row were gone, so "" shows that the empty value itself is
  // still stored.
  EXPECT_EQ(get_setting("nazwa_miasta", "x", path_), "");
}

// A file made before the migration columns: the schema script alone, with rows in it.
TEST_F(SchemaTest, OldFileGetsMigrationColumnsAndEmptyClientName) {
  db(path_, [](Connection& c) {
    // Runs the script without init_db, so the migration steps have not been applied when the rows
    // go in.
    c.execute_script(SCHEMA);
    c.execute("INSERT INTO urzadzenia(nazwa) VALUES('stara')");
    c.execute("INSERT INTO lokalizacje(nazwa) VALUES('dach')");
    c.execute("INSERT INTO odkryte(ip) VALUES('10.0.0.1')");
    // The key is present but empty, which init_db has to tell apart from a missing key.
    c.execute("INSERT INTO ustawienia(klucz, wartosc) VALUES('nazwa_klienta', '')");
  });
  init_db(path_);
  for (const char* table : {"urzadzenia", "lokalizacje", "odkryte"}) {
    // The rows were inserted before the column existed; SQLite gives existing rows the default of
    // an added column, here 1.
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE infrastruktura_id=1"), 1) << table;
  }
  db(path_, [](Connection& c) {
    EXPECT_EQ(table_columns(c, "infrastruktury").back(), "alert_email TEXT =''");
    // With an empty client name the first infrastructure gets this general name, not the "Straż
    // Miejska" of a new file.
    EXPECT_EQ(c.scalar("SELECT nazwa FROM infrastruktury WHERE id=1"), "Infrastruktura główna");
  });
  // init_db leaves the empty client name as it is and does not fill in a default.
  EXPECT_EQ(get_setting("nazwa_klienta", "x", path_), "");
}

}  // namespace
}  // namespace kolvarine::database
