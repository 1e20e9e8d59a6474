// Sites: form readers, the list and the site page, creation, editing, confirmation, removal,
// merge and the cable link between two sites.
#include "portal/core/formularze.hpp"
#include "portal/sites_devices/sites_devices.hpp"
#include "portal/tests/harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kolvarine::portal {
namespace {

using testing::Fields;
using testing::PortalTest;

// The route tests share one pattern: the helpers inherited from PortalTest fill the database at
// path_, get or post sends a request, and the result is read back from page.context, from the
// redirect or from the tables. page holds the latest rendered page, so its checks have to come
// before the next request.
class Lokalizacje : public PortalTest {
 protected:
  std::string sid(std::int64_t id) { return std::to_string(id); }
  // The table name is pasted into the SQL and only the id is bound, so pass literal table names.
  // at(0) throws when the id has no row, which ends the test there instead of letting later checks
  // read an empty record.
  ojson row(const std::string& table, std::int64_t id) {
    return sql_rows("SELECT * FROM " + table + " WHERE id=?", {id}).at(0);
  }
  // Ordering by id gives the order of writing, so tests can pick entries by index and take back()
  // as the newest one.
  database::Rows historia_wpisy() { return sql_rows("SELECT * FROM historia ORDER BY id"); }
  // Keeps the order of the rows, so one comparison with a vector of names checks both which sites
  // are listed and how they are sorted. A row whose nazwa is null makes get throw.
  std::vector<std::string> nazwy(const ojson& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["nazwa"].get<std::string>());
    return out;
  }
};

// A comma or a point may mark the decimals, and blanks around the number are dropped, the no-break
// space (C2 A0 in UTF-8) included. The whole remaining text must be a finite decimal number: "50N"
// and "1e" fail on what is left over or lacking, "1e999" on overflow, and "nan", "inf" and
// hexadecimal are refused although C's strtod would read them.
TEST(FormularzeTest, NumberFromFormText) {
  // An empty out means that no number is expected. The last input is written as two adjacent
  // literals because a hex escape takes in every hex digit that follows: "\xA07" would be read as
  // one oversized escape, not as A0 and then the digit 7.
  struct Case {
    const char* in;
    std::optional<double> out;
  } cases[] = {{"50,0614", 50.0614},
               {"50.0614", 50.0614},
               {" 1e2 ", 100.0},
               {"200", 200.0},
               {"-0.5", -0.5},
               {"+3", 3.0},
               {".5", 0.5},
               {"", {}},
               {"   ", {}},
               {"abc", {}},
               {"1,2,3", {}},
               {"50N", {}},
               {"nan", {}},
               {"inf", {}},
               {"1e999", {}},
               {"0x10", {}},
               {"1e", {}},
               {"\xC2\xA0"
                "7\xC2\xA0",
                7.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = _f(c.in);
    // Presence is asserted first, so in the comparison below a value in got guarantees one in
    // c.out and both can be dereferenced.
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.out);
    }
  }
}

// Stricter than _f: blanks and a plus sign are refused instead of skipped, and a digit outside
// ASCII does not count. Leading zeros are fine, so "007" gives 7, while twenty nines exceed a
// 64-bit integer and give no value.
TEST(FormularzeTest, DigitsOnlyReader) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> out;
  } cases[] = {{"7", 7},   {" 7 ", {}},
               {"x1", {}}, {"", {}},
               {"+7", {}}, {"\xD9\xA3", {}},  // Arabic-Indic three
               {"007", 7}, {"99999999999999999999", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Comparing the optionals directly covers both outcomes, since two empty ones are equal and an
    // empty one never equals a number.
    EXPECT_EQ(_cyfry(c.in), c.out);
  }
}

// The last argument, 9, is the fallback and differs from the ids created here, so a result of 9
// shows that the text was rejected. Blanks around the id and a plus sign are accepted, an inactive
// infrastructure counts as existing, and a number too large for 64 bits falls back like any
// unknown id.
TEST_F(Lokalizacje, InfrastructureIdFromFormText) {
  const std::int64_t dwa = infrastruktura("Druga");
  const std::int64_t nieaktywna = infrastruktura("Stara", {{"aktywna", 0}});
  // The reader needs an open connection because a well-formed number is not enough: "777" parses,
  // yet it falls back since no infrastructure has that id.
  database::db(path_, [&](database::Connection& c) {
    struct Case {
      std::string in;
      std::int64_t out;
    } cases[] = {
        {" " + sid(dwa) + " ", dwa},   {"+" + sid(dwa), dwa},      {"-1", 9}, {"777", 9}, {"abc", 9}, {"", 9},
        {sid(nieaktywna), nieaktywna}, {"12345678901234567890", 9}};
    for (const auto& cs : cases) {
      SCOPED_TRACE(cs.in);
      EXPECT_EQ(_infra_id(c, cs.in, 9), cs.out);
    }
  });
}

