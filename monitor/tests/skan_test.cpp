// The monitoring scan over a scripted source: counting, progress, measurements, closing,
// retention and the faults that must not lose the other devices' results.
#include "monitor/tests/fixture.hpp"

#include <gmock/gmock.h>

namespace kolvarine::monitor {
namespace {

using ::testing::ElementsAre;
using testing::Skrypt;

// Fixture for scans over Skrypt, a source whose answers are filled in per address before the scan
// and whose wywolania records the calls made. Tests compare those calls, the returned summary and
// the database rows.
class SkanTest : public testing::BazaTest {
 protected:
  // The observer is global to the scan code, and the progress test installs lambdas that hold
  // references to its local vectors. Clearing it here keeps a later test's scan from calling into
  // vectors that are gone.
  void TearDown() override {
    set_obserwator_postepu_for_tests({});
    BazaTest::TearDown();
  }
  // Ordered by id, which is the order of writing, so a test can check the sequence of devices as
  // well as the contents.
  database::Rows pomiary() {
    return wiersze("SELECT urzadzenie_id, rodzaj, ok, wartosci_json FROM pomiary ORDER BY id");
  }
};

// A recorder with nothing to complain about: half of its memory free and an uptime of 86400
// seconds, one day. Tests pass their own channels or overwrite single fields.
ojson stan_nvr(ojson kanaly = ojson::object()) {
  return ojson{{"kanaly", std::move(kanaly)},
               {"wolna_pamiec_mb", 500000},
               {"calkowita_pamiec_mb", 1000000},
               {"uptime_s", 86400},
               {"czas", ""}};
}

// Ten devices take part: three radios, three recorders and four switches. The eleventh is in stock
// ("magazyn") and must not appear in any count.
TEST_F(SkanTest, CountingForEveryTypeAndAnswer) {
  // type, address, answer kind: "rekord", "blad", "brak"; ping true/false/nothing for the rest
  const auto r_ok = urz("antena", "r-ok", "10.0.0.1");
  const auto r_blad = urz("antena", "r-blad", "10.0.0.2");
  const auto r_brak = urz("antena", "r-brak", "10.0.0.3");
  const auto n_ok = urz("nvr", "n-ok", "10.0.1.1");
  const auto n_blad = urz("nvr", "n-blad", "10.0.1.2");
  const auto n_brak = urz("nvr", "n-brak", "");
  const auto s_tak = urz("switch", "s-tak", "10.0.2.1");
  const auto s_nie = urz("switch", "s-nie", "10.0.2.2");
  const auto s_brak = urz("switch", "s-brak", "10.0.2.3");
  const auto s_bez = urz("switch", "s-bez", "");
  urz("switch", "s-magazyn", "10.0.2.9", "{}", "magazyn");

  // Without pomijanie, a radio or recorder that gives no record counts as not answering: 3
  // answered, 5 did not, and the 2 switches without a ping result are skipped. With it, r-brak and
  // n-brak move to the skipped ones, giving 3, 3 and 4. The asked count stays 8 in both rounds, so
  // it is not the sum of the other two when pomijanie is on.
  for (bool pomijanie : {false, true}) {
    Skrypt z;
    z.pomijanie = pomijanie;
    z.airos["10.0.0.1"] = ojson::object();
    z.airos["10.0.0.2"] = blad("auth 401");
    z.nvr["10.0.1.1"] = stan_nvr();
    z.nvr["10.0.1.2"] = ojson{{"_blad", "status 500"}, {"_api", "dahua"}};
    // Three outcomes of a ping: true, false and no entry. No entry means that nothing is known, so
    // s-brak is skipped, not reported as offline.
    z.pingi["10.0.2.1"] = true;
    z.pingi["10.0.2.2"] = false;
    const ojson w = skan(z);
    SCOPED_TRACE(pomijanie);
    EXPECT_EQ(w["odpytane"], 8);
    EXPECT_EQ(w["odpowiedzialo"], 3);
    EXPECT_EQ(w["bez_odpowiedzi"], pomijanie ? 3 : 5);
    EXPECT_EQ(w["pominiete"], pomijanie ? 4 : 2);
    // A recorder and a radio with an empty address are asked all the same; ping never is.
    EXPECT_THAT(z.wywolania, ::testing::Contains("nvr||admin|||"));
    EXPECT_THAT(z.wywolania, ::testing::Not(::testing::Contains("ping|")));
    // Three radio calls, three recorder calls and three pings. The switch with an empty address
    // adds none.
    EXPECT_EQ(z.wywolania.size(), 9u);
  }
  // Measurements of the second scan (dump source): no row for the skipped ones.
  const auto rows = wiersze("SELECT urzadzenie_id FROM pomiary WHERE id > 8 ORDER BY id");
  // The first round wrote eight rows, ids 1 to 8, so the query picks up just the second round.
  // That one wrote six, as r-brak and n-brak were skipped this time.
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r["urzadzenie_id"].get<std::int64_t>());
  EXPECT_THAT(ids, ElementsAre(r_ok, r_blad, n_ok, n_blad, s_tak, s_nie));
  (void)r_brak, (void)n_brak, (void)s_brak, (void)s_bez;
}

TEST_F(SkanTest, ProgressTextsInOrder) {
  urz("switch", "a", "10.1.2.3");
  urz("antena", "b", "");
  urz("kamera", "c", "10.0.0.10");
  urz("kamera", "d", "10.0.0.9");
  std::vector<std::string> teksty;
  set_obserwator_postepu_for_tests([&](const std::string& p) { teksty.push_back(p); });
  Skrypt z;
  // The total stays 4 although the type filter leaves out the switch, so the texts stop at 3/4.
  // The radio has an empty address, hence "1/4 " with its trailing space.
  skanuj(z, "monitor", std::set<std::string>{"antena", "kamera"}, path_);
  // Ordered by type, then address as text: 10.0.0.10 before 10.0.0.9.
  EXPECT_THAT(teksty, ElementsAre("1/4 ", "2/4 10.0.0.10", "3/4 10.0.0.9", "zapis wyników"));
  // The last text stays in the shared state after the scan has returned.
  EXPECT_EQ(stan_kopia()["postep"], "zapis wyników");

  std::vector<std::string> puste;
  set_obserwator_postepu_for_tests([&](const std::string& p) { puste.push_back(p); });
  // With every device in repair nothing is left to poll, but the write phase still runs and
  // reports itself.
  sql("UPDATE urzadzenia SET status = 'naprawa'");
  const ojson w = skan(z);
  EXPECT_THAT(puste, ElementsAre("zapis wyników"));
  EXPECT_EQ(w["odpytane"], 0);
}

// Needs no database, so it is a plain TEST. The members are compared in order, which is not
// alphabetical: it depends on the state being built in this sequence.
TEST(Stan, MembersInOrder) {
  const ojson s = stan_kopia();
  std::vector<std::string> members;
  for (auto it = s.begin(); it != s.end(); ++it) members.push_back(it.key());
  EXPECT_THAT(members, ElementsAre("trwa", "start", "koniec", "postep", "ostatni_wynik", "blad"));
  EXPECT_EQ(s["trwa"], false);
}

// Compares the stored JSON as text, so key order, number format and escaping are all part of what
// is checked. Rows come by type in alphabetical order: antena, kamera, nvr, switch.
TEST_F(SkanTest, MeasurementRowsByteForByte) {
  const auto r1 = urz("antena", "r1", "10.0.0.1");
  const auto r2 = urz("antena", "r2", "10.0.0.2");
  const auto n1 = urz("nvr", "n1", "10.0.1.1");
  const auto n2 = urz("nvr", "n2", "10.0.1.2");
  const auto k1 = urz("kamera", "k1", "10.0.2.1", R"({"haslo": "tajne"})");
  const auto s1 = urz("switch", "s1", "10.0.3.1");
  Skrypt z;
  z.airos["10.0.0.1"] = ojson::parse(R"({"wireless": {"essid": "sieć"}})");
  z.airos["10.0.0.2"] = blad("błąd łącza");
  // Of three channels two are true, which gives online 2 and kanaly 3 in the row. The free memory
  // keeps its form 5200.0, while the total memory and api are not copied.
  z.nvr["10.0.1.1"] = ojson::parse(
      R"({"kanaly": {"1": true, "2": false, "3": true}, "wolna_pamiec_mb": 5200.0, "calkowita_pamiec_mb": 9000,
          "uptime_s": null, "czas": "2024-05-01T10:00:00 zł", "api": "dahua"})");
  z.pingi["10.0.2.1"] = true;
  z.kamera["10.0.2.1"] = ojson::parse(R"({"model": "Kamera ż", "_api": "onvif"})");
  z.pingi["10.0.3.1"] = false;
  skan(z);
  std::vector<std::string> got;
  for (const auto& r : pomiary())
    got.push_back(std::to_string(r["urzadzenie_id"].get<std::int64_t>()) + " " +
                  r["rodzaj"].get<std::string>() + " " + std::to_string(r["ok"].get<std::int64_t>()) + " " +
                  r["wartosci_json"].get<std::string>());
  // Ids are assigned by the database, so the expected texts get theirs through this prefix.
  auto s = [](std::int64_t id) { return std::to_string(id) + " "; };
  EXPECT_THAT(
      got,
      ElementsAre(
          s(r1) + R"(airos 1 {"mode": null, "essid": "sieć", "freq": null, "center": null, "bw": null, )"
                  R"("txpower": null, "noise": null, "cac": null, "eth_speed": null, "eth_plugged": null, )"
                  R"("eth_errors": 0, "uptime": null, "fw": null, "hostname": null, "stacje": [], )"
                  R"("mcs_dl": null, "mcs_ul": null})",
          s(r2) + R"(airos 0 {"blad": "b\u0142\u0105d \u0142\u0105cza"})", s(k1) + "ping 1 {}",
          s(k1) + R"(onvif 1 {"model": "Kamera ż", "_api": "onvif"})",
          s(n1) + R"(nvr 1 {"online": 2, "kanaly": 3, "wolna_pamiec_mb": 5200.0, "uptime_s": null, )"
                  R"("czas": "2024-05-01T10:00:00 z\u0142"})",
          s(n2) + R"(nvr 0 {"blad": "brak odpowiedzi"})", s(s1) + "ping 0 {}"));
}

