// The map data, the map page and the site position set from the map.
#include "portal/links_map/mapa.hpp"
#include "portal/tests/harness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kolvarine::portal {
namespace {

using testing::PortalTest;

// Adds a way to send a raw JSON body, which the position route reads instead of form fields.
class Mapa : public PortalTest {
 protected:
  static std::string sid(std::int64_t id) { return std::to_string(id); }
  // The body is a plain string and not a JSON value, so tests can also send text that does not
  // parse. The default user may edit.
  web::Response post_json(const std::string& target, const std::string& body,
                          std::string_view who = "operator") {
    return send("POST", target, body, {{"Content-Type", "application/json"}}, who);
  }
};

// The expected text contains ids, so the order of the calls matters: sites are 1 to 6, links 1 to
// 10 and "Stara" is infrastructure 2. A new site or link belongs after the existing ones, or the
// numbers in the text must change with it.
TEST_F(Mapa, DataOfASmallRegisterByteForByte) {
  const std::int64_t stara = infrastruktura("Stara", {{"aktywna", 0}});
  const auto s1 = lokalizacja("Rynek", {{"lat", 50.06}, {"lon", 19.94}});
  // Latitude 0.0 puts a site under bez_gps here, unlike on the site page, where 0 counts as
  // present.
  const auto s2 = lokalizacja("Zero", {{"typ", "slup"}, {"lat", 0.0}, {"lon", 19.0}});
  // Only the latitude decides: this site stays among the placed ones with lon null, and the null
  // also appears in the end point of link 1.
  const auto s3 = lokalizacja("BezLon", {{"typ", "maszt"}, {"lat", 50.1}, {"lon", nullptr}});
  const auto s4 = lokalizacja("Usunięta", {{"usunieta", 1}});
  const auto s5 = lokalizacja("Pusta", {{"typ", "inne"},
                                        {"lat", nullptr},
                                        {"lon", nullptr},
                                        {"potwierdzona", 0},
                                        {"infrastruktura_id", stara}});
  const auto s6 = lokalizacja("Złom", {{"typ", "budynek"}, {"lat", 50.2}, {"lon", 20.0}});
  const auto kam1 = urzadzenie("Kam 1", "kamera", {{"lokalizacja_id", s1}});
  // A device under repair still counts in n and is the one in n_awarii. Rynek has 3 devices, since
  // its liquidated camera is left out.
  const auto kam2 = urzadzenie("Kam 2", "kamera", {{"lokalizacja_id", s1}, {"status", "naprawa"}});
  const auto ant = urzadzenie("Antena", "antena", {{"lokalizacja_id", s1}});
  urzadzenie("stara", "kamera", {{"lokalizacja_id", s1}, {"status", "zlikwidowane"}});
  const auto sw2 = urzadzenie("SW Zero", "switch", {{"lokalizacja_id", s2}});
  const auto sw3 = urzadzenie("", "switch", {{"lokalizacja_id", s3}});
  const auto sw4 = urzadzenie("SW usunięta", "switch", {{"lokalizacja_id", s4}});
  const auto d5 = urzadzenie("SW Pusta", "switch", {{"lokalizacja_id", s5}});
  const auto zl6 = urzadzenie("Złom 6", "kamera", {{"lokalizacja_id", s6}, {"status", "zlikwidowane"}});
  // mcs joins the two values as mcs_dl/mcs_ul, here "8/7". The far device has an empty name, so
  // the description ends after the arrow.
  polaczenie(ant, sw3, "radio", {{"parametry", {{"freq", 5180}, {"mcs_dl", 8}, {"mcs_ul", 7}}}});
  polaczenie(kam1, kam2);                                  // one site
  polaczenie(kam1, sw3, "utp", {{"stan", "nieaktywne"}});  // inactive
  // A missing value becomes a question mark in its own place: mcs_dl alone gives "8/?".
  polaczenie(zl6, kam1, "utp", {{"parametry", {{"mcs_dl", 8}}}});
  // An end without a usable latitude moves the link from linie to ukryte. There it is described by
  // its site names, "Zero ↔ Rynek", and brak lists the sites that lack a position.
  polaczenie(sw2, kam1);
  // Both ends lack a position, so brak names both, the a end first.
  polaczenie(d5, sw2, "swiatlowod");
  // A link to a deleted site appears in neither list, so number 7 is absent from the expected
  // text.
  polaczenie(sw4, kam1);  // a deleted site
  polaczenie(ant, zl6, "radio", {{"parametry_json", ""}});
  // A null counts as missing while a text is passed through as it stands, which gives "?/x".
  polaczenie(kam2, zl6, "logiczne", {{"parametry_json", "{\"mcs_dl\": null, \"mcs_ul\": \"x\"}"}});
  // Parameters that do not parse are treated like none at all: no frequency and "?/?".
  polaczenie(kam2, zl6, "utp", {{"parametry_json", "nie json"}});
  (void)s4;

  const web::Response r = get("/api/mapa.json", "podglad");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  // The row comes with the database and is read here instead of being copied into the test. Only
  // infrastructure 1 is expected in the answer: 2 is inactive and left out, although site 5 refers
  // to it.
  const ojson infra1 = sql_rows("SELECT nazwa, skrot, kolor FROM infrastruktury WHERE id=1").at(0);
  const std::string expected =
      R"({"lokalizacje": [)"
      R"({"id": 1, "nazwa": "Rynek", "typ": "dach", "lat": 50.06, "lon": 19.94, "n": 3, "n_awarii": 1, "potwierdzona": 1, "infra": 1, "typy": ["antena", "kamera"]}, )"
      R"({"id": 3, "nazwa": "BezLon", "typ": "maszt", "lat": 50.1, "lon": null, "n": 1, "n_awarii": 0, "potwierdzona": 1, "infra": 1, "typy": ["switch"]}, )"
      R"({"id": 6, "nazwa": "Złom", "typ": "budynek", "lat": 50.2, "lon": 20.0, "n": 0, "n_awarii": 0, "potwierdzona": 1, "infra": 1, "typy": []}], )"
      R"("bez_gps": [)"
      R"({"id": 2, "nazwa": "Zero", "typ": "slup", "lat": 0.0, "lon": 19.0, "n": 1, "n_awarii": 0, "potwierdzona": 1, "infra": 1, "typy": ["switch"]}, )"
      R"({"id": 5, "nazwa": "Pusta", "typ": "inne", "lat": null, "lon": null, "n": 1, "n_awarii": 0, "potwierdzona": 0, "infra": 2, "typy": ["switch"]}], )"
      R"("linie": [)"
      R"({"id": 1, "typ": "radio", "a": [50.06, 19.94], "b": [50.1, null], "opis": "Antena ↔ ", "freq": 5180, "mcs": "8/7"}, )"
      R"({"id": 4, "typ": "utp", "a": [50.2, 20.0], "b": [50.06, 19.94], "opis": "Złom 6 ↔ Kam 1", "freq": null, "mcs": "8/?"}, )"
      R"({"id": 8, "typ": "radio", "a": [50.06, 19.94], "b": [50.2, 20.0], "opis": "Antena ↔ Złom 6", "freq": null, "mcs": "?/?"}, )"
      R"({"id": 9, "typ": "logiczne", "a": [50.06, 19.94], "b": [50.2, 20.0], "opis": "Kam 2 ↔ Złom 6", "freq": null, "mcs": "?/x"}, )"
      R"({"id": 10, "typ": "utp", "a": [50.06, 19.94], "b": [50.2, 20.0], "opis": "Kam 2 ↔ Złom 6", "freq": null, "mcs": "?/?"}], )"
      R"("ukryte": [)"
      R"({"id": 5, "typ": "utp", "opis": "Zero ↔ Rynek", "brak": [{"id": 2, "nazwa": "Zero"}]}, )"
      R"({"id": 6, "typ": "swiatlowod", "opis": "Pusta ↔ Zero", "brak": [{"id": 5, "nazwa": "Pusta"}, {"id": 2, "nazwa": "Zero"}]}], )"
      R"("infrastruktury": {"1": )" +
      to_json_text(infra1) + "}}";
  // Comparing bytes also fixes the key order, the spacing, the ".0" of whole coordinates and the
  // unescaped Polish letters.
  EXPECT_EQ(r.body, expected);
}

TEST_F(Mapa, EmptyRegisterAndCoordinatesWithoutJsonForm) {
  web::Response r = get("/api/mapa.json");
  const ojson empty = parse_json(r.body);
  // Without data the lists are present and empty, so the script can loop over them without
  // checking first.
  for (const char* k : {"lokalizacje", "bez_gps", "linie", "ukryte"})
    EXPECT_EQ(empty[k], ojson::array()) << k;
  EXPECT_EQ(empty["infrastruktury"].size(), 1u);
  EXPECT_TRUE(empty["infrastruktury"].contains("1"));

  const auto a = lokalizacja("A");
  const auto b = lokalizacja("B");
  database::db(path_, [&](database::Connection& c) {
    // 1e999 exceeds the range of a double and is stored as infinity, which JSON cannot express.
    // The answer must carry null instead, or the browser could not parse it.
    c.execute("UPDATE lokalizacje SET lat=1e999 WHERE id=?", {a});
    c.execute("UPDATE lokalizacje SET lon=-1e999 WHERE id=?", {b});
  });
  polaczenie(urzadzenie("x", "switch", {{"lokalizacja_id", a}}),
             urzadzenie("y", "switch", {{"lokalizacja_id", b}}), "radio",
             {{"parametry_json", "{\"freq\": 1e999}"}});
  r = get("/api/mapa.json");
  const auto parsed = try_parse_json(r.body);
  ASSERT_TRUE(parsed) << r.body;
  // An infinite latitude makes the first site count as unplaced, which also hides the link. The
  // second site has an infinite longitude only, so it stays placed with lon null.
  ASSERT_EQ((*parsed)["bez_gps"].size(), 1u);
  EXPECT_TRUE((*parsed)["bez_gps"][0]["lat"].is_null());
  ASSERT_EQ((*parsed)["lokalizacje"].size(), 1u);
  EXPECT_TRUE((*parsed)["lokalizacje"][0]["lon"].is_null());
  EXPECT_EQ((*parsed)["ukryte"].size(), 1u);
}

TEST_F(Mapa, Page) {
  database::set_setting("mapa_zoom", "12", path_);
  ASSERT_EQ(get("/mapa", "podglad").status, 200);
  EXPECT_EQ(page.name, "mapa.html");
  // Settings are stored and handed over as text, hence "12" and not 12.
  EXPECT_EQ(page.context["zoom"], "12");
  EXPECT_EQ(page.context["lat"], database::get_setting("mapa_lat", "", path_));
  EXPECT_EQ(page.context["kafelki"], database::get_setting("mapa_kafelki", "", path_));
  EXPECT_EQ(page.context["can_edit"], false);
  // The configuration reaches the script as JSON whose texts cannot end the script element.
  database::set_setting("mapa_kafelki", "</script><script>alert(1)</script>", path_);
  // The tile setting contains a closing script tag; printed as it is, it would end the
  // configuration block and start a new script.
  const web::Response r = get("/mapa");
  EXPECT_EQ(r.body.find("</script><script>alert(1)"), std::string::npos);
  EXPECT_EQ(page.context["can_edit"], true);
  // Without a login the data route answers 401, which a script can recognise more easily than a
  // redirect to a page.
  EXPECT_EQ(get("/api/mapa.json", "").status, 401);
}

TEST_F(Mapa, PositionFromTheMap) {
  const auto lid = lokalizacja("Maszt", {{"lat", nullptr}, {"lon", nullptr}});
  const std::string target = "/api/lokalizacje/" + sid(lid) + "/gps";
  web::Response r = post_json(target, R"({"lat": 10.5, "lon": 20.125})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok": true})");
  ojson row = sql_rows("SELECT lat, lon FROM lokalizacje WHERE id=?", {lid}).at(0);
  EXPECT_DOUBLE_EQ(row["lat"].get<double>(), 10.5);
  EXPECT_DOUBLE_EQ(row["lon"].get<double>(), 20.125);
  auto h = sql_rows("SELECT * FROM historia ORDER BY id");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["typ"], "edycja");
  // The history shows the position with five decimals, while the row keeps the value as sent.
  EXPECT_EQ(h[0]["opis"], "Ustawiono położenie na mapie (10.50000, 20.12500)");
  EXPECT_EQ(h[0]["uzytkownik"], "operator");
  EXPECT_EQ(h[0]["lokalizacja_id"], lid);

  // Coordinates may be numbers or texts in the form notation, with a comma or surrounding blanks.
  // Zero is a valid value, and unknown keys are ignored.
  struct Case {
    std::string body;
    std::string text;
  } ok[] = {{R"({"lat": "10,5", "lon": -3.25})", "(10.50000, -3.25000)"},
            {R"({"lat": 0, "lon": " 7 ", "inne": 1})", "(0.00000, 7.00000)"}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post_json(target, c.body).status, 200);
    EXPECT_EQ(sql_one("SELECT opis FROM historia ORDER BY id DESC LIMIT 1"),
              "Ustawiono położenie na mapie " + c.text);
  }
  // Counted before the bad bodies, to show afterwards that none of them left a history entry.
  const std::size_t n = sql_rows("SELECT id FROM historia").size();
  // Each body misses a rule: both coordinates must be present, be a number or a numeric text, and
  // be finite. A boolean is not taken as 1, and 1e400 overflows. A body that is empty, not JSON or
  // not an object gets the same answer.
  for (const char* bad :
       {R"({"lat": 1})", R"({"lat": 1, "lon": null})", R"({"lat": 1, "lon": ""})",
        R"({"lat": 1, "lon": "abc"})", R"({"lat": true, "lon": 1})", R"({"lat": [1], "lon": 1})",
        R"({"lat": "nan", "lon": 1})", R"({"lat": 1e400, "lon": 1})", R"({"lat": {}, "lon": 1})", "nie json",
        "[1, 2]", ""}) {
    SCOPED_TRACE(bad);
    r = post_json(target, bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error": "bad"})");
  }
  EXPECT_EQ(sql_rows("SELECT id FROM historia").size(), n);

  // The read-only role is refused before the handler; another role by the handler, body unread.
  EXPECT_NE(post_json(target, R"({"lat": 1, "lon": 2})", "podglad").status, 200);
  // The session cookie and the user's row below are both given the role "gosc", so the two agree
  // whichever of them the access check reads.
  const std::string obcy =
      cookie_for(ojson{{"user", {{"id", 1}, {"login", "admin"}, {"rola", "gosc"}, {"must_change", false}}}});
  database::db(path_,
               [&](database::Connection& c) { c.execute("UPDATE uzytkownicy SET rola='gosc' WHERE id=1"); });
  // The body is invalid on purpose: a 403 instead of the 400 above shows that the role is checked
  // before the body is parsed.
  r = post_json(target, "nie json", obcy);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error": "forbidden"})");

  // A site id without a row: ok, and one history entry for that id.
  EXPECT_EQ(post_json("/api/lokalizacje/999/gps", R"({"lat": 1, "lon": 2})").body, R"({"ok": true})");
  EXPECT_EQ(sql_one("SELECT lokalizacja_id FROM historia ORDER BY id DESC LIMIT 1"), 999);
}

}  // namespace
}  // namespace kolvarine::portal