TEST_F(Lokalizacje, ListFiltersOrderAndCounts) {
  const std::int64_t druga = infrastruktura("Druga");
  const std::int64_t a = lokalizacja("beta dach", {{"adres", "ul. Polna 1"}});
  // Alfa lacks the latitude and gamma the longitude, so the bezgps filter has to find a site by
  // either missing coordinate.
  const std::int64_t b = lokalizacja("Alfa", {{"infrastruktura_id", druga}, {"lat", nullptr}});
  // The description holds a percent sign and an underscore, which are also the wildcards of SQL
  // LIKE; the q cases below rely on it.
  const std::int64_t c = lokalizacja("gamma", {{"potwierdzona", 0}, {"opis", "50%_x"}, {"lon", nullptr}});
  lokalizacja("Usunięta", {{"usunieta", 1}});
  // The devices set up the counters: the first site gets two cameras and a recorder with one
  // camera liquidated, the second a single liquidated switch, the third nothing.
  urzadzenie("k1", "kamera", {{"lokalizacja_id", a}});
  urzadzenie("k2", "kamera", {{"lokalizacja_id", a}, {"status", "zlikwidowane"}});
  urzadzenie("n1", "nvr", {{"lokalizacja_id", a}});
  urzadzenie("z1", "switch", {{"lokalizacja_id", b}, {"status", "zlikwidowane"}});

  ASSERT_EQ(get("/lokalizacje").status, 200);
  EXPECT_EQ(page.name, "lokalizacje.html");
  const ojson rows = page.context["rows"];
  // Confirmed first, then by name without regard to ASCII case; deleted sites left out.
  EXPECT_EQ(nazwy(rows), (std::vector<std::string>{"Alfa", "beta dach", "gamma"}));
  // n counts liquidated devices too and n_akt leaves them out. Alfa's one switch is liquidated,
  // giving 1 and 0; beta dach has three devices, one of them liquidated, giving 3 and 2.
  EXPECT_EQ(rows[0]["n"], 1);
  EXPECT_EQ(rows[0]["n_akt"], 0);
  EXPECT_EQ(rows[1]["n"], 3);
  EXPECT_EQ(rows[1]["n_akt"], 2);
  const std::string typy = rows[1]["typy"].get<std::string>();
  // Each type appears once although the site has two cameras. The order inside the joined text is
  // not fixed, so both orders pass.
  EXPECT_TRUE(typy == "kamera,nvr" || typy == "nvr,kamera") << typy;
  EXPECT_EQ(rows[2]["n"], 0);
  EXPECT_EQ(rows[2]["n_akt"], 0);
  // A site without devices has null here, not an empty string, which the template has to allow
  // for.
  EXPECT_TRUE(rows[2]["typy"].is_null());
  EXPECT_EQ(page.context["can_edit"], true);

  // An infra value counts after its blanks are dropped, but "+2" is ignored here although
  // _infra_id accepts a plus sign; an ignored value lists all sites. q is used with its blanks, so
  // a single space finds "beta dach", and it also searches the address and the description. "0%_"
  // reaches only gamma through "50%_x". Two filters narrow each other, and an unknown tylko
  // filters nothing.
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  } cases[] = {
      {"?infra=%20" + sid(druga) + "%20", {"Alfa"}},
      {"?infra=abc", {"Alfa", "beta dach", "gamma"}},
      {"?infra=%2B" + sid(druga), {"Alfa", "beta dach", "gamma"}},
      {"?q=%25", {"Alfa", "beta dach", "gamma"}},
      {"?q=%20", {"beta dach"}},
      {"?q=POLNA", {"beta dach"}},
      {"?q=0%25_", {"gamma"}},
      {"?tylko=niepotwierdzone", {"gamma"}},
      {"?tylko=niepotwierdzone&q=beta", {}},
      {"?tylko=bezgps", {"Alfa", "gamma"}},
      {"?tylko=cos", {"Alfa", "beta dach", "gamma"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.query);
    ASSERT_EQ(get("/lokalizacje" + cs.query).status, 200);
    EXPECT_EQ(nazwy(page.context["rows"]), cs.expected);
  }
  // The filters go back to the page as received.
  get("/lokalizacje?infra=%203%20&tylko=xyz&q=%20a");
  EXPECT_EQ(page.context["infra"], " 3 ");
  EXPECT_EQ(page.context["tylko"], "xyz");
  EXPECT_EQ(page.context["q"], " a");
  (void)c;
}