TEST_F(SkanTest, OfflineAlertsOfEveryType) {
  const auto r = urz("antena", "Radio", "10.0.0.1");
  const auto n = urz("nvr", "NVR", "10.0.1.1");
  const auto s = urz("switch", "Switch", "10.0.2.1");
  const auto k = urz("kamera", "Kam", "10.0.3.1");
  // The recorder is left out of the script on purpose: no record at all must raise the alert too,
  // just without a reason after the dash.
  Skrypt z;
  z.airos["10.0.0.1"] = blad("status 500");
  z.pingi["10.0.2.1"] = false;
  z.pingi["10.0.3.1"] = false;
  const ojson w = skan(z);
  EXPECT_EQ(w["nowe_alerty"], 4);
  // ASSERT_FALSE returns from the lambda alone, so one missing alert does not stop the checks of
  // the other devices. It also requires the lambda to return void.
  auto sprawdz = [&](std::int64_t id, const char* opis, const char* jest) {
    const ojson a = alert(std::to_string(id) + ":offline");
    ASSERT_FALSE(a.is_null()) << id;
    EXPECT_EQ(a["opis"], opis);
    EXPECT_EQ(a["jest"], jest);
    EXPECT_EQ(a["bylo"], "online");
    EXPECT_EQ(a["waga"], "alarm");
    EXPECT_EQ(a["kategoria"], "offline");
    EXPECT_EQ(a["urzadzenie_id"], id);
  };
  sprawdz(r, "Radio (10.0.0.1) nie odpowiada — status 500", "brak odpowiedzi");
  sprawdz(n, "NVR (10.0.1.1) nie odpowiada", "brak");
  sprawdz(s, "Switch (10.0.2.1) nie odpowiada na ping", "brak");
  sprawdz(k, "Kam (10.0.3.1) nie odpowiada na ping", "brak");
}

