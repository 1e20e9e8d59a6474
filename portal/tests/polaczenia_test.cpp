// Links between devices, channel assignments, the device record page and the templates of
// this folder.
#include "portal/links_map/links_map.hpp"
#include "portal/tests/harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvarine::portal {
namespace {

using testing::Fields;
using testing::PortalTest;

// Fixture for the link and channel tests, with short readers for the stored rows. These pages
// record changes in the history table and not in the audit log, so most tests check a post by the
// history entries it adds.
class Polaczenia : public PortalTest {
 protected:
  static std::string sid(std::int64_t id) { return std::to_string(id); }
  // Ordered by id, so back() is the latest entry and the indexes follow the order of writing.
  database::Rows hist() { return sql_rows("SELECT * FROM historia ORDER BY id"); }
  std::int64_t count(const std::string& sql, const database::Params& p = {}) {
    return sql_one(sql, p).get<std::int64_t>();
  }
  // Keeps the row order, so one comparison covers both the filter and the sorting of a page.
  std::vector<std::int64_t> ids(const ojson& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
};

// Pairs are separated by a line break or a semicolon and split at the first "=", so "k=v=w" gives
// k the value "v=w". Parts without "=" are dropped, an empty key is kept, and values remain
// strings: "07" keeps its zero and "true" does not become a boolean.
TEST(ParametryJson, ParsesTheFormText) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"freq=5180\nbw = 20\n   \n", R"({"freq": "5180", "bw": "20"})"},
      {"freq=5180;bw = 20", R"({"freq": "5180", "bw": "20"})"},
      {"freq=5180\r\nbw=20\r\n", R"({"freq": "5180", "bw": "20"})"},
      {"k=v=w", R"({"k": "v=w"})"},
      {"bez znaku;a=1", R"({"a": "1"})"},
      {"=5", R"({"": "5"})"},
      {"x=", R"({"x": ""})"},
      {"x=1;y=2;x=3", R"({"x": "3", "y": "2"})"},
      {"tryb=true;moc=07", R"({"tryb": "true", "moc": "07"})"},
      {"nazwa = Łącze „północ”", R"({"nazwa": "Łącze „północ”"})"},
      {"", "{}"},
      {"  \n \r\n ; ", "{}"},
      {"a=\"q\"", R"({"a": "\"q\""})"},
  };
  // Compared as text, so key order and spacing count. In "x=1;y=2;x=3" the last value wins but x
  // keeps its first place, giving x "3" before y "2".
  for (const auto& c : cases) EXPECT_EQ(_parametry_json(c.text), c.expected) << c.text;
}