TEST_F(Lokalizacje, SitePage) {
  // The other three sites serve as far ends of links: one without latitude, one with latitude 0
  // but no longitude, and one soft-deleted. Together they show that bez_mapy depends on the
  // latitude alone.
  const std::int64_t lid = lokalizacja("Maszt");
  const std::int64_t bez_gps = lokalizacja("Bez GPS", {{"lat", nullptr}, {"lon", 5.0}});
  const std::int64_t zero = lokalizacja("Zero", {{"lat", 0.0}, {"lon", nullptr}});
  const std::int64_t usunieta = lokalizacja("Usunięta", {{"usunieta", 1}});
  const std::int64_t d10 = urzadzenie("k10", "kamera", {{"lokalizacja_id", lid}, {"ip", "10.0.0.10"}});
  // "zepsute" is not JSON; the page must still open and show this device with an empty dane
  // object.
  const std::int64_t d9 =
      urzadzenie("k9", "kamera", {{"lokalizacja_id", lid}, {"ip", "10.0.0.9"}, {"dane_json", "zepsute"}});
  const std::int64_t ant = urzadzenie("a1", "antena", {{"lokalizacja_id", lid}, {"status", "zlikwidowane"}});
  const std::int64_t daleki = urzadzenie("daleki", "switch", {{"lokalizacja_id", bez_gps}});
  const std::int64_t bez_lok = urzadzenie("luzem", "switch");
  const std::int64_t na_zerze = urzadzenie("zerowy", "switch", {{"lokalizacja_id", zero}});
  const std::int64_t na_usunietej = urzadzenie("w usuniętej", "switch", {{"lokalizacja_id", usunieta}});
  const std::int64_t p1 = polaczenie(d10, daleki, "utp", {{"parametry_json", "nie json"}});
  // Here the site's own device is the b end, so the link query has to match either end. The a end
  // belongs to no site, which leaves aln null.
  const std::int64_t p2 = polaczenie(bez_lok, d9, "radio", {{"parametry", {{"freq", 5180}}}});
  // An inactive link stays in the site's list.
  const std::int64_t p3 = polaczenie(d10, na_zerze, "utp", {{"stan", "nieaktywne"}});
  const std::int64_t p4 = polaczenie(d10, d9, "utp");
  // Liquidated equipment keeps its links on the page, and an empty parameter text is read as an
  // empty object.
  const std::int64_t p5 = polaczenie(ant, na_usunietej, "utp", {{"parametry_json", ""}});
  polaczenie(daleki, bez_lok, "utp");  // touches no device of the site
  historia("edycja", "o lokalizacji", {{"lokalizacja_id", lid}});
  // The entry names another site but concerns a device that stands here now. It is listed because
  // of the device's present site, not the site stored in the entry.
  historia("edycja", "o urządzeniu gdzie indziej", {{"urzadzenie_id", d9}, {"lokalizacja_id", bez_gps}});
  historia("edycja", "o innym", {{"urzadzenie_id", daleki}});
  insert("zdjecia", {{"lokalizacja_id", lid}, {"plik", "l1_a.png"}});
  insert("zdjecia", {{"lokalizacja_id", lid}, {"plik", "l1_b.png"}});
  // A photo of a device does not join the site's gallery, which therefore holds two files and not
  // three.
  insert("zdjecia", {{"urzadzenie_id", d9}, {"plik", "u1_c.png"}});

  ASSERT_EQ(get("/lokalizacje/" + sid(lid)).status, 200);
  ASSERT_EQ(page.name, "lokalizacja.html");
  // ctx is a reference to the live page, so every check made through it must precede the next get;
  // after that the code reads page.context anew.
  const ojson& ctx = page.context;
  EXPECT_EQ(ctx["lok"]["nazwa"], "Maszt");
  // By type code, then address as text: 10.0.0.10 before 10.0.0.9.
  std::vector<std::int64_t> urz;
  // Antena sorts before kamera, so the liquidated antenna comes first, and k10 precedes k9 because
  // the character 1 sorts before 9.
  for (const auto& d : ctx["urz"]) urz.push_back(d["id"]);
  EXPECT_EQ(urz, (std::vector<std::int64_t>{ant, d10, d9}));
  EXPECT_EQ(ctx["urz"][2]["dane"], ojson::object());

  // Keyed by id so the checks do not depend on the order of the links in the page.
  std::map<std::int64_t, ojson> pol;
  for (const auto& p : ctx["pol"]) pol[p["id"].get<std::int64_t>()] = p;
  // The size is asserted first because operator[] on a map adds an empty entry for a missing id,
  // which would make the later failures hard to read.
  ASSERT_EQ(pol.size(), 5u);
  EXPECT_EQ(pol[p1]["par"], ojson::object());
  EXPECT_EQ(pol[p1]["bez_mapy"], true);  // far site without latitude
  EXPECT_EQ(pol[p1]["bln"], "Bez GPS");
  EXPECT_EQ(pol[p2]["par"]["freq"], 5180);
  EXPECT_EQ(pol[p2]["bez_mapy"], true);  // far device without a site
  EXPECT_TRUE(pol[p2]["aln"].is_null());
  EXPECT_EQ(pol[p3]["bez_mapy"], false);  // latitude 0 counts as present
  EXPECT_EQ(pol[p4]["bez_mapy"], false);
  EXPECT_EQ(pol[p5]["bln"], "Usunięta");  // soft-deleted end sites still lend name and latitude
  EXPECT_EQ(pol[p5]["par"], ojson::object());

  std::vector<std::string> hist;
  for (const auto& h : ctx["hist"]) hist.push_back(h["opis"]);
  // Newest entries come first, the reverse of the order in which they were inserted. The third
  // entry belongs to a device of another site and stays out.
  EXPECT_EQ(hist, (std::vector<std::string>{"o urządzeniu gdzie indziej", "o lokalizacji"}));
  EXPECT_EQ(ctx["hist"][0]["un"], "k9");
  ASSERT_EQ(ctx["zdj"].size(), 2u);
  // Photos also run from newest to oldest.
  EXPECT_EQ(ctx["zdj"][0]["plik"], "l1_b.png");
  // The choice of other sites leaves out the open site itself and the soft-deleted one. Each
  // choice carries two fields, not the whole row.
  EXPECT_EQ(nazwy(ctx["inne"]), (std::vector<std::string>{"Bez GPS", "Zero"}));
  EXPECT_EQ(ctx["inne"][0].size(), 2u);
  EXPECT_EQ(ctx["mapa_lat"], database::get_setting("mapa_lat", "", path_));
  EXPECT_TRUE(ctx["kafelki"].is_string());

  // The history of a device follows it to its new site.
  database::db(path_, [&](database::Connection& c) {
    // Moving the device by SQL, not through a route, adds no history entry, so the only change on
    // the next page comes from the move itself.
    c.execute("UPDATE urzadzenia SET lokalizacja_id=? WHERE id=?", {bez_gps, d9});
  });
  get("/lokalizacje/" + sid(lid));
  hist.clear();
  for (const auto& h : page.context["hist"]) hist.push_back(h["opis"]);
  EXPECT_EQ(hist, (std::vector<std::string>{"o lokalizacji"}));

  // A soft-deleted site and an id that never existed get the same answer: a redirect to the list
  // with a warning, not an error page.
  for (const std::string& id : std::vector<std::string>{sid(usunieta), "999"}) {
    const auto to = redirect(get("/lokalizacje/" + id));
    EXPECT_EQ(to.status, 303);
    EXPECT_EQ(to.path, "/lokalizacje");
    EXPECT_EQ(to.msg, "Nie ma takiej lokalizacji.");
    EXPECT_EQ(to.t, "warning");
  }
}