// The recorded calls show which login and password reach the source. A radio uses the settings and
// ignores the "own" pair in its data. A recorder uses its own values and falls back to "admin"
// with an empty password.
TEST_F(SkanTest, CredentialsPassedToTheSource) {
  urz("antena", "r", "10.0.0.1", R"({"login": "own", "haslo": "own"})");
  urz("nvr", "n1", "10.0.1.1", R"({"login": "nvradm"})");
  // An empty login and a password of 0 both count as not set, so this recorder is called with
  // "admin" and no password.
  urz("nvr", "n2", "10.0.1.2", R"({"login": "", "haslo": 0})");
  urz("kamera", "k-bez", "10.0.2.1");
  urz("kamera", "k-wlasne", "10.0.2.2", R"({"haslo": "kh", "onvif_xaddr": "http://10.0.2.2/onvif/ds"})");
  // The password false counts as none, so at first this camera is pinged but not asked for its
  // identity.
  urz("kamera", "k-login", "10.0.2.3", R"({"login": "op", "haslo": false})");
  urz("kamera", "k-martwa", "10.0.2.4", R"({"haslo": "kh"})");
  sql("UPDATE urzadzenia SET producent = 'Dahua', model = 'NVR5' WHERE nazwa = 'n1'");
  sql("INSERT OR REPLACE INTO ustawienia (klucz, wartosc) VALUES ('airos_login', 'ubnt')");
  Skrypt z;
  for (const char* ip : {"10.0.2.1", "10.0.2.2", "10.0.2.3"}) z.pingi[ip] = true;
  // Has its own password but does not answer the ping, so the scan must stop there and make no
  // camera call.
  z.pingi["10.0.2.4"] = false;
  skan(z);
  EXPECT_THAT(z.wywolania,
              ElementsAre("airos|10.0.0.1|ubnt|", "ping|10.0.2.1", "ping|10.0.2.2",
                          "kamera|10.0.2.2|admin|kh|||http://10.0.2.2/onvif/ds", "ping|10.0.2.3",
                          "ping|10.0.2.4", "nvr|10.0.1.1|nvradm||Dahua|NVR5", "nvr|10.0.1.2|admin|||"));

  // With the camera password setting, every live camera is asked, "admin" unless it has a login.
  database::set_setting("kamera_haslo", "ustawione", path_);
  // A fresh source, so its call list starts empty and holds just the second scan.
  Skrypt z2;
  for (const char* ip : {"10.0.2.1", "10.0.2.2", "10.0.2.3"}) z2.pingi[ip] = true;
  skan(z2);
  // k-bez now gets "admin" with the password from the setting, and k-login combines its own login
  // with that same password.
  EXPECT_THAT(z2.wywolania, ::testing::IsSupersetOf(
                                {"kamera|10.0.2.1|admin|ustawione|||", "kamera|10.0.2.3|op|ustawione|||"}));
}

// Sets up five alerts that differ in state, in their device's status and in its type, then scans
// switches alone to see which get closed.
TEST_F(SkanTest, ClosingSummaryHistoryAndOpenCount) {
  const auto a = urz("switch", "a", "10.0.0.1");
  const auto b = urz("switch", "b", "10.0.0.2", "{}", "naprawa");
  const auto c = urz("kamera", "c", "10.0.0.3");
  const auto d = urz("switch", "d", "");
  // Builds the key as the scan does, device id plus suffix, for example "7:offline" for id 7. The
  // category is an arbitrary 'x', so closing cannot depend on it.
  auto wstaw = [&](std::int64_t id, const std::string& reszta, const char* stan) {
    sql("INSERT INTO alerty (klucz, urzadzenie_id, kategoria, stan) VALUES (?, ?, 'x', ?)",
        {std::to_string(id) + reszta, id, stan});
  };
  wstaw(a, ":offline", "otwarty");
  wstaw(a, ":czas", "zaakceptowany");
  wstaw(b, ":offline", "otwarty");  // device not in the scan: stays open
  wstaw(c, ":offline", "otwarty");  // outside tylko_typy: stays open
  wstaw(d, ":offline", "otwarty");  // skipped (no address) but part of the scan: closed
  Skrypt z;
  z.nazwa_ = "pliki (zrzuty z audytu)";
  z.pingi["10.0.0.1"] = true;
  const ojson w = skanuj(z, "jan", std::set<std::string>{"switch"}, path_);
  std::vector<std::string> members;
  for (auto it = w.begin(); it != w.end(); ++it) members.push_back(it.key());
  EXPECT_THAT(members, ElementsAre("start", "zrodlo", "odpytane", "odpowiedzialo", "bez_odpowiedzi",
                                   "pominiete", "nowe_alerty", "zamkniete", "zmiany", "otwarte", "koniec"));
  EXPECT_EQ(w["zrodlo"], "pliki (zrzuty z audytu)");
  // The open alerts of a and d are closed. Those of b and c stay, which makes otwarte 2; the
  // accepted alert of a is in neither count.
  EXPECT_EQ(w["zamkniete"], 2);
  EXPECT_EQ(w["otwarte"], 2);
  EXPECT_EQ(w["pominiete"], 1);
  // 19 characters is the length of a date and time written to the second. At that fixed width,
  // comparing the two texts on the next line also compares the times.
  EXPECT_EQ(w["start"].get<std::string>().size(), 19u);
  EXPECT_LE(w["start"].get<std::string>(), w["koniec"].get<std::string>());
  EXPECT_EQ(alert(std::to_string(a) + ":czas")["stan"], "zaakceptowany");
  const auto hist =
      wiersze("SELECT uzytkownik, urzadzenie_id, typ, opis FROM historia WHERE typ = 'monitor'");
  // One line for the whole scan, not one per device, which is why its device id is null.
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0]["uzytkownik"], "jan");
  EXPECT_TRUE(hist[0]["urzadzenie_id"].is_null());
  EXPECT_EQ(
      hist[0]["opis"],
      "Sprawdzenie (pliki (zrzuty z audytu)): odpytano 1, odpowiedziało 1, bez odpowiedzi 0, nowe alerty 0, "
      "zamknięte 2");

  // A scan of no device: the history line with zeros.
  sql("UPDATE urzadzenia SET status = 'magazyn'");
  // The alerts of b and c are still open, but their devices are now outside the scan, so zamkniete
  // must be 0.
  const ojson pusty = skan(z);
  EXPECT_EQ(pusty["zamkniete"], 0);
  EXPECT_EQ(
      jeden("SELECT opis FROM historia ORDER BY id DESC LIMIT 1"),
      "Sprawdzenie (pliki (zrzuty z audytu)): odpytano 0, odpowiedziało 0, bez odpowiedzi 0, nowe alerty 0, "
      "zamknięte 0");
}