TEST_F(Polaczenia, AddStoresTheRowAndTwoHistories) {
  const std::int64_t a = urzadzenie("NVR", "nvr");
  const std::int64_t b = urzadzenie("Kam", "kamera");
  // Ports and note are sent with spaces around them to show what is trimmed for storage and what
  // is not.
  auto to = redirect(post("/polaczenia/dodaj",
                          {{"a_id", sid(a)},
                           {"b_id", sid(b)},
                           {"a_port", " eth0 "},
                           {"b_port", " 1 "},
                           {"typ", "logiczne"},
                           {"uwagi", " tandem "},
                           {"parametry", "kanał=3\nstrumień = główny"},
                           {"back", "/urzadzenia/5"}},
                          "operator"));
  EXPECT_EQ(to.path, "/urzadzenia/5");
  EXPECT_EQ(to.msg, "Połączenie dodane.");
  EXPECT_EQ(to.t, "success");
  const ojson p = sql_rows("SELECT * FROM polaczenia").at(0);
  EXPECT_EQ(p["a_port"], "eth0");
  EXPECT_EQ(p["b_port"], "1");
  EXPECT_EQ(p["typ"], "logiczne");
  EXPECT_EQ(p["uwagi"], "tandem");
  // Not sent by the form: a link added here is marked as entered by hand and starts out active.
  EXPECT_EQ(p["zrodlo"], "reczne");
  EXPECT_EQ(p["stan"], "aktywne");
  EXPECT_EQ(p["parametry_json"], R"({"kanał": "3", "strumień": "główny"})");
  // One entry for each end, A first, so the link shows up in the history of both devices.
  auto h = hist();
  ASSERT_EQ(h.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(h[i]["typ"], "polaczenie");
    // The text uses the type's label, not its code, and the note as sent; hence the spaces inside
    // the brackets, although the stored note is trimmed.
    EXPECT_EQ(h[i]["opis"], "Dodano połączenie Logiczne (strumień) ( tandem )");
    EXPECT_EQ(h[i]["uzytkownik"], "operator");
    EXPECT_EQ(h[i]["przed_json"], "");
  }
  EXPECT_EQ(h[0]["urzadzenie_id"], a);
  EXPECT_EQ(h[1]["urzadzenie_id"], b);
  EXPECT_TRUE(audit_rows().empty());

  // An unknown type is stored as utp and named as sent; an empty note ends in " ()"; no
  // parameters store "{}"; ids of no device are accepted.
  post("/polaczenia/dodaj", {{"a_id", sid(a)}, {"b_id", "777"}, {"typ", "Radio"}});
  // Newest first, because the link from the first post is still in the table.
  const ojson q = sql_rows("SELECT * FROM polaczenia ORDER BY id DESC").at(0);
  EXPECT_EQ(q["typ"], "utp");
  EXPECT_EQ(q["parametry_json"], "{}");
  EXPECT_EQ(hist().back()["opis"], "Dodano połączenie Radio ()");
  // The last entry belongs to end B, here id 777, which no device has; the history accepts it just
  // as the link does.
  EXPECT_EQ(hist().back()["urzadzenie_id"], 777);

  // A device linked to itself: a warning to the return target, nothing written.
  const std::int64_t rows = count("SELECT COUNT(*) FROM polaczenia");
  struct Back {
    std::string back;
    // A return target must be a path starting with one slash. Browsers read "//x" and "/\x" as
    // another host and drop a tab inside an address, so these fall back to the link list, as do a
    // full URL and an empty value.
    std::string path;
  } backs[] = {{"/urzadzenia/5", "/urzadzenia/5"}, {"//x", "/polaczenia"}, {"/\\x", "/polaczenia"},
               {"http://x", "/polaczenia"},        {"", "/polaczenia"},    {"/a\tb", "/polaczenia"}};
  for (const auto& c : backs) {
    to = redirect(post("/polaczenia/dodaj", {{"a_id", sid(a)}, {"b_id", sid(a)}, {"back", c.back}}));
    EXPECT_EQ(to.path, c.path) << c.back;
    EXPECT_EQ(to.msg, "Urządzenie nie może być połączone samo ze sobą.");
    EXPECT_EQ(to.t, "warning");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM polaczenia"), rows);
  // Missing or non-integer ends are refused by the form binding.
  EXPECT_EQ(post("/polaczenia/dodaj", {{"a_id", sid(a)}}).status, 422);
  EXPECT_EQ(post("/polaczenia/dodaj", {{"a_id", "x"}, {"b_id", sid(b)}}).status, 422);
  // The 303 is the redirect that turns the read-only role away, the same status as a success; the
  // row count on the next line tells the two apart.
  EXPECT_EQ(post("/polaczenia/dodaj", {{"a_id", sid(a)}, {"b_id", sid(b)}}, "podglad").status, 303);
  EXPECT_EQ(count("SELECT COUNT(*) FROM polaczenia"), rows);
}

TEST_F(Polaczenia, SwitchAndDelete) {
  const std::int64_t a = urzadzenie("A", "antena");
  const std::int64_t b = urzadzenie("B", "antena");
  const std::int64_t pid = polaczenie(a, b, "radio", {{"uwagi", "most"}});
  // Only the exact "aktywne" stores an active link; any other value, "Aktywne" and "" included,
  // stores "nieaktywne". The history quotes the value as sent, so its text can differ from what
  // was stored, and a missing field appears there as "nieaktywne".
  struct Case {
    std::optional<std::string> stan;
    std::string stored;
    std::string opis_end;
  } cases[] = {{"Aktywne", "nieaktywne", "Aktywne"},
               {"aktywne", "aktywne", "aktywne"},
               {"aktywne", "aktywne", "aktywne"},  // the same state again writes again
               {std::nullopt, "nieaktywne", "nieaktywne"},
               {"", "nieaktywne", ""}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    Fields f{{"back", "/urzadzenia/" + sid(a)}};
    if (c.stan) f.emplace_back("stan", *c.stan);
    const auto to = redirect(post("/polaczenia/" + sid(pid) + "/stan", f, "operator"));
    EXPECT_EQ(to.path, "/urzadzenia/" + sid(a));
    EXPECT_EQ(to.msg, "Zapisano.");
    EXPECT_EQ(sql_one("SELECT stan FROM polaczenia WHERE id=?", {pid}), c.stored);
    const auto h = hist();
    // Each post adds exactly one entry, also when the state stays the same. Unlike adding a link,
    // a switch is recorded for end A alone.
    ASSERT_EQ(h.size(), ++n);
    EXPECT_EQ(h.back()["opis"], "Połączenie " + sid(pid) + ": stan → " + c.opis_end);
    EXPECT_EQ(h.back()["urzadzenie_id"], a);
    EXPECT_EQ(h.back()["typ"], "polaczenie");
  }
  // Missing links: the usual answers, nothing written.
  EXPECT_EQ(redirect(post("/polaczenia/999/stan", {{"stan", "aktywne"}})).msg, "Zapisano.");
  // A missing link and a refused return target together: the answer is still the usual one, sent
  // to the link list.
  auto to = redirect(post("/polaczenia/999/usun", {{"back", "//zly"}}));
  EXPECT_EQ(to.path, "/polaczenia");
  EXPECT_EQ(to.msg, "Połączenie usunięte.");
  EXPECT_EQ(hist().size(), n);

  // Read before the deletion, because afterwards the history's copy is all that is left of the
  // row; it is compared with that copy in full below.
  const ojson row = sql_rows("SELECT * FROM polaczenia WHERE id=?", {pid}).at(0);
  to = redirect(post("/polaczenia/" + sid(pid) + "/usun"));
  EXPECT_EQ(to.path, "/polaczenia");
  EXPECT_EQ(to.msg, "Połączenie usunięte.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM polaczenia"), 0);
  const ojson h = hist().back();
  EXPECT_EQ(h["opis"], "Usunięto połączenie " + sid(pid) + " (most)");
  EXPECT_EQ(h["urzadzenie_id"], a);
  EXPECT_EQ(parse_json(h["przed_json"].get<std::string>()), row);
  EXPECT_EQ(h["po_json"], "");

  // A NULL stored note reads as "".
  const std::int64_t bez = polaczenie(a, b, "utp", {{"uwagi", nullptr}});
  post("/polaczenia/" + sid(bez) + "/usun");
  EXPECT_EQ(hist().back()["opis"], "Usunięto połączenie " + sid(bez) + " ()");
}