TEST_F(Lokalizacje, CreateEditConfirmRemove) {
  const std::int64_t druga = infrastruktura("Druga");
  const std::int64_t stara = infrastruktura("Stara", {{"aktywna", 0}});
  auto to = redirect(post("/lokalizacje/dodaj",
                          {{"nazwa", "  Wieża  "},
                           {"typ", "Dach"},
                           {"lat", "50,0614"},
                           {"lon", "x"},
                           {"infrastruktura_id", " " + sid(druga) + " "}},
                          "operator"));
  EXPECT_EQ(to.msg, "Lokalizacja dodana.");
  // The redirect leads to the new site's page, so the id is what follows "/lokalizacje/". stoll
  // throws if the route answered with another path that does not go on with a number.
  const std::int64_t lid = std::stoll(to.path.substr(std::string("/lokalizacje/").size()));
  ojson r = row("lokalizacje", lid);
  // The stored name is trimmed.
  EXPECT_EQ(r["nazwa"], "Wieża");
  // Type codes are compared with regard to case: "Dach" is not the code "dach" and becomes "inne".
  EXPECT_EQ(r["typ"], "inne");
  EXPECT_DOUBLE_EQ(r["lat"].get<double>(), 50.0614);
  // A coordinate that cannot be read is stored as null and does not stop the site from being
  // created; the good latitude beside it is kept.
  EXPECT_TRUE(r["lon"].is_null());
  // A site entered through the form counts as confirmed from the start.
  EXPECT_EQ(r["potwierdzona"], 1);
  EXPECT_EQ(r["infrastruktura_id"], druga);
  auto h = historia_wpisy();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["typ"], "utworzenie");
  // The history and the audit entry below quote the name as typed, blanks included, while the row
  // holds the trimmed one.
  EXPECT_EQ(h[0]["opis"], "Nowa lokalizacja:   Wieża  ");
  EXPECT_EQ(h[0]["uzytkownik"], "operator");
  EXPECT_EQ(h[0]["lokalizacja_id"], lid);
  auto a = audit_rows();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["akcja"], "lokalizacja_dodana");
  EXPECT_EQ(a[0]["szczegoly"], "  Wieża  ");

  // Defaults of the route: typ "inne", infrastructure 1; an unknown id falls back to 1.
  to = redirect(post("/lokalizacje/dodaj", {{"nazwa", "B"}, {"infrastruktura_id", "777"}}));
  // 13 is the length of "/lokalizacje/": two slashes and eleven letters.
  EXPECT_EQ(row("lokalizacje", std::stoll(to.path.substr(13)))["infrastruktura_id"], 1);
  // nazwa is a required field; without it the request is answered with 422 instead of a redirect.
  EXPECT_EQ(post("/lokalizacje/dodaj", {{"typ", "dach"}}).status, 422);

  const std::int64_t k = urzadzenie("k", "kamera", {{"lokalizacja_id", lid}, {"infrastruktura_id", druga}});
  // This device is liquidated and imported, to show that a change of the site's infrastructure
  // reaches such devices too and leaves their zrodlo alone.
  const std::int64_t z = urzadzenie("z", "kamera",
                                    {{"lokalizacja_id", lid},
                                     {"status", "zlikwidowane"},
                                     {"infrastruktura_id", druga},
                                     {"zrodlo", "import"}});
  // Editing: unknown infrastructure keeps the site's; an inactive one is taken and moves every
  // device of the site.
  to = redirect(post("/lokalizacje/" + sid(lid) + "/edytuj", {{"nazwa", " Wieża 2 "},
                                                              {"typ", "Dach"},
                                                              {"lat", ""},
                                                              {"lon", "1e2"},
                                                              {"adres", "a"},
                                                              {"potwierdzona", "0"},
                                                              {"infrastruktura_id", "abc"}}));
  EXPECT_EQ(to.path, "/lokalizacje/" + sid(lid));
  EXPECT_EQ(to.msg, "Zapisano.");
  r = row("lokalizacje", lid);
  EXPECT_EQ(r["nazwa"], "Wieża 2");
  // An emptied field clears the stored coordinate: lat had 50.0614 and is now null.
  EXPECT_TRUE(r["lat"].is_null());
  EXPECT_DOUBLE_EQ(r["lon"].get<double>(), 100.0);
  EXPECT_EQ(r["infrastruktura_id"], druga);
  h = historia_wpisy();
  EXPECT_EQ(h.back()["opis"], "Edycja lokalizacji  Wieża 2 ");
  // The state before the edit comes from the stored row, hence the trimmed name and "inne". The
  // text is compared exactly, so the field order, the spaces after separators and the form of the
  // numbers matter.
  EXPECT_EQ(h.back()["przed_json"],
            "{\"nazwa\": \"Wieża\", \"typ\": \"inne\", \"adres\": \"\", \"lat\": 50.0614, \"lon\": null}");
  // The state after the edit holds what the form sent, before trimming and the type check: " Wieża
  // 2 " and "Dach", although the row has "Wieża 2". The coordinates are already parsed, so "1e2"
  // appears as 100.0 and the empty latitude as null.
  EXPECT_EQ(h.back()["po_json"],
            "{\"nazwa\": \" Wieża 2 \", \"typ\": \"Dach\", \"adres\": \"a\", \"lat\": null, \"lon\": 100.0}");
  // Unlike the unknown "abc" above, the id of an inactive infrastructure is accepted, and the
  // devices must follow the site to it.
  post("/lokalizacje/" + sid(lid) + "/edytuj", {{"nazwa", "W"}, {"infrastruktura_id", sid(stara)}});
  EXPECT_EQ(row("lokalizacje", lid)["infrastruktura_id"], stara);
  EXPECT_EQ(row("urzadzenia", k)["infrastruktura_id"], stara);
  EXPECT_EQ(row("urzadzenia", z)["infrastruktura_id"], stara);
  EXPECT_EQ(row("urzadzenia", z)["zrodlo"], "import");
  // The two entries come from the two sites added above; the refused request without a name left
  // none.
  EXPECT_EQ(audit_rows().size(), 2u);  // editing writes no audit entry

  // An unconfirmed site: an empty potwierdzona keeps the flag, "0" confirms.
  const std::int64_t auto_lok = lokalizacja("Auto", {{"potwierdzona", 0}});
  post("/lokalizacje/" + sid(auto_lok) + "/edytuj", {{"nazwa", "Auto"}, {"potwierdzona", ""}});
  EXPECT_EQ(row("lokalizacje", auto_lok)["potwierdzona"], 0);
  post("/lokalizacje/" + sid(auto_lok) + "/edytuj", {{"nazwa", "Auto"}, {"potwierdzona", "0"}});
  EXPECT_EQ(row("lokalizacje", auto_lok)["potwierdzona"], 1);
  to = redirect(post("/lokalizacje/999/edytuj", {{"nazwa", "x"}}));
  EXPECT_EQ(to.path, "/lokalizacje");
  EXPECT_EQ(to.t, "warning");

  // Confirmation and removal of an id without a row answer success and write their entry.
  const std::size_t before = historia_wpisy().size();
  to = redirect(post("/lokalizacje/999/potwierdz"));
  EXPECT_EQ(to.msg, "Lokalizacja potwierdzona.");
  to = redirect(post("/lokalizacje/999/usun"));
  EXPECT_EQ(to.msg, "Lokalizacja usunięta.");
  h = historia_wpisy();
  // before is both the old count and the index of the first new entry, so the two entries below
  // are the confirmation and the removal, in that order.
  ASSERT_EQ(h.size(), before + 2);
  EXPECT_EQ(h[before]["opis"], "Lokalizacja potwierdzona");
  EXPECT_EQ(h[before + 1]["opis"], "Lokalizacja usunięta (pusta)");
  // The entry keeps the requested id although no site has it.
  EXPECT_EQ(h[before + 1]["lokalizacja_id"], 999);

  // A site holding devices (liquidated ones count) is not removed.
  to = redirect(post("/lokalizacje/" + sid(lid) + "/usun"));
  // The 2 counts the active k and the liquidated z. The refusal leaves the row as it was.
  EXPECT_EQ(to.msg, "Lokalizacja ma 2 urządzeń — najpierw je przenieś albo scal lokalizację.");
  EXPECT_EQ(to.t, "warning");
  EXPECT_EQ(row("lokalizacje", lid)["usunieta"], 0);
  const std::string stamp = row("lokalizacje", auto_lok)["zmodyfikowano"];
  database::db(path_, [&](database::Connection& c) {
    // A stamp far in the past would give away a write: removal sets usunieta and must leave
    // zmodyfikowano alone.
    c.execute("UPDATE lokalizacje SET zmodyfikowano='2000-01-01 00:00:00' WHERE id=?", {auto_lok});
  });
  to = redirect(post("/lokalizacje/" + sid(auto_lok) + "/usun"));
  EXPECT_EQ(to.path, "/lokalizacje");
  r = row("lokalizacje", auto_lok);
  EXPECT_EQ(r["usunieta"], 1);
  EXPECT_EQ(r["zmodyfikowano"], "2000-01-01 00:00:00");
  (void)stamp;
}