// No devices are registered, so the scans add no measurements and the number of rows left shows
// the pruning alone.
TEST_F(SkanTest, Retention) {
  struct Case {
    const char* wartosc;
    std::int64_t zostaje;  // of rows 10, 100 and 1000 days old
  };
  // Zero and negative values turn pruning off and keep all three rows. Text that is not a number,
  // and the empty text, fall back to a default that keeps the 10-day row but not the 100-day one.
  // Spaces around a number are accepted: " 500 " drops just the 1000-day row.
  const std::vector<Case> cases = {{"0", 3}, {"-1", 3}, {"słowo", 1}, {"", 1}, {"50", 1}, {" 500 ", 2}};
  for (const auto& c : cases) {
    sql("DELETE FROM pomiary");
    for (int dni : {10, 100, 1000})
      sql("INSERT INTO pomiary (ts, urzadzenie_id, rodzaj) VALUES (datetime('now', 'localtime', ?), 1, "
          "'ping')",
          {"-" + std::to_string(dni) + " days"});
    database::set_setting("retencja_pomiarow_dni", c.wartosc, path_);
    Skrypt z;
    skan(z);
    EXPECT_EQ(liczba("SELECT count(*) FROM pomiary"), c.zostaje) << c.wartosc;
  }
}

// The count the monitoring page shows is taken once, then moved by each scan's commit: it stays
// equal to the table's own count across inserts, pruning and a scan that rolls back.
TEST_F(SkanTest, HeldMeasurementCountFollowsEveryCommit) {
  for (int dni : {10, 100, 1000})
    sql("INSERT INTO pomiary (ts, urzadzenie_id, rodzaj) VALUES (datetime('now', 'localtime', ?), 1, 'ping')",
        {"-" + std::to_string(dni) + " days"});
  // Taken before the first scan, so the later values must come from following the commits. Without
  // this call the next one could simply count the table afresh.
  EXPECT_EQ(liczba_pomiarow(path_), 3);
  urz("antena", "r", "10.0.0.1");
  urz("nvr", "n", "10.0.0.2");
  // With a limit of 50 days the rows of 100 and 1000 days go and two new ones come: 3 - 2 + 2 = 3.
  // Leaving out either step would show, as 5 or as 1.
  database::set_setting("retencja_pomiarow_dni", "50", path_);
  Skrypt z;
  z.airos["10.0.0.1"] = ojson::object();
  z.nvr["10.0.0.2"] = stan_nvr();
  skan(z);
  EXPECT_EQ(liczba("SELECT count(*) FROM pomiary"), 3);  // two pruned, two measured
  EXPECT_EQ(liczba_pomiarow(path_), 3);
  database::set_setting("retencja_pomiarow_dni", "0", path_);
  skan(z);
  // Pruning is off now, so the two new measurements take the count from 3 to 5.
  EXPECT_EQ(liczba_pomiarow(path_), 5);
  // Makes the next scan fail at its first measurement. The held count may move on commit but not
  // during the writing, or it would drift away from the table after the rollback.
  sql("CREATE TRIGGER psuj BEFORE INSERT ON pomiary BEGIN SELECT RAISE(ABORT, 'dysk pełny'); END");
  EXPECT_THROW(skan(z), database::Error);
  EXPECT_EQ(liczba("SELECT count(*) FROM pomiary"), 5);
  EXPECT_EQ(liczba_pomiarow(path_), 5);
}

