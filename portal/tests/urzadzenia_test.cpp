// Devices: the list, the form and its save, the device page, status change, move, photos and
// deletion.
#include "lib/utf8.hpp"
#include "portal/sites_devices/sites_devices.hpp"
#include "portal/tests/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace kolvarine::portal {
namespace {

using testing::Fields;
using testing::PortalTest;
using testing::Upload;

// Tests drive the routes with get and post, then compare the rows in the database and page, which
// holds the name and context of the rendered template. Reads through page therefore belong right
// after the get they are about.
class Urzadzenia : public PortalTest {
 protected:
  static std::string sid(std::int64_t id) { return std::to_string(id); }
  // Gives a null JSON value when the id has no row, which the deletion test relies on. The table
  // name is joined into the text because SQL placeholders stand for values only.
  ojson row(const std::string& table, std::int64_t id) {
    auto rows = sql_rows("SELECT * FROM " + table + " WHERE id=?", {id});
    return rows.empty() ? ojson() : rows[0];
  }
  // Sorted by id, so back() is the newest entry and a test can count on the order in which one
  // request wrote several.
  database::Rows hist() { return sql_rows("SELECT * FROM historia ORDER BY id"); }
  std::vector<std::string> nazwy() {
    std::vector<std::string> out;
    for (const auto& r : page.context["rows"]) out.push_back(r["nazwa"]);
    return out;
  }
  // The 19 fields of the device form for a stored device, as the form would post them.
  Fields formularz(std::int64_t id) {
    ojson d = row("urzadzenia", id);
    Fields f{{"id", sid(id)}};
    // These 18 names follow id. A NULL column is posted as an empty string and a number as its
    // text: lokalizacja_id NULL becomes "", infrastruktura_id 1 becomes "1".
    for (const char* k : {"typ", "nazwa", "producent", "model", "numer_seryjny", "mac", "ip", "maska",
                          "brama", "firmware", "status", "lokalizacja_id", "pozycja", "nr_inwentarzowy",
                          "data_zakupu", "gwarancja_do", "uwagi", "infrastruktura_id"})
      f.emplace_back(k, d[k].is_null()               ? ""
                        : value_text(d[k]) == "None" ? ""
                        : d[k].is_string()           ? d[k].get<std::string>()
                                                     : value_text(d[k]));
    return f;
  }
  // Changes a field that is already in the form; a name that is not there is ignored, not added.
  static void set(Fields& f, const std::string& k, const std::string& v) {
    for (auto& [name, value] : f)
      if (name == k) value = v;
  }
};

TEST_F(Urzadzenia, ListFiltersAndSorts) {
  const std::int64_t druga = infrastruktura("Druga");
  const std::int64_t zam = lokalizacja("Zamość");
  const std::int64_t lodz = lokalizacja("Łódź", {{"potwierdzona", 0}});
  urzadzenie("k10", "kamera", {{"ip", "10.0.0.10"}, {"lokalizacja_id", zam}});
  urzadzenie("k9", "kamera", {{"ip", "10.0.0.9"}, {"lokalizacja_id", lodz}, {"infrastruktura_id", druga}});
  urzadzenie("Ąnvr", "nvr", {{"ip", ""}, {"uwagi", "100%"}});
  urzadzenie("host", "antena", {{"ip", "kamera.local"}, {"lokalizacja_id", zam}});
  urzadzenie("zlom", "kamera", {{"ip", "10.0.0.1"}, {"status", "zlikwidowane"}});
  urzadzenie("bis", "switch", {{"ip", "10.0.0.9"}});

  ASSERT_EQ(get("/urzadzenia").status, 200);
  EXPECT_EQ(page.name, "urzadzenia.html");
  // By address: ...9 before ...10, no address and a host name last, equal keys keep their order.
  EXPECT_EQ(nazwy(), (std::vector<std::string>{"zlom", "k9", "bis", "k10", "Ąnvr", "host"}));
  EXPECT_EQ(page.context["sort"], "ip");
  // In the address order above, row 3 is k10 at Zamość and row 1 is k9 at the unconfirmed Łódź.
  EXPECT_EQ(page.context["rows"][3]["lok_nazwa"], "Zamość");
  EXPECT_EQ(page.context["rows"][1]["lok_potw"], 0);
  EXPECT_EQ(page.context["loks"].size(), 2u);

  // Names sort by bytes, so k10 comes before k9 and Ąnvr after all ASCII names. An unknown sort
  // key falls back to type code, then address: antena, the three cameras from .1 to .10, nvr,
  // switch. Blanks around the infra id are trimmed, while a leading plus sign drops that filter,
  // as do lok values that are no number or do not fit 64 bits. The typ filter is case-sensitive. A
  // lone % as q matches all six rows, as a LIKE wildcard does.
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  } cases[] = {
      {"?sort=nazwa", {"bis", "host", "k10", "k9", "zlom", "Ąnvr"}},
      {"?sort=lok", {"zlom", "bis", "Ąnvr", "k10", "host", "k9"}},  // no site first; Łódź after Zamość
      {"?sort=cokolwiek", {"host", "zlom", "k9", "k10", "Ąnvr", "bis"}},
      {"?infra=%20" + sid(druga) + "%20", {"k9"}},
      {"?infra=%2B" + sid(druga) + "&sort=nazwa", {"bis", "host", "k10", "k9", "zlom", "Ąnvr"}},
      {"?typ=Kamera", {}},
      {"?typ=kamera&sort=nazwa", {"k10", "k9", "zlom"}},
      {"?status=zlikwidowane", {"zlom"}},
      {"?q=100%25", {"Ąnvr"}},
      {"?q=%25&sort=nazwa", {"bis", "host", "k10", "k9", "zlom", "Ąnvr"}},
      {"?q=K1", {"k10"}},
      {"?q=%C5%82%C3%B3d%C5%BA", {}},  // "łódź" does not find "Łódź": LIKE folds A to Z only
      {"?q=%C5%81%C3%B3d%C5%BA", {"k9"}},
      {"?lok=" + sid(zam) + "&sort=nazwa", {"host", "k10"}},
      {"?lok=abc&sort=nazwa", {"bis", "host", "k10", "k9", "zlom", "Ąnvr"}},
      {"?lok=99999999999999999999&sort=nazwa", {"bis", "host", "k10", "k9", "zlom", "Ąnvr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(get("/urzadzenia" + c.query).status, 200);
    EXPECT_EQ(nazwy(), c.expected);
  }
  get("/urzadzenia?lok=abc");
  // The filter is dropped, yet the template still gets the text as it was sent.
  EXPECT_EQ(page.context["lok"], "abc");
}

TEST_F(Urzadzenia, NewAndEditForms) {
  get("/urzadzenia/nowe?lok=5");
  EXPECT_EQ(page.name, "urzadzenie_form.html");
  // Taken as a copy, because later requests in this test replace page.
  const ojson d = page.context["d"];
  // Id 0 stands for a device that is not stored yet; a new form starts as an active camera in
  // infrastructure 1, with the site taken from the query.
  EXPECT_EQ(d["id"], 0);
  EXPECT_EQ(d["typ"], "kamera");
  EXPECT_EQ(d["status"], "aktywne");
  EXPECT_EQ(d["lokalizacja_id"], 5);
  EXPECT_EQ(d["infrastruktura_id"], 1);
  EXPECT_EQ(d.size(), 19u);
  for (const char* q : {"", "?lok=x", "?lok=%20"}) {
    get(std::string("/urzadzenia/nowe") + q);
    // No lok, a value that is no number and a blank one all leave the site unset, and the form
    // still opens.
    EXPECT_TRUE(page.context["d"]["lokalizacja_id"].is_null()) << q;
  }
  const std::int64_t lid = lokalizacja("Dach");
  const std::int64_t uid = urzadzenie("k", "kamera", {{"lokalizacja_id", lid}});
  get("/urzadzenia/" + sid(uid) + "/edytuj");
  EXPECT_EQ(page.context["d"]["lokalizacja_nazwa"], "Dach");
  const auto to = redirect(get("/urzadzenia/999/edytuj"));
  EXPECT_EQ(to.path, "/urzadzenia");
  EXPECT_EQ(to.msg, "Nie ma takiego urządzenia.");
  // A read-only user sees the form without the save button.
  web::Response r = get("/urzadzenia/" + sid(uid) + "/edytuj", "podglad");
  EXPECT_EQ(r.body.find("type=\"submit\">Zapisz"), std::string::npos);
  // The operator's page shows that the searched text does occur when the button is there, so its
  // absence for podglad is not just a changed label.
  r = get("/urzadzenia/" + sid(uid) + "/edytuj", "operator");
  EXPECT_NE(r.body.find("type=\"submit\">Zapisz"), std::string::npos);
}

TEST_F(Urzadzenia, CreateAndEdit) {
  const std::int64_t stara = infrastruktura("Stara", {{"aktywna", 0}});
  // Each value bends a rule. "router " with its blank is no known type and becomes inne, the label
  // "Aktywne" is no status code and gives the default aktywne, and infrastructure 777 falls back
  // to 1. Address and MAC are trimmed, and the MAC is rewritten with colons and capitals.
  auto to = redirect(post("/urzadzenia/zapisz",
                          {{"typ", "router "},
                           {"nazwa", ""},
                           {"model", ""},
                           {"ip", " 10.0.0.5 "},
                           {"mac", " aa-bb-cc-dd-ee-ff"},
                           {"status", "Aktywne"},
                           {"lokalizacja_id", " "},
                           {"infrastruktura_id", "777"}},
                          "operator"));
  EXPECT_EQ(to.msg, "Zapisano.");
  // "/urzadzenia/" is 12 characters long, so the rest of the redirect path is the new id.
  const std::int64_t uid = std::stoll(to.path.substr(12));
  ojson d = row("urzadzenia", uid);
  EXPECT_EQ(d["typ"], "inne");
  EXPECT_EQ(d["status"], "aktywne");
  EXPECT_EQ(d["mac"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(d["ip"], "10.0.0.5");
  EXPECT_TRUE(d["lokalizacja_id"].is_null());
  EXPECT_EQ(d["infrastruktura_id"], 1);
  EXPECT_EQ(d["zrodlo"], "reczne");
  auto h = hist();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["typ"], "utworzenie");
  EXPECT_EQ(h[0]["opis"], "Dodano ręcznie: 10.0.0.5");
  EXPECT_TRUE(h[0]["lokalizacja_id"].is_null());
  const ojson po = parse_json(h[0]["po_json"].get<std::string>());
  // The snapshot holds the form's fields without id, 19 - 1 = 18. The next two checks fix its
  // first and last key, so the order of the keys counts too.
  EXPECT_EQ(po.size(), 18u);
  EXPECT_EQ(po.begin().key(), "typ");
  EXPECT_EQ(std::prev(po.end()).key(), "infrastruktura_id");
  // The text is the id, a space and the name; the name is empty here, so it ends in the space.
  EXPECT_EQ(audit_rows().back()["szczegoly"], "id=" + sid(uid) + " ");
  EXPECT_EQ(audit_rows().back()["akcja"], "urzadzenie_zapisane");

  // An unchanged edit writes nothing but the audit entry.
  database::db(path_, [&](database::Connection& c) {
    // Plants a source and an old timestamp that a save with changes would overwrite, so that the
    // repeated post below shows whether the row was written.
    c.execute(
        "UPDATE urzadzenia SET zrodlo='import', zmodyfikowano='2000-01-01 00:00:00', infrastruktura_id=? "
        "WHERE id=?",
        {stara, uid});
  });
  // Read after the update above, so that the form posts back exactly what is stored.
  Fields f = formularz(uid);
  to = redirect(post("/urzadzenia/zapisz", f));
  EXPECT_EQ(to.msg, "Zapisano.");
  d = row("urzadzenia", uid);
  EXPECT_EQ(d["zrodlo"], "import");
  EXPECT_EQ(d["zmodyfikowano"], "2000-01-01 00:00:00");
  EXPECT_EQ(d["infrastruktura_id"], stara);  // an inactive infrastructure is kept as sent
  EXPECT_EQ(hist().size(), 1u);
  EXPECT_EQ(audit_rows().size(), 2u);

  // Site, status and name together: three entries in order.
  const std::int64_t lid = lokalizacja("Dach");
  set(f, "lokalizacja_id", sid(lid));
  set(f, "status", "naprawa");
  set(f, "nazwa", "Router A");
  set(f, "mac", "aa:bb:cc:dd:ee:ff");
  // One request changes three things and has to write three entries, on top of the one from
  // creation.
  post("/urzadzenia/zapisz", f);
  d = row("urzadzenia", uid);
  EXPECT_EQ(d["zrodlo"], "reczne");
  // The MAC was sent in small letters but equals the stored one once normalised. It is therefore
  // no change, and the edit entry below names only nazwa.
  EXPECT_EQ(d["mac"], "AA:BB:CC:DD:EE:FF");
  h = hist();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[1]["typ"], "przeniesienie");
  EXPECT_EQ(h[1]["opis"], "Zmiana lokalizacji w edycji");
  EXPECT_EQ(h[1]["lokalizacja_id"], lid);
  // Compared as text, so the space after the colon is part of the expected form. Each entry holds
  // only the values that it is about, before and after.
  EXPECT_EQ(h[1]["przed_json"], "{\"lokalizacja_id\": null}");
  EXPECT_EQ(h[1]["po_json"], "{\"lokalizacja_id\": " + sid(lid) + "}");
  // The description uses the labels of the statuses, while the form posts their codes.
  EXPECT_EQ(h[2]["opis"], "Status: Aktywne → W naprawie");
  EXPECT_EQ(h[3]["opis"], "Edycja danych: nazwa");
  EXPECT_EQ(h[3]["przed_json"], "{\"nazwa\": \"\"}");
  EXPECT_EQ(h[3]["po_json"], "{\"nazwa\": \"Router A\"}");

  // Removing the site: przeniesienie with po null and no site id.
  f = formularz(uid);
  set(f, "lokalizacja_id", "");
  post("/urzadzenia/zapisz", f);
  h = hist();
  EXPECT_EQ(h.back()["po_json"], "{\"lokalizacja_id\": null}");
  EXPECT_TRUE(h.back()["lokalizacja_id"].is_null());

  // A site id that is no whole number: refused to the form, nothing written.
  const std::size_t n = hist().size();
  set(f, "lokalizacja_id", "abc");
  set(f, "nazwa", "zmiana");
  // The form carries a new name as well; the stored name checked below shows that the whole save
  // was refused, not just the site.
  to = redirect(post("/urzadzenia/zapisz", f));
  EXPECT_EQ(to.path, "/urzadzenia/" + sid(uid) + "/edytuj");
  EXPECT_EQ(to.msg, "Nieprawidłowa lokalizacja.");
  EXPECT_EQ(row("urzadzenia", uid)["nazwa"], "Router A");
  // "1x" is refused as a whole and not read as 1. Without an id the way back is the form for a new
  // device.
  to = redirect(post("/urzadzenia/zapisz", {{"lokalizacja_id", "1x"}}));
  EXPECT_EQ(to.path, "/urzadzenia/nowe");
  EXPECT_EQ(hist().size(), n);

  to = redirect(post("/urzadzenia/zapisz", {{"id", "999"}, {"nazwa", "x"}}));
  EXPECT_EQ(to.path, "/urzadzenia");
  EXPECT_EQ(to.msg, "Nie ma takiego urządzenia.");
  // An id that is no number is rejected with 422, unlike a well-formed id without a device, which
  // leads back to the list.
  EXPECT_EQ(post("/urzadzenia/zapisz", {{"id", "x"}}).status, 422);
}

TEST_F(Urzadzenia, AddressConflictOnEdit) {
  const std::int64_t k = urzadzenie("k", "kamera", {{"ip", "10.0.0.1"}});
  urzadzenie("zlom", "kamera", {{"ip", "10.0.0.2"}, {"status", "zlikwidowane"}});
  urzadzenie("sw", "switch", {{"ip", "10.0.0.3"}});
  urzadzenie("inna", "kamera", {{"ip", "10.0.0.4"}});
  // An edit is refused when another device that is not liquidated has the same type and address.
  // So .2 is free again, .3 belongs to a switch and only conflicts once the type is switch, and .4
  // conflicts after its blanks are trimmed.
  struct Case {
    std::string typ, ip;
    bool refused;
  } cases[] = {{"kamera", "10.0.0.2", false},
               {"kamera", "10.0.0.3", false},
               {"kamera", " 10.0.0.4 ", true},
               {"switch", "10.0.0.3", true},
               {"kamera", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typ + " " + c.ip);
    Fields f = formularz(k);
    set(f, "typ", c.typ);
    set(f, "ip", c.ip);
    set(f, "uwagi", "próba");
    const auto to = redirect(post("/urzadzenia/zapisz", f));
    if (c.refused) {
      EXPECT_EQ(to.msg, "Adres " + utf8::trim(c.ip) + " ma już inne urządzenie tego typu.");
      // A conflict leads to the device page, not back to the form.
      EXPECT_EQ(to.path, "/urzadzenia/" + sid(k));
      EXPECT_EQ(to.t, "warning");
      // The note sent with the form was not stored, so nothing of a refused edit is kept.
      EXPECT_EQ(row("urzadzenia", k)["uwagi"], "");
    } else {
      EXPECT_EQ(to.msg, "Zapisano.");
      // Puts the device back, so that each case starts from a camera at 10.0.0.1.
      database::db(path_, [&](database::Connection& c2) {
        c2.execute("UPDATE urzadzenia SET ip='10.0.0.1', typ='kamera', uwagi='' WHERE id=?", {k});
      });
    }
  }
  // Creation does not look at other addresses.
  EXPECT_EQ(redirect(post("/urzadzenia/zapisz", {{"typ", "kamera"}, {"ip", "10.0.0.4"}})).msg, "Zapisano.");
}

TEST_F(Urzadzenia, DevicePage) {
  const std::int64_t lid = lokalizacja("Dach");
  const std::int64_t uid = urzadzenie("NVR", "nvr", {{"lokalizacja_id", lid}, {"dane", {{"kanaly", 8}}}});
  const std::int64_t kam = urzadzenie("Kam", "kamera", {{"ip", "10.0.0.7"}});
  const std::int64_t zlom = urzadzenie("Złom", "kamera", {{"status", "zlikwidowane"}});
  // One link has empty parameters and the next has broken JSON. The page has to give an empty
  // object for both and not fail.
  const std::int64_t l1 = polaczenie(kam, uid, "utp", {{"parametry_json", ""}});
  polaczenie(uid, kam, "radio", {{"parametry_json", "{zle"}});
  // Number 2 is inserted before number 1, so that an order by id would show; number 1 has no
  // camera and must still be listed.
  insert("przypisania", {{"typ", "nvr"}, {"host_id", uid}, {"numer", 2}, {"kamera_id", kam}});
  insert("przypisania", {{"typ", "nvr"}, {"host_id", uid}, {"numer", 1}});
  // Five more entries than the page shows: the list is cut at 100, newest first, so it starts with
  // h104.
  for (int i = 0; i < 105; ++i) historia("edycja", "h" + std::to_string(i), {{"urzadzenie_id", uid}});
  // 33 measurements against a limit of 30. The last one, i = 32, has empty values and comes first
  // on the page as an empty object.
  for (int i = 0; i < 33; ++i)
    insert("pomiary", {{"urzadzenie_id", uid},
                       {"rodzaj", "ping"},
                       {"ok", 1},
                       {"wartosci_json", i == 32 ? "" : "{\"ms\": 1}"}});
  // This closed alert and the one of the other device below must both stay off the page.
  alert(uid, "offline", "alarm", {{"stan", "zamkniety"}});
  const std::int64_t przyjety = alert(uid, "nvr_dysk", "uwaga", {{"stan", "zaakceptowany"}});
  const std::int64_t otwarty = alert(uid, "offline", "alarm");
  alert(kam, "offline", "alarm");

  ASSERT_EQ(get("/urzadzenia/" + sid(uid)).status, 200);
  const ojson& c = page.context;
  EXPECT_EQ(page.name, "urzadzenie.html");
  EXPECT_EQ(c["d"]["lokalizacja_nazwa"], "Dach");
  EXPECT_EQ(c["d"]["dane"]["kanaly"], 8);
  ASSERT_EQ(c["pol"].size(), 2u);
  EXPECT_EQ(c["pol"][1]["id"], l1);  // by type: radio before utp
  // The link was created from kam to uid, so the address at its a end is the camera's.
  EXPECT_EQ(c["pol"][1]["aip"], "10.0.0.7");
  EXPECT_EQ(c["pol"][1]["par"], ojson::object());
  EXPECT_EQ(c["pol"][0]["par"], ojson::object());
  ASSERT_EQ(c["prz_host"].size(), 2u);
  EXPECT_EQ(c["prz_host"][0]["numer"], 1);
  // The assignment without a camera is kept in the list, with a null name.
  EXPECT_TRUE(c["prz_host"][0]["kam_nazwa"].is_null());
  EXPECT_EQ(c["prz_host"][1]["kam_nazwa"], "Kam");
  EXPECT_EQ(c["hist"].size(), 100u);
  EXPECT_EQ(c["hist"][0]["opis"], "h104");
  ASSERT_EQ(c["pomiary"].size(), 30u);
  EXPECT_EQ(c["pomiary"][0]["w"], ojson::object());
  EXPECT_EQ(c["pomiary"][1]["w"]["ms"], 1);
  // Not closed, newest first; an alert closed later leaves the list.
  ASSERT_EQ(c["alerty"].size(), 2u);
  EXPECT_EQ(c["alerty"][0]["id"], otwarty);
  EXPECT_EQ(c["alerty"][1]["id"], przyjety);
  std::vector<std::int64_t> inne;
  for (const auto& o : c["inne"]) inne.push_back(o["id"]);
  // The picker leaves out the device itself and the liquidated one, which leaves only the camera.
  EXPECT_EQ(inne, (std::vector<std::int64_t>{kam}));
  EXPECT_EQ(c["inne"][0].size(), 4u);

  sql_rows("UPDATE alerty SET stan = 'zamkniety' WHERE id = ?", {otwarty});
  get("/urzadzenia/" + sid(uid));
  ASSERT_EQ(page.context["alerty"].size(), 1u);
  EXPECT_EQ(page.context["alerty"][0]["id"], przyjety);

  get("/urzadzenia/" + sid(kam));
  // The same assignment seen from the camera's side, now naming the recorder as its host.
  ASSERT_EQ(page.context["prz_kam"].size(), 1u);
  EXPECT_EQ(page.context["prz_kam"][0]["host_nazwa"], "NVR");
  EXPECT_EQ(get("/urzadzenia/" + sid(zlom)).status, 200);
  const auto to = redirect(get("/urzadzenia/999"));
  EXPECT_EQ(to.path, "/urzadzenia");
  EXPECT_EQ(to.msg, "Nie ma takiego urządzenia.");
  // Text in place of the id gives 422, whereas an unknown number redirects to the list with a
  // message.
  EXPECT_EQ(get("/urzadzenia/abc").status, 422);
}

// Both device pickers (device page, links page): devices not liquidated, by type code, then name
// (byte order), equal ones by id; the addresses differ so that an order by address would show.
TEST_F(Urzadzenia, DevicePickersByTypeNameThenId) {
  // Type router sorts after antena and kamera, so this device closes the full list on the links
  // page.
  const std::int64_t self = urzadzenie("Ja", "router");
  const std::int64_t k1 = urzadzenie("b", "kamera", {{"ip", "10.0.0.9"}});
  const std::int64_t a1 = urzadzenie("Z", "antena", {{"ip", "10.0.0.5"}});
  const std::int64_t k2 = urzadzenie("a", "kamera", {{"ip", "10.0.0.8"}});
  const std::int64_t k3 = urzadzenie("b", "kamera", {{"ip", "10.0.0.1"}});
  urzadzenie("a", "kamera", {{"status", "zlikwidowane"}});
  const std::int64_t k4 = urzadzenie("b", "kamera", {{"ip", ""}});
  const std::int64_t a2 = urzadzenie("Ł", "antena");
  const auto ids = [](const ojson& list) {
    std::vector<std::int64_t> out;
    for (const auto& d : list) out.push_back(d["id"].get<std::int64_t>());
    return out;
  };
  // Antennas come first, Z before Ł because Ł starts with a byte above ASCII. Among the cameras a
  // precedes the three named b, which follow their ids although their addresses are .9, .1 and
  // empty.
  const std::vector<std::int64_t> others{a1, a2, k2, k1, k3, k4};
  get("/urzadzenia/" + sid(self));
  EXPECT_EQ(ids(page.context["inne"]), others);
  get("/polaczenia");
  std::vector<std::int64_t> all = others;
  all.push_back(self);
  EXPECT_EQ(ids(page.context["urz"]), all);
}

TEST_F(Urzadzenia, StatusChangeAndMove) {
  const std::int64_t lid = lokalizacja("Stary dach");
  // The target site lies in another infrastructure, so the move below can show that the device
  // keeps its own.
  const std::int64_t cel = lokalizacja("Nowy maszt", {{"infrastruktura_id", infrastruktura("Druga")}});
  const std::int64_t uid = urzadzenie("k", "kamera", {{"lokalizacja_id", lid}, {"pozycja", "P1"}});
  const std::int64_t other = urzadzenie("sw", "switch");
  const std::int64_t l1 = polaczenie(uid, other);
  // This link is already inactive and has an old timestamp, which a needless second update would
  // change.
  const std::int64_t l2 =
      polaczenie(other, uid, "utp", {{"stan", "nieaktywne"}, {"zmodyfikowano", "2000-01-01 00:00:00"}});

  // Only status codes are accepted here. The label "Aktywne" is refused, while the save form takes
  // it and falls back to the default.
  auto to = redirect(post("/urzadzenia/" + sid(uid) + "/status", {{"status", "Aktywne"}}));
  EXPECT_EQ(to.msg, "Nieznany status.");
  EXPECT_EQ(to.path, "/urzadzenia/" + sid(uid));
  to = redirect(post("/urzadzenia/999/status", {{"status", "naprawa"}}));
  EXPECT_EQ(to.path, "/urzadzenia");
  EXPECT_EQ(to.msg, "Nie ma takiego urządzenia.");
  EXPECT_TRUE(hist().empty());

  post("/urzadzenia/" + sid(uid) + "/status", {{"status", "naprawa"}});
  // Going to repair leaves the links active; going to the store, next, makes them inactive.
  EXPECT_EQ(row("polaczenia", l1)["stan"], "aktywne");
  to = redirect(post("/urzadzenia/" + sid(uid) + "/status",
                     {{"status", "magazyn"}, {"powod", " na wymianę "}}, "operator"));
  EXPECT_EQ(to.msg, "Status zmieniony.");
  auto h = hist();
  EXPECT_EQ(h.back()["typ"], "status");
  // The reason is kept with its blanks, so two spaces follow the second dash.
  EXPECT_EQ(h.back()["opis"], "W naprawie → W magazynie —  na wymianę ");
  EXPECT_EQ(h.back()["lokalizacja_id"], lid);
  EXPECT_EQ(h.back()["przed_json"], "{\"status\": \"naprawa\"}");
  EXPECT_EQ(h.back()["po_json"], "{\"status\": \"magazyn\", \"powod\": \" na wymianę \"}");
  EXPECT_EQ(row("polaczenia", l1)["stan"], "nieaktywne");
  // Only links that were still active are written when the device goes out of use.
  EXPECT_EQ(row("polaczenia", l2)["zmodyfikowano"], "2000-01-01 00:00:00");
  EXPECT_EQ(audit_rows().back()["szczegoly"], "id=" + sid(uid) + " magazyn  na wymianę ");
  post("/urzadzenia/" + sid(uid) + "/status", {{"status", "zlikwidowane"}});
  // Liquidation has an entry type of its own; other changes of status are stored as status.
  EXPECT_EQ(hist().back()["typ"], "likwidacja");
  EXPECT_EQ(hist().back()["opis"], "W magazynie → Zlikwidowane");
  EXPECT_EQ(audit_rows().back()["szczegoly"], "id=" + sid(uid) + " zlikwidowane ");

  // Move: a blank position keeps the stored one while po holds it as sent; the infrastructure stays.
  to = redirect(
      post("/urzadzenia/" + sid(uid) + "/przenies", {{"lokalizacja_id", sid(cel)}, {"pozycja", "  "}}));
  EXPECT_EQ(to.msg, "Przeniesiono do „Nowy maszt”.");
  ojson d = row("urzadzenia", uid);
  EXPECT_EQ(d["lokalizacja_id"], cel);
  EXPECT_EQ(d["pozycja"], "P1");
  EXPECT_EQ(d["infrastruktura_id"], 1);
  h = hist();
  EXPECT_EQ(h.back()["opis"], "Przeniesiono: Stary dach → Nowy maszt");
  // The snapshots of a move hold site names, not ids, and therefore do not depend on the site's
  // row.
  EXPECT_EQ(h.back()["przed_json"], "{\"lokalizacja\": \"Stary dach\", \"pozycja\": \"P1\"}");
  EXPECT_EQ(h.back()["po_json"], "{\"lokalizacja\": \"Nowy maszt\", \"pozycja\": \"  \"}");
  EXPECT_EQ(audit_rows().back()["szczegoly"], "id=" + sid(uid) + " → Nowy maszt");
  post("/urzadzenia/" + sid(other) + "/przenies",
       {{"lokalizacja_id", sid(lid)}, {"pozycja", " A2 "}, {"powod", "x"}});
  // A device that had no site shows a dash in the description and null in the snapshot; its
  // position is stored trimmed.
  EXPECT_EQ(hist().back()["opis"], "Przeniesiono: — → Stary dach — x");
  EXPECT_EQ(hist().back()["przed_json"], "{\"lokalizacja\": null, \"pozycja\": \"\"}");
  EXPECT_EQ(row("urzadzenia", other)["pozycja"], "A2");

  const std::int64_t gone = lokalizacja("Usunięta", {{"usunieta", 1}});
  const std::size_t n = hist().size();
  // The second pair spells out its types, because 999 alone would be an int and the list needs
  // pairs of one type. A site marked as deleted counts as missing, and both cases return to the
  // address of the device that was asked for.
  for (const auto& [u, l] : {std::pair{uid, gone}, std::pair<std::int64_t, std::int64_t>{999, cel}}) {
    to = redirect(post("/urzadzenia/" + sid(u) + "/przenies", {{"lokalizacja_id", sid(l)}}));
    EXPECT_EQ(to.path, "/urzadzenia/" + sid(u));
    EXPECT_EQ(to.msg, "Nie ma takiego urządzenia albo lokalizacji.");
  }
  EXPECT_EQ(hist().size(), n);
  EXPECT_EQ(post("/urzadzenia/" + sid(uid) + "/przenies", {{"lokalizacja_id", "x"}}).status, 422);
}

TEST_F(Urzadzenia, Photos) {
  const std::int64_t uid = urzadzenie("k", "kamera");
  const std::int64_t lid = lokalizacja("Dach");
  // The length 8 is given for the signature, and the zero bytes before "koniec" would show up any
  // step that treats the content as a C string and cuts it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0') + "koniec";
  // Every upload declares image/png, so in the cases below the file name alone makes the
  // difference.
  auto upload = [&](const std::string& target, const std::string& filename, const std::string& data,
                    const std::string& opis = "") {
    return post_multipart(target, {{"opis", opis}}, {Upload{"plik", filename, "image/png", data}},
                          "operator");
  };
  struct Case {
    const char* filename;
    bool accepted;
  } cases[] = {{"Foto.JPG", true}, {"scan.tiff", false},   {"bezkropki", false},   {".png", false},
               {"a.", false},      {"x.y/zdjecie", false}, {"C:\\x\\y.PNG", true}, {"", false},
               {"x.PnG ", false},  {"x.png\t", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    const auto to = redirect(upload("/urzadzenia/" + sid(uid) + "/zdjecie", c.filename, png));
    EXPECT_EQ(to.path, "/urzadzenia/" + sid(uid));
    EXPECT_EQ(to.msg, c.accepted ? "Zdjęcie dodane." : "Dozwolone są tylko obrazy (jpg, png, webp, gif).");
  }
  auto zdj = sql_rows("SELECT * FROM zdjecia ORDER BY id");
  // Two of the ten names are accepted, and the refused ones leave no row.
  ASSERT_EQ(zdj.size(), 2u);
  // Stored names are built anew from the owner's letter and id, 12 hex digits and the extension in
  // small letters; nothing else of the uploaded name is kept.
  const std::regex name_re("^[ul]\\d+_[0-9a-f]{12}\\.(jpe?g|png|webp|gif)$");
  for (const auto& z : zdj) {
    const std::string plik = z["plik"];
    EXPECT_TRUE(std::regex_match(plik, name_re)) << plik;
    std::ifstream in(MEDIA_DIR / plik, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  }
  // The length works out as one letter plus the digits of the id: for id 7 it is 2 + 1 - 1 = 2,
  // giving "u7".
  EXPECT_EQ(zdj[0]["plik"].get<std::string>().substr(0, 2 + sid(uid).size() - 1), "u" + sid(uid));
  // Without a description the history entry names the stored file instead.
  EXPECT_EQ(hist().back()["opis"], "Dodano zdjęcie " + zdj[1]["plik"].get<std::string>());
  web::Response served = get("/media/zdjecia/" + zdj[1]["plik"].get<std::string>(), "podglad");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(served.header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(served.body_bytes(), png);

  // The size limit: exactly the limit passes, one byte more does not; 0 admits only an empty file;
  // a setting that is no integer means 20 MB.
  database::set_setting("max_mb_zdjecia", "1", path_);
  // One megabyte here means 1024 * 1024 bytes.
  const std::string mb(1024 * 1024, 'x');
  EXPECT_EQ(redirect(upload("/lokalizacje/" + sid(lid) + "/zdjecie", "a.png", mb, "  ")).msg,
            "Zdjęcie dodane.");
  // A description of two blanks is not treated as empty: the entry ends in its own space plus
  // those two.
  EXPECT_EQ(hist().back()["opis"], "Dodano zdjęcie   ");
  EXPECT_EQ(hist().back()["lokalizacja_id"], lid);
  auto to = redirect(upload("/lokalizacje/" + sid(lid) + "/zdjecie", "a.png", mb + "x"));
  EXPECT_EQ(to.path, "/lokalizacje/" + sid(lid));
  EXPECT_EQ(to.msg, "Plik jest za duży.");
  EXPECT_EQ(redirect(upload("/lokalizacje/" + sid(lid) + "/zdjecie", "a.png", mb + mb + mb)).msg,
            "Plik jest za duży.");
  database::set_setting("max_mb_zdjecia", "0", path_);
  EXPECT_EQ(redirect(upload("/lokalizacje/" + sid(lid) + "/zdjecie", "a.png", "x")).msg,
            "Plik jest za duży.");
  EXPECT_EQ(redirect(upload("/lokalizacje/" + sid(lid) + "/zdjecie", "a.png", "")).msg, "Zdjęcie dodane.");
  database::set_setting("max_mb_zdjecia", "x", path_);
  // Two megabytes would break the earlier limits of 1 and 0, so passing shows that the default
  // applies.
  EXPECT_EQ(redirect(upload("/lokalizacje/" + sid(lid) + "/zdjecie", "a.png", mb + mb)).msg,
            "Zdjęcie dodane.");
  // A form without the file part is malformed and gives 422, unlike a file that is refused with a
  // message.
  EXPECT_EQ(post_multipart("/urzadzenia/" + sid(uid) + "/zdjecie", {{"opis", "x"}}, {}).status, 422);

  // A missing owner stores nothing.
  const auto files_before = std::distance(std::filesystem::directory_iterator(MEDIA_DIR), {});
  to = redirect(upload("/urzadzenia/999/zdjecie", "a.png", png));
  EXPECT_EQ(to.msg, "Nie ma takiego urządzenia.");
  to = redirect(upload("/lokalizacje/999/zdjecie", "a.png", png));
  EXPECT_EQ(to.msg, "Nie ma takiej lokalizacji.");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(MEDIA_DIR), {}), files_before);
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM zdjecia WHERE urzadzenie_id=999 OR lokalizacja_id=999"), 0);

  // Deletion returns to the owner's page, tolerates a missing file; a missing id goes to "/".
  const std::string plik = zdj[0]["plik"];
  to = redirect(post("/zdjecia/" + value_text(zdj[0]["id"]) + "/usun"));
  EXPECT_EQ(to.path, "/urzadzenia/" + sid(uid));
  EXPECT_EQ(to.msg, "Zdjęcie usunięte.");
  EXPECT_FALSE(std::filesystem::exists(MEDIA_DIR / plik));
  EXPECT_EQ(hist().back()["opis"], "Usunięto zdjęcie " + plik);
  const auto site_photo = sql_rows("SELECT * FROM zdjecia WHERE lokalizacja_id=? LIMIT 1", {lid}).at(0);
  // The file is removed first, so that deleting the photo meets a row whose file is already gone.
  std::filesystem::remove(MEDIA_DIR / site_photo["plik"].get<std::string>());
  to = redirect(post("/zdjecia/" + value_text(site_photo["id"]) + "/usun"));
  EXPECT_EQ(to.path, "/lokalizacje/" + sid(lid));
  to = redirect(post("/zdjecia/999/usun"));
  EXPECT_EQ(to.path, "/");
  EXPECT_EQ(to.msg, "Nie ma takiego zdjęcia.");
}

TEST_F(Urzadzenia, Deletion) {
  const std::int64_t a = urzadzenie("A", "kamera", {{"ip", "10.0.0.1"}});
  const std::int64_t b = urzadzenie("B", "kamera", {{"ip", "10.0.0.2"}});
  polaczenie(a, b);
  // The file is written and closed inside the braces below, so it is complete on disk before the
  // device is deleted.
  const std::string plik = "u" + sid(a) + "_000000000000.png";
  { std::ofstream(MEDIA_DIR / plik) << "x"; }
  insert("zdjecia", {{"urzadzenie_id", a}, {"plik", plik}});
  // Sending wyklucz with "0" still excludes the device from import: the text is not read as a yes
  // or no.
  auto to =
      redirect(post("/urzadzenia/" + sid(a) + "/usun", {{"powod", " stary "}, {"wyklucz", "0"}}, "operator"));
  EXPECT_EQ(to.path, "/urzadzenia");
  EXPECT_EQ(to.msg, "Usunięto A (10.0.0.1) (połączeń: 1, kanałów: 0) — nie wróci przy imporcie.");
  EXPECT_TRUE(row("urzadzenia", a).is_null());
  EXPECT_FALSE(std::filesystem::exists(MEDIA_DIR / plik));
  // The exclusion stores the reason trimmed, while the audit entry keeps its blanks.
  EXPECT_EQ(sql_one("SELECT powod FROM wykluczenia"), "stary");
  EXPECT_EQ(audit_rows().back()["szczegoly"], "A (10.0.0.1)  stary  wykluczone");
  to = redirect(post("/urzadzenia/" + sid(b) + "/usun"));
  // The link between the two went away together with A, so B has none left to count.
  EXPECT_EQ(to.msg, "Usunięto B (10.0.0.2) (połączeń: 0, kanałów: 0).");
  EXPECT_EQ(audit_rows().back()["szczegoly"], "B (10.0.0.2)  ");
  to = redirect(post("/urzadzenia/" + sid(b) + "/usun"));
  EXPECT_EQ(to.msg, "Nie ma takiego urządzenia.");
  EXPECT_EQ(to.t, "warning");

  const std::int64_t c = urzadzenie("C", "kamera");
  const std::size_t audits = audit_rows().size();
  // Text, an empty value and a number too large for 64 bits are all skipped. With no id left the
  // request ends in a message and writes no audit entry.
  to =
      redirect(post("/urzadzenia/usun-wiele", {{"ids", "x1"}, {"ids", ""}, {"ids", "99999999999999999999"}}));
  EXPECT_EQ(to.msg, "Nie zaznaczono urządzeń.");
  EXPECT_EQ(audit_rows().size(), audits);
  // The same id sent twice counts once, and the unusable ones beside it do not stop the deletion.
  // The reason is trimmed in this audit entry.
  to = redirect(post("/urzadzenia/usun-wiele",
                     {{"ids", sid(c)}, {"ids", "x1"}, {"ids", ""}, {"ids", sid(c)}, {"powod", " p "}}));
  EXPECT_EQ(to.msg, "Usunięto 1 urządzeń.");
  EXPECT_EQ(audit_rows().back()["akcja"], "urzadzenia_usuniete");
  EXPECT_EQ(audit_rows().back()["szczegoly"], "1 szt.; p; ");
  // 12345 is a valid number without a device, so the answer reports 0 deleted and not that nothing
  // was selected.
  to = redirect(post("/urzadzenia/usun-wiele", {{"ids", "12345"}, {"wyklucz", "tak"}}));
  EXPECT_EQ(to.msg, "Usunięto 0 urządzeń i wykluczono z importu.");
}

TEST_F(Urzadzenia, TemplatesEscapeAndHideControlsFromReadOnly) {
  // The device gets a site because its technical data also appear on the site's page, which is
  // checked at the end.
  const std::int64_t lid = lokalizacja("Dach");
  const std::int64_t uid =
      urzadzenie("<script>alert(1)</script>", "antena", {{"lokalizacja_id", lid}, {"ip", "10.0.0.5"}});
  for (const std::string& target :
       std::vector<std::string>{"/urzadzenia", "/urzadzenia/" + sid(uid),
                                "/urzadzenia/" + sid(uid) + "/edytuj", "/urzadzenia/nowe"}) {
    SCOPED_TRACE(target);
    web::Response r = get(target, "operator");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("<script>alert(1)"), std::string::npos);
    // The operator's pages do contain posting forms, which gives weight to their absence for the
    // read-only user.
    EXPECT_NE(r.body.find("method=\"post\""), std::string::npos);
    r = get(target, "podglad");
    ASSERT_EQ(r.status, 200);
    // The device form is shown read-only (no save button); other pages hold no form that posts.
    const bool formularz =
        target.find("edytuj") != std::string::npos || target.find("nowe") != std::string::npos;
    EXPECT_EQ(r.body.find(formularz ? "type=\"submit\"" : "method=\"post\""), std::string::npos)
        << "a control that changes data";
  }
  web::Response r = get("/urzadzenia/" + sid(uid));
  EXPECT_NE(r.body.find("https://10.0.0.5/"), std::string::npos);

  // A device's own password in its technical data is never shown, on its page or its site's.
  database::db(path_, [&](database::Connection& c) {
    // Written straight into the column, so the test depends only on how the pages show the data.
    c.execute("UPDATE urzadzenia SET dane_json=? WHERE id=?",
              {"{\"login\": \"serwis\", \"haslo\": \"Tajne-77\"}", uid});
  });
  for (const std::string& target :
       std::vector<std::string>{"/urzadzenia/" + sid(uid), "/lokalizacje/" + sid(lid)}) {
    r = get(target, "podglad");
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body.find("Tajne-77"), std::string::npos) << target;
    // The login from the same data must be visible. This shows that the data are rendered and only
    // the password is left out.
    EXPECT_NE(r.body.find("serwis"), std::string::npos) << target;
  }
}

}  // namespace
}  // namespace kolvarine::portal