TEST_F(Lokalizacje, Merge) {
  const std::int64_t src = lokalizacja("Stara", {{"lat", 50.5}, {"lon", 19.5}});
  // The target has only half a position. Merging then takes both coordinates from the source as a
  // pair, so its latitude 0.0 is replaced as well, giving 50.5 and 19.5 and not a mix of two
  // places.
  const std::int64_t dst = lokalizacja("Nowa", {{"lat", 0.0}, {"lon", nullptr}});
  const std::int64_t other = lokalizacja("Inna", {{"lat", 1.0}, {"lon", 2.0}});
  const std::int64_t d1 = urzadzenie("k1", "kamera", {{"lokalizacja_id", src}, {"pozycja", "maszt"}});
  // Liquidated devices move along and are part of the count of 2 in the message.
  const std::int64_t d2 = urzadzenie("k2", "kamera", {{"lokalizacja_id", src}, {"status", "zlikwidowane"}});
  const std::int64_t photo = insert("zdjecia", {{"lokalizacja_id", src}, {"plik", "l1_x.png"}});

  auto to = redirect(post("/lokalizacje/" + sid(src) + "/scal", {{"cel_id", sid(dst)}}, "operator"));
  EXPECT_EQ(to.path, "/lokalizacje/" + sid(dst));
  EXPECT_EQ(to.msg, "Scalono: 2 urządzeń przeniesiono do „Nowa”.");
  EXPECT_EQ(to.t, "success");
  for (auto d : {d1, d2}) EXPECT_EQ(row("urzadzenia", d)["lokalizacja_id"], dst);
  // Only the site of the device changes; its place within the site stays.
  EXPECT_EQ(row("urzadzenia", d1)["pozycja"], "maszt");
  EXPECT_EQ(row("zdjecia", photo)["lokalizacja_id"], dst);
  ojson t = row("lokalizacje", dst);
  EXPECT_DOUBLE_EQ(t["lat"].get<double>(), 50.5);
  EXPECT_DOUBLE_EQ(t["lon"].get<double>(), 19.5);
  // The source row is kept and marked as deleted, so older references to its id still resolve.
  EXPECT_EQ(row("lokalizacje", src)["usunieta"], 1);
  auto h = historia_wpisy();
  // One entry for each moved device, followed by one for the merge as a whole that names no
  // device. They are filed under the target, where the devices now are.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0]["typ"], "przeniesienie");
  EXPECT_EQ(h[0]["opis"], "Scalenie lokalizacji: Stara → Nowa");
  EXPECT_EQ(h[0]["lokalizacja_id"], dst);
  EXPECT_EQ(h[0]["przed_json"], "{\"lokalizacja\": \"Stara\"}");
  EXPECT_EQ(h[0]["po_json"], "{\"lokalizacja\": \"Nowa\"}");
  EXPECT_EQ(h[2]["opis"], "Scalono lokalizację „Stara” (2 urządzeń) do „Nowa”");
  EXPECT_TRUE(h[2]["urzadzenie_id"].is_null());
  auto a = audit_rows();
  // The audit has a single entry per merge, with the number of moved devices in brackets.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["akcja"], "lokalizacja_scalona");
  EXPECT_EQ(a[0]["szczegoly"], "Stara → Nowa (2)");

  // A target with coordinates keeps its own; an empty source merges with count 0.
  const std::int64_t empty = lokalizacja("Pusta", {{"lat", 9.0}, {"lon", 9.0}});
  // The source's 9.0 and 9.0 must not overwrite the target's 1.0 and 2.0, and a source without
  // devices is still marked as deleted.
  to = redirect(post("/lokalizacje/" + sid(empty) + "/scal", {{"cel_id", sid(other)}}));
  EXPECT_EQ(to.msg, "Scalono: 0 urządzeń przeniesiono do „Inna”.");
  EXPECT_DOUBLE_EQ(row("lokalizacje", other)["lat"].get<double>(), 1.0);
  EXPECT_EQ(row("lokalizacje", empty)["usunieta"], 1);

  // Refusals: itself (nothing written), a deleted target or source.
  const std::size_t n = historia_wpisy().size();
  // A merge with itself returns to the site's own page; a site that cannot be found sends the user
  // to the list.
  to = redirect(post("/lokalizacje/" + sid(other) + "/scal", {{"cel_id", sid(other)}}));
  EXPECT_EQ(to.path, "/lokalizacje/" + sid(other));
  EXPECT_EQ(to.msg, "Nie można scalić lokalizacji z nią samą.");
  // src was soft-deleted by the first merge, so it can serve here as the deleted target.
  to = redirect(post("/lokalizacje/" + sid(other) + "/scal", {{"cel_id", sid(src)}}));
  EXPECT_EQ(to.path, "/lokalizacje");
  EXPECT_EQ(to.msg, "Nie ma takiej lokalizacji.");
  EXPECT_EQ(historia_wpisy().size(), n);
  // A target id that is not a number is rejected with 422 and produces no redirect.
  EXPECT_EQ(post("/lokalizacje/" + sid(other) + "/scal", {{"cel_id", "x"}}).status, 422);
}

