// The discovery page, the scan start and its status endpoint, and the decisions on one found
// device. Scans started here read a small dump folder only (no network); the start itself goes
// through the test seam unless a test runs the real worker on that folder.
#include "portal/pages/odkrywanie.hpp"
#include "odkrywanie/skan.hpp"
#include "odkrywanie/zrodlo_plikow.hpp"
#include "odkrywanie/zrodlo_sieci.hpp"
#include "portal/tests/harness.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace kolvarine;
using namespace kolvarine::portal::testing;

namespace {

// The scan start's success text, shared by the test that uses the seam and the one that runs the
// real worker, so both expect the same wording.
const char* kStart = "Skan uruchomiony w tle — strona odświeży się sama.";

// Fixture for the discovery tests. Besides its own database and folder, a test here touches three
// things that belong to the whole process: the start seam, the progress observer and the scan
// state that stan_kopia() copies. The first two have to be put back after each test, and the last
// means a test cannot assume that no scan has run before it.
class Odkrywanie : public PortalTest {
 protected:
  // The order matters: the seam and the observer are dropped first, because their lambdas come
  // from a finished test body, then a running worker is waited for, and last the base class takes
  // down the fixture that worker may still be using. A timeout in the wait fails the test but
  // leaves just that helper, so the base teardown still runs.
  void TearDown() override {
    portal::set_starter_odkrywania_for_tests(nullptr);
    odkrywanie::set_obserwator_postepu_for_tests({});
    czekaj_na_koniec();
    PortalTest::TearDown();
  }

  // The context of GET `target`.
  ojson strona(const std::string& target = "/odkrywanie", std::string_view who = "admin") {
    // The request fills the fixture's page member with the rendered template's name and context.
    // The context is returned by value, so a test can keep it while a later request fills page
    // again.
    const web::Response r = get(target, who);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(page.name, "odkrywanie.html");
    return page.context;
  }

  // Keeps the row order, so comparing the result with a list checks the sorting as well as the
  // selection.
  static std::vector<std::int64_t> ids(const ojson& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }

  // Creates the missing parent folders first, since an ofstream does not create them. Binary mode
  // keeps the line ends exactly as given, and the temporary stream closes at the end of the
  // statement, so the file is complete when the helper returns.
  void zapisz(const std::filesystem::path& rel, const std::string& tresc) {
    const auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << tresc;
  }

  // Two cameras in a SADP export and one radio status file, all on 127.0.5.0/29.
  void zrzuty() {
    database::set_setting("zakresy_ip", "127.0.5.0/29", path_);
    // The export lists .3 before .2 on purpose for the tests: a page that shows .2 first must have
    // sorted by address and not kept the file order.
    zapisz("import/velno/sadp_20250301.csv",
           "\"ip\",\"mac\",\"model\",\"sn\",\"fw\",\"type\"\n"
           "127.0.5.3,bc-ad-28-00-00-03,DS-2CD2043G2-I,SN0003,V5.7.3,IPC\n"
           "127.0.5.2,bc-ad-28-00-00-02,DS-2CD2143G2-I,SN0002,V5.7.3,IPC\n");
    zapisz("import/velno/airos/air_127.0.5.4.json",
           R"({"host": {"hostname": "AP-Wieza", "devmodel": "LiteBeam 5AC", "fwversion": "WA.v8.7.11"},)"
           R"( "interfaces": [{"ifname": "eth0", "hwaddr": "f4:e2:c6:00:00:04"}]})");
  }