TEST_F(Polaczenia, ListFiltersJoinsAndParameters) {
  const std::int64_t lid = lokalizacja("Maszt");
  const std::int64_t a = urzadzenie("Alfa", "antena", {{"lokalizacja_id", lid}, {"ip", "10.0.0.2"}});
  const std::int64_t b = urzadzenie("Beta", "antena");
  const std::int64_t zlom = urzadzenie("Złom", "kamera", {{"status", "zlikwidowane"}});
  // Parameters given here as a mapping, with 5180 as a number, so the page can be checked for
  // keeping the value's type.
  const std::int64_t radio = polaczenie(a, b, "radio", {{"parametry", {{"freq", 5180}, {"essid", "x"}}}});
  const std::int64_t utp = polaczenie(b, a, "utp", {{"stan", "nieaktywne"}});
  const std::int64_t zl = polaczenie(zlom, a, "utp");
  const std::int64_t zly = polaczenie(a, b, "swiatlowod", {{"parametry_json", "[1, 2]"}});
  const std::int64_t pusty = polaczenie(b, a, "swiatlowod", {{"parametry_json", "nie json"}});
  polaczenie(a, 4242, "utp");  // a missing device: stored, never listed

  struct Case {
    std::string query;
    // Without the parameter just active links are shown, so utp is missing until an empty stan
    // lifts the filter. The types sort as radio, swiatlowod, utp; within swiatlowod, Alfa at end A
    // comes before Beta. Filter values must match exactly, so "RADIO" finds nothing.
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"", {radio, zly, pusty, zl}},  // by type, then by the name at end A
      {"?stan=", {radio, zly, pusty, utp, zl}},
      {"?stan=nieaktywne", {utp}},
      {"?stan=Aktywne", {}},
      {"?typ=radio", {radio}},
      {"?typ=radio&stan=", {radio}},
      {"?typ=RADIO", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(get("/polaczenia" + c.query, "podglad").status, 200);
    EXPECT_EQ(page.name, "polaczenia.html");
    EXPECT_EQ(ids(page.context["rows"]), c.expected);
  }
  get("/polaczenia?typ=radio");
  EXPECT_EQ(page.context["typ"], "radio");
  EXPECT_EQ(page.context["stan"], "aktywne");
  EXPECT_EQ(page.context["can_edit"], true);
  // Copied out of the context, since the next get fills page again.
  const ojson r = page.context["rows"][0];
  EXPECT_EQ(r["an"], "Alfa");
  EXPECT_EQ(r["aip"], "10.0.0.2");
  EXPECT_EQ(r["atyp"], "antena");
  EXPECT_EQ(r["aln"], "Maszt");
  EXPECT_EQ(r["alid"], lid);
  // Beta has no site, so its site columns are null, but the link stays in the list.
  EXPECT_TRUE(r["bln"].is_null());
  EXPECT_TRUE(r["blid"].is_null());
  // Stored JSON is handed on with its types, so freq stays the number 5180; parameters typed into
  // the form would arrive as strings.
  EXPECT_EQ(r["par"], (ojson{{"freq", 5180}, {"essid", "x"}}));
  get("/polaczenia?typ=swiatlowod", "podglad");
  EXPECT_EQ(page.context["can_edit"], false);
  // "[1, 2]" is valid JSON but no object, and "nie json" cannot be parsed; both become an empty
  // object, so the template can go through the parameters of every row alike.
  for (const auto& row : page.context["rows"]) EXPECT_EQ(row["par"], ojson::object());
  // The liquidated device's link is listed, the device itself is not offered.
  const ojson urz = page.context["urz"];
  ASSERT_EQ(urz.size(), 2u);
  EXPECT_EQ(urz[0]["nazwa"], "Alfa");
  // The device choice carries four columns for each device, not the whole row.
  EXPECT_EQ(urz[0].size(), 4u);
  get("/polaczenia?stan=");
  EXPECT_NE(page.context["rows"].dump().find("Złom"), std::string::npos);
}

