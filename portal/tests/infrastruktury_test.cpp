// Infrastructures, the bulk assignment of devices and the exclusion list.
#include "portal/links_map/links_map.hpp"
#include "portal/tests/harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvarine::portal {
namespace {

using testing::Fields;
using testing::PortalTest;

// Fixture for infrastructures, bulk assignment and exclusions. The tests rely on a fresh database
// already holding one infrastructure, with id 1, which is why totals here are one higher than the
// rows a test adds.
class Infrastruktury : public PortalTest {
 protected:
  static std::string sid(std::int64_t id) { return std::to_string(id); }
  // Reads the row anew on each call, so a check after a request sees what was stored; the result
  // is null when the id does not exist.
  ojson infra(std::int64_t id) {
    auto rows = sql_rows("SELECT * FROM infrastruktury WHERE id=?", {id});
    return rows.empty() ? ojson() : rows[0];
  }
  // Takes a whole statement, whose first column must be an integer; the values in p fill its
  // question marks in order.
  std::int64_t count(const std::string& sql, const database::Params& p = {}) {
    return sql_one(sql, p).get<std::int64_t>();
  }
};

// The two counts follow different rules, and an inactive infrastructure is still listed.
TEST_F(Infrastruktury, ListCountsDevicesAndLiveSites) {
  const std::int64_t druga = infrastruktura("Druga", {{"aktywna", 0}});
  const std::int64_t lid = lokalizacja("Dach", {{"infrastruktura_id", druga}});
  lokalizacja("Stara", {{"infrastruktura_id", druga}, {"usunieta", 1}});
  urzadzenie("a", "kamera", {{"infrastruktura_id", druga}, {"lokalizacja_id", lid}});
  urzadzenie("b", "kamera", {{"infrastruktura_id", druga}, {"status", "zlikwidowane"}});
  ASSERT_EQ(get("/infrastruktury").status, 200);
  EXPECT_EQ(page.name, "infrastruktury.html");
  const ojson rows = page.context["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], 1);
  EXPECT_EQ(rows[1]["nazwa"], "Druga");
  EXPECT_EQ(rows[1]["aktywna"], 0);
  // Device b is liquidated but still counts, giving 2.
  EXPECT_EQ(rows[1]["n_urz"], 2);
  // Of the two sites, the one flagged usunieta is left out, giving 1.
  EXPECT_EQ(rows[1]["n_lok"], 1);
  // Administrators only.
  for (const char* who : {"operator", "podglad"})
    EXPECT_EQ(redirect(get("/infrastruktury", who)).location, "/?err=brak_uprawnien") << who;
}

// The name is stored trimmed, while the message and the audit entry repeat it as typed, with its
// spaces.
TEST_F(Infrastruktury, AddTrimsCutsAndDefaultsTheColour) {
  const std::string nazwa = "  Sieć miejska ";
  auto to = redirect(
      post("/infrastruktury/dodaj", {{"nazwa", nazwa}, {"skrot", "  ŁĄCZEŻÓŹĆŃ  "}, {"kolor", " "}}));
  EXPECT_EQ(to.path, "/infrastruktury");
  EXPECT_EQ(to.msg, "Dodano infrastrukturę „" + nazwa + "”.");
  EXPECT_EQ(to.t, "success");
  ojson i = sql_rows("SELECT * FROM infrastruktury WHERE nazwa='Sieć miejska'").at(0);
  // Trimming comes first, then the cut to 8 characters, not bytes: ten letters become the eight in
  // "ŁĄCZEŻÓŹ", which take 13 bytes. A cut at 8 bytes would split the "Ż".
  EXPECT_EQ(i["skrot"], "ŁĄCZEŻÓŹ");
  // The form sent a single space, which counts as no colour.
  EXPECT_EQ(i["kolor"], "#6f42c1");
  EXPECT_EQ(i["aktywna"], 1);
  // Absent colour: the same default.
  post("/infrastruktury/dodaj", {{"nazwa", "Bez koloru"}});
  EXPECT_EQ(sql_one("SELECT kolor FROM infrastruktury WHERE nazwa='Bez koloru'"), "#6f42c1");
  const auto audits = audit_rows();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0]["akcja"], "infrastruktura_dodana");
  // The untrimmed text is expected here, unlike in the table.
  EXPECT_EQ(audits[0]["szczegoly"], nazwa);
  EXPECT_EQ(audits[0]["uzytkownik"], "admin");