  // Waits (bounded) until no scan runs in this process.
  static void czekaj_na_koniec() {
    // At most 3000 rounds of 10 ms, so about 30 seconds. Each round takes a new copy of the state,
    // which is how the end of the worker becomes visible here.
    for (int i = 0; i < 3000 && odkrywanie::stan_kopia()["trwa"].get<bool>(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Tells a finished scan from an expired wait. ASSERT needs a function returning void, and it
    // leaves this helper alone, not the calling test.
    ASSERT_FALSE(odkrywanie::stan_kopia()["trwa"].get<bool>());
  }

  // Builds the request by hand and passes it straight to the app, so request and response are
  // local to the call; TwoStartsAtOnceRunOneScan uses it from two tasks at once. The body must
  // already be form-encoded, such as "zrodlo=pliki".
  web::Response post_z_watku(const std::string& target, const std::string& body, std::string_view who) {
    web::Request req =
        web::Request::make("POST", target, body,
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", cookie(who)}});
    req.peer_address = peer;
    return app->handle(req);
  }

  // Reads the row from the database again on every call, so it shows what a post really stored.
  // For an unknown id at(0) throws and the test fails.
  ojson odkryty_wiersz(std::int64_t oid) {
    return sql_rows("SELECT * FROM odkryte WHERE id = ?", {oid}).at(0);
  }
};

// ---------------------------------------------------------------------------------------------
// The page

TEST_F(Odkrywanie, EmptyTableAndTheSettingWithoutARow) {
  // With no rows the state counts are an empty object, not zeros for each state, so whoever reads
  // them has to cope with a missing key.
  ojson c = strona();
  EXPECT_EQ(c["rows"], ojson::array());
  EXPECT_EQ(c["liczby"], ojson::object());
  EXPECT_EQ(c["rundy"], ojson::array());
  EXPECT_EQ(c["loks"], ojson::array());
  EXPECT_EQ(c["stan"], "nowe");
  EXPECT_EQ(c["can_edit"], true);
  // Compared with the live state and not with a literal, because an earlier test in the same
  // process may already have run a scan.
  EXPECT_EQ(c["odk"], odkrywanie::stan_kopia());
  EXPECT_EQ(c["zakresy"], database::get_setting("zakresy_ip", "", path_));

  // Removes the settings row altogether, which is a different case from an empty value: the page
  // must still get "" for the ranges.
  database::db(path_, [](database::Connection& conn) {
    conn.execute("DELETE FROM ustawienia WHERE klucz = 'zakresy_ip'");
  });
  c = strona("/odkrywanie", "podglad");
  EXPECT_EQ(c["zakresy"], "");
  EXPECT_EQ(c["can_edit"], false);
}

TEST_F(Odkrywanie, FilterAndAddressOrder) {
  const auto a = odkryty("10.0.0.10");
  const auto b = odkryty("abc");
  const auto c9 = odkryty("10.0.0.9");
  const auto d = odkryty("10.0.0.9", {{"stan", "dodane"}});
  const auto e = odkryty("10.0.0.9");
  const auto f = odkryty("10.0.0.1", {{"stan", "wykluczone"}});
  const auto g = odkryty("", {{"stan", "odlozone"}});

  struct Case {
    std::string target;
    std::string stan;
    std::vector<std::int64_t> ids;
  };
  // Without the parameter the page shows the new rows, while an empty stan lifts the filter. An
  // unknown state is echoed back and matches nothing; it does not fall back to the default.
  const std::vector<Case> cases = {
      {"/odkrywanie", "nowe", {e, c9, a, b}},      {"/odkrywanie?stan=", "", {f, e, d, c9, a, g, b}},
      {"/odkrywanie?stan=dodane", "dodane", {d}},  {"/odkrywanie?stan=odlozone", "odlozone", {g}},
      {"/odkrywanie?stan=zepsute", "zepsute", {}},
  };
  for (const auto& k : cases) {
    const ojson ctx = strona(k.target);
    EXPECT_EQ(ctx["stan"], k.stan) << k.target;
    EXPECT_EQ(ids(ctx["rows"]), k.ids) << k.target;
    // The counts ignore the filter: whichever rows are listed, they cover all seven, of which a,
    // b, c9 and e make up the four new ones.
    const ojson& n = ctx["liczby"];
    EXPECT_EQ(n.size(), 4u) << k.target;
    EXPECT_EQ(n["nowe"], 4);
    EXPECT_EQ(n["dodane"], 1);
    EXPECT_EQ(n["wykluczone"], 1);
    EXPECT_EQ(n["odlozone"], 1);
  }
}

// Only a stored JSON array becomes an evidence list. An empty string, cut-off JSON, an object and
// NULL each give an empty array, so one damaged row cannot take down the whole page.
TEST_F(Odkrywanie, EvidenceListsAndADamagedOne) {
  const auto dobry = odkryty("10.0.0.1", {{"dowody", {"SADP: DS-2CD", "HTTP: Hikvision"}}});
  const auto pusty = odkryty("10.0.0.2", {{"dowody_json", ""}});
  const auto zly = odkryty("10.0.0.3", {{"dowody_json", "[\"niedokończone"}});
  const auto obiekt = odkryty("10.0.0.4", {{"dowody_json", "{\"a\": 1}"}});
  const auto brak = odkryty("10.0.0.5", {{"dowody_json", nullptr}});
  const ojson rows = strona()["rows"];
  // The addresses rise from .1 to .5, so the page order equals the creation order and the indexes
  // used below point at the intended rows.
  ASSERT_EQ(ids(rows), (std::vector<std::int64_t>{dobry, pusty, zly, obiekt, brak}));
  EXPECT_EQ(rows[0]["dowody"], (ojson{"SADP: DS-2CD", "HTTP: Hikvision"}));
  for (int i = 1; i < 5; ++i) EXPECT_EQ(rows[i]["dowody"], ojson::array()) << i;
  // Every column is handed on as stored; nothing is written back.
  EXPECT_EQ(rows[2]["dowody_json"], "[\"niedokończone");
  EXPECT_EQ(rows[0]["infrastruktura_id"], 1);
  EXPECT_EQ(sql_one("SELECT dowody_json FROM odkryte WHERE id = ?", {zly}), "[\"niedokończone");
}

// The limit drops the oldest row: of ids 1 to 501 the page keeps 501 down to 2. All rows share one
// address, so the id alone decides their order.
TEST_F(Odkrywanie, TheListKeepsTheNewest500) {
  database::db(path_, [](database::Connection& conn) {
    // Sets nothing but the address and leaves the rest to the table's defaults; the count of 501
    // new rows at the end shows that the default state is "nowe".
    for (int i = 0; i < 501; ++i) conn.execute("INSERT INTO odkryte (ip) VALUES ('10.0.0.1')");
  });
  const ojson rows = strona("/odkrywanie?stan=")["rows"];
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front()["id"], 501);
  EXPECT_EQ(rows.back()["id"], 2);
  // The counter is taken over the whole table, so it shows 501 although the list is cut to 500.
  EXPECT_EQ(strona()["liczby"]["nowe"], 501);
}

TEST_F(Odkrywanie, RunsAndSites) {
  historia("odkrywanie", "Skan 0");
  // Entry 5 gets another type. That leaves nine scan entries (0 to 4 and 6 to 9) for a list of
  // eight, so "Skan 5" is missing because of its type and "Skan 0" because of the limit.
  for (int i = 1; i <= 9; ++i) historia(i == 5 ? "monitor" : "odkrywanie", "Skan " + std::to_string(i));
  // An unconfirmed site is still offered, a deleted one is not. "Ratusz" comes before "b-dach"
  // because capital letters sort before small ones here; an order that ignores case would swap
  // them.
  lokalizacja("b-dach", {{"potwierdzona", 0}});
  lokalizacja("Ratusz");
  lokalizacja("Stara", {{"usunieta", 1}});
  const ojson c = strona();
  std::vector<std::string> opisy;
  for (const auto& r : c["rundy"]) opisy.push_back(r["opis"]);
  EXPECT_EQ(opisy, (std::vector<std::string>{"Skan 9", "Skan 8", "Skan 7", "Skan 6", "Skan 4", "Skan 3",
                                             "Skan 2", "Skan 1"}));
  EXPECT_EQ(c["rundy"][0].size(), 3u);  // ts, opis, uzytkownik
  ASSERT_EQ(c["loks"].size(), 2u);
  EXPECT_EQ(c["loks"][0]["nazwa"], "Ratusz");
  EXPECT_EQ(c["loks"][1]["nazwa"], "b-dach");
}

// The part of the page from `from` to the next `to`.
std::string fragment(const std::string& body, const std::string& from, const std::string& to) {
  // A missing start gives an empty string, so a search inside it finds nothing and the caller's
  // check fails instead of passing by accident. With a missing end, npos - a is larger than what
  // remains and substr returns everything up to the end of the page.
  const auto a = body.find(from);
  if (a == std::string::npos) return {};
  return body.substr(a, body.find(to, a) - a);
}

TEST_F(Odkrywanie, RowActionsByStateAndRole) {
  // One row for each state, all fetched with the empty filter, so a single page body shows which
  // actions each state offers.
  const auto nowe = odkryty("10.0.0.1", {{"typ_sugestia", "antena"}});
  const auto odl = odkryty("10.0.0.2", {{"stan", "odlozone"}, {"typ_sugestia", "Kamera IP"}});
  const auto wyk = odkryty("10.0.0.3", {{"stan", "wykluczone"}});
  const auto dod = odkryty("10.0.0.4", {{"stan", "dodane"}});
  const std::string body = get("/odkrywanie?stan=").body;
  struct Case {
    std::int64_t oid;
    std::vector<std::string> offered;
  };
  // New and postponed rows can both be added or excluded; they differ in postpone against restore.
  // An excluded row can just be restored, and an added one offers nothing.
  const std::vector<Case> cases = {{nowe, {"dodaj", "wyklucz", "odloz"}},
                                   {odl, {"dodaj", "wyklucz", "przywroc"}},
                                   {wyk, {"przywroc"}},
                                   {dod, {}}};
  for (const auto& k : cases) {
    // Goes through all four actions for each row, so a button that should not be there fails the
    // test just like a missing one.
    for (const char* akcja : {"dodaj", "wyklucz", "odloz", "przywroc"}) {
      // The slash after the id and the closing quote pin the match to one row and one action;
      // without them id 1 would also match a form of id 12.
      const std::string action = "action=\"/odkryte/" + std::to_string(k.oid) + "/" + akcja + "\"";
      const bool offered = std::find(k.offered.begin(), k.offered.end(), akcja) != k.offered.end();
      EXPECT_EQ(body.find(action) != std::string::npos, offered) << action;
    }
  }
  // The type preselected from the suggestion; a suggestion that is no code gives "inne".
  EXPECT_NE(fragment(body, "name=\"dodaj-" + std::to_string(nowe) + "\"", "</form>")
                .find("<option value=\"antena\" selected>"),
            std::string::npos);
  EXPECT_NE(fragment(body, "name=\"dodaj-" + std::to_string(odl) + "\"", "</form>")
                .find("<option value=\"inne\" selected>"),
            std::string::npos);
  // The exclusion asks first, naming the address.
  EXPECT_NE(body.find("data-potwierdz=\"Wykluczyć 10.0.0.1?"), std::string::npos);
  // The site select offers only the blank choice until the script fills it.
  EXPECT_NE(
      fragment(body, "name=\"dodaj-" + std::to_string(nowe) + "\"", "</form>")
          .find(
              "name=\"lokalizacja_id\" data-lokalizacje><option value=\"\">Nieprzypisane</option></select>"),
      std::string::npos);

  // The read-only role loses the row forms, the scan start and the embedded site list, while the
  // rows themselves stay visible.
  const std::string ro = get("/odkrywanie?stan=", "podglad").body;
  EXPECT_EQ(ro.find("action=\"/odkryte/"), std::string::npos);
  EXPECT_EQ(ro.find("/odkrywanie/skanuj"), std::string::npos);
  EXPECT_EQ(ro.find("id=\"odk-lokalizacje\""), std::string::npos);
  EXPECT_NE(ro.find("10.0.0.4"), std::string::npos);
}

TEST_F(Odkrywanie, OutsideTextIsEscapedAndTheSiteListIsJson) {
  // Three places take outside text: the suggested name, the evidence and the site name. Each
  // carries its own alert number, so a failing check shows which one got through.
  odkryty("10.0.0.1",
          {{"nazwa_sugestia", "<script>alert(1)</script>"}, {"dowody", {"<script>alert(2)</script>"}}});
  const auto lid = lokalizacja("</script><script>alert(3)</script>");
  const std::string body = get("/odkrywanie").body;
  EXPECT_EQ(body.find("<script>alert("), std::string::npos);
  EXPECT_NE(body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(body.find("&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  // A raw "</script>" in the site name would end the block early, both in a browser and in this
  // search, and the JSON would be cut off. The block must therefore encode the name so that no
  // closing tag appears, yet parse back to the exact original text.
  std::string block =
      fragment(body, "<script type=\"application/json\" id=\"odk-lokalizacje\">", "</script>");
  // Drops the opening tag, which fragment includes in its result, and leaves the bare JSON text.
  block = block.substr(block.find('>') + 1);
  EXPECT_EQ(
      parse_json(block),
      (ojson::array({{{"id", lid}, {"nazwa", "</script><script>alert(3)</script>"}, {"potwierdzona", 1}}})));
  EXPECT_NE(body.find("<script src=\"/static/odkrywanie.js\"></script>"), std::string::npos);
  EXPECT_EQ(get("/static/odkrywanie.js").status, 200);
}

// ---------------------------------------------------------------------------------------------
// The scan start and the status endpoint

TEST_F(Odkrywanie, StatusBeforeAnyScanOfTheProcess) {
  // The start time is empty until the first scan of the process. Test order is not fixed, for
  // instance when shuffled, so the test skips itself when the idle state can no longer be
  // observed.
  if (!odkrywanie::stan_kopia()["start"].get<std::string>().empty()) {
    GTEST_SKIP() << "a scan already ran in this process";
  }
  const web::Response r = get("/api/odkrywanie/stan?x=1", "podglad");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  // Compared as text, so key order, spacing and the null result are part of the contract, not just
  // the values. The unknown query parameter in the request changes nothing.
  EXPECT_EQ(r.body, R"({"trwa": false, "postep": "", "start": "", "koniec": "", "wynik": null, "blad": ""})");

  // An empty user means no session. The endpoint answers with 401 and JSON, which a polling script
  // can handle, unlike a redirect to a page.
  const web::Response anon = get("/api/odkrywanie/stan", "");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, R"({"error": "unauthorized"})");
}

TEST_F(Odkrywanie, StartPicksTheSourceAndAuditsThePostedValue) {
  zrzuty();
  struct Wywolanie {
    std::string zrodlo;  // the source's display name
    std::string login;
  };
  std::vector<Wywolanie> wywolania;
  // The seam's answer: true stands for a started scan, false for one already running. The lambda
  // holds it by reference, so changing it further down changes the answer of later posts.
  bool odpowiedz = true;
  // Stands in for the worker start: it records the source and the login and lets the source go, so
  // nothing is scanned. It refers to locals of this test, which is why TearDown has to unset it.
  portal::set_starter_odkrywania_for_tests(
      [&](std::unique_ptr<odkrywanie::ZrodloOdkrywania> z, const std::string& login) {
        wywolania.push_back({z->nazwa(), login});
        if (auto* p = dynamic_cast<odkrywanie::ZrodloPlikowOdkrywanie*>(z.get())) {
          EXPECT_EQ(p->zywe().size(), 3u);  // the dumps were read in the request
        }
        return odpowiedz;
      });
  // The expected names are asked from the two source types themselves, so the test checks which
  // type was chosen without repeating its display text.
  const std::string pliki = odkrywanie::ZrodloPlikowOdkrywanie().nazwa();
  const std::string siec = odkrywanie::ZrodloSieciOdkrywanie().nazwa();
  struct Case {
    std::optional<std::string> posted;
    std::string zrodlo;
    std::string audyt;
  };
  // Only the exact value "pliki" selects the dump files; other case, a leading space or a missing
  // field all lead to the network source. The audit keeps the value as posted, " pliki" with its
  // space included, and a missing field is recorded as "siec".
  const std::vector<Case> cases = {
      {"pliki", pliki, "pliki"},    {"PLIKI", siec, "PLIKI"},   {"siec", siec, "siec"},
      {std::nullopt, siec, "siec"}, {" pliki", siec, " pliki"},
  };
  for (const auto& k : cases) {
    wywolania.clear();
    // Entries add up over the loop, so each case is checked against the count taken just before
    // its post.
    const std::size_t przed = audit_rows().size();
    Fields f;
    if (k.posted) f.emplace_back("zrodlo", *k.posted);
    const Redirect to = redirect(post("/odkrywanie/skanuj", f, "operator"));
    EXPECT_EQ(to.status, 303);
    EXPECT_EQ(to.path, "/odkrywanie");
    EXPECT_EQ(to.msg, kStart);
    EXPECT_EQ(to.t, "success");
    ASSERT_EQ(wywolania.size(), 1u);
    EXPECT_EQ(wywolania[0].zrodlo, k.zrodlo) << k.audyt;
    EXPECT_EQ(wywolania[0].login, "operator");
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), przed + 1);
    EXPECT_EQ(rows.back()["uzytkownik"], "operator");
    EXPECT_EQ(rows.back()["akcja"], "odkrywanie_start");
    EXPECT_EQ(rows.back()["szczegoly"], k.audyt);
  }

  // A scan already running: a warning and no audit entry.
  odpowiedz = false;
  const std::size_t przed = audit_rows().size();
  const Redirect busy = redirect(post("/odkrywanie/skanuj", {{"zrodlo", "pliki"}}));
  EXPECT_EQ(busy.path, "/odkrywanie");
  EXPECT_EQ(busy.msg, "Skan już trwa.");
  EXPECT_EQ(busy.t, "warning");
  EXPECT_EQ(audit_rows().size(), przed);

  // The read-only role is turned away before the handler.
  wywolania.clear();
  // The empty call list matters as much as the redirect: it proves that the request did not reach
  // the scan start.
  const Redirect ro = redirect(post("/odkrywanie/skanuj", {{"zrodlo", "pliki"}}, "podglad"));
  EXPECT_EQ(ro.location, "/?err=brak_uprawnien");
  EXPECT_TRUE(wywolania.empty());
}

TEST_F(Odkrywanie, ADamagedExportFailsTheStart) {
  // Unlike the export in zrzuty, this header has no sn and no type column.
  zapisz("import/velno/sadp_1.csv", "\"ip\",\"mac\",\"model\",\"fw\"\n127.0.5.2,AA:BB:CC:00:00:02,X,V1\n");
  // No seam is set here, so the real start path runs. The export is read within the request, so
  // the error reaches the caller as a 500, before any audit entry and with the scan state exactly
  // as it was.
  const ojson przed = odkrywanie::stan_kopia();
  EXPECT_EQ(post("/odkrywanie/skanuj", {{"zrodlo", "pliki"}}).status, 500);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(odkrywanie::stan_kopia(), przed);
}

// Two starts at once with the real worker over the dumps: one scan, one audit entry. The worker
// is held at its first phase until both answers are in.
TEST_F(Odkrywanie, TwoStartsAtOnceRunOneScan) {
  zrzuty();
  std::promise<void> zwolnij;
  std::shared_future<void> zwolnione = zwolnij.get_future().share();
  // The observer takes its own copy of the shared future, so it does not depend on this test's
  // stack. The 30 second limit keeps a failing test from blocking the worker forever, and once the
  // promise is set, later phases pass through at once.
  odkrywanie::set_obserwator_postepu_for_tests(
      [zwolnione](const std::string&) { zwolnione.wait_for(std::chrono::seconds(30)); });
  auto a = std::async(std::launch::async,
                      [&] { return post_z_watku("/odkrywanie/skanuj", "zrodlo=pliki", "admin"); });
  auto b = std::async(std::launch::async,
                      [&] { return post_z_watku("/odkrywanie/skanuj", "zrodlo=pliki", "operator"); });
  // Both answers are collected before the worker is released. Were it free to run, the first scan
  // could finish before the second request arrived, and both posts would rightly start one.
  const Redirect ra = redirect(a.get());
  const Redirect rb = redirect(b.get());
  EXPECT_TRUE(odkrywanie::stan_kopia()["trwa"].get<bool>());
  zwolnij.set_value();
  czekaj_na_koniec();
  // Cleared after the wait, when no worker is left that could be calling it.
  odkrywanie::set_obserwator_postepu_for_tests({});

  // Either request may win, so the two messages are compared without regard to order.
  std::multiset<std::string> msgs{ra.msg, rb.msg};
  EXPECT_EQ(msgs, (std::multiset<std::string>{kStart, "Skan już trwa."}));
  EXPECT_EQ(audit_rows().size(), 1u);

  const ojson stan = odkrywanie::stan_kopia();
  EXPECT_EQ(stan["blad"], "");
  ASSERT_TRUE(stan["wynik"].is_object());
  EXPECT_EQ(stan["wynik"]["nowych"], 3);
  const ojson c = strona();
  std::vector<std::string> ips;
  for (const auto& r : c["rows"]) ips.push_back(r["ip"]);
  // Address order, although the export lists .3 first; .4 comes from the radio status file.
  EXPECT_EQ(ips, (std::vector<std::string>{"127.0.5.2", "127.0.5.3", "127.0.5.4"}));
  EXPECT_FALSE(c["rows"][0]["dowody"].empty());
  ASSERT_EQ(c["rundy"].size(), 1u);
  // The page, the status endpoint and stan_kopia() must agree on the finished scan, since all
  // three present the same state.
  EXPECT_EQ(c["odk"], stan);
  EXPECT_EQ(parse_json(get("/api/odkrywanie/stan").body), stan);
}

// ---------------------------------------------------------------------------------------------
// Found-device decisions

TEST_F(Odkrywanie, TakeIn) {
  const auto oid = odkryty("10.0.0.5", {{"nazwa_sugestia", "Kamera wejście"},
                                        {"model", "DS-2CD"},
                                        {"typ_sugestia", "kamera"},
                                        {"dowody", {"SADP: DS-2CD"}}});
  struct Case {
    Fields fields;
    std::string typ;
    std::optional<std::int64_t> lok;  // nullopt: the catch-all site
    std::string nazwa, pozycja, uwagi;
  };
  // The type must match a code exactly, so "Kamera" becomes "inne" while "kamera" stays. Text
  // fields are trimmed, a blank site id counts as none, and a blank or missing name falls back to
  // the suggestion. Ids 7 and 999 are stored although no such site exists.
  const std::vector<Case> cases = {
      {{{"typ", "Kamera"}}, "inne", std::nullopt, "Kamera wejście", "", ""},
      {{{"typ", "antena"}, {"lokalizacja_id", " 7 "}}, "antena", 7, "Kamera wejście", "", ""},
      {{{"typ", "kamera"}, {"lokalizacja_id", ""}}, "kamera", std::nullopt, "Kamera wejście", "", ""},
      {{{"lokalizacja_id", "   "}, {"nazwa", "  Wejście A "}}, "inne", std::nullopt, "Wejście A", "", ""},
      {{{"typ", "nvr"}, {"lokalizacja_id", "999"}, {"pozycja", " szafa 2 "}, {"uwagi", "\tnowa\n"}},
       "nvr",
       999,
       "Kamera wejście",
       "szafa 2",
       "nowa"},
  };
  std::set<std::int64_t> urzadzenia;
  for (const auto& k : cases) {
    const std::size_t audyt = audit_rows().size();
    // The same found row is posted in every round, so from the second round on it is already
    // marked as added; the intake does not refuse it and creates another device.
    const Redirect to = redirect(post("/odkryte/" + std::to_string(oid) + "/dodaj", k.fields, "operator"));
    ASSERT_EQ(to.status, 303);
    EXPECT_EQ(to.msg, "Dodano do ewidencji. Uzupełnij lokalizację i dane, jeśli trzeba.");
    EXPECT_EQ(to.t, "success");
    // Guards the next step: "/urzadzenia/" has 12 characters, so the device id starts at position
    // 12 of the path.
    ASSERT_EQ(to.path.rfind("/urzadzenia/", 0), 0u) << to.path;
    const std::int64_t uid = std::stoll(to.path.substr(12));
    urzadzenia.insert(uid);
    // The join has to be a LEFT one: sites 7 and 999 do not exist, and an inner join would return
    // no device for those cases.
    const ojson u = sql_rows(
                        "SELECT u.*, l.nazwa AS ln FROM urzadzenia u LEFT JOIN lokalizacje l "
                        "ON l.id = u.lokalizacja_id WHERE u.id = ?",
                        {uid})
                        .at(0);
    EXPECT_EQ(u["typ"], k.typ);
    EXPECT_EQ(u["nazwa"], k.nazwa);
    EXPECT_EQ(u["pozycja"], k.pozycja);
    EXPECT_EQ(u["uwagi"], k.uwagi);
    EXPECT_EQ(u["ip"], "10.0.0.5");
    if (k.lok) {
      EXPECT_EQ(u["lokalizacja_id"], *k.lok);
    } else {
      EXPECT_EQ(u["ln"], "Nieprzypisane");
    }
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), audyt + 1);
    EXPECT_EQ(rows.back()["akcja"], "odkryte_dodane");
    EXPECT_EQ(rows.back()["uzytkownik"], "operator");
    EXPECT_EQ(rows.back()["szczegoly"], std::to_string(oid) + " → urządzenie " + std::to_string(uid));
    EXPECT_EQ(odkryty_wiersz(oid)["stan"], "dodane");
  }
  // Every post made a device of its own.
  EXPECT_EQ(urzadzenia.size(), cases.size());
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM urzadzenia"), static_cast<std::int64_t>(cases.size()));
  // An empty name and no suggestion: the intake names the device after the model.
  const auto bez = odkryty("10.0.0.6", {{"model", "DS-7608"}});
  // The new device's id is again read from the redirect, since the answer is the one place that
  // names it.
  const Redirect to = redirect(post("/odkryte/" + std::to_string(bez) + "/dodaj", {{"nazwa", "  "}}));
  EXPECT_EQ(sql_one("SELECT nazwa FROM urzadzenia WHERE id = ?", {std::stoll(to.path.substr(12))}),
            "DS-7608");
}

TEST_F(Odkrywanie, TakeInAuditNamesBothIds) {
  // Fixed ids keep the two numbers apart: a device with id 344 makes the next one 345, against
  // found row 12. In a fresh database both could be 1, and swapped ids in the audit text would go
  // unnoticed.
  insert("odkryte", {{"id", 12}, {"ip", "10.0.0.12"}});
  insert("urzadzenia", {{"id", 344}, {"nazwa", "poprzednie"}, {"typ", "inne"}});
  const Redirect to = redirect(post("/odkryte/12/dodaj", {{"typ", "kamera"}}));
  EXPECT_EQ(to.path, "/urzadzenia/345");
  EXPECT_EQ(audit_rows().back()["szczegoly"], "12 → urządzenie 345");
}

TEST_F(Odkrywanie, TakeInRefusals) {
  const auto oid = odkryty("10.0.0.5");
  // Text, a decimal and two numbers beyond 64 bits, whose limit is about 9.2e18. Unlike a blank
  // value, none of them falls back to the catch-all site.
  for (const char* lok : {"x7", "7.0", "99999999999999999999", "-99999999999999999999"}) {
    EXPECT_EQ(post("/odkryte/" + std::to_string(oid) + "/dodaj", {{"lokalizacja_id", lok}}).status, 500)
        << lok;
  }
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM urzadzenia"), 0);
  // The refusal comes before any write: not even the catch-all site, which a normal intake creates
  // when needed, is left behind.
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM lokalizacje"), 0);
  EXPECT_EQ(odkryty_wiersz(oid)["stan"], "nowe");
  EXPECT_TRUE(audit_rows().empty());

  // oid + 1 is a well-formed id without a row, so it gets a redirect with a warning, whereas a
  // non-numeric id in the path below is refused with 422.
  const Redirect brak = redirect(post("/odkryte/" + std::to_string(oid + 1) + "/dodaj", {{"typ", "kamera"}}));
  EXPECT_EQ(brak.path, "/odkrywanie");
  EXPECT_EQ(brak.msg, "Nie ma takiej pozycji.");
  EXPECT_EQ(brak.t, "warning");
  EXPECT_TRUE(audit_rows().empty());

  EXPECT_EQ(post("/odkryte/abc/dodaj").status, 422);
  EXPECT_EQ(redirect(post("/odkryte/" + std::to_string(oid) + "/dodaj", {}, "podglad")).location,
            "/?err=brak_uprawnien");
}

TEST_F(Odkrywanie, Exclusion) {
  const auto pelny =
      odkryty("10.0.0.1", {{"mac", "bc-ad-28-00-00-01"}, {"nazwa_sugestia", "Kam 1"}, {"model", "M1"}});
  const auto model =
      odkryty("10.0.0.2", {{"mac", "BC:AD:28:00:00:02"}, {"nazwa_sugestia", ""}, {"model", "M2"}});
  const auto pusty = odkryty("10.0.0.3", {{"mac", ""}, {"nazwa_sugestia", ""}, {"model", ""}});
  struct Case {
    std::int64_t oid;
    Fields fields;
    std::string ip, mac, nazwa, powod;
  };
  // A blank or missing reason gets the default text and a given one is trimmed. The name is the
  // suggestion or else the model, and may stay empty. The MAC is copied in the spelling of the
  // row. Excluding the first row again adds a second entry; nothing is merged.
  const std::vector<Case> cases = {
      {pelny, {{"powod", "   "}}, "10.0.0.1", "bc-ad-28-00-00-01", "Kam 1", "sprzęt obcy (z odkrywania)"},
      {model, {{"powod", " sąsiad "}}, "10.0.0.2", "BC:AD:28:00:00:02", "M2", "sąsiad"},
      {pusty, {}, "10.0.0.3", "", "", "sprzęt obcy (z odkrywania)"},
      {pelny, {{"powod", "drugi raz"}}, "10.0.0.1", "bc-ad-28-00-00-01", "Kam 1", "drugi raz"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const Redirect to =
        redirect(post("/odkryte/" + std::to_string(k.oid) + "/wyklucz", k.fields, "operator"));
    EXPECT_EQ(to.path, "/odkrywanie");
    EXPECT_EQ(to.msg, "Wykluczono — kolejne skany to pominą.");
    EXPECT_EQ(to.t, "success");
    // Ordered by id, so the last row is the one just written, and the size of i + 1 shows that
    // each post added exactly one.
    const auto rows = sql_rows("SELECT ip, mac, nazwa, powod, uzytkownik FROM wykluczenia ORDER BY id");
    ASSERT_EQ(rows.size(), i + 1);
    EXPECT_EQ(rows.back(), (ojson{{"ip", k.ip},
                                  {"mac", k.mac},
                                  {"nazwa", k.nazwa},
                                  {"powod", k.powod},
                                  {"uzytkownik", "operator"}}));
    EXPECT_EQ(odkryty_wiersz(k.oid)["stan"], "wykluczone");
  }
  // A missing row: the usual answer, nothing written.
  const Redirect brak = redirect(post("/odkryte/999/wyklucz"));
  // The same success text as for a real exclusion, so the message alone does not prove a write;
  // the unchanged count of four does.
  EXPECT_EQ(brak.msg, "Wykluczono — kolejne skany to pominą.");
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM wykluczenia"), 4);
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(Odkrywanie, PostponeAndRestore) {
  // Starts from "dodane", a state for which the page shows no buttons: the handlers set the new
  // state without asking for the old one.
  const auto oid = odkryty("10.0.0.1", {{"stan", "dodane"}});
  struct Case {
    std::string akcja;
    std::string stan;
    std::string location;
  };
  // Whole locations are compared, so the parameter order and the encoding count too. Postponing
  // returns to the plain page, restoring to the list filtered to new rows.
  const std::vector<Case> cases = {
      {"odloz", "odlozone",
       "/odkrywanie?msg=" + portal::quote("Odłożone — zostaje na liście „odłożone”.") + "&t=success"},
      {"przywroc", "nowe",
       "/odkrywanie?stan=nowe&msg=" + portal::quote("Przywrócono do nowych.") + "&t=success"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(redirect(post("/odkryte/" + std::to_string(oid) + "/" + k.akcja, {}, "operator")).location,
              k.location);
    EXPECT_EQ(odkryty_wiersz(oid)["stan"], k.stan);
    // A missing id gets the very same redirect; the count of one row afterwards shows that none
    // was created for it.
    EXPECT_EQ(redirect(post("/odkryte/" + std::to_string(oid + 1) + "/" + k.akcja)).location, k.location);
  }
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM odkryte"), 1);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM historia"), 0);
}

// A restored excluded device is new again, but its address stays excluded: a later scan of the
// same dumps leaves it alone while it refreshes the others.
TEST_F(Odkrywanie, RestoredExclusionStaysExcludedForScans) {
  zrzuty();
  odkrywanie::ZrodloPlikowOdkrywanie pierwszy;
  // Calls the scan directly, so it runs to its end in this thread and needs neither the seam nor a
  // wait.
  odkrywanie::skanuj(pierwszy, "test", std::nullopt, path_);
  const auto oid = sql_one("SELECT id FROM odkryte WHERE ip = '127.0.5.3'").get<std::int64_t>();
  post("/odkryte/" + std::to_string(oid) + "/wyklucz");
  post("/odkryte/" + std::to_string(oid) + "/przywroc");
  EXPECT_EQ(odkryty_wiersz(oid)["stan"], "nowe");
  // Restoring changes the state of the found row and leaves the exclusion entry in place; the
  // second scan goes by that entry, not by the state.
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM wykluczenia WHERE ip = '127.0.5.3'"), 1);

  odkrywanie::ZrodloPlikowOdkrywanie drugi;
  const ojson wynik = odkrywanie::skanuj(drugi, "test", std::nullopt, path_);
  EXPECT_EQ(wynik["wykluczonych"], 1);
  // The sighting counter stays at 1 for the excluded address, while the minimum over the other two
  // rows is 2, so the second scan did update both of them.
  EXPECT_EQ(odkryty_wiersz(oid)["widzen"], 1);
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM odkryte WHERE ip = '127.0.5.3'"), 1);
  EXPECT_EQ(sql_one("SELECT MIN(widzen) FROM odkryte WHERE ip <> '127.0.5.3'"), 2);
}

}  // namespace