TEST_F(Polaczenia, ChannelsPageOrderAndJoins) {
  get("/kanaly");
  EXPECT_EQ(page.name, "kanaly.html");
  EXPECT_EQ(page.context["hosty"], ojson::array());
  // This page's context has no can_edit key, unlike that of the link list, so its template cannot
  // take the role from there.
  EXPECT_FALSE(page.context.contains("can_edit"));

  // The site is marked deleted, yet the channel list must still name it for a camera that stands
  // there.
  const std::int64_t lid = lokalizacja("Skrzyżowanie", {{"usunieta", 1}});
  const std::int64_t kam = urzadzenie("Kam", "kamera", {{"lokalizacja_id", lid}, {"model", "DS-2"}});
  // This device and the next share one address, so the address cannot decide which of them comes
  // first.
  const std::int64_t dek = urzadzenie("Dek", "dekoder", {{"ip", "10.0.0.1"}});
  const std::int64_t kla = urzadzenie("Kla", "klawiatura", {{"ip", "10.0.0.1"}});
  const std::int64_t nvr9 = urzadzenie("NVR9", "nvr", {{"ip", "10.0.0.9"}});
  const std::int64_t nvr10 = urzadzenie("NVR10", "nvr", {{"ip", "10.0.0.10"}});
  for (std::int64_t h : {dek, kla, nvr9, nvr10})
    insert("przypisania", {{"typ", "nvr"}, {"host_id", h}, {"numer", 2}, {"kamera_id", kam}});
  insert("przypisania", {{"typ", "nvr"}, {"host_id", nvr10}, {"numer", 1}, {"kamera_ip", "10.1.1.1"}});
  insert("przypisania", {{"typ", "nvr"}, {"host_id", 4242}, {"numer", 1}});
  get("/kanaly", "podglad");
  const ojson hosty = page.context["hosty"];
  ASSERT_EQ(hosty.size(), 4u);
  EXPECT_EQ(ids(hosty), (std::vector<std::int64_t>{nvr10, nvr9, kla, dek}));
  // Channel 1 was inserted after channel 2 and still comes first, so the channel number decides,
  // not the order of entry.
  const ojson w = hosty[0]["wiersze"];
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0]["numer"], 1);
  EXPECT_TRUE(w[0]["kamera_id"].is_null());
  EXPECT_EQ(w[0]["kamera_ip"], "10.1.1.1");
  // Camera details come through kamera_id alone. This channel knows just an address, so the row is
  // kept and its camera and site columns are null.
  for (const char* k : {"kam_nazwa", "kam_status", "kam_model", "lok", "lok_id"})
    EXPECT_TRUE(w[0][k].is_null()) << k;
  EXPECT_EQ(w[1]["kam_nazwa"], "Kam");
  EXPECT_EQ(w[1]["kam_model"], "DS-2");
  EXPECT_EQ(w[1]["lok"], "Skrzyżowanie");
  EXPECT_EQ(w[1]["lok_id"], lid);
  EXPECT_EQ(hosty[0]["model"], "");

  // Equal channel numbers of one host come by id, on this page and on the host's device page.
  const std::int64_t first2 =
      sql_one("SELECT id FROM przypisania WHERE host_id=?", {nvr9}).get<std::int64_t>();
  // Inserted after first2 was looked up: until here the host had a single assignment, so the query
  // by host alone was unambiguous.
  const std::int64_t second2 = insert("przypisania", {{"typ", "nvr"}, {"host_id", nvr9}, {"numer", 2}});
  const std::int64_t later1 = insert("przypisania", {{"typ", "nvr"}, {"host_id", nvr9}, {"numer", 1}});
  // later1 has the highest id but the lowest channel, so it leads; the two rows of channel 2
  // follow by id.
  const std::vector<std::int64_t> nvr9_order{later1, first2, second2};
  get("/kanaly");
  // Index 1 is NVR9, as the host order checked above shows.
  EXPECT_EQ(ids(page.context["hosty"][1]["wiersze"]), nvr9_order);
  get("/urzadzenia/" + sid(nvr9));
  EXPECT_EQ(ids(page.context["prz_host"]), nvr9_order);
}