TEST_F(SkanTest, BadTechnicalDataKeepsTheOtherDevices) {
  // Two kinds of bad technical data: text that does not parse, and valid JSON that is not an
  // object. The scan can store nothing inside either.
  const auto r = urz("antena", "r", "10.0.0.1", "{zepsute");
  const auto k = urz("kamera", "k", "10.0.0.2", "[1, 2]");
  const auto s = urz("switch", "s", "10.0.0.3");
  database::set_setting("kamera_haslo", "kh", path_);
  Skrypt z;
  z.airos["10.0.0.1"] = ojson::parse(R"({"wireless": {"frequency": 5200}})");
  z.pingi["10.0.0.2"] = true;
  // The record brings a model, which has its own column, and a service address, which has no place
  // to go in "[1, 2]".
  z.kamera["10.0.0.2"] = ojson{{"model", "M"}, {"xaddr", "http://10.0.0.2/onvif/device_service"}};
  z.pingi["10.0.0.3"] = false;
  const ojson w = skan(z);
  EXPECT_EQ(w["odpowiedzialo"], 2);
  EXPECT_EQ(w["bez_odpowiedzi"], 1);
  // The damaged text must be kept exactly as it was, not replaced by a new object. Columns outside
  // it, such as ostatnio_widziano and the camera's model, are still updated.
  EXPECT_EQ(jeden("SELECT dane_json FROM urzadzenia WHERE id = ?", {r}), "{zepsute");
  EXPECT_NE(jeden("SELECT ostatnio_widziano FROM urzadzenia WHERE id = ?", {r}), "");
  EXPECT_EQ(jeden("SELECT dane_json FROM urzadzenia WHERE id = ?", {k}), "[1, 2]");
  EXPECT_EQ(jeden("SELECT model FROM urzadzenia WHERE id = ?", {k}), "M");
  EXPECT_EQ(alert(std::to_string(s) + ":offline")["stan"], "otwarty");
}

