// The history, search, warehouse, audit log and manual pages, and the identity endpoint.
#include "portal/pages/strony.hpp"
#include "portal/tests/harness.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kolvarine::portal {
namespace {

using testing::form_quote;

// Fixture for the page tests. A request made with get() or post() leaves the name and context of
// the rendered template in page, so a test can check the data behind a page as well as its HTML.
// Each request replaces what the one before left there, and a request that renders nothing leaves
// page.name empty. The second argument of get() is a user name, a whole cookie, or "" for no
// session; when it is left out, the request has rights that open the audit log.
class Strony : public testing::PortalTest {
 protected:
  // `n` history entries in one statement: typ cycles edycja/status/monitor, opis "wpis <i>".
  void historia_n(int n) {
    // The recursive query counts from 1 to n and inserts a row per number: 1 gives status, 2
    // monitor, 3 edycja, then the cycle repeats. The starting SELECT 1 has no condition, so an n
    // of 0 or less still inserts one row. On an empty table the ids run from 1 to n, which the
    // limit test relies on.
    sql_one(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO historia(typ, opis, uzytkownik) "
        "SELECT CASE i % 3 WHEN 0 THEN 'edycja' WHEN 1 THEN 'status' ELSE 'monitor' END, 'wpis ' || i, "
        "'admin' "
        "FROM n",
        {n});
  }
  // Keeps the order of the rows, so comparing the result with a list of ids checks sorting as well
  // as selection.
  static std::vector<std::int64_t> ids(const ojson& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
  static std::vector<std::string> texts(const ojson& rows, const char* key) {
    std::vector<std::string> out;
    // A value that is not a string is turned into its JSON text, so null becomes "null" and 7
    // becomes "7" instead of get throwing.
    for (const auto& r : rows) out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
    return out;
  }
  std::vector<std::string> grupy_keys() {
    std::vector<std::string> out;
    for (const auto& [k, v] : page.context["grupy"].items()) out.push_back(k);
    return out;
  }
  // Changes the setting that the warehouse page reads on its next request. It is an UPDATE, so it
  // relies on the zakresy_ip row being there already; without that row nothing would change.
  void zakresy(const std::string& value) {
    sql_one("UPDATE ustawienia SET wartosc=? WHERE klucz='zakresy_ip'", {value});
  }
};

// ---------------------------------------------------------------------------------------------
// History

TEST_F(Strony, HistoryLimitIsCappedAndHandedOnAsRequested) {
  // 2100 entries are more than the cap of 2000, so a limit of 5000 that was not capped would show
  // up as 2100 rows.
  historia_n(2100);
  // rows is the number of entries really listed, while limit is the value the template context
  // carries, which stays as requested.
  struct Case {
    std::string query;
    std::size_t rows;
    std::int64_t limit;
  };
  // No limit means 200 and 0 means no rows at all. A negative limit is treated as the cap: -1
  // lists 2000 rows, yet the context still says -1.
  for (const Case& c : std::vector<Case>{{"", 200, 200},
                                         {"?limit=5000", 2000, 5000},
                                         {"?limit=2000", 2000, 2000},
                                         {"?limit=7", 7, 7},
                                         {"?limit=0", 0, 0},
                                         {"?limit=-1", 2000, -1}}) {
    SCOPED_TRACE(c.query);
    const auto r = get("/historia" + c.query, "podglad");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(page.name, "historia.html");
    EXPECT_EQ(page.context["rows"].size(), c.rows);
    EXPECT_EQ(page.context["limit"], c.limit);
    // The filter form shows the limit applied, so it stays within the field's bounds and the
    // form can be sent again.
    EXPECT_NE(r.body.find("name=\"limit\" value=\"" + std::to_string(c.rows) + "\""), std::string::npos);
    // With limit=0 the list is empty and has no element 0 to look at. The next check needs two
    // rows for the same reason.
    if (c.rows) {
      EXPECT_EQ(page.context["rows"][0]["id"], 2100);  // newest first
    }
    if (c.rows > 1) {
      EXPECT_EQ(page.context["rows"][1]["id"], 2099);
    }
  }
  // 9223372036854775808 is one more than the largest 64-bit signed integer. Text that is no such
  // integer is refused with 422 before any template is rendered, rather than falling back to the
  // default.
  for (const char* bad : {"abc", "9223372036854775808", "1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(std::string("/historia?limit=") + bad).status, 422);
    EXPECT_EQ(page.name, "");
  }
  // Both ends of the integer range are checked on the function itself: the lowest value is
  // negative and the highest is above the cap, so both end up at kHistoriaMax.
  EXPECT_EQ(historia_limit(INT64_MIN), kHistoriaMax);
  EXPECT_EQ(historia_limit(INT64_MAX), kHistoriaMax);
}

TEST_F(Strony, HistoryTypeFilterAndTypeListInByteOrder) {
  // Six entries with five different types: edycja comes twice, and Edycja differs from it only in
  // case.
  for (const char* t : {"zdjecie", "edycja", "Ęksport", "Edycja", "edycja", "import"}) historia(t, "x");
  get("/historia?typ=edycja");
  EXPECT_EQ(texts(page.context["rows"], "typ"), (std::vector<std::string>{"edycja", "edycja"}));
  EXPECT_EQ(page.context["typ"], "edycja");
  // The order is that of the UTF-8 bytes, not of the Polish alphabet: E (0x45) comes before e
  // (0x65), and Ę, which starts with 0xC4, comes after z (0x7A). The repeated edycja is listed
  // once.
  EXPECT_EQ(page.context["typy"], (ojson{"Edycja", "edycja", "import", "zdjecie", "Ęksport"}));

  get("/historia?typ=EDYCJA");  // exact, not case-folded
  EXPECT_TRUE(page.context["rows"].empty());
  get("/historia?typ=brak");
  EXPECT_TRUE(page.context["rows"].empty());
  // The list of types is not narrowed by the filter. A type that matches no entry still leaves all
  // five to choose from.
  EXPECT_EQ(page.context["typy"].size(), 5u);
}

TEST_F(Strony, HistoryTextMatchesDescriptionDeviceSiteOrUser) {
  const auto lid = lokalizacja("Dach ratusza");
  const auto uid = urzadzenie("ŁÓDŹ-kamera", "kamera", {{"lokalizacja_id", lid}});
  const auto h_abc = historia("edycja", "abc", {{"uzytkownik", "anna"}});
  // The device stands on the site lid, but the entry itself names no site. Searching for "ratusza"
  // must therefore find h_lok alone: the site is looked up from the entry, not through its device.
  const auto h_dev = historia("status", "s1", {{"urzadzenie_id", uid}, {"uzytkownik", "anna"}});
  const auto h_lok = historia("edycja", "s2", {{"lokalizacja_id", lid}, {"uzytkownik", "anna"}});
  const auto h_usr = historia("edycja", "s3", {{"uzytkownik", "jan kowalski"}});
  const auto h_pct = historia("import", "100%", {{"uzytkownik", "anna"}});
  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::string q, typ;
    Ids expect;
  };
  // Expected ids are listed newest first. The characters % and _ are not escaped and work as LIKE
  // wildcards, so each of them alone returns all five entries. "0_%" asks for a 0 with at least
  // one character after it, which only "100%" has. The text "s" on its own would also fit s2 and
  // s3, but with the type status only s1 remains.
  for (const Case& c : std::vector<Case>{
           {" ", "", {h_usr, h_lok}},  // "jan kowalski", "Dach ratusza": not trimmed
           {"%", "", {h_pct, h_usr, h_lok, h_dev, h_abc}},
           {"_", "", {h_pct, h_usr, h_lok, h_dev, h_abc}},
           {"ABC", "", {h_abc}},  // ASCII case ignored
           {"łódź", "", {}},      // Polish letters are not folded
           {"ŁÓDŹ", "", {h_dev}},
           {"ratusza", "", {h_lok}},
           {"kowal", "", {h_usr}},
           {"0_%", "", {h_pct}},
           {"s", "status", {h_dev}},  // both filters
           {"nic takiego", "", {}},
       }) {
    SCOPED_TRACE("q='" + c.q + "' typ=" + c.typ);
    // Quoting is needed because the texts contain blanks, percent signs and Polish letters, which
    // would otherwise not reach the page as written.
    ASSERT_EQ(get("/historia?q=" + form_quote(c.q) + "&typ=" + c.typ, "podglad").status, 200);
    EXPECT_EQ(ids(page.context["rows"]), c.expect);
    // The text comes back exactly as sent, so a single blank stays a blank. The search page
    // differs here, as it trims its text.
    EXPECT_EQ(page.context["q"], c.q);
  }
}

TEST_F(Strony, HistoryJoinsDeviceAndSiteAndKeepsEntriesOfDeletedOnes) {
  const auto lid = lokalizacja("Słup 7");
  const auto uid = urzadzenie("CAM-7", "antena");
  historia("edycja", "żywe",
           {{"urzadzenie_id", uid}, {"lokalizacja_id", lid}, {"przed_json", R"({"a": 1})"}});
  // No device 999 and no site 998 exist, which is how an entry looks after both were deleted. It
  // must stay in the list with empty names, so the names have to come from outer joins.
  historia("usuniecie", "[CAM-9] usunięte", {{"urzadzenie_id", 999}, {"lokalizacja_id", 998}});
  historia("monitor", "skan", {{"urzadzenie_id", nullptr}});
  get("/historia");
  // A reference into page.context, so no other request may be made while it is in use. Rows are
  // newest first: 0 is the scan, 1 the deletion and 2 the entry with a living device and site.
  const ojson& rows = page.context["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0]["un"].is_null());
  EXPECT_TRUE(rows[1]["un"].is_null());
  EXPECT_TRUE(rows[1]["ut"].is_null());
  EXPECT_TRUE(rows[1]["ln"].is_null());
  // The id stored in the entry is kept even though the name belonging to it can no longer be
  // found.
  EXPECT_EQ(rows[1]["urzadzenie_id"], 999);
  EXPECT_EQ(rows[2]["un"], "CAM-7");
  EXPECT_EQ(rows[2]["ut"], "antena");
  EXPECT_EQ(rows[2]["ln"], "Słup 7");
  // The earlier state is handed on as the stored text, not as parsed JSON. A parsed object would
  // not equal this string.
  EXPECT_EQ(rows[2]["przed_json"], R"({"a": 1})");
  // Each column has to be present as a key even when its value is null, as contains() looks at the
  // key only.
  for (const char* col :
       {"id", "ts", "uzytkownik", "urzadzenie_id", "lokalizacja_id", "typ", "opis", "przed_json", "po_json"})
    EXPECT_TRUE(rows[2].contains(col)) << col;
}

// ---------------------------------------------------------------------------------------------
// Search

TEST_F(Strony, SearchBlankTextTouchesNoDatabase) {
  urzadzenie("abc");
  // With the table renamed, a search that reads urzadzenia fails, so a status of 200 below means
  // that the device query was not run.
  sql_one("ALTER TABLE urzadzenia RENAME TO urzadzenia_stare");
  for (const char* q : {"", "%20%20", "%09%E2%80%83"}) {  // blanks, a tab and an em space
    SCOPED_TRACE(q);
    ASSERT_EQ(get(std::string("/szukaj?q=") + q, "podglad").status, 200);
    EXPECT_EQ(page.name, "szukaj.html");
    // The text is trimmed before it is judged, and the trimming knows Unicode blanks: the em space
    // arrives as the three bytes E2 80 83 and still leaves an empty text.
    EXPECT_EQ(page.context["q"], "");
    // The template gets all three lists even without a search, as empty arrays rather than missing
    // keys.
    for (const char* k : {"urz", "loks", "prz"}) EXPECT_EQ(page.context[k], ojson::array()) << k;
  }
  EXPECT_EQ(get("/szukaj?q=abc").status, 500);  // the renamed table shows that the blank ones never read
}

TEST_F(Strony, SearchFindsDevicesOfAnyStatusByEveryField) {
  const auto lid = lokalizacja("Maszt Wola");
  const auto sn = urzadzenie("A", "kamera", {{"numer_seryjny", "DS2CD-ABX"}, {"lokalizacja_id", lid}});
  const auto zl = urzadzenie("B", "kamera", {{"status", "zlikwidowane"}, {"uwagi", "spalona w burzy"}});
  // The extra data is searched as text, names included, so both the key freq and the value 5180
  // find this device.
  const auto fr = urzadzenie("C", "antena", {{"dane", {{"freq", 5180}, {"bw", 20}}}});
  const auto inw = urzadzenie("D", "switch", {{"nr_inwentarzowy", "INW/77"}, {"mac", "AA:BB:CC:00:11:22"}});
  struct Case {
    std::string q;
    std::vector<std::int64_t> expect;
  };
  // ASCII case is ignored and outer blanks are cut off, so "  burzy " finds the remark "spalona w
  // burzy" on a liquidated device.
  for (const Case& c : std::vector<Case>{{"ds2cd-abx", {sn}},
                                         {"  burzy ", {zl}},
                                         {"freq", {fr}},
                                         {"5180", {fr}},
                                         {"inw/77", {inw}},
                                         {"aa:bb", {inw}},
                                         {"ąę", {}}}) {
    SCOPED_TRACE(c.q);
    get("/szukaj?q=" + form_quote(c.q), "podglad");
    EXPECT_EQ(ids(page.context["urz"]), c.expect);
  }
  get("/szukaj?q=ABX");
  ASSERT_EQ(page.context["urz"].size(), 1u);
  EXPECT_EQ(page.context["urz"][0]["lok_nazwa"], "Maszt Wola");
  EXPECT_EQ(page.context["q"], "ABX");
  get("/szukaj?q=burzy");
  // A device without a site is still found; its site name is null.
  EXPECT_TRUE(page.context["urz"][0]["lok_nazwa"].is_null());
  EXPECT_EQ(page.context["urz"][0]["status"], "zlikwidowane");
}

TEST_F(Strony, SearchOrdersAndCaps) {
  // Type first, then the address as text: 10.0.0.10 before 10.0.0.9.
  urzadzenie("x-kam-9", "kamera", {{"ip", "10.0.0.9"}});
  // Addresses are compared character by character, and in the last part 1 sorts before 9.
  urzadzenie("x-kam-10", "kamera", {{"ip", "10.0.0.10"}});
  urzadzenie("x-ant", "antena", {{"ip", "10.0.0.99"}});
  get("/szukaj?q=x-");
  EXPECT_EQ(texts(page.context["urz"], "nazwa"), (std::vector<std::string>{"x-ant", "x-kam-10", "x-kam-9"}));

  // One device more than the 100 that the page lists.
  sql_one(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101) "
      "INSERT INTO urzadzenia(typ, nazwa, ip) SELECT 'kamera', 'seria-' || i, '10.1.0.' || i FROM n");
  // Names run against the order of insertion: the first row is seria-051 and the last seria-001.
  // Sorting by id would therefore fail below. The padding to three digits makes text order equal
  // number order.
  sql_one(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 51) "
      "INSERT INTO lokalizacje(nazwa) SELECT 'seria-' || printf('%03d', 52 - i) FROM n");
  get("/szukaj?q=seria");
  EXPECT_EQ(page.context["urz"].size(), 100u);
  ASSERT_EQ(page.context["loks"].size(), 50u);
  // Sorting happens before the cut: of 51 names the first 50 remain, and seria-051 is the one that
  // drops out.
  EXPECT_EQ(page.context["loks"][0]["nazwa"], "seria-001");
  EXPECT_EQ(page.context["loks"][49]["nazwa"], "seria-050");
  // The page has to tell the reader that a list was cut, separately for devices and for sites.
  const std::string html = get("/szukaj?q=seria").body;
  EXPECT_NE(html.find("Pokazano pierwsze 100 urządzeń"), std::string::npos);
  EXPECT_NE(html.find("Pokazano pierwsze 50 lokalizacji"), std::string::npos);
}

TEST_F(Strony, SearchSitesSkipDeletedOnes) {
  const auto zywa = lokalizacja("Rondo", {{"adres", "ul. Kolejowa 1"}});
  lokalizacja("Kolejowa stara", {{"usunieta", 1}});
  // Matches by address and by description, so only the deleted mark can keep it out.
  lokalizacja("Inna", {{"usunieta", 1}, {"adres", "Kolejowa 5"}, {"opis", "kolejowa"}});
  const auto opis = lokalizacja("Bocznica", {{"opis", "przy torach KOLEJOWA"}});
  get("/szukaj?q=kolejowa");
  // Bocznica comes before Rondo although it was inserted later, and it also shows that the
  // description is searched without regard to ASCII case.
  EXPECT_EQ(ids(page.context["loks"]), (std::vector<std::int64_t>{opis, zywa}));  // by name
}

TEST_F(Strony, SearchAssignmentsNeedTheirHost) {
  const auto nvr = urzadzenie("NVR-1", "nvr");
  // Numbers 2 and 10 tell number order from text order: as text, 10 would come before 2.
  const auto b = insert("przypisania", {{"typ", "nvr"}, {"host_id", nvr}, {"numer", 2}, {"nazwa", "Brama"}});
  const auto a = insert("przypisania", {{"typ", "nvr"},
                                        {"host_id", nvr},
                                        {"numer", 10},
                                        {"kamera_ip", "10.9.9.9"},
                                        {"nazwa", "Brama wjazdowa"}});
  const auto d =
      insert("przypisania", {{"typ", "dekoder"}, {"host_id", nvr}, {"numer", 1}, {"nazwa", "brama"}});
  // Host 4242 does not exist. This assignment matches "brama" but must not be listed, unlike a
  // history entry, which outlives its device.
  insert("przypisania", {{"typ", "nvr"}, {"host_id", 4242}, {"numer", 1}, {"nazwa", "Brama sierota"}});
  get("/szukaj?q=brama");
  // d was inserted last of the three and still leads, because dekoder sorts before nvr; then b
  // with number 2 stands before a with number 10.
  EXPECT_EQ(ids(page.context["prz"]), (std::vector<std::int64_t>{d, b, a}));  // typ, then numer
  EXPECT_EQ(page.context["prz"][0]["host_nazwa"], "NVR-1");
  get("/szukaj?q=10.9.9");
  EXPECT_EQ(ids(page.context["prz"]), (std::vector<std::int64_t>{a}));
}

// ---------------------------------------------------------------------------------------------
// Warehouse

TEST_F(Strony, WarehouseDefaultRangesWithoutDevices) {
  ASSERT_EQ(get("/magazyn", "podglad").status, 200);
  EXPECT_EQ(page.name, "magazyn.html");
  EXPECT_EQ(page.context["mag"], ojson::array());
  EXPECT_EQ(page.context["zlik"], ojson::array());
  EXPECT_EQ(page.context["zajete_n"], 0);
  // The two ranges listed here come from the setting as the fixture leaves it, since this test
  // does not call zakresy().
  EXPECT_EQ(grupy_keys(), (std::vector<std::string>{"192.168.2.x", "192.168.9.x"}));
  for (const char* g : {"192.168.2.x", "192.168.9.x"}) {
    const ojson& list = page.context["grupy"][g];
    // A /24 range has 256 addresses; without .0 and .255 there are 254 left, from .1 to .254.
    ASSERT_EQ(list.size(), 254u);
    // Cuts off the closing x, so "192.168.2.x" becomes "192.168.2." and the loop can append the
    // numbers.
    const std::string prefix = std::string(g).substr(0, std::string(g).size() - 1);
    for (int i = 0; i < 254; ++i)
      ASSERT_EQ(list[static_cast<std::size_t>(i)], prefix + std::to_string(i + 1));
  }
}

TEST_F(Strony, WarehouseUsedAddressesByExactText) {
  urzadzenie("a", "kamera", {{"ip", "192.168.2.10"}});
  urzadzenie("b", "kamera", {{"ip", "192.168.2.10"}, {"status", "magazyn"}});  // same address once
  urzadzenie("c", "kamera", {{"ip", "192.168.2.11"}, {"status", "zlikwidowane"}});
  urzadzenie("d", "kamera", {{"ip", " 192.168.2.5"}});
  urzadzenie("e", "kamera", {{"ip", "192.168.002.5"}});
  urzadzenie("f", "kamera", {{"ip", "10.77.0.1"}});  // outside every range
  urzadzenie("g", "kamera", {{"ip", ""}});
  get("/magazyn");
  EXPECT_EQ(page.context["zajete_n"], 4);
  const ojson& g2 = page.context["grupy"]["192.168.2.x"];
  const std::set<std::string> wolne(g2.begin(), g2.end());
  EXPECT_EQ(g2.size(), 253u);
  EXPECT_FALSE(wolne.count("192.168.2.10"));
  EXPECT_TRUE(wolne.count("192.168.2.11"));  // a liquidated device frees its address
  EXPECT_TRUE(wolne.count("192.168.2.5"));
}

TEST_F(Strony, WarehouseRangesAndGroups) {
  struct Case {
    std::string zakresy;
    std::vector<std::string> groups;
    std::vector<std::size_t> sizes;
  };
  // Groups are formed by the address up to its last separator, not by the configured range. The
  // /23 range has 510 usable addresses and falls into two groups: .0.1 to .0.255 and .1.0 to
  // .1.254, 255 each. A lone address counts as one, a /31 gives both of its two, and a /29 gives 8
  // - 2 = 6. In the IPv6 /120 range just one of the 256 is left out. Entries that cannot be read
  // or are blank are skipped without spoiling the others.
  for (const Case& c : std::vector<Case>{
           {"10.1.2.5/24", {"10.1.2.x"}, {254}},
           {"10.1.0.0/23", {"10.1.0.x", "10.1.1.x"}, {255, 255}},
           {"10.0.0.0/30, 10.0.0.0/30", {"10.0.0.x"}, {4}},  // overlaps listed twice
           {"10.5.5.5, 10.6.6.6/31", {"10.5.5.x", "10.6.6.x"}, {1, 2}},
           {"abc, , 10.3.3.0/29", {"10.3.3.x"}, {6}},
           {"", {}, {}},
           {"abc", {}, {}},
           {"10.0.0.0/16", {}, {}},  // too wide to list
           {"fd00::1:0/120", {"fd00::1:x"}, {255}},
       }) {
    SCOPED_TRACE(c.zakresy);
    // The setting is changed between requests and takes effect on the next one, so the page must
    // not keep the ranges from an earlier request.
    zakresy(c.zakresy);
    ASSERT_EQ(get("/magazyn").status, 200);
    EXPECT_EQ(grupy_keys(), c.groups);
    std::vector<std::size_t> sizes;
    for (const auto& [k, v] : page.context["grupy"].items()) sizes.push_back(v.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // The sizes above only show that 2 + 2 makes 4. This shows the content too: the second copy
  // follows the first whole, without merging or sorting.
  zakresy("10.0.0.0/30, 10.0.0.0/30");
  get("/magazyn");
  EXPECT_EQ(page.context["grupy"]["10.0.0.x"], (ojson{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"}));
  // The part after the last separator, a colon or a dot, is replaced by x.
  EXPECT_EQ(grupa_adresu("fd00::5"), "fd00::x");
  EXPECT_EQ(grupa_adresu("172.16.4.200"), "172.16.4.x");
}

TEST_F(Strony, WarehouseDeviceLists) {
  // A deleted site still lends its name to the devices that point to it, as the check on n1 below
  // shows. The site search, in contrast, hides deleted sites.
  const auto lid = lokalizacja("Stara szafka", {{"usunieta", 1}});
  // The four devices go in as the exact reverse of the expected list, so plain insertion order
  // cannot pass. a1, given no status here, must not appear among them.
  urzadzenie("u1", "switch", {{"status", "uszkodzone"}});
  urzadzenie("n1", "kamera", {{"status", "naprawa"}, {"lokalizacja_id", lid}});
  urzadzenie("m2", "nvr", {{"status", "magazyn"}, {"lokalizacja_id", 777}});
  urzadzenie("m1", "antena", {{"status", "magazyn"}});
  urzadzenie("a1", "kamera");
  get("/magazyn");
  EXPECT_EQ(texts(page.context["mag"], "nazwa"), (std::vector<std::string>{"m1", "m2", "n1", "u1"}));
  EXPECT_TRUE(page.context["mag"][0]["lok_nazwa"].is_null());
  EXPECT_TRUE(page.context["mag"][1]["lok_nazwa"].is_null());  // its site id names no site
  EXPECT_EQ(page.context["mag"][2]["lok_nazwa"], "Stara szafka");

  // Each device gets a change time one second later than the one before: z1 at 10:00:01, z60 at
  // 10:01:00, z101 at 10:01:41. The list shows the latest 100, so z1 is the one left out.
  sql_one(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101) "
      "INSERT INTO urzadzenia(typ, nazwa, status, zmodyfikowano) "
      "SELECT 'kamera', 'z' || i, 'zlikwidowane', printf('2025-01-01 10:%02d:%02d', i / 60, i % 60) FROM n");
  get("/magazyn");
  const ojson& zlik = page.context["zlik"];
  ASSERT_EQ(zlik.size(), 100u);
  EXPECT_EQ(zlik[0]["nazwa"], "z101");
  EXPECT_EQ(zlik[99]["nazwa"], "z2");
  // Liquidated devices carry no site name at all; the key is absent rather than null.
  EXPECT_FALSE(zlik[0].contains("lok_nazwa"));
}

// ---------------------------------------------------------------------------------------------
// Audit log

TEST_F(Strony, AuditShowsThe500Newest) {
  // The ids are set by hand, 1 to 501, so the checks below can name them. With 500 rows shown
  // newest first, the list ends at id 2.
  sql_one(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO audyt(id, uzytkownik, akcja, szczegoly) SELECT i, 'admin', 'backup', 'nr ' || i FROM n");
  ASSERT_EQ(get("/audyt").status, 200);
  EXPECT_EQ(page.name, "audyt.html");
  const ojson& rows = page.context["rows"];
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows[0]["id"], 501);
  EXPECT_EQ(rows[499]["id"], 2);
  for (const char* col : {"id", "ts", "uzytkownik", "akcja", "szczegoly", "ip"})
    EXPECT_TRUE(rows[0].contains(col));
}

TEST_F(Strony, AuditListsAFailedSignInAndIsForAdminsOnly) {
  // peer is the client address of the requests that follow. An unusual one for the sign-in proves
  // that the log stores the address of the failed attempt and not that of the request reading the
  // log.
  peer = "127.0.0.9";
  post("/login", {{"login", "podglad"}, {"password", "zle-haslo"}}, "");
  peer = "127.0.0.1";
  ASSERT_EQ(get("/audyt").status, 200);
  ASSERT_FALSE(page.context["rows"].empty());
  const ojson& a = page.context["rows"][0];
  EXPECT_EQ(a["akcja"], "login_nieudany");
  EXPECT_EQ(a["uzytkownik"], "podglad");
  EXPECT_EQ(a["ip"], "127.0.0.9");
  // The operator is refused as well, not just the viewer. The answer is a redirect to the start
  // page with an error code, not an error status.
  for (const char* who : {"operator", "podglad"}) {
    const auto to = redirect(get("/audyt", who));
    EXPECT_EQ(to.status, 303);
    EXPECT_EQ(to.location, "/?err=brak_uprawnien");
  }
}

// ---------------------------------------------------------------------------------------------
// Manual and identity

TEST_F(Strony, ManualForEveryRoleWithLocalLinksOnly) {
  const auto r = get("/instrukcja", "podglad");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(page.name, "instrukcja.html");
  const std::string& html = r.body;
  for (const char* id : {"logowanie", "pulpit", "lokalizacje", "urzadzenia", "polaczenia", "mapa",
                         "monitoring", "odkrywanie", "historia", "magazyn", "raporty", "uzytkownicy",
                         "ustawienia", "audyt", "import", "infrastruktury", "zasobnik"}) {
    SCOPED_TRACE(id);
    // The tag is left open after the id, so other attributes may follow it. Together with the next
    // check, each section needs both an anchor and a link that leads to it.
    EXPECT_NE(html.find("<section id=\"" + std::string(id) + "\""), std::string::npos);
    EXPECT_NE(html.find("href=\"#" + std::string(id) + "\""), std::string::npos);
  }
  // The GET paths of the route table without parameters, and the static files.
  const std::set<std::string> paths{"/login",
                                    "/demo",
                                    "/logout",
                                    "/zmien-haslo",
                                    "/",
                                    "/lokalizacje",
                                    "/urzadzenia",
                                    "/urzadzenia/nowe",
                                    "/infrastruktury",
                                    "/wykluczenia",
                                    "/polaczenia",
                                    "/kanaly",
                                    "/mapa",
                                    "/monitor",
                                    "/odkrywanie",
                                    "/historia",
                                    "/szukaj",
                                    "/magazyn",
                                    "/raporty",
                                    "/uzytkownicy",
                                    "/ustawienia",
                                    "/audyt",
                                    "/import",
                                    "/instrukcja"};
  // The raw string needs its own delimiter re, because the pattern contains a closing bracket
  // followed by a quote, which would end a plain raw string. Group 2 is the value of the
  // attribute; only values in double quotes are seen.
  const std::regex attr(R"re((href|src|action)="([^"]*)")re");
  int local = 0;
  // The iterators point into html, which refers to r.body, so r has to live until the loop ends.
  for (auto it = std::sregex_iterator(html.begin(), html.end(), attr); it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[2];
    SCOPED_TRACE(target);
    if (target.rfind("#", 0) == 0) continue;
    ASSERT_EQ(target.rfind("/", 0), 0u);  // nothing leaves the server
    // A target starting with two slashes passes the check above, but a browser reads what follows
    // as a host name.
    ASSERT_NE(target.rfind("//", 0), 0u);
    if (target.rfind("/static/", 0) == 0) continue;
    // The whole target must equal a known path, so a link with a query such as /historia?typ=x
    // would fail here.
    EXPECT_TRUE(paths.count(target));
    ++local;
  }
  // Keeps the test from passing on nothing: if the pattern matched no links, the checks in the
  // loop would never run.
  EXPECT_GT(local, 20);

  for (const char* who : {"admin", "operator"}) EXPECT_EQ(get("/instrukcja", who).status, 200);
  EXPECT_EQ(redirect(get("/instrukcja", "")).location, "/login?next=/instrukcja");
  // A session whose user still has to change the password. Even the manual is closed to it and
  // leads to the password page.
  const std::string zmiana =
      cookie_for(ojson{{"user", merged(user_record("podglad"), {{"must_change", true}})}});
  EXPECT_EQ(redirect(get("/instrukcja", zmiana)).location, "/zmien-haslo");
}

TEST_F(Strony, PingAnswersEveryoneWithTheVersion) {
  // Rendering any page puts the version into the context. It is copied into a variable at once,
  // because the requests below replace page.
  render("instrukcja.html");
  const ojson version = page.context["app_version"];
  const std::string zmiana =
      cookie_for(ojson{{"user", merged(user_record("podglad"), {{"must_change", true}})}});
  // No session, a broken cookie, a user who must change the password and an ordinary viewer all
  // get the same answer, where the manual redirects the first and the third.
  for (const std::string& who : {std::string(""), std::string("kolvarine_session=zepsute.ciasteczko"), zmiana,
                                 std::string("podglad")}) {
    // Query parameters are ignored: limit=abc, which the history page refuses with 422, does no
    // harm here.
    for (const char* target : {"/api/ping", "/api/ping?x=1&limit=abc"}) {
      SCOPED_TRACE(who + " " + target);
      const auto r = get(target, who);
      ASSERT_EQ(r.status, 200);
      // The body is compared as text, so the order of the keys and the blanks after the colons
      // count. The next check ties the version in it to the one the templates show.
      EXPECT_EQ(r.body, R"({"app": "Kolvarine", "version": "1.0"})");
      EXPECT_EQ(ojson::parse(r.body)["version"], version);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Templates

TEST_F(Strony, TemplatesEscapeStoredTexts) {
  const std::string evil = "<script>alert(1)</script>";
  // Status magazyn brings the device onto the warehouse page, and the serial number lets a search
  // find it without the markup being part of the query.
  const auto uid = urzadzenie(evil, "kamera", {{"numer_seryjny", "SN-1"}, {"status", "magazyn"}});
  historia("edycja", evil, {{"urzadzenie_id", uid}, {"po_json", evil}});
  insert("audyt", {{"uzytkownik", "admin"}, {"akcja", "backup"}, {"szczegoly", evil}});
  // Targets with the markup in the query also test the text echoed in the form; the others show
  // stored text alone.
  for (const std::string& target :
       {"/historia?q=" + form_quote("<script>"), std::string("/historia"), "/szukaj?q=" + form_quote(evil),
        std::string("/szukaj?q=SN-1"), std::string("/magazyn"), std::string("/audyt")}) {
    SCOPED_TRACE(target);
    const auto r = get(target);
    ASSERT_EQ(r.status, 200);
    // Looks for the tag together with the start of its content, so a script element of the page
    // itself does not count. The next check is needed as well: without it, a page that dropped the
    // text altogether would pass.
    EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(r.body.find("&lt;script&gt;"), std::string::npos);
  }
}

TEST_F(Strony, NavigationLinksThePagesAndTheSearch) {
  const std::string podglad = get("/historia", "podglad").body;
  for (const char* link :
       {"href=\"/historia\"", "href=\"/magazyn\"", "href=\"/instrukcja\"", "action=\"/szukaj\""})
    EXPECT_NE(podglad.find(link), std::string::npos) << link;
  // The link is left out of the viewer's menu, in line with the page refusing that role, while the
  // default user of the tests does get it.
  EXPECT_EQ(podglad.find("href=\"/audyt\""), std::string::npos);
  EXPECT_NE(get("/historia").body.find("href=\"/audyt\""), std::string::npos);
}

TEST_F(Strony, PagesRenderEmpty) {
  sql_one("DELETE FROM audyt");
  // With no ranges configured there are no address groups, which is what makes the warehouse page
  // show its message about free addresses.
  zakresy("");
  // An empty history and a filter without matches have different messages. The search page
  // likewise tells a missing text, where it asks for one, from a text that finds nothing, which it
  // repeats in quotation marks.
  for (const auto& [target, empty] : std::vector<std::pair<std::string, std::string>>{
           {"/historia", "Brak wpisów."},
           {"/historia?typ=x", "Brak wpisów dla tych filtrów"},
           {"/szukaj?q=nic", "Brak urządzeń pasujących do „nic”."},
           {"/szukaj", "Wpisz tekst"},
           {"/magazyn", "Brak wolnych adresów"},
           {"/audyt", "Dziennik jest pusty."}}) {
    SCOPED_TRACE(target);
    const auto r = get(target);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(empty), std::string::npos);
  }
}

}  // namespace
}  // namespace kolvarine::portal