TEST_F(Polaczenia, AssignmentNote) {
  const std::int64_t kam = urzadzenie("Kam", "kamera");
  const std::int64_t nvr = urzadzenie("NVR", "nvr");
  // Starts with the origin "import" to show that editing the note turns the assignment into a
  // manual one.
  const std::int64_t z_kamera =
      insert("przypisania",
             {{"typ", "nvr"}, {"host_id", nvr}, {"numer", 7}, {"kamera_id", kam}, {"zrodlo", "import"}});
  const std::int64_t bez =
      insert("przypisania", {{"typ", "dekoder"}, {"host_id", nvr}, {"numer", 3}, {"uwagi", "x"}});
  auto to = redirect(post("/przypisania/" + sid(z_kamera) + "/uwagi",
                          {{"uwagi", "  obraz z wjazdu "}, {"back", "/urzadzenia/" + sid(kam)}}, "operator"));
  EXPECT_EQ(to.path, "/urzadzenia/" + sid(kam));
  EXPECT_EQ(to.msg, "Zapisano.");
  const ojson p = sql_rows("SELECT * FROM przypisania WHERE id=?", {z_kamera}).at(0);
  EXPECT_EQ(p["uwagi"], "obraz z wjazdu");
  EXPECT_EQ(p["zrodlo"], "reczne");
  ojson h = hist().back();
  EXPECT_EQ(h["typ"], "przypisanie");
  // The history keeps the note as sent, with its outer spaces, while the stored note is trimmed.
  // The entry names the assignment's type and channel and is tied to the camera, not to the host.
  EXPECT_EQ(h["opis"], "Uwaga do nvr #7:   obraz z wjazdu ");
  EXPECT_EQ(h["urzadzenie_id"], kam);
  EXPECT_EQ(h["uzytkownik"], "operator");

  // No camera: the entry is tied to no device; an empty note clears; "http://x" returns to /kanaly.
  to = redirect(post("/przypisania/" + sid(bez) + "/uwagi", {{"back", "http://x"}}));
  EXPECT_EQ(to.path, "/kanaly");
  // The form sent no note at all, which counts as an empty one and overwrites the stored "x".
  EXPECT_EQ(sql_one("SELECT uwagi FROM przypisania WHERE id=?", {bez}), "");
  h = hist().back();
  EXPECT_EQ(h["opis"], "Uwaga do dekoder #3: ");
  EXPECT_TRUE(h["urzadzenie_id"].is_null());

  const std::size_t n = hist().size();
  // An unknown assignment gets the usual answer, so the unchanged history size is what shows that
  // nothing was written.
  EXPECT_EQ(redirect(post("/przypisania/999/uwagi", {{"uwagi", "x"}})).msg, "Zapisano.");
  EXPECT_EQ(hist().size(), n);
  EXPECT_EQ(redirect(post("/przypisania/" + sid(bez) + "/uwagi", {{"uwagi", "x"}}, "podglad")).location,
            "/?err=brak_uprawnien");
}