// Here it is the devices' answers that have wrong types. Such a record still counts as an answer;
// its unusable fields must neither raise alerts nor end the scan.
TEST_F(SkanTest, WrongTypedRecordsKeepTheOtherDevices) {
  const auto n1 = urz("nvr", "n1", "10.0.1.1");
  const auto n2 = urz("nvr", "n2", "10.0.1.2");
  const auto n3 = urz("nvr", "n3", "10.0.1.3");
  const auto r1 = urz("antena", "r1", "10.0.0.1", R"({"freq": 5180})");
  const auto r2 = urz("antena", "r2", "10.0.0.2", R"({"freq": "5180.5"})");
  const auto s = urz("switch", "s", "10.0.2.1");
  Skrypt z;
  // Wrong types at each level: a list where channels are expected, text for memory and uptime, and
  // remote cameras that are a plain text or have a number as address.
  z.nvr["10.0.1.1"] = ojson::parse(
      R"({"kanaly": [1], "wolna_pamiec_mb": "duzo", "calkowita_pamiec_mb": 5, "uptime_s": "x", "czas": 5,
          "kamery_zdalne": {"1": "x", "2": {"ip": 5, "nazwa": ["n"]}}})");
  // Even a record that is a list as a whole counts as an answer.
  z.nvr["10.0.1.2"] = ojson::array({1, 2});
  z.nvr["10.0.1.3"] = ojson::parse(R"({"kanaly": {"1": "tak", "2": false}, "kamery_zdalne": [1]})");
  // The two radios mirror each other: here the register holds a number and the answer a text,
  // while r2 has a text in the register and a number in the answer. Neither pair may give a
  // channel alert.
  z.airos["10.0.0.1"] = ojson::parse(
      R"({"wireless": {"frequency": "5200.5", "mode": 5, "sta": "x"}, "host": [], "interfaces": null})");
  z.airos["10.0.0.2"] = ojson::parse(R"({"wireless": {"frequency": 5200}})");
  z.pingi["10.0.2.1"] = false;
  const ojson w = skan(z);
  EXPECT_EQ(w["odpowiedzialo"], 5);
  EXPECT_EQ(w["bez_odpowiedzi"], 1);
  // The switch is the one device really offline. An extra key would mean that a malformed field
  // had been taken for a reading.
  EXPECT_THAT(klucze(), ElementsAre(std::to_string(s) + ":offline"));
  EXPECT_EQ(liczba("SELECT count(*) FROM przypisania"), 0);
  EXPECT_EQ(liczba("SELECT count(*) FROM pomiary WHERE ok = 1"), 5);
  (void)n1, (void)n2, (void)n3, (void)r1, (void)r2;
}