TEST_F(Lokalizacje, CableLink) {
  const std::int64_t a = lokalizacja("A");
  const std::int64_t b = lokalizacja("B");
  // Neither site has a device yet, and a link joins devices, so the route first has to create a
  // switch at each end. No typ is sent, which means swiatlowod.
  auto to = redirect(post("/lokalizacje/" + sid(a) + "/polacz",
                          {{"cel_id", sid(b)}, {"dlugosc_m", " 350 "}, {"wlokna", ""}}, "operator"));
  EXPECT_EQ(to.path, "/lokalizacje/" + sid(a));
  EXPECT_EQ(to.msg, "Dodano światłowód: A ↔ B.");
  EXPECT_EQ(to.t, "success");
  auto sw = sql_rows("SELECT * FROM urzadzenia ORDER BY id");
  ASSERT_EQ(sw.size(), 2u);
  // The order of creation decides the ids, and the link's a_id and b_id below follow it: a is the
  // site the form was sent from.
  EXPECT_EQ(sw[0]["lokalizacja_id"], a);  // the source's placeholder first
  EXPECT_EQ(sw[0]["nazwa"], "Przełącznik / zakończenie łącza — A");
  EXPECT_EQ(sw[0]["typ"], "switch");
  EXPECT_EQ(sw[0]["zrodlo"], "reczne");
  EXPECT_EQ(
      sw[0]["uwagi"],
      "Utworzony automatycznie przy dodawaniu łącza kablowego między lokalizacjami. Uzupełnij model i IP, "
      "jeśli to realny switch.");
  auto links = sql_rows("SELECT * FROM polaczenia");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["a_id"], sw[0]["id"]);
  EXPECT_EQ(links[0]["b_id"], sw[1]["id"]);
  EXPECT_EQ(links[0]["typ"], "swiatlowod");
  // The length is trimmed but stays text, and the empty wlokna is left out instead of being stored
  // as an empty value.
  EXPECT_EQ(links[0]["parametry_json"], "{\"dlugosc_m\": \"350\"}");
  // Without a note of its own the link is described by its two sites.
  EXPECT_EQ(links[0]["uwagi"], "A ↔ B");
  auto h = historia_wpisy();
  // Two entries for the created switches come first, then the link is recorded twice, once for
  // each end, so it shows in the history of both sites.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0]["opis"], "Zakończenie łącza kablowego (automatycznie)");
  EXPECT_EQ(h[0]["urzadzenie_id"], sw[0]["id"]);
  EXPECT_EQ(h[2]["typ"], "polaczenie");
  EXPECT_EQ(h[2]["opis"], "Światłowód: A ↔ B");
  EXPECT_EQ(h[2]["urzadzenie_id"], sw[0]["id"]);
  EXPECT_EQ(h[3]["lokalizacja_id"], b);
  auto au = audit_rows();
  // Four history entries, but one audit entry for the whole operation.
  ASSERT_EQ(au.size(), 1u);
  EXPECT_EQ(au[0]["akcja"], "polaczenie_lokalizacji");
  EXPECT_EQ(au[0]["szczegoly"], "swiatlowod: A ↔ B");

  // The same type again, in either direction, is refused; "radio" and capitals mean swiatlowod.
  for (auto [from, dest, typ] :
       {std::tuple{a, b, "swiatlowod"}, std::tuple{b, a, "radio"}, std::tuple{a, b, "SWIATLOWOD"}}) {
    // One fibre between the two sites exists by now. The case with b first shows that the pair is
    // compared without regard to direction; the other two types reach the same refusal because
    // they are turned into swiatlowod before the check.
    to = redirect(post("/lokalizacje/" + sid(from) + "/polacz", {{"cel_id", sid(dest)}, {"typ", typ}}));
    EXPECT_EQ(to.msg, "Takie łącze już jest.");
    EXPECT_EQ(to.t, "warning");
  }
  // A UTP link with notes of blanks: the note falls back, the history keeps the blanks.
  to = redirect(
      post("/lokalizacje/" + sid(b) + "/polacz", {{"cel_id", sid(a)}, {"typ", "utp"}, {"uwagi", "  "}}));
  // A link of another type between the same sites is allowed, so the fibre does not block the UTP
  // cable.
  EXPECT_EQ(to.msg, "Dodano kabel utp: B ↔ A.");
  links = sql_rows("SELECT * FROM polaczenia ORDER BY id");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1]["uwagi"], "B ↔ A");
  EXPECT_EQ(links[1]["parametry_json"], "{}");
  EXPECT_EQ(historia_wpisy().back()["opis"], "Kabel UTP: B ↔ A (  )");
  // Still two devices: the second link uses the switches made for the first one and adds none.
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM urzadzenia"), 2);

  // Switch choice: a liquidated switch is passed over, the smaller id of two taken.
  const std::int64_t c = lokalizacja("C");
  urzadzenie("stary", "switch", {{"lokalizacja_id", c}, {"status", "zlikwidowane"}});
  // A switch in "magazyn" is still eligible; of the statuses used here, only the liquidated one
  // rules a switch out.
  const std::int64_t s1 = urzadzenie("s1", "switch", {{"lokalizacja_id", c}, {"status", "magazyn"}});
  urzadzenie("s2", "switch", {{"lokalizacja_id", c}});
  post("/lokalizacje/" + sid(c) + "/polacz", {{"cel_id", sid(a)}, {"uwagi", "trasa"}});
  // The newest link is read back; its a end must be s1, neither the older liquidated switch nor
  // s2.
  EXPECT_EQ(sql_rows("SELECT a_id FROM polaczenia ORDER BY id DESC LIMIT 1")[0]["a_id"], s1);
  EXPECT_EQ(historia_wpisy().back()["opis"], "Światłowód: C ↔ A (trasa)");

  // Refusals: itself, a deleted target, a source without a row (nothing written).
  const std::int64_t gone = lokalizacja("Usunięta", {{"usunieta", 1}});
  const std::size_t n = historia_wpisy().size();
  to = redirect(post("/lokalizacje/" + sid(a) + "/polacz", {{"cel_id", sid(a)}}));
  EXPECT_EQ(to.msg, "Wybierz inną lokalizację.");
  // The source exists here, so the refusal returns to its page. In the next case the source has no
  // row and therefore no page, and the user is sent to the list.
  to = redirect(post("/lokalizacje/" + sid(a) + "/polacz", {{"cel_id", sid(gone)}}));
  EXPECT_EQ(to.path, "/lokalizacje/" + sid(a));
  EXPECT_EQ(to.msg, "Nie ma takiej lokalizacji.");
  to = redirect(post("/lokalizacje/4242/polacz", {{"cel_id", sid(a)}}));
  EXPECT_EQ(to.path, "/lokalizacje");
  EXPECT_EQ(to.msg, "Nie ma takiej lokalizacji.");
  EXPECT_EQ(historia_wpisy().size(), n);
  // A soft-deleted source is accepted and gets a placeholder.
  to = redirect(post("/lokalizacje/" + sid(gone) + "/polacz", {{"cel_id", sid(b)}}));
  // The name of the deleted source is still used in the message.
  EXPECT_EQ(to.msg, "Dodano światłowód: Usunięta ↔ B.");
}