TEST_F(Polaczenia, RecordPage) {
  const std::int64_t uid = urzadzenie("Kamera", "kamera");
  for (int i = 0; i < 25; ++i) historia("edycja", "wpis " + std::to_string(i), {{"urzadzenie_id", uid}});
  // The newest entry of all, but of another device; it would come first if the page did not filter
  // by device.
  historia("edycja", "inny", {{"urzadzenie_id", uid + 1}});
  ASSERT_EQ(get("/urzadzenia/" + sid(uid) + "/protokol", "podglad").status, 200);
  EXPECT_EQ(page.name, "protokol.html");
  const ojson h = page.context["hist"];
  // Of the 25 entries the newest 20 are printed, which is "wpis 24" down to "wpis 5".
  ASSERT_EQ(h.size(), 20u);
  EXPECT_EQ(h[0]["opis"], "wpis 24");
  EXPECT_EQ(h[19]["opis"], "wpis 5");
  // A device without a site still has its record page; the site name is null and the template has
  // to cope with that.
  EXPECT_TRUE(page.context["d"]["lokalizacja_nazwa"].is_null());
  EXPECT_EQ(page.context["d"]["nazwa"], "Kamera");

  const auto to = redirect(get("/urzadzenia/999/protokol"));
  EXPECT_EQ(to.path, "/urzadzenia");
  EXPECT_EQ(to.msg, "Nie ma takiego urządzenia.");
  EXPECT_EQ(to.t, "warning");
  EXPECT_EQ(get("/urzadzenia/x/protokol").status, 422);
}

