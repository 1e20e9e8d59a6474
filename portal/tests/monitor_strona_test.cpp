// The monitoring page, the hand start of a scan, the status endpoint, closing and accepting alerts.
#include "portal/pages/monitor_strona.hpp"
#include "monitor/monitor.hpp"
#include "monitor/praca.hpp"
#include "monitor/zrodlo_plikow.hpp"
#include "monitor/zrodlo_sieci.hpp"
#include "portal/tests/harness.hpp"

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kolvarine::portal {
namespace {

using namespace std::chrono_literals;
using testing::Fields;
using testing::PortalTest;

// Fixture that swaps the real scan start for a recorder, so posting to the page launches nothing.
// Each call adds one to startow, one source label to zrodla and one login to loginy, then answers
// with odpowiedz. A test that needs a real scan installs its own hook over this one.
class MonitorStrona : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    set_start_skanu_for_tests([this](std::unique_ptr<monitor::ZrodloMonitora> z, const std::string& login) {
      ++startow;
      // The source is told apart by its concrete type, since the hook receives just a base
      // pointer. It owns the object, which is destroyed when the lambda returns.
      if (dynamic_cast<monitor::ZrodloPlikow*>(z.get()))
        zrodla.push_back("pliki");
      else if (dynamic_cast<monitor::ZrodloSieci*>(z.get()))
        zrodla.push_back("siec");
      else
        zrodla.push_back("?");
      loginy.push_back(login);
      return odpowiedz;
    });
  }
  // The wait comes first because a background scan may still be working on this fixture's database
  // path. The hook is then cleared so that it doesn't outlive the fixture object captured through
  // this.
  void TearDown() override {
    czekaj();
    set_start_skanu_for_tests({});
    PortalTest::TearDown();
  }
  // Polls the shared monitor state every 5 ms for at most 20 s, then fails if a scan is still
  // running. The fatal assertion returns from this helper alone, so the calling test carries on.
  static void czekaj() {
    const auto koniec = std::chrono::steady_clock::now() + 20s;
    while (monitor::stan_kopia()["trwa"].get<bool>() && std::chrono::steady_clock::now() < koniec)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(monitor::stan_kopia()["trwa"].get<bool>());
  }
  // Ids in the order the page lists them, so comparing the result checks both filtering and
  // sorting.
  std::vector<std::int64_t> ids_of_rows() {
    std::vector<std::int64_t> out;
    for (const auto& r : page.context["rows"]) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
  void setting(const std::string& k, const std::string& v) { database::set_setting(k, v, path_); }
  ojson dane(std::int64_t uid) {
    return parse_json(sql_one("SELECT dane_json FROM urzadzenia WHERE id = ?", {uid}).get<std::string>());
  }
  ojson par(std::int64_t pid) {
    return parse_json(
        sql_one("SELECT parametry_json FROM polaczenia WHERE id = ?", {pid}).get<std::string>());
  }

  int startow = 0;
  // What the replaced start reports: true means a scan was started, false that one is already
  // running, which the page turns into a warning.
  bool odpowiedz = true;
  std::vector<std::string> zrodla, loginy;
};

// Runs first in its own process under CTest: nothing has touched the state.
TEST_F(MonitorStrona, StatusOfAFreshProcess) {
  web::Response r = get("/api/monitor/stan?x=1", "podglad");
  EXPECT_EQ(r.status, 200);
  // Compared as raw text rather than parsed JSON, which also fixes the key order and the spacing.
  // The unused query parameter must make no difference.
  EXPECT_EQ(r.body,
            R"({"trwa": false, "start": "", "koniec": "", "postep": "", "ostatni_wynik": null, "blad": ""})");
  r = get("/api/monitor/stan", "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(parse_json(r.body), parse_json(R"({"error": "unauthorized"})"));
  // Without a login the page redirects, whereas the endpoint above answers 401 with a JSON body
  // that a script can read.
  EXPECT_EQ(get("/monitor", "").status, 303);
}

TEST_F(MonitorStrona, StateFilterAndOrder) {
  const auto u = urzadzenie("Antena A", "antena", {{"ip", "127.0.5.2"}});
  // The stamps run against the weights: the info alert is newer than the open alarm and still has
  // to come last, so sorting by time alone would fail.
  const auto info_nowy = alert(u, "fw", "info", {{"ostatni_ts", "2026-12-26 12:00:00"}});
  const auto uwaga_stary = alert(u, "kanal", "uwaga", {{"ostatni_ts", "2026-12-01 10:00:00"}});
  const auto uwaga_nowy = alert(u, "sygnal", "uwaga", {{"ostatni_ts", "2026-12-02 10:00:00"}});
  const auto alarm = alert(u, "offline", "alarm", {{"ostatni_ts", "2026-11-01 10:00:00"}});
  const auto akc = alert(u, "kanal", "uwaga", {{"stan", "zaakceptowany"}});
  const auto zamk = alert(u, "stary", "alarm", {{"stan", "zamkniety"}});
  using V = std::vector<std::int64_t>;
  // A missing stan means open alerts, while an empty one means all states. Expected order is
  // alarm, uwaga, info, and newest first within a weight: uwaga_nowy (2 December) precedes
  // uwaga_stary (1 December). Unknown values give an empty list with status 200, not an error.
  struct Case {
    std::string query;
    V ids;
  } cases[] = {
      {"", {alarm, uwaga_nowy, uwaga_stary, info_nowy}},
      {"?stan=otwarty", {alarm, uwaga_nowy, uwaga_stary, info_nowy}},
      {"?stan=zaakceptowany", {akc}},
      {"?stan=", {zamk, alarm, akc, uwaga_nowy, uwaga_stary, info_nowy}},
      {"?stan=&kategoria=kanal", {akc, uwaga_stary}},
      {"?stan=nieznany", {}},
      {"?kategoria=brak", {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(get("/monitor" + c.query).status, 200) << c.query;
    EXPECT_EQ(page.name, "monitor.html");
    // The accepted and closed rows have the newest time stamps of their weight.
    EXPECT_EQ(ids_of_rows(), c.ids) << c.query;
  }
  get("/monitor?stan=&kategoria=kanal");
  EXPECT_EQ(page.context["stan"], "");
  EXPECT_EQ(page.context["kategoria"], "kanal");
  // Closed-only categories are still offered, in byte order.
  EXPECT_EQ(page.context["kategorie"], ojson::parse(R"(["fw", "kanal", "offline", "stary", "sygnal"])"));
  EXPECT_EQ(page.context["rows"][0]["un"], "Antena A");
  EXPECT_EQ(page.context["rows"][0]["uip"], "127.0.5.2");
  EXPECT_EQ(page.context["rows"][0]["ut"], "antena");
}

TEST_F(MonitorStrona, AtMost500Rows) {
  database::db(path_, [](database::Connection& c) {
    // One row more than the limit. The stamp's tail runs from 10000 to 10500, always five digits,
    // so text order equals numeric order and k0 is the oldest. The rows leave stan to the column
    // default, which the plain /monitor view must list.
    for (int i = 0; i < 501; ++i)
      c.execute("INSERT INTO alerty (klucz, kategoria, waga, ostatni_ts) VALUES (?, 'x', 'uwaga', ?)",
                {"k" + std::to_string(i), "2026-12-01 " + std::to_string(10000 + i)});
  });
  get("/monitor");
  ASSERT_EQ(page.context["rows"].size(), 500u);
  // The oldest stamp (i = 0) is the 501st.
  for (const auto& r : page.context["rows"]) EXPECT_NE(r["klucz"], "k0");
}

// Filtered by state, the list is read in order from an index: the same rows and order as the
// table read without any index, over more than 500 rows of many ties (weight and time stamp).
TEST_F(MonitorStrona, StateFilterReadsTheSameRowsAsAFullSort) {
  const auto u = urzadzenie("Antena A", "antena");
  const char* stany[] = {"otwarty", "zaakceptowany", "zamkniety"};
  const char* wagi[] = {"alarm", "uwaga", "info", "inna"};
  const char* kategorie[] = {"kanal", "offline"};
  database::db(path_, [&](database::Connection& c) {
    // The remainders spread the values: i = 5 gives offline, inna (35 % 4 = 3), zaakceptowany (25
    // % 3 = 1) and 3 December. State and day both follow i % 3, so within one state all stamps
    // present are equal and the id must settle the order. Every 7th row has no device and every
    // 11th no stamp.
    for (int i = 0; i < 2400; ++i)
      c.execute(
          "INSERT INTO alerty (klucz, urzadzenie_id, kategoria, waga, stan, ostatni_ts) VALUES (?, ?, ?, ?, "
          "?, ?)",
          {"k" + std::to_string(i), i % 7 ? ojson(u) : ojson(), kategorie[i % 2], wagi[i * 7 % 4],
           stany[i * 5 % 3],
           i % 11 ? ojson("2026-12-0" + std::to_string(i % 3 + 1) + " 10:00:00") : ojson()});
  });
  for (const char* stan : stany) {
    for (const std::string kategoria : {"", "kanal"}) {
      // The reference query. NOT INDEXED makes SQLite scan the table and sort, so its order can't
      // come from an index. Weights info and inna share rank 2, and rows with a NULL stamp come
      // last within their rank, because SQLite treats NULL as the smallest value.
      std::string sql = "SELECT a.id FROM alerty a NOT INDEXED WHERE a.stan = ?" +
                        std::string(kategoria.empty() ? "" : " AND a.kategoria = ?") +
                        " ORDER BY CASE a.waga WHEN 'alarm' THEN 0 WHEN 'uwaga' THEN 1 ELSE 2 END, "
                        "a.ostatni_ts DESC, a.id DESC "
                        "LIMIT 500";
      database::Params params{stan};
      // The second parameter is added under the same condition as its placeholder; the two counts
      // have to match.
      if (!kategoria.empty()) params.emplace_back(kategoria);
      std::vector<std::int64_t> expected;
      for (const auto& r : sql_rows(sql, params)) expected.push_back(r["id"].get<std::int64_t>());
      ASSERT_EQ(get("/monitor?stan=" + std::string(stan) + "&kategoria=" + kategoria).status, 200);
      EXPECT_EQ(ids_of_rows(), expected) << stan << " " << kategoria;
      // Each state has 2400 / 3 = 800 rows, cut to 500 by the limit. With the category, 2400 / 6 =
      // 400 remain, below the limit. This proves that both situations were really compared.
      EXPECT_EQ(expected.size(), kategoria.empty() ? 500u : 400u) << stan;
    }
  }
}

TEST_F(MonitorStrona, InfrastructureFilter) {
  const auto i3 = infrastruktura("Trzecia");
  const auto u3 = urzadzenie("Kamera 3", "kamera", {{"infrastruktura_id", i3}});
  const auto u1 = urzadzenie("Kamera 1", "kamera", {{"infrastruktura_id", 1}});
  const auto a3 = alert(u3);
  const auto a1 = alert(u1);
  const auto gone = urzadzenie("Znika", "kamera", {{"infrastruktura_id", i3}});
  const auto a_gone = alert(gone);
  // Deletes the device after its alert exists, leaving an alert whose device id matches no row. It
  // must still be listed when no infrastructure filter applies.
  sql_rows("DELETE FROM urzadzenia WHERE id = ?", {gone});
  const auto a_none = alert(nullptr);
  using V = std::vector<std::int64_t>;
  const std::string i3s = std::to_string(i3);
  struct Case {
    std::string infra;  // as sent, form-encoded
    V ids;
  } cases[] = {
      {"%20" + i3s + "%20", {a_none, a_gone, a1, a3}},           // trimmed: filters
      {"%E2%80%83" + i3s + "%C2%A0", {a_none, a_gone, a1, a3}},  // Unicode blanks trimmed too
      {"abc", {a_none, a_gone, a1, a3}},
      {"", {a_none, a_gone, a1, a3}},
      {"-1", {a_none, a_gone, a1, a3}},
      {"99999999999999999999", {a_none, a_gone, a1, a3}},  // beyond 64 bits: no filter
  };
  // Same weight and time stamp: newest id first.
  cases[0].ids = {a3};
  // The first two expected lists in the table are replaced here. A value that parses as an id
  // leaves just a3: the alerts with a deleted device or none have no infrastructure to match and
  // drop out.
  cases[1].ids = {a3};
  // Empty, non-numeric, negative and too large values show the full list instead of an error or an
  // empty page.
  for (const auto& c : cases) {
    ASSERT_EQ(get("/monitor?infra=" + c.infra).status, 200) << c.infra;
    EXPECT_EQ(ids_of_rows(), c.ids) << c.infra;
  }
  get("/monitor?infra=%20" + i3s + "%20");
  EXPECT_EQ(page.context["infra"], " " + i3s + " ");  // as received
  get("/monitor");
  for (const auto& r : page.context["rows"]) {
    // The alert outlives its device, so the columns taken from the device row arrive as null and
    // the template has to cope with that.
    if (r["id"] == a_gone) {
      EXPECT_TRUE(r["un"].is_null() && r["uip"].is_null() && r["ut"].is_null() && r["uinf"].is_null());
    }
  }
}

TEST_F(MonitorStrona, CountersSettingsAndState) {
  auto u = [&](const std::string& typ, const ojson& extra) { return urzadzenie("u", typ, extra); };
  // Returns an SQL expression, not a value. It has to be pasted into the statement, because a
  // bound parameter would be stored as literal text. The ages 25 h and 23 h lie an hour either
  // side of a one-day limit, so a slow run doesn't change the result.
  const auto ago = [](int hours) {
    return "datetime('now','localtime','-" + std::to_string(hours) + " hours')";
  };
  u("antena", {{"ostatnio_widziano", ""}});                         // counts
  u("nvr", {{"ostatnio_widziano", nullptr}});                       // counts
  const auto a25 = u("antena", ojson::object());                    // 25 h ago: counts
  const auto a23 = u("antena", ojson::object());                    // 23 h ago: not
  u("kamera", {{"ostatnio_widziano", ""}});                         // other type: never
  u("antena", {{"status", "magazyn"}, {"ostatnio_widziano", ""}});  // not active: never
  sql_rows("UPDATE urzadzenia SET ostatnio_widziano = " + ago(25) + " WHERE id = ?", {a25});
  sql_rows("UPDATE urzadzenia SET ostatnio_widziano = " + ago(23) + " WHERE id = ?", {a23});
  insert("pomiary", {{"urzadzenie_id", a25}, {"rodzaj", "ping"}, {"ok", 1}, {"wartosci_json", "{}"}});
  insert("pomiary", {{"urzadzenie_id", a23}, {"rodzaj", "ping"}, {"ok", 0}, {"wartosci_json", "{}"}});
  // Twelve entries against a list of ten: the newest, number 11, must come first and the two
  // oldest fall off. The edycja entry below must not appear among the rounds.
  for (int i = 0; i < 12; ++i) historia("monitor", "Sprawdzenie (pliki) " + std::to_string(i));
  historia("edycja", "inne");

  setting("airos_login", "ubnt");
  setting("airos_haslo", "");
  // Removes the row altogether, which the page shows as "0". Further down the row exists with
  // empty text, and that is passed through unchanged.
  sql_rows("DELETE FROM ustawienia WHERE klucz = 'monitor_interwal_min'");
  get("/monitor", "podglad");
  // Three devices count as not seen: the one with empty text, the one with NULL and the one last
  // seen 25 h ago.
  EXPECT_EQ(page.context["bez"], 3);
  // Both measurements count, the failed one (ok = 0) included.
  EXPECT_EQ(page.context["n_pom"], 2);
  ASSERT_EQ(page.context["rundy"].size(), 10u);
  EXPECT_EQ(page.context["rundy"][0]["opis"], "Sprawdzenie (pliki) 11");
  EXPECT_EQ(page.context["rundy"][0].size(), 3u);
  // A login without a password isn't enough for gotowe; it turns true below once both are filled.
  EXPECT_EQ(page.context["gotowe"], false);
  EXPECT_EQ(page.context["interwal"], "0");  // no row
  EXPECT_EQ(page.context["can_edit"], false);
  EXPECT_EQ(page.context["mon"], monitor::stan_kopia());
  // Credentials never reach the page.
  EXPECT_FALSE(page.context.contains("airos_haslo"));
  EXPECT_FALSE(page.context.contains("airos_login"));

  // A distinctive password, so that searching the rendered page for it can't match by accident.
  setting("airos_haslo", "tajne-haslo-anteny");
  setting("monitor_interwal_min", "");
  const web::Response r = get("/monitor", "operator");
  EXPECT_EQ(page.context["gotowe"], true);
  EXPECT_EQ(page.context["interwal"], "");  // stored text, also empty
  EXPECT_EQ(page.context["can_edit"], true);
  EXPECT_EQ(r.body.find("tajne-haslo-anteny"), std::string::npos);
}

TEST_F(MonitorStrona, RenderEscapesTextsAndHidesControlsFromViewers) {
  const auto u = urzadzenie("<b>kam</b>", "kamera");
  alert(u, "offline", "alarm", {{"opis", "<script>alert(1)</script>"}});
  // No device has this id, so the row is drawn with the deleted-device text. Its category and its
  // jest value also produce the channel acceptance button checked below.
  const auto gone = alert(987654, "kanal", "uwaga", {{"bylo", "5180/20"}, {"jest", "5200/40"}});
  (void)gone;
  // The progress text is part of the page as well, so it is given markup that would end a script
  // element early. The state is shared by the whole process, hence the reset right after the
  // request.
  monitor::_ustaw_postep("</script><script>alert(2)</script>");
  // The category matches no alert, so what this response checks is the echoed filter and the
  // progress text, not the rows.
  web::Response r = get("/monitor?kategoria=%3Cscript%3E&stan=", "operator");
  monitor::_ustaw_postep("");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(r.body.find("</script><script>"), std::string::npos);
  // The forms' return target is this filtered view.
  EXPECT_EQ(page.context["powrot"], "/monitor?stan=&kategoria=%3Cscript%3E&infra=");
  // "x y" isn't a number, so it filters nothing and both alerts are drawn. The value still has to
  // survive into the hidden back field, percent-encoded for the URL and with & escaped for HTML.
  r = get("/monitor?stan=&infra=x%20y", "operator");
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("urządzenie usunięte"), std::string::npos);
  EXPECT_NE(r.body.find("5180/20 → 5200/40"), std::string::npos);
  EXPECT_NE(r.body.find("/static/monitor.js"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/monitor\""), std::string::npos);  // navigation entry
  EXPECT_NE(r.body.find("name=\"back\" value=\"/monitor?stan=&amp;kategoria=&amp;infra=x%20y\""),
            std::string::npos);
  for (const char* control : {"/monitor/sprawdz", "/zamknij", "/akceptuj", "Przyjąć kanał 5200/40"})
    EXPECT_NE(r.body.find(control), std::string::npos) << control;
  // The same rows for a viewer: the alerts remain, but no posting form or action address may be in
  // the markup.
  r = get("/monitor?stan=", "podglad");
  for (const char* control : {"/monitor/sprawdz", "/zamknij", "/akceptuj", "<form method=\"post\""})
    EXPECT_EQ(r.body.find(control), std::string::npos) << control;
}

TEST_F(MonitorStrona, StartPicksTheSourceAndAudits) {
  // Only the exact text "pliki" selects the file source. Different case or a leading space falls
  // back to the network source without an error.
  struct Case {
    std::string posted;
    std::string source;
  } cases[] = {{"pliki", "pliki"}, {"PLIKI", "siec"}, {"siec", "siec"}, {" pliki", "siec"}};
  for (const auto& c : cases) {
    const auto to = redirect(post("/monitor/sprawdz", {{"zrodlo", c.posted}}, "operator"));
    EXPECT_EQ(to.path, "/monitor");
    EXPECT_EQ(to.msg, "Sprawdzanie uruchomione w tle — strona odświeży się sama.");
    EXPECT_EQ(to.t, "success");
    EXPECT_EQ(zrodla.back(), c.source) << c.posted;
  }
  redirect(post("/monitor/sprawdz", {}, "admin"));  // default "siec"
  EXPECT_EQ(zrodla.back(), "siec");
  EXPECT_EQ(loginy.back(), "admin");
  const auto audyt = audit_rows();
  ASSERT_EQ(audyt.size(), 5u);
  // The audit keeps the text as posted, not the source chosen: "PLIKI" is logged although the
  // network source ran. The fifth entry comes from the post without the field, logged as the
  // default.
  const char* details[] = {"pliki", "PLIKI", "siec", " pliki", "siec"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(audyt[i]["akcja"], "monitor_start");
    EXPECT_EQ(audyt[i]["szczegoly"], details[i]);
    EXPECT_EQ(audyt[i]["ip"], "");
  }
  EXPECT_EQ(audyt[0]["uzytkownik"], "operator");

  // From here the hook reports a running scan. The user gets a warning and the audit stays at five
  // rows, since only a real start is logged.
  odpowiedz = false;
  const auto to = redirect(post("/monitor/sprawdz", {{"zrodlo", "pliki"}}, "operator"));
  EXPECT_EQ(to.msg, "Sprawdzanie już trwa.");
  EXPECT_EQ(to.t, "warning");
  EXPECT_EQ(audit_rows().size(), 5u);

  // The start counter shows that a viewer's post is turned away before the hook is reached, not
  // merely answered with a redirect.
  const int before = startow;
  const auto denied = redirect(post("/monitor/sprawdz", {{"zrodlo", "pliki"}}, "podglad"));
  EXPECT_EQ(denied.location, "/?err=brak_uprawnien");
  EXPECT_EQ(startow, before);
}

// A source whose first ping waits until the test opens it.
class Wstrzymane : public monitor::ZrodloMonitora {
 public:
  // Shared by the test and the source. The source is handed over to the background scan, so the
  // shared pointer keeps the gate alive for whichever side finishes last. mu guards otwarta.
  struct Brama {
    std::mutex mu;
    std::condition_variable cv;
    bool otwarta = false;
    std::atomic<int> czeka{0};
  };
  explicit Wstrzymane(std::shared_ptr<Brama> b) : brama_(std::move(b)) {}
  std::string nazwa() const override { return "skrypt"; }
  // This and the other two queries return no data, so ping is the one call that decides how long
  // the scan lasts.
  std::optional<ojson> airos_status(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<ojson> nvr_status(const std::string&, const std::string&, const std::string&,
                                  const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<bool> ping(const std::string&) override {
    ++brama_->czeka;
    std::unique_lock lock(brama_->mu);
    // The predicate covers spurious wake-ups and a gate opened before the wait began. Once open,
    // the gate stays open and later pings return at once.
    brama_->cv.wait(lock, [&] { return brama_->otwarta; });
    return true;
  }
  std::optional<ojson> kamera_info(const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<Brama> brama_;
};

TEST_F(MonitorStrona, TwoSimultaneousStartsAuditOnce) {
  // Gives the scan something to ping. Without a device it could finish before the second post
  // arrived, and both posts might then start one.
  urzadzenie("Kamera", "kamera", {{"ip", "127.0.5.3"}});
  auto brama = std::make_shared<Wstrzymane::Brama>();
  // Replaces notification for the length of the scan. It is restored only after the scan has
  // ended, because the background thread may call it until then.
  monitor::set_powiadamianie_for_tests([](const std::string&) -> std::int64_t { return 0; });
  // The real background start, fed the waiting source whatever was posted.
  set_start_skanu_for_tests([&](std::unique_ptr<monitor::ZrodloMonitora>, const std::string& login) {
    return monitor::uruchom_w_tle(std::make_unique<Wstrzymane>(brama), login, path_);
  });
  // Holds both threads until each is ready, so the two posts hit the start check as close together
  // as possible.
  std::barrier start(2);
  // Each thread writes its own element and the test reads them after joining, so no lock is
  // needed.
  std::vector<testing::Redirect> odp(2);
  auto poster = [&](int i) {
    start.arrive_and_wait();
    odp[i] = redirect(post("/monitor/sprawdz", {{"zrodlo", "pliki"}}, i ? "admin" : "operator"));
  };
  std::thread t1(poster, 0), t2(poster, 1);
  t1.join();
  t2.join();
  // The gate is still closed, so the scan accepted from one of the posts must be running, both in
  // the shared state and through the endpoint.
  EXPECT_EQ(monitor::stan_kopia()["trwa"], true);
  const web::Response st = get("/api/monitor/stan");
  EXPECT_EQ(parse_json(st.body)["trwa"], true);
  {
    // The flag is set under the mutex, so the change can't fall between the waiter's check and its
    // sleep, which would lose the wake-up.
    std::lock_guard lock(brama->mu);
    brama->otwarta = true;
  }
  brama->cv.notify_all();
  czekaj();
  monitor::set_powiadamianie_for_tests({});
  EXPECT_EQ(audit_rows().size(), 1u);
  // Either user may win the race, so the number of warnings is checked and not who got it.
  const int warnings = (odp[0].t == "warning") + (odp[1].t == "warning");
  EXPECT_EQ(warnings, 1);
  const ojson s = monitor::stan_kopia();
  EXPECT_EQ(s["ostatni_wynik"]["zrodlo"], "skrypt");
  EXPECT_EQ(s["postep"], "");
}

TEST_F(MonitorStrona, CloseAnyStateAndMissingAndBackTargets) {
  // Starts as accepted, not open, and with a very old stamp, so both the change of state and the
  // renewed ostatni_ts are visible afterwards.
  const auto a =
      alert(nullptr, "offline", "alarm", {{"stan", "zaakceptowany"}, {"ostatni_ts", "2000-01-01 00:00:00"}});
  // A back value is used only if it is a path on this site. Browsers read a backslash as a slash
  // and drop tabs, so "/\x" and "/<tab>/x" would lead to another host just like "//x"; all fall
  // back to /monitor. The message is joined with ? or, after an existing query, with &.
  struct Case {
    std::string back;  // "\x01" = not sent
    std::string target;
  } cases[] = {
      {"\x01", "/monitor"},       {"/urzadzenia/7", "/urzadzenia/7?msg="},
      {"/x?a=1", "/x?a=1&msg="},  {"//x", "/monitor?msg="},
      {"/\\x", "/monitor?msg="},  {"https://x", "/monitor?msg="},
      {"/\t/x", "/monitor?msg="}, {"", "/monitor?msg="},
  };
  for (const auto& c : cases) {
    Fields f;
    if (c.back != "\x01") f.push_back({"back", c.back});
    const web::Response r = post("/alerty/" + std::to_string(a) + "/zamknij", f, "operator");
    const auto to = redirect(r);
    // Only the start is compared, because the encoded message follows the target. The same alert
    // is closed on every pass, so closing a closed one must also succeed.
    EXPECT_EQ(to.location.substr(0, c.target.size()), c.target) << c.back;
    EXPECT_EQ(to.msg, "Alert zamknięty.");
  }
  const auto row = sql_rows("SELECT stan, zamknal, ostatni_ts FROM alerty WHERE id = ?", {a}).at(0);
  EXPECT_EQ(row["stan"], "zamkniety");
  EXPECT_EQ(row["zamknal"], "operator");
  EXPECT_NE(row["ostatni_ts"], "2000-01-01 00:00:00");
  // Closed again by another user; a missing id changes nothing and answers the same.
  post("/alerty/" + std::to_string(a) + "/zamknij", {}, "admin");
  // The last user to close the alert replaces the earlier one.
  EXPECT_EQ(sql_one("SELECT zamknal FROM alerty WHERE id = ?", {a}), "admin");
  const auto to = redirect(post("/alerty/424242/zamknij", {{"back", "/urzadzenia/7"}}));
  EXPECT_EQ(to.path, "/urzadzenia/7");
  EXPECT_EQ(to.msg, "Alert zamknięty.");
  // An id that isn't a number is rejected as invalid input, unlike a numeric id that merely
  // doesn't exist.
  EXPECT_EQ(post("/alerty/abc/zamknij", {}).status, 422);
  EXPECT_EQ(redirect(post("/alerty/1/zamknij", {}, "podglad")).location, "/?err=brak_uprawnien");
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(MonitorStrona, AcceptChannelCases) {
  // jest is read as frequency/width. Blanks are allowed and fractions are cut toward zero: "
  // 5200.9 / 20.0" gives 5200 and 20, "-5200.9/1e1" gives -5200 and 10. A width of "None" or
  // nothing keeps the stored width, or stores null if there is none. Other than two parts, or a
  // part that is no usable number, changes neither field, even if the other part is fine.
  struct Case {
    std::string jest;
    ojson dane_przed;
    ojson dane_po;  // dane_json's object afterwards (key order counts)
  } cases[] = {
      {"5200/40", {{"freq", 5180}, {"bw", 20}}, {{"freq", 5200}, {"bw", 40}}},
      {"5200/None", {{"freq", 5180}, {"bw", 20}}, {{"freq", 5200}, {"bw", 20}}},
      {"5200/None", {{"freq", 5180}}, {{"freq", 5200}, {"bw", nullptr}}},
      {"5200/", {{"freq", 5180}, {"bw", 20}}, {{"freq", 5200}, {"bw", 20}}},
      {" 5200.9 / 20.0", {{"freq", 5180}, {"bw", 10}}, {{"freq", 5200}, {"bw", 20}}},
      {"-5200.9/1e1", {{"freq", 5180}}, {{"freq", -5200}, {"bw", 10}}},
      {"5200", {{"freq", 5180}, {"bw", 20}}, {{"freq", 5180}, {"bw", 20}}},
      {"5200/20/1", {{"freq", 5180}, {"bw", 20}}, {{"freq", 5180}, {"bw", 20}}},
      {"x/20", {{"freq", 5180}, {"bw", 20}}, {{"freq", 5180}, {"bw", 20}}},
      {"5200/x", {{"freq", 5180}, {"bw", 20}}, {{"freq", 5180}, {"bw", 20}}},
      {"nan/20", {{"freq", 5180}, {"bw", 20}}, {{"freq", 5180}, {"bw", 20}}},
      {"1e300/20", {{"freq", 5180}, {"bw", 20}}, {{"freq", 5180}, {"bw", 20}}},
      {"", {{"freq", 5180}}, {{"freq", 5180}}},
      // Keys keep their places; new ones are appended freq, then bw.
      {"5200/40",
       {{"bw", 20}, {"ssid", "łącze"}, {"freq", 5180}},
       {{"bw", 40}, {"ssid", "łącze"}, {"freq", 5200}}},
      {"5200/40", {{"ssid", "x"}}, {{"ssid", "x"}, {"freq", 5200}, {"bw", 40}}},
  };
  for (const auto& c : cases) {
    const auto radio = urzadzenie("Antena", "antena", {{"dane", c.dane_przed}});
    const auto drugi = urzadzenie("Antena 2", "antena");
    // Old link values that must be handled differently: mcs is kept, freq is replaced with the
    // device's value.
    const auto l_a = polaczenie(radio, drugi, "radio", {{"parametry", {{"mcs", 9}, {"freq", 1}}}});
    // The device is the second end here and the link is inactive. Radio links are updated from
    // either end and in this state too, while the utp link below stays untouched.
    const auto l_b = polaczenie(drugi, radio, "radio", {{"stan", "nieaktywne"}});
    const auto l_utp = polaczenie(radio, drugi, "utp", {{"parametry", {{"freq", 1}}}});
    // An old stamp makes the update visible even when the whole case runs within one second.
    sql_rows("UPDATE urzadzenia SET zmodyfikowano = '2000-01-01 00:00:00' WHERE id = ?", {radio});
    const auto a = alert(radio, "kanal", "uwaga", {{"bylo", "5180/20"}, {"jest", c.jest}});
    const auto to =
        redirect(post("/alerty/" + std::to_string(a) + "/akceptuj", {{"back", "/x?a=1"}}, "operator"));
    EXPECT_EQ(to.path, "/x") << c.jest;
    EXPECT_EQ(to.query.get_or("a", ""), "1");
    EXPECT_EQ(to.msg, "Zaakceptowano — ewidencja zaktualizowana.");
    EXPECT_EQ(to.t, "success");
    const ojson d = dane(radio);
    EXPECT_EQ(d.dump(), c.dane_po.dump()) << c.jest;
    EXPECT_NE(sql_one("SELECT zmodyfikowano FROM urzadzenia WHERE id = ?", {radio}), "2000-01-01 00:00:00");
    if (c.dane_przed.contains("ssid") && c.dane_przed["ssid"] != "x") {
      // Raw non-ASCII in the stored text.
      EXPECT_NE(
          sql_one("SELECT dane_json FROM urzadzenia WHERE id = ?", {radio}).get<std::string>().find("łącze"),
          std::string::npos);
    }
    // Links take the device's values after acceptance, not the alert's text. With "x/20" they get
    // the unchanged 5180 and 20, and a key the device lacks becomes null.
    const ojson want_freq = d.contains("freq") ? d["freq"] : ojson();
    const ojson want_bw = d.contains("bw") ? d["bw"] : ojson();
    EXPECT_EQ(par(l_a), (ojson{{"mcs", 9}, {"freq", want_freq}, {"bw", want_bw}})) << c.jest;
    EXPECT_EQ(par(l_b), (ojson{{"freq", want_freq}, {"bw", want_bw}})) << c.jest;
    EXPECT_EQ(par(l_utp), (ojson{{"freq", 1}}));
    // The device is new in each case, so exactly one entry is expected. It is written even when
    // the text couldn't be read and the device data stayed as it was.
    const auto h = sql_rows(
        "SELECT typ, opis, uzytkownik, urzadzenie_id, lokalizacja_id, przed_json, po_json "
        "FROM historia WHERE urzadzenie_id = ?",
        {radio});
    ASSERT_EQ(h.size(), 1u) << c.jest;
    EXPECT_EQ(h[0]["typ"], "edycja");
    EXPECT_EQ(h[0]["opis"], "Zaakceptowano zmianę kanału: 5180/20 → " + c.jest + " MHz/szer.");
    EXPECT_EQ(h[0]["uzytkownik"], "operator");
    EXPECT_TRUE(h[0]["lokalizacja_id"].is_null());
    EXPECT_EQ(parse_json(h[0]["przed_json"].get<std::string>()), (ojson{{"kanal", "5180/20"}}));
    EXPECT_EQ(parse_json(h[0]["po_json"].get<std::string>()), (ojson{{"kanal", c.jest}}));
    const auto al = sql_rows("SELECT stan, zamknal FROM alerty WHERE id = ?", {a}).at(0);
    EXPECT_EQ(al["stan"], "zaakceptowany");
    EXPECT_EQ(al["zamknal"], "operator");
  }
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(MonitorStrona, AcceptWithoutRegisterChanges) {
  const auto radio = urzadzenie("Antena", "antena", {{"dane", {{"freq", 5180}, {"bw", 20}}}});
  const auto link = polaczenie(radio, urzadzenie("B", "antena"), "radio", {{"parametry", {{"freq", 5180}}}});
  const auto gone = urzadzenie("Znika", "antena", {{"dane", {{"freq", 1}}}});
  // Each alert carries a readable channel, so the category or the missing device is the sole
  // reason why nothing in the register changes.
  const auto alerts = std::vector<std::int64_t>{
      alert(radio, "offline", "alarm", {{"jest", "5200/40"}}),  // another category
      alert(nullptr, "kanal", "uwaga", {{"jest", "5200/40"}}),  // no device id
      alert(0, "kanal", "uwaga", {{"jest", "5200/40"}}),        // device id 0
      alert(gone, "kanal", "uwaga", {{"jest", "5200/40"}}),     // device deleted since
  };
  sql_rows("DELETE FROM urzadzenia WHERE id = ?", {gone});
  const auto h_before = sql_one("SELECT COUNT(*) FROM historia");
  for (const auto a : alerts) {
    sql_rows("UPDATE alerty SET stan = 'zamkniety' WHERE id = ?", {a});  // a closed alert is accepted too
    const auto to = redirect(post("/alerty/" + std::to_string(a) + "/akceptuj", {}));
    EXPECT_EQ(to.path, "/monitor");
    EXPECT_EQ(to.msg, "Zaakceptowano — ewidencja zaktualizowana.");
    EXPECT_EQ(sql_one("SELECT stan FROM alerty WHERE id = ?", {a}), "zaakceptowany");
  }
  // These acceptances change just the alert: no history entry, and the device and link data stay
  // as they were.
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM historia"), h_before);
  EXPECT_EQ(dane(radio), (ojson{{"freq", 5180}, {"bw", 20}}));
  EXPECT_EQ(par(link), (ojson{{"freq", 5180}}));

  // A missing alert: "/monitor" whatever back says, nothing written.
  const auto to = redirect(post("/alerty/424242/akceptuj", {{"back", "/urzadzenia/7"}}));
  EXPECT_EQ(to.path, "/monitor");
  EXPECT_EQ(to.msg, "Nie ma takiego alertu.");
  EXPECT_EQ(to.t, "warning");
}

TEST_F(MonitorStrona, AcceptRefusesBrokenStoredData) {
  const auto other = urzadzenie("B", "antena");
  // Text that isn't JSON and valid JSON that isn't an object are both refused. In the last two
  // cases the device data is fine and the link is at fault, so the failure must leave the device
  // unchanged as well.
  struct Case {
    ojson dane_json;       // stored text of the device
    ojson parametry_json;  // stored text of its radio link
  } cases[] = {
      {"nie json", "{}"},
      {"null", "{}"},
      {"[1, 2]", "{}"},
      {"5", "{}"},
      {R"({"freq": 5180})", "null"},
      {R"({"freq": 5180})", "{zepsute"},
  };
  for (const auto& c : cases) {
    const auto radio = urzadzenie("Antena", "antena", {{"dane_json", c.dane_json}});
    const auto link = polaczenie(radio, other, "radio", {{"parametry_json", c.parametry_json}});
    const auto a = alert(radio, "kanal", "uwaga", {{"bylo", "5180/20"}, {"jest", "5200/40"}});
    // Taken before the request, so that even a bare touch of the modification time would show.
    const auto zm = sql_one("SELECT zmodyfikowano FROM urzadzenia WHERE id = ?", {radio});
    const web::Response r = post("/alerty/" + std::to_string(a) + "/akceptuj", {});
    EXPECT_EQ(r.status, 500) << c.dane_json << " " << c.parametry_json;
    EXPECT_EQ(sql_one("SELECT dane_json FROM urzadzenia WHERE id = ?", {radio}), c.dane_json);
    EXPECT_EQ(sql_one("SELECT zmodyfikowano FROM urzadzenia WHERE id = ?", {radio}), zm);
    EXPECT_EQ(sql_one("SELECT parametry_json FROM polaczenia WHERE id = ?", {link}), c.parametry_json);
    // Acceptance is all or nothing: the alert stays open and no history entry remains.
    EXPECT_EQ(sql_one("SELECT stan FROM alerty WHERE id = ?", {a}), "otwarty");
    EXPECT_EQ(sql_one("SELECT COUNT(*) FROM historia WHERE urzadzenie_id = ?", {radio}), 0);
  }
}

}  // namespace
}  // namespace kolvarine::portal
