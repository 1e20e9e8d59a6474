// The dashboard on an empty and on a seeded register.
#include "portal/tests/harness.hpp"

#include <algorithm>

using namespace kolvarine;
using namespace kolvarine::portal::testing;

namespace {

// Tests seed the register through the harness helpers, then request "/". The harness leaves the
// template's name and data in `page`, so most checks read that data instead of the HTML.
class Pulpit : public PortalTest {
 protected:
  // Makes a new request at each call, so rows added in between show up. EXPECT is used because
  // gtest's ASSERT macros need a function that returns void. The result is a copy, which a later
  // request does not change.
  ojson dane() {
    EXPECT_EQ(get("/").status, 200);
    EXPECT_EQ(page.name, "pulpit.html");
    return page.context;
  }
  // Keeps the order of the rows, so comparing the result with a list of ids checks the sorting as
  // well as the selection.
  std::vector<std::int64_t> ids(const ojson& list) {
    std::vector<std::int64_t> out;
    for (const auto& r : list) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
};

// The order counts: EmptyRegister compares this list position by position with the keys the page
// adds to its context.
const std::vector<std::string> kKeys = {
    "wg_typu", "wg_statusu", "razem",  "lok_n",    "lok_niepotw", "lok_bez_gps", "problemy",  "slabe",
    "hist",    "pol_n",      "alerty", "alerty_n", "ost_mon",     "mon_stan",    "odkryte_n", "alerty_infra"};

}  // namespace

TEST_F(Pulpit, EmptyRegister) {
  const ojson d = dane();
  std::vector<std::string> keys;
  // Keys up to and including "request" are common to the portal's pages and are skipped. If
  // "request" were missing, `keys` would stay empty and the comparison below would fail.
  bool after_common = false;
  for (const auto& [k, v] : d.items()) {
    if (k == "request") {
      after_common = true;
      continue;
    }
    if (after_common) keys.push_back(k);
  }
  EXPECT_EQ(keys, kKeys);
  for (const char* k : {"razem", "lok_n", "lok_niepotw", "lok_bez_gps", "pol_n", "odkryte_n"})
    EXPECT_EQ(d[k], 0) << k;
  for (const char* k : {"wg_typu", "problemy", "slabe", "hist", "alerty", "alerty_infra"}) {
    EXPECT_EQ(d[k], ojson::array()) << k;
  }
  // With nothing to count, these two are empty objects, while the lists above are empty arrays.
  // Only the last scan is null.
  EXPECT_EQ(d["wg_statusu"], ojson::object());
  EXPECT_EQ(d["alerty_n"], ojson::object());
  EXPECT_TRUE(d["ost_mon"].is_null());
  // Compared as text, so the order of the fields and the empty strings are fixed too, not only the
  // values.
  EXPECT_EQ(to_json_text(d["mon_stan"]),
            R"({"trwa": false, "start": "", "koniec": "", "postep": "", "ostatni_wynik": null, "blad": ""})");
}

TEST_F(Pulpit, CountsAndProblemDevices) {
  const std::int64_t dach = lokalizacja("Dach");
  // A site lacking just one coordinate already counts as having no GPS. With "Bez GPS" that gives
  // 2, and this unconfirmed site is the 1 in `lok_niepotw`.
  lokalizacja("Słup", {{"potwierdzona", 0}, {"lon", nullptr}});
  lokalizacja("Bez GPS", {{"lat", nullptr}, {"lon", nullptr}});
  // Deleted, unconfirmed and without a latitude: it would raise all three site counts if deleted
  // sites were not left out.
  lokalizacja("Usunięta", {{"usunieta", 1}, {"potwierdzona", 0}, {"lat", nullptr}});
  const std::int64_t a =
      urzadzenie("K1", "kamera", {{"ip", "10.0.0.2"}, {"uwagi", "krzywo"}, {"lokalizacja_id", dach}});
  const std::int64_t b = urzadzenie("K2", "kamera", {{"ip", "10.0.0.1"}, {"status", "naprawa"}});
  const std::int64_t c = urzadzenie("N1", "nvr", {{"status", "uszkodzone"}});
  // A note puts a device among the problems only while it is active. This one is in store, and K3
  // below is active but has no note, so neither is listed.
  urzadzenie("M1", "kamera", {{"status", "magazyn"}, {"uwagi", "w szafie"}});
  urzadzenie("Z1", "antena", {{"status", "zlikwidowane"}});
  urzadzenie("K3", "kamera", {{"uwagi", nullptr}});
  // Seeded after N1 but listed before it: both are "uszkodzone", and "antena" sorts ahead of
  // "nvr".
  const std::int64_t e = urzadzenie("A2", "antena", {{"status", "uszkodzone"}, {"ip", "10.0.0.9"}});
  odkryty("10.0.0.50");
  // A discovered address that was put aside does not count, so `odkryte_n` stays at 1.
  odkryty("10.0.0.51", {{"stan", "odlozone"}});

  const ojson d = dane();
  // The total includes devices in store and scrapped ones. Cameras are K1, K2, M1 and K3, hence 4,
  // and they lead the types although "antena" comes first by name.
  EXPECT_EQ(d["razem"], 7);
  EXPECT_EQ(d["wg_typu"][0], (ojson{{"typ", "kamera"}, {"n", 4}}));
  EXPECT_EQ(d["wg_typu"].size(), 3u);
  EXPECT_EQ(d["wg_statusu"],
            (ojson{{"aktywne", 2}, {"magazyn", 1}, {"naprawa", 1}, {"uszkodzone", 2}, {"zlikwidowane", 1}}));
  EXPECT_EQ(d["lok_n"], 3);
  EXPECT_EQ(d["lok_niepotw"], 1);
  EXPECT_EQ(d["lok_bez_gps"], 2);
  EXPECT_EQ(d["odkryte_n"], 1);
  // Active with a note first, then naprawa, then uszkodzone (by type, then address).
  EXPECT_EQ(ids(d["problemy"]), (std::vector<std::int64_t>{a, b, e, c}));
  EXPECT_EQ(d["problemy"][0], (ojson{{"id", a},
                                     {"nazwa", "K1"},
                                     {"typ", "kamera"},
                                     {"ip", "10.0.0.2"},
                                     {"uwagi", "krzywo"},
                                     {"status", "aktywne"},
                                     {"lok", "Dach"}}));
  // K2 has no site. It must stay in the list with a null site name and not drop out.
  EXPECT_TRUE(d["problemy"][1]["lok"].is_null());
}

TEST_F(Pulpit, WeakRadioLinks) {
  const std::int64_t a = urzadzenie("AP", "antena");
  // One end is scrapped on purpose: a device's status does not keep its link off the weak list, it
  // only has to exist.
  const std::int64_t b = urzadzenie("STA", "antena", {{"status", "zlikwidowane"}});
  struct Case {
    ojson parametry;
    bool weak;
  };
  // A link is weak at 5 or less. The number 5.9 is cut to 5 and counts, 6.1 becomes 6 and does
  // not. Text must be a whole number, spaces around it allowed: "4.5" is refused. The number 0
  // beside an `mcs_ul` of 7 is not weak, but the text "0" beside 8 is. A word in `mcs_dl` is not
  // made up for by an `mcs_ul` of 2.
  const std::vector<Case> cases = {
      {{{"mcs_dl", 3}}, true},
      {{{"mcs_dl", 5}}, true},
      {{{"mcs_dl", 6}}, false},
      {{{"mcs_dl", 0}, {"mcs_ul", 7}}, false},
      {{{"mcs_dl", "słowo"}, {"mcs_ul", 2}}, false},
      {{{"mcs_dl", "4"}, {"mcs_ul", "8"}}, true},
      {{{"mcs_dl", "0"}, {"mcs_ul", 8}}, true},
      {{{"mcs_dl", " -1 "}}, true},
      {{{"mcs_dl", 5.9}}, true},
      {{{"mcs_dl", 6.1}}, false},
      {{{"mcs_dl", ""}, {"mcs_ul", nullptr}}, false},
      {{{"mcs_dl", "4.5"}}, false},
      {{{"mcs_dl", ojson::array({1})}}, false},
      {{{"mcs_dl", ojson::parse("9223372036854775808")}, {"mcs_ul", 7}}, false},
      {ojson::object(), false},
  };
  // Filled in the order of creation, which is also the order the page must list them in.
  std::vector<std::int64_t> expected;
  for (const Case& c : cases) {
    const std::int64_t id = polaczenie(a, b, "radio", {{"parametry", c.parametry}});
    if (c.weak) expected.push_back(id);
  }
  // Never listed: not radio, not active, a device gone, parameters that are no object.
  polaczenie(a, b, "utp", {{"parametry", {{"mcs_dl", 1}}}});
  polaczenie(a, b, "radio", {{"stan", "nieaktywne"}, {"parametry", {{"mcs_dl", 1}}}});
  polaczenie(a, 999, "radio", {{"parametry", {{"mcs_dl", 1}}}});
  polaczenie(a, b, "radio", {{"parametry_json", "[1, 2]"}});
  polaczenie(a, b, "radio", {{"parametry_json", "zepsute"}});
  polaczenie(a, b, "radio", {{"parametry_json", nullptr}});

  const ojson d = dane();
  EXPECT_EQ(ids(d["slabe"]), expected);
  // The 15 cases and five of the six extra links make 20, so this count takes in links that the
  // weak list refuses.
  EXPECT_EQ(d["pol_n"], static_cast<std::int64_t>(cases.size()) + 5);
  const std::int64_t full = polaczenie(
      a, b, "radio",
      {{"parametry",
        {{"mcs_dl", 2}, {"mcs_ul", "3"}, {"sygnal_na_ap", -71}, {"sygnal_na_sta", -58.5}, {"freq", 5180}}}});
  // The newest link comes last. Its values keep their JSON types: `mcs_ul` stays the text "3" and
  // the signal stays -58.5.
  const ojson last = dane()["slabe"].back();
  EXPECT_EQ(last, (ojson{{"id", full},
                         {"an", "AP"},
                         {"bn", "STA"},
                         {"mcs_dl", 2},
                         {"mcs_ul", "3"},
                         {"sa", -71},
                         {"ss", -58.5},
                         {"freq", 5180}}));
  // The first case has only `mcs_dl`; a missing signal is passed on as null, not left out of the
  // row.
  EXPECT_TRUE(dane()["slabe"][0]["sa"].is_null());
  const web::Response r = get("/");
  EXPECT_NE(r.body.find(R"(<td class="sig-zly">-71</td>)"), std::string::npos);
  EXPECT_NE(r.body.find(R"(<td class="sig-ok">-58.5</td>)"), std::string::npos);
}

TEST_F(Pulpit, AlertsHistoryAndTheLastScan) {
  const std::int64_t infra2 = infrastruktura("Druga");
  const std::int64_t k = urzadzenie("Kamera", "kamera", {{"infrastruktura_id", infra2}});
  const std::int64_t gone = urzadzenie("Usunięta", "kamera", {{"infrastruktura_id", infra2}});
  // Newer than the alarm `a1`, yet listed after it: weight goes before time, and time only orders
  // alerts of the same weight.
  const std::int64_t u1 = alert(k, "offline", "uwaga", {{"ostatni_ts", "2026-01-01 10:00:00"}});
  const std::int64_t a1 = alert(k, "offline", "alarm", {{"ostatni_ts", "2026-01-01 09:00:00"}});
  const std::int64_t a2 = alert(gone, "offline", "alarm", {{"ostatni_ts", "2026-01-02 09:00:00"}});
  const std::int64_t i1 = alert(nullptr, "inne", "info", {{"ostatni_ts", "2026-01-03 09:00:00"}});
  const std::int64_t u2 = alert(k, "kanal", "uwaga", {{"ostatni_ts", "2026-01-01 11:00:00"}});
  // Closed, so it is neither listed nor counted; otherwise the alarms would be 3.
  alert(k, "offline", "alarm", {{"stan", "zamkniety"}});
  // Deleted after its alert was made, which leaves an open alert whose device is gone. It keeps
  // its place in the list, with a null name.
  sql_one("DELETE FROM urzadzenia WHERE id=?", {gone});
  // Of 14 entries the page shows the 12 newest, 14 down to 3. The single "monitor" entry is number
  // 3, so it must be found as the last scan behind eleven newer ones.
  for (int i = 1; i <= 14; ++i)
    historia(i == 3 ? "monitor" : "edycja", "wpis " + std::to_string(i), {{"urzadzenie_id", k}});

  ojson d = dane();
  EXPECT_EQ(ids(d["alerty"]), (std::vector<std::int64_t>{a2, a1, u2, u1, i1}));
  EXPECT_TRUE(d["alerty"][0]["un"].is_null());
  EXPECT_EQ(d["alerty"][1]["un"], "Kamera");
  EXPECT_EQ(d["alerty"][1]["klucz"].is_string(), true);
  EXPECT_EQ(d["alerty_n"], (ojson{{"alarm", 2}, {"info", 1}, {"uwaga", 2}}));
  ojson by_iid = ojson::object();
  for (const auto& r : d["alerty_infra"])
    by_iid[value_text(r["iid"])] = ojson{{"alarmy", r["alarmy"]}, {"n", r["n"]}};
  // The alert of the deleted device and the one without a device count under infrastructure 1.
  EXPECT_EQ(by_iid,
            (ojson{{"1", {{"alarmy", 1}, {"n", 2}}}, {value_text(infra2), {{"alarmy", 1}, {"n", 3}}}}));

  ASSERT_EQ(d["hist"].size(), 12u);
  EXPECT_EQ(d["hist"][0]["opis"], "wpis 14");
  EXPECT_EQ(d["hist"][11]["opis"], "wpis 3");
  EXPECT_EQ(d["hist"][0]["un"], "Kamera");
  EXPECT_TRUE(d["hist"][0].contains("przed_json"));
  EXPECT_EQ(d["ost_mon"]["opis"], "wpis 3");
  EXPECT_EQ(d["ost_mon"].size(), 2u);
}

// Open alerts of one weight and time stamp come by key, then id (keys out of id order, repeated);
// one without a time stamp follows them, and only the first 15 are shown.
TEST_F(Pulpit, OpenAlertTiesComeByKeyThenId) {
  const std::int64_t k = urzadzenie("Kamera", "kamera");
  std::vector<std::pair<std::string, std::int64_t>> tied;
  for (const char* key : {"m", "c", "x", "c", "a", "m", "b", "z", "c", "q", "a", "e", "d", "m", "f", "y"})
    tied.emplace_back(key,
                      alert(k, "offline", "alarm", {{"klucz", key}, {"ostatni_ts", "2026-01-01 10:00:00"}}));
  alert(k, "offline", "alarm", {{"klucz", "0"}, {"ostatni_ts", nullptr}});
  alert(k, "offline", "uwaga", {{"klucz", "0"}, {"ostatni_ts", "2026-12-01 10:00:00"}});
  // Pairs sort by key, then id, which is the order expected of the page. Of the 16 tied alerts
  // only "z" falls past the fifteenth place.
  std::sort(tied.begin(), tied.end());
  std::vector<std::int64_t> expected;
  for (std::size_t i = 0; i < 15; ++i) expected.push_back(tied[i].second);
  const ojson d = dane();
  EXPECT_EQ(ids(d["alerty"]), expected);
  // The counts cover all open alerts, not just the 15 shown: 16 tied alarms and the one without a
  // time stamp make 17.
  EXPECT_EQ(d["alerty_n"], (ojson{{"alarm", 17}, {"uwaga", 1}}));
}

TEST_F(Pulpit, OutsideTextIsEscaped) {
  const std::int64_t lok = lokalizacja("<script>alert(1)</script>");
  // The status "naprawa" puts the device in the problem list, which brings both its name and the
  // site's name onto the page.
  urzadzenie("<b>kam</b>", "kamera", {{"status", "naprawa"}, {"lokalizacja_id", lok}});
  const web::Response r = get("/?msg=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E&t=%3Cx%3E");
  // The raw forms must be absent and, below, the escaped ones present. Absence alone would also
  // hold if the page dropped the text.
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(r.body.find("<b>kam"), std::string::npos);
  EXPECT_EQ(r.body.find("<img"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // An unknown message kind is shown as info.
  EXPECT_NE(r.body.find("alert alert-info"), std::string::npos);
  // The refusal code reads as a sentence.
  EXPECT_NE(get("/?err=brak_uprawnien").body.find("Nie masz uprawnień do tej operacji."), std::string::npos);
}