// Raises on the measurement of the device named "ostatni": the whole write phase rolls back.
TEST_F(SkanTest, ADatabaseErrorRollsBackEverything) {
  const auto a = urz("switch", "a", "10.0.0.1");
  const auto n = urz("nvr", "n", "10.0.1.1");
  // The address sorts after that of the other switch, and switches come after recorders, so this
  // device is written last, when the others' changes are already pending in the transaction.
  urz("switch", "ostatni", "10.0.9.9");
  // The scan would close this alert, as the switch answers its ping. After the rollback it must be
  // unchanged.
  sql("INSERT INTO alerty (klucz, urzadzenie_id, kategoria) VALUES (?, ?, 'offline')",
      {std::to_string(a) + ":offline", a});
  sql("INSERT INTO przypisania (typ, host_id, numer, nazwa) VALUES ('nvr', ?, 1, 'k1')", {n});
  sql("CREATE TRIGGER psuj BEFORE INSERT ON pomiary WHEN NEW.urzadzenie_id = (SELECT id FROM urzadzenia "
      "WHERE nazwa = 'ostatni') BEGIN SELECT RAISE(ABORT, 'zepsuty pomiar'); END");
  // Taken after all the setup and before the scan, so that whole rows can be compared afterwards
  // and a change in any column shows.
  const auto przed = wiersze("SELECT * FROM urzadzenia ORDER BY id");
  const auto alerty_przed = wiersze("SELECT * FROM alerty ORDER BY id");
  Skrypt z;
  z.pingi["10.0.0.1"] = true;
  z.pingi["10.0.9.9"] = true;
  ojson k = ojson::object();
  k["7"] = ojson{{"ip", "10.0.0.1"}, {"nazwa", "x"}};
  // Gives the write phase much to undo: channel 1 is offline, channel 7 is new and has a remote
  // camera, and the uptime is a minute instead of a day.
  ojson rec = stan_nvr(ojson{{"1", false}, {"7", true}});
  rec["kamery_zdalne"] = k;
  rec["uptime_s"] = 60;
  z.nvr["10.0.1.1"] = rec;
  // EXPECT_THROW checks just the type. The inner catch looks at the message, to be sure that it
  // was the trigger that failed, and must throw again or the outer check would see no exception.
  EXPECT_THROW(
      {
        try {
          skan(z);
        } catch (const database::Error& e) {
          EXPECT_THAT(e.what(), ::testing::HasSubstr("zepsuty pomiar"));
          throw;
        }
      },
      database::Error);
  EXPECT_EQ(wiersze("SELECT * FROM urzadzenia ORDER BY id"), przed);
  EXPECT_EQ(wiersze("SELECT * FROM alerty ORDER BY id"), alerty_przed);
  EXPECT_EQ(liczba("SELECT count(*) FROM pomiary"), 0);
  EXPECT_EQ(liczba("SELECT count(*) FROM historia"), 0);
  EXPECT_EQ(liczba("SELECT count(*) FROM przypisania"), 1);
  // The channel inserted above had no online state. It must still have none, although the recorder
  // reported the channel as offline.
  EXPECT_EQ(jeden("SELECT online FROM przypisania"), "");
}

}  // namespace
}  // namespace kolvarine::monitor

