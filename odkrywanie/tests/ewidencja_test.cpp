/*
 * Exercises dodaj_do_ewidencji, which turns a row of `odkryte` into a device in urzadzenia plus an
 * entry in historia. A test first inserts a row with kandydat, passes the id it returns to dodaj,
 * then reads the tables back through wiersze or liczba. Those steps are separate database::db
 * blocks on path_, so the checks look at what the promotion's block left behind, including after
 * an exception.
 */
#include "odkrywanie/ewidencja.hpp"

#include "lib/json_text.hpp"
#include "odkrywanie/tests/fixture.hpp"

#include <gtest/gtest.h>

namespace kolvarine::odkrywanie {
namespace {

namespace dbm = kolvarine::database;

// The base SetUp has to come first: baza() then creates the schema at path_, and without it the
// first INSERT of a test would find no tables.
class Ewidencja : public testing::KatalogTymczasowy {
 protected:
  void SetUp() override {
    KatalogTymczasowy::SetUp();
    baza();
  }
  // The arguments come as name then model, but the placeholders bind model before name. MAC, maker
  // and first-seen time are constants that the tests compare literally; `stan` is not set, so it
  // takes the column's default.
  std::int64_t kandydat(const std::string& ip, const std::string& nazwa, const std::string& model,
                        const std::string& dowody) {
    return dbm::db(path_, [&](dbm::Connection& c) {
      c.execute(
          "INSERT INTO odkryte(ip, mac, producent, model, nazwa_sugestia, dowody_json, pierwszy_ts) "
          "VALUES(?, 'BC:AD:28:00:00:01', 'Hikvision', ?, ?, ?, '2024-01-02 03:04:05')",
          {ip, model, nazwa, dowody});
      // SQLite keeps the last row id per connection, so it is read in the block that did the
      // insert.
      return c.last_insert_rowid();
    });
  }
  // User "jan" and type "kamera" are fixed. Without `lok` the choice of site is left to
  // dodaj_do_ewidencji; an exception from it leaves through the database::db block.
  std::optional<std::int64_t> dodaj(std::int64_t oid, const std::string& nazwa,
                                    std::optional<std::int64_t> lok = std::nullopt) {
    return dbm::db(
        path_, [&](dbm::Connection& c) { return dodaj_do_ewidencji(c, oid, "jan", "kamera", nazwa, lok); });
  }
  dbm::Row urzadzenie(std::int64_t id) { return wiersze("SELECT * FROM urzadzenia WHERE id=?", {id}).at(0); }
  std::string opis_historii(std::int64_t id) {
    return wiersze("SELECT opis FROM historia WHERE urzadzenie_id=? AND typ='utworzenie'", {id})
        .at(0)["opis"]
        .get<std::string>();
  }
};

TEST_F(Ewidencja, CandidateBecomesADevice) {
  // The Ł in the evidence must come out as plain UTF-8 in both dane_json and the history text, not
  // as an escape.
  auto oid = kandydat("10.0.0.5", "", "DS-2CD1", R"(["SADP: DS-2CD1 S/N Ł1", "porty: 80"])");
  auto uid = dodaj(oid, "Kamera wjazd");
  // An ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(uid);
  dbm::Row u = urzadzenie(*uid);
  EXPECT_EQ(u["nazwa"], "Kamera wjazd");
  EXPECT_EQ(u["typ"], "kamera");
  EXPECT_EQ(u["producent"], "Hikvision");
  EXPECT_EQ(u["mac"], "BC:AD:28:00:00:01");
  EXPECT_EQ(u["zrodlo"], "odkryte");
  EXPECT_EQ(u["status"], "aktywne");
  EXPECT_NE(u["ostatnio_widziano"], "");
  // Compared as text, so key order and the spaces after colons and commas matter to this check.
  // pierwszy_raz is the candidate's pierwszy_ts.
  EXPECT_EQ(
      u["dane_json"],
      R"({"odkryte": {"dowody": ["SADP: DS-2CD1 S/N Ł1", "porty: 80"], "pierwszy_raz": "2024-01-02 03:04:05"}})");
  EXPECT_EQ(wiersze("SELECT stan FROM odkryte WHERE id=?", {oid}).at(0)["stan"], "dodane");
  EXPECT_EQ(opis_historii(*uid), "Dodano z odkrywania sieci: 10.0.0.5 (SADP: DS-2CD1 S/N Ł1; porty: 80)");
  auto h = wiersze("SELECT uzytkownik, lokalizacja_id FROM historia WHERE urzadzenie_id=?", {*uid}).at(0);
  EXPECT_EQ(h["uzytkownik"], "jan");
  // No site was given, so the history entry must carry the same site that was chosen for the
  // device.
  EXPECT_EQ(h["lokalizacja_id"], u["lokalizacja_id"]);
}

TEST_F(Ewidencja, NameFallsBackToSuggestionModelAddress) {
  // The name passed to dodaj is empty, so the first non-empty value of suggestion, model and
  // address is expected.
  const std::tuple<const char*, const char*, const char*> przypadki[] = {
      {"sw-core", "M1", "sw-core"},
      {"", "M1", "M1"},
      {"", "", "10.0.0.9"},
  };
  for (const auto& [sugestia, model, nazwa] : przypadki) {
    auto uid = dodaj(kandydat("10.0.0.9", sugestia, model, "[]"), "");
    EXPECT_EQ(urzadzenie(*uid)["nazwa"], nazwa);
  }
}

// The table starts empty, so the deleted site gets id 1 and 'Dach A' id 2.
TEST_F(Ewidencja, CatchAllSiteIsCreatedOnceAndDeletedOnesIgnored) {
  sql("INSERT INTO lokalizacje(nazwa, typ, usunieta) VALUES('Nieprzypisane','inne',1)");
  sql("INSERT INTO lokalizacje(nazwa, typ) VALUES('Dach A','dach')");
  auto pierwsze = dodaj(kandydat("10.0.0.1", "", "", "[]"), "");
  auto drugie = dodaj(kandydat("10.0.0.2", "", "", "[]"), "");
  auto lok = urzadzenie(*pierwsze)["lokalizacja_id"];
  EXPECT_EQ(urzadzenie(*drugie)["lokalizacja_id"], lok);
  auto l = wiersze("SELECT typ, opis, potwierdzona, usunieta FROM lokalizacje WHERE id=?", {lok}).at(0);
  EXPECT_EQ(to_json_text(l), R"({"typ": "inne", "opis": "Urządzenia bez znanego miejsca — przenieś je na )"
                             R"(właściwy obiekt.", "potwierdzona": 0, "usunieta": 0})");
  // Two rows: the deleted one, left alone, and a single new one shared by both devices.
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM lokalizacje WHERE nazwa='Nieprzypisane'"), 2);