  // The same name after trimming: a warning, nothing added, no audit.
  to = redirect(post("/infrastruktury/dodaj", {{"nazwa", "Sieć miejska  "}}));
  EXPECT_EQ(to.msg, "Taka infrastruktura już istnieje.");
  EXPECT_EQ(to.t, "warning");
  // Three rows: the one present from the start, "Sieć miejska" and "Bez koloru".
  EXPECT_EQ(count("SELECT COUNT(*) FROM infrastruktury"), 3);
  EXPECT_EQ(audit_rows().size(), 2u);
  // Without a name the form binding refuses the request.
  EXPECT_EQ(post("/infrastruktury/dodaj", {{"skrot", "x"}}).status, 422);
}

// SQLite reports RAISE(ABORT) from a trigger as a constraint failure, as it does a duplicate name.
// The handler must tell the two apart, or this refusal would be shown as "already exists".
TEST_F(Infrastruktury, AnotherDatabaseErrorIsNoDuplicate) {
  database::db(path_, [](database::Connection& c) {
    c.execute_script(
        "CREATE TRIGGER t_odmowa BEFORE INSERT ON infrastruktury BEGIN SELECT RAISE(ABORT, 'odmowa'); END;");
  });
  const web::Response r = post("/infrastruktury/dodaj", {{"nazwa", "Nowa"}});
  EXPECT_EQ(r.status, 500);
  // No redirect may be sent, since a redirect is how both success and the duplicate warning are
  // answered.
  EXPECT_FALSE(r.header("Location"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM infrastruktury"), 1);
  EXPECT_TRUE(audit_rows().empty());
}

// Infrastructure 1 is special in two ways: it stays active whatever the form says, and its name is
// copied to the setting nazwa_klienta.
TEST_F(Infrastruktury, EditActivationColourAndOwnerName) {
  const std::int64_t druga = infrastruktura("Druga", {{"kolor", "#123456"}});
  // For the other infrastructure an absent or empty field means inactive, and any other text means
  // active, even "0" or a single space. That is why the last two cases expect 1.
  struct Case {
    std::int64_t iid;
    std::optional<std::string> aktywna;
    int expected;
  } cases[] = {{1, std::nullopt, 1}, {1, "", 1},      {1, "0", 1},    {druga, std::nullopt, 0},
               {druga, "", 0},       {druga, "0", 1}, {druga, " ", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(sid(c.iid) + " " + c.aktywna.value_or("(absent)"));
    // An empty colour replaces the stored "#123456" with "#0b2545", a different default from the
    // one used when adding. The short name is trimmed to ten letters and then cut to "abcdefgh".
    Fields f{{"nazwa", c.iid == 1 ? " Operator " : "Druga"}, {"kolor", ""}, {"skrot", " abcdefghij "}};
    // Browsers leave an unticked checkbox out of the form, so absence has to be tested apart from
    // an empty value.
    if (c.aktywna) f.emplace_back("aktywna", *c.aktywna);
    const auto to = redirect(post("/infrastruktury/" + sid(c.iid) + "/edytuj", f));
    EXPECT_EQ(to.path, "/infrastruktury");
    EXPECT_EQ(to.msg, "Zapisano.");
    const ojson i = infra(c.iid);
    EXPECT_EQ(i["aktywna"], c.expected);
    EXPECT_EQ(i["kolor"], "#0b2545");
    EXPECT_EQ(i["skrot"], "abcdefgh");
  }
  EXPECT_EQ(infra(1)["nazwa"], "Operator");
  // The setting receives the trimmed name, not " Operator " as typed.
  EXPECT_EQ(database::get_setting("nazwa_klienta", "", path_), "Operator");
  EXPECT_EQ(audit_rows().back()["akcja"], "infrastruktura_edycja");
  EXPECT_EQ(audit_rows().back()["szczegoly"], sid(druga) + " Druga");

  // Editing another infrastructure leaves the owner's name alone.
  database::set_setting("nazwa_klienta", "Ktoś", path_);
  post("/infrastruktury/" + sid(druga) + "/edytuj", {{"nazwa", "Druga bis"}});
  EXPECT_EQ(database::get_setting("nazwa_klienta", "", path_), "Ktoś");

  // A name another infrastructure holds: the warning, nothing saved, no setting, no audit.
  const std::size_t audits = audit_rows().size();
  // The name clashes only after trimming. The changed "opis" shows that the whole update is
  // refused, not just the name, and since id 1 is edited, the setting would change too if it were
  // written before the clash is found.
  const auto to = redirect(post("/infrastruktury/1/edytuj", {{"nazwa", " Druga bis"}, {"opis", "zmiana"}}));
  EXPECT_EQ(to.msg, "Taka infrastruktura już istnieje.");
  EXPECT_EQ(to.t, "warning");
  EXPECT_EQ(infra(1)["nazwa"], "Operator");
  EXPECT_EQ(infra(1)["opis"], "");
  EXPECT_EQ(database::get_setting("nazwa_klienta", "", path_), "Ktoś");
  EXPECT_EQ(audit_rows().size(), audits);

  // No such infrastructure: nothing updated, the success answer and its audit entry.
  EXPECT_EQ(redirect(post("/infrastruktury/99/edytuj", {{"nazwa", "X"}})).msg, "Zapisano.");
  EXPECT_EQ(audit_rows().size(), audits + 1);
}

// Of the seven ids sent, only uid leads to a change. Its repeat, the malformed "x1", the empty
// value, the number too large for 64 bits, the unknown 4242 and the device already in the target
// are all passed over without an error.
TEST_F(Infrastruktury, BulkAssignmentChangesEachDeviceOnce) {
  const std::int64_t druga = infrastruktura("Druga");
  const std::int64_t uid = urzadzenie("k", "kamera");
  const std::int64_t juz = urzadzenie("juz", "kamera", {{"infrastruktura_id", druga}});
  const auto to = redirect(post("/urzadzenia/przenies-infra",
                                {{"ids", sid(uid)},
                                 {"ids", sid(uid)},
                                 {"ids", "x1"},
                                 {"ids", ""},
                                 {"ids", "99999999999999999999"},
                                 {"ids", "4242"},
                                 {"ids", sid(juz)},
                                 {"infrastruktura_id", " " + sid(druga)}},
                                "operator"));
  EXPECT_EQ(to.path, "/urzadzenia");
  // The number counts devices changed, not ids received. The target id was accepted despite its
  // leading space.
  EXPECT_EQ(to.msg, "Przypisano 1 urządzeń do „Druga”.");
  EXPECT_EQ(sql_one("SELECT infrastruktura_id FROM urzadzenia WHERE id=?", {uid}), druga);
  const auto hist = sql_rows("SELECT * FROM historia");
  // The whole table is read, so one row also proves that the repeated id and the unchanged device
  // left no history.
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0]["typ"], "edycja");
  EXPECT_EQ(hist[0]["opis"], "Przypisano do infrastruktury „Druga”");
  EXPECT_EQ(hist[0]["uzytkownik"], "operator");
  EXPECT_EQ(hist[0]["urzadzenie_id"], uid);
  EXPECT_TRUE(hist[0]["lokalizacja_id"].is_null());
  // The before and after texts hold only the changed field. The device was created without an
  // infrastructure and so started in 1.
  EXPECT_EQ(hist[0]["przed_json"], "{\"infrastruktura_id\": 1}");
  EXPECT_EQ(hist[0]["po_json"], "{\"infrastruktura_id\": " + sid(druga) + "}");
  EXPECT_EQ(audit_rows().back()["akcja"], "infrastruktura_przypisanie");
  // The audit has one entry per request, with the count and the target's name, whereas history has
  // one per device.
  EXPECT_EQ(audit_rows().back()["szczegoly"], "1 → Druga");
  // The read-only role may not post.
  EXPECT_EQ(redirect(post("/urzadzenia/przenies-infra", {{"ids", sid(juz)}}, "podglad")).location,
            "/?err=brak_uprawnien");

  // An absent or unusable target assigns to infrastructure 1.
  for (const std::string target : {"(absent)", "", "abc", "777"}) {
    SCOPED_TRACE(target);
    // The device starts in the other infrastructure, so falling back to 1 is a real change and the
    // message can say 1.
    const std::int64_t u = urzadzenie("u " + target, "kamera", {{"infrastruktura_id", druga}});
    Fields f{{"ids", sid(u)}};
    if (target != "(absent)") f.emplace_back("infrastruktura_id", target);
    const auto t = redirect(post("/urzadzenia/przenies-infra", f));
    EXPECT_EQ(t.msg, "Przypisano 1 urządzeń do „" + infra(1)["nazwa"].get<std::string>() + "”.");
    EXPECT_EQ(sql_one("SELECT infrastruktura_id FROM urzadzenia WHERE id=?", {u}), 1);
  }
  // A request without ids is not an error: it is answered as usual, with a count of 0.
  EXPECT_EQ(redirect(post("/urzadzenia/przenies-infra", {})).msg,
            "Przypisano 0 urządzeń do „" + infra(1)["nazwa"].get<std::string>() + "”.");
}

// A site changes infrastructure only when every device on it belongs to the new one, so the order
// in which devices are moved decides when that happens.
TEST_F(Infrastruktury, SiteFollowsItsLastDevice) {
  const std::int64_t druga = infrastruktura("Druga");
  // Queries the database on every call, so the same site can be checked before and after a
  // request.
  const auto site_infra = [&](std::int64_t lid) {
    return sql_one("SELECT infrastruktura_id FROM lokalizacje WHERE id=?", {lid});
  };
  // Only A assigned: the site stays; then B: it follows.
  const std::int64_t l1 = lokalizacja("L1");
  const std::int64_t a = urzadzenie("A", "kamera", {{"lokalizacja_id", l1}});
  const std::int64_t b = urzadzenie("B", "kamera", {{"lokalizacja_id", l1}});
  post("/urzadzenia/przenies-infra", {{"ids", sid(a)}, {"infrastruktura_id", sid(druga)}});
  // B is still in infrastructure 1, which keeps the site there.
  EXPECT_EQ(site_infra(l1), 1);
  post("/urzadzenia/przenies-infra", {{"ids", sid(b)}, {"infrastruktura_id", sid(druga)}});
  EXPECT_EQ(site_infra(l1), druga);

  // Both in one request: the site follows after the last; a liquidated third device holds it back.
  const std::int64_t l2 = lokalizacja("L2");
  const std::int64_t l3 = lokalizacja("L3");
  const std::int64_t c = urzadzenie("C", "kamera", {{"lokalizacja_id", l2}});
  const std::int64_t d = urzadzenie("D", "kamera", {{"lokalizacja_id", l2}});
  const std::int64_t e = urzadzenie("E", "kamera", {{"lokalizacja_id", l3}});
  const std::int64_t f = urzadzenie("F", "kamera", {{"lokalizacja_id", l3}});
  // This device is not in the request and stays in infrastructure 1. Being liquidated does not
  // exempt it, so L3 stays although E and F both move.
  urzadzenie("zlom", "kamera", {{"lokalizacja_id", l3}, {"status", "zlikwidowane"}});
  const std::int64_t bez = urzadzenie("bez", "kamera");
  // The two single moves above have already written history, so the later check compares against
  // this count.
  const std::int64_t zmiany_przed = sql_one("SELECT COUNT(*) FROM historia").get<std::int64_t>();
  const auto to = redirect(post("/urzadzenia/przenies-infra", {{"ids", sid(c)},
                                                               {"ids", sid(d)},
                                                               {"ids", sid(e)},
                                                               {"ids", sid(f)},
                                                               {"ids", sid(bez)},
                                                               {"infrastruktura_id", sid(druga)}}));
  EXPECT_EQ(to.msg, "Przypisano 5 urządzeń do „Druga”.");
  EXPECT_EQ(site_infra(l2), druga);
  EXPECT_EQ(site_infra(l3), 1);
  // A device without a site touches no site; no site history is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM lokalizacje WHERE infrastruktura_id=?", {druga}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM historia") - zmiany_przed, 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM historia WHERE lokalizacja_id IS NOT NULL"), 0);
}

// Entries are normalised when stored and when looked up, so different spellings of one address
// must match.
TEST_F(Infrastruktury, ExclusionsAddListAndRemove) {
  EXPECT_EQ(redirect(get("/wykluczenia", "operator")).location, "/?err=brak_uprawnien");
  // A space and a tab count as empty, and a name alone is not enough to identify a device.
  auto to = redirect(post("/wykluczenia/dodaj", {{"ip", " "}, {"mac", "\t"}, {"nazwa", "x"}}));
  EXPECT_EQ(to.path, "/wykluczenia");
  EXPECT_EQ(to.msg, "Podaj IP albo MAC.");
  EXPECT_EQ(to.t, "warning");
  EXPECT_EQ(count("SELECT COUNT(*) FROM wykluczenia"), 0);

  to = redirect(post("/wykluczenia/dodaj",
                     {{"mac", "aa-bb-cc-dd-ee-ff "}, {"nazwa", " Obcy "}, {"powod", " sąsiad "}}));
  EXPECT_EQ(to.msg, "Dodano wykluczenie.");
  EXPECT_EQ(to.t, "success");
  // The same address in another spelling is accepted as a second row, which the removal check
  // below depends on.
  post("/wykluczenia/dodaj", {{"mac", "AA:BB:CC:DD:EE:FF"}});
  post("/wykluczenia/dodaj", {{"ip", " 10.0.0.7 "}});
  const auto rows = sql_rows("SELECT * FROM wykluczenia ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  // Stored in one form: trimmed, upper case, with colons instead of dashes.
  EXPECT_EQ(rows[0]["mac"], "AA:BB:CC:DD:EE:FF");
  // A missing address is stored as an empty string, not null.
  EXPECT_EQ(rows[0]["ip"], "");
  EXPECT_EQ(rows[0]["nazwa"], "Obcy");
  EXPECT_EQ(rows[0]["powod"], "sąsiad");
  EXPECT_EQ(rows[0]["uzytkownik"], "admin");
  EXPECT_EQ(rows[2]["ip"], "10.0.0.7");
  // Neither history nor audit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM historia"), 0);
  EXPECT_TRUE(audit_rows().empty());

  get("/wykluczenia");
  EXPECT_EQ(page.name, "wykluczenia.html");
  ASSERT_EQ(page.context["rows"].size(), 3u);
  EXPECT_EQ(page.context["rows"][0]["id"], rows[2]["id"]);  // newest first

  const auto excluded = [&](const std::string& ip, const std::string& mac) {
    return database::db(path_,
                        [&](database::Connection& c) { return database::jest_wykluczone(c, ip, mac); });
  };
  EXPECT_TRUE(excluded("", "aa-bb-cc-dd-ee-ff"));
  EXPECT_TRUE(excluded("", "AA:BB:CC:DD:EE:FF"));
  // The rows holding only a MAC have an empty ip, so a lookup with empty values must not match
  // them, or every device without an address would count as excluded.
  EXPECT_FALSE(excluded("", ""));
  // One of two rows for the address removed: still excluded; a missing id: the same answer.
  to = redirect(post("/wykluczenia/" + rows[0]["id"].dump() + "/usun"));
  EXPECT_EQ(to.msg, "Wykluczenie zdjęte — przy następnym imporcie urządzenie wróci.");
  EXPECT_TRUE(excluded("", "aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(redirect(post("/wykluczenia/999/usun")).msg,
            "Wykluczenie zdjęte — przy następnym imporcie urządzenie wróci.");
  // Three rows less the one removed; the request for id 999 deleted nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wykluczenia"), 2);
}

}  // namespace
}  // namespace kolvarine::portal