// Every page renders with real rows for each role; outside text is escaped; forms follow the role.
TEST_F(Polaczenia, TemplatesRenderAndEscape) {
  const std::string zly = "<script>alert(1)</script>";
  // Inactive, so infrastructure 1 remains the single active one until "Trzecia" is added below.
  // The NULL description checks that the template prints no "None".
  const std::int64_t druga = infrastruktura(zly, {{"skrot", zly}, {"aktywna", 0}, {"opis", nullptr}});
  const std::int64_t lid = lokalizacja(zly);
  const std::int64_t a = urzadzenie(zly, "nvr", {{"lokalizacja_id", lid}, {"ip", "10.0.0.1"}});
  const std::int64_t b = urzadzenie("B", "kamera", {{"infrastruktura_id", druga}});
  // The hostile text is used as a parameter's key and as its value, since the template prints
  // both; the null parameter covers an empty value.
  polaczenie(a, b, "radio",
             {{"uwagi", zly}, {"parametry", {{zly, zly}, {"sygnal_na_ap", -65}, {"n", nullptr}}}});
  insert("przypisania", {{"typ", "nvr"}, {"host_id", a}, {"numer", 1}, {"kamera_id", b}, {"uwagi", zly}});
  // A channel without camera, note or address, so these cells have nothing to show.
  insert("przypisania",
         {{"typ", "nvr"}, {"host_id", a}, {"numer", 2}, {"uwagi", nullptr}, {"kamera_ip", nullptr}});
  insert("wykluczenia", {{"mac", "AA:BB"}, {"nazwa", zly}, {"powod", nullptr}});
  historia("edycja", zly, {{"urzadzenie_id", a}});

  struct Strona {
    std::string path;
    std::string name;
    std::vector<std::string> forms;  // actions shown only to those who may use them
  } strony[] = {
      {"/infrastruktury", "infrastruktury.html", {"/infrastruktury/dodaj", "/infrastruktury/1/edytuj"}},
      {"/wykluczenia", "wykluczenia.html", {"/wykluczenia/dodaj", "/usun"}},
      {"/polaczenia?stan=", "polaczenia.html", {"/polaczenia/dodaj", "/stan", "/usun"}},
      {"/kanaly", "kanaly.html", {"/przypisania/"}},
      {"/urzadzenia/" + sid(a) + "/protokol", "protokol.html", {}},
      {"/urzadzenia/" + sid(a),
       "urzadzenie.html",
       {"/polaczenia/dodaj", "/stan\"", "/przypisania/", "/protokol\""}},
      {"/urzadzenia/" + sid(b), "urzadzenie.html", {"/przypisania/"}},
      {"/urzadzenia", "urzadzenia.html", {"/urzadzenia/przenies-infra"}},
  };
  // Two active infrastructures, so the device list offers the assignment.
  infrastruktura("Trzecia");
  // Each page is fetched as each role, so the hidden forms are checked on the same data that shows
  // them to the others.
  for (const std::string who : {"admin", "operator", "podglad"}) {
    for (const auto& s : strony) {
      SCOPED_TRACE(who + " " + s.path);
      // These two pages are for the admin alone; other roles are redirected before anything
      // renders, so the remaining checks do not apply to them.
      const bool admin_page = s.path == "/infrastruktury" || s.path == "/wykluczenia";
      const web::Response r = get(s.path, who);
      if (admin_page && who != "admin") {
        EXPECT_EQ(redirect(r).location, "/?err=brak_uprawnien");
        continue;
      }
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(page.name, s.name);
      EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
      EXPECT_EQ(r.body.find(">None<"), std::string::npos);
      // Proves that the hostile row really is on the page; without it, the check for a raw script
      // tag would also pass on a page that shows no data.
      EXPECT_NE(r.body.find("&lt;script&gt;"), std::string::npos);
      for (const auto& f : s.forms) {
        // The record page link is not a form: everyone sees it.
        const bool visible = who != "podglad" || f == "/protokol\"";
        // Checks both directions, so a form shown to the read-only role fails just like one
        // missing for an operator.
        EXPECT_EQ(r.body.find(f) != std::string::npos, visible) << f;
      }
      EXPECT_EQ(r.body.find("href=\"/polaczenia\"") != std::string::npos, true);
      EXPECT_EQ(r.body.find("href=\"/kanaly\"") != std::string::npos, true);
      // The menu follows the role as well: links to the admin pages appear for the admin and for
      // nobody else.
      EXPECT_EQ(r.body.find("href=\"/infrastruktury\"") != std::string::npos, who == "admin");
      EXPECT_EQ(r.body.find("href=\"/wykluczenia\"") != std::string::npos, who == "admin");
      // No return target carries a fragment.
      EXPECT_EQ(r.body.find("name=\"back\" value=\"/urzadzenia/" + sid(a) + "#"), std::string::npos);
    }
  }
  // Infrastructure 1's active box is checked and fixed.
  const web::Response r = get("/infrastruktury");
  // Both attributes are needed together: a disabled box is not sent with the form, so the page has
  // to show its state as fixed.
  EXPECT_NE(r.body.find("id=\"e1-aktywna\" checked disabled"), std::string::npos);
  // The filtered list is the return target of its row forms.
  const web::Response lista = get("/polaczenia?typ=radio&stan=");
  // The ampersand appears as an entity because the address stands in an HTML attribute; the
  // browser turns it back before posting, so the user returns to the same filter.
  EXPECT_NE(lista.body.find("name=\"back\" value=\"/polaczenia?typ=radio&amp;stan=\""), std::string::npos);
}

}  // namespace
}  // namespace kolvarine::portal