namespace kolvarine::monitor {
namespace {

// A channel accepted (written into the register) while the scan polls: the radio already reports
// the new channel.
class AkceptacjaWTrakcie : public testing::Skrypt {
 public:
  // Runs in the middle of polling, after the scan has started and before this radio's answer is
  // returned.
  std::function<void()> w_trakcie;
  std::optional<ojson> airos_status(const std::string& ip, const std::string& login,
                                    const std::string& haslo) override {
    // Left empty it is skipped, since calling an empty std::function throws.
    if (w_trakcie) w_trakcie();
    return Skrypt::airos_status(ip, login, haslo);
  }
};

TEST_F(SkanTest, AChannelAcceptedDuringPollingSurvivesTheWrite) {
  // The register starts at 5180 with width 20 and is changed to 5200 with width 40 during the
  // poll. A scan that wrote back the data it had read at the start would restore the old pair, so
  // the write phase has to work from the current row.
  const auto rid = urz("antena", "Maszt", "10.0.0.1", R"({"freq": 5180, "bw": 20, "ssid": "x"})");
  AkceptacjaWTrakcie z;
  z.airos["10.0.0.1"] = ojson::parse(R"({"wireless": {"frequency": 5200, "chanbw": 40}})");
  z.w_trakcie = [&] {
    sql("UPDATE urzadzenia SET dane_json = ? WHERE id = ?",
        {R"({"freq": 5200, "bw": 40, "ssid": "x"})", rid});
  };
  const ojson w = skan(z);
  const ojson dane =
      ojson::parse(jeden("SELECT dane_json FROM urzadzenia WHERE id = ?", {rid}).get<std::string>());
  EXPECT_EQ(dane["freq"], 5200);
  EXPECT_EQ(dane["bw"], 40);
  EXPECT_EQ(dane["ssid"], "x");
  // Shows that the scan did write into the technical data. Without this check, the kept channel
  // could also mean that nothing had been saved.
  EXPECT_TRUE(dane.contains("ostatni_pomiar"));
  // Compared with the accepted channel: no channel alert.
  EXPECT_EQ(w["nowe_alerty"], 0);
  EXPECT_TRUE(alert(std::to_string(rid) + ":kanal").is_null());
}

}  // namespace
}  // namespace kolvarine::monitor