TEST_F(Lokalizacje, TemplatesEscapeAndHideControlsFromReadOnly) {
  // The name is inserted as markup and appears on both pages, so each template must print it
  // escaped.
  const std::int64_t lid = lokalizacja("<script>alert(1)</script>");
  lokalizacja("Druga");
  for (const std::string& target :
       std::vector<std::string>{"/lokalizacje", "/lokalizacje/" + std::to_string(lid)}) {
    SCOPED_TRACE(target);
    web::Response r = get(target, "operator");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("<script>alert(1)"), std::string::npos);
    EXPECT_NE(r.body.find("&lt;script&gt;alert(1)"), std::string::npos);
    // Proves that the operator does get forms; without it, the check for the read-only role below
    // would also pass on a page that has no forms for anyone.
    EXPECT_NE(r.body.find("method=\"post\""), std::string::npos);
    r = get(target, "podglad");
    ASSERT_EQ(r.status, 200);
    // Looks only for forms that post to the site routes, so a form aimed elsewhere on the page
    // does not fail the test.
    EXPECT_EQ(r.body.find("method=\"post\" action=\"/lokalizacje"), std::string::npos);
  }
}

// A browser drops the one line break that directly follows a textarea's opening tag, so the edit
// form must write one of its own: a description that starts with a line break comes back whole
// and an unchanged save keeps it.
TEST_F(Lokalizacje, EditFormKeepsLeadingLineBreaks) {
  // One field begins with a bare LF and the other with CRLF, since a stored text may hold either
  // form.
  const std::int64_t lid = lokalizacja("L", {{"opis", "\nklucz u sołtysa"}, {"dostep", "\r\nbrama"}});
  web::Response r = get("/lokalizacje/" + std::to_string(lid), "operator");
  ASSERT_EQ(r.status, 200);
  // Of the two line breaks, the first is the form's own and is dropped by the browser; the second
  // belongs to the description. With just one, the stored break would vanish at the next save.
  EXPECT_NE(r.body.find("name=\"opis\" rows=\"2\">\n\nklucz u sołtysa</textarea>"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"dostep\" rows=\"2\">\n\r\nbrama</textarea>"), std::string::npos);
}

// A site type outside the vocabulary (from a corrections file) stays the form's choice: an edit
// then stores "inne" as any unknown type, instead of whatever type the list shows first.
TEST_F(Lokalizacje, EditFormKeepsAnUnknownStoredType) {
  // Written straight to the table by the helper, because the add route would have turned the
  // unknown type into "inne".
  const std::int64_t lid = lokalizacja("L", {{"typ", "wieża"}});
  web::Response r = get("/lokalizacje/" + std::to_string(lid), "operator");
  ASSERT_EQ(r.status, 200);
  // The search starts at the action of the edit form, so a field named typ in an earlier form is
  // not taken by mistake. If either text is missing, form is npos and substr throws, which fails
  // the test.
  const auto form = r.body.find("name=\"typ\"", r.body.find("/edytuj\""));
  const std::string select = r.body.substr(form, r.body.find("</select>", form) - form);
  // The stored value must be present as an extra option and be the selected one. The select is
  // printed on failure because the whole page would be too long to read.
  EXPECT_NE(select.find("<option value=\"wieża\" selected>"), std::string::npos) << select;
  EXPECT_EQ(select.find("\" selected>Dach"), std::string::npos) << select;
}

}  // namespace
}  // namespace kolvarine::portal