  // A given site is used as it is.
  auto trzecie = dodaj(kandydat("10.0.0.3", "", "", "[]"), "", 2);
  // Id 2 is 'Dach A', inserted second above.
  EXPECT_EQ(urzadzenie(*trzecie)["lokalizacja_id"], 2);
}

TEST_F(Ewidencja, EvidenceInTheHistoryText) {
  // 120 + "; " + 128 = 250 characters: the first 200 are kept.
  std::string a(120, 'a'), b(128, 'b');
  // The limit applies to the joined evidence, not to the whole sentence: 120 + 2 characters leave
  // 200 - 122 = 78 of the b's.
  auto uid = dodaj(kandydat("10.0.0.4", "", "", "[\"" + a + "\", \"" + b + "\"]"), "");
  EXPECT_EQ(opis_historii(*uid),
            "Dodano z odkrywania sieci: 10.0.0.4 (" + a + "; " + std::string(78, 'b') + ")");

  // An empty evidence text counts as no evidence, unlike the broken JSON in the next test, which
  // throws.
  auto pusty = dodaj(kandydat("10.0.0.6", "", "", ""), "");
  EXPECT_EQ(opis_historii(*pusty), "Dodano z odkrywania sieci: 10.0.0.6 ()");
  EXPECT_EQ(urzadzenie(*pusty)["dane_json"],
            R"({"odkryte": {"dowody": [], "pierwszy_raz": "2024-01-02 03:04:05"}})");
}

TEST_F(Ewidencja, MissingCandidateOrBrokenEvidenceWritesNothing) {
  // No candidate has this id: the result is an empty optional, not an exception.
  EXPECT_EQ(dodaj(999, "x"), std::nullopt);
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM urzadzenia"), 0);
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM historia"), 0);

  auto oid = kandydat("10.0.0.8", "", "", "[not json");
  EXPECT_ANY_THROW(dodaj(oid, "x"));
  // The caller's block rolled back, the catch-all site created on the way included.
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM urzadzenia"), 0);
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM lokalizacje"), 0);
  // The candidate keeps its default state, so the failed attempt has not marked it as added.
  EXPECT_EQ(wiersze("SELECT stan FROM odkryte WHERE id=?", {oid}).at(0)["stan"], "nowe");
}

}  // namespace
}  // namespace kolvarine::odkrywanie
