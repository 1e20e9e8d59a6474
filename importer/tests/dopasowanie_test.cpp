/*
 * Calls the importer's matching, insert, update, exclusion, site and link steps directly on rows
 * prepared in a fresh database, and checks what they store. Tests seed tables through sql() or
 * add(), run the steps inside a with() or db() callback, and read the result back through rows(),
 * device(), count() or scalar() once that callback has ended. Literal ids such as device(1) rely
 * on the tables starting empty, so that ids follow insertion order. Counters in stat are checked
 * inside the callback, because the Importer there is gone when with() returns.
 */
#include "importer/tests/fixture.hpp"

namespace kolvarine::importer {
namespace {

using database::db;
using testing::ImportTest;

// Adds helpers for single device rows. Each goes through its own db() call, directly or through
// with(), so a row added by one is already stored when the next one looks for it.
class MatchTest : public ImportTest {
 protected:
  // Returns the id of the new row. It has to be read in the same callback as the insert, since
  // SQLite keeps the last row id per connection.
  std::int64_t add(const std::string& typ, const std::string& ip, const std::string& mac,
                   const std::string& status = "aktywne", const std::string& nazwa = "") {
    return db(path_, [&](Connection& c) {
      c.execute("INSERT INTO urzadzenia(typ, ip, mac, status, nazwa) VALUES(?,?,?,?,?)",
                {typ, ip, mac, status, nazwa});
      return c.last_insert_rowid();
    });
  }
  // Reduces the row found by _znajdz to its id, with an empty optional for no match. The order
  // here is mac, ip, typ, while add() takes typ, ip, mac; they are all strings, so a swapped call
  // still compiles.
  std::optional<std::int64_t> find(const std::string& mac, const std::string& ip, const std::string& typ) {
    std::optional<std::int64_t> id;
    with([&](Importer& imp, Connection& c) {
      if (auto row = imp._znajdz(c, mac, ip, typ)) id = (*row)["id"].get<std::int64_t>();
    });
    return id;
  }
  // Dereferences the result of query_one without checking it, so the id must belong to an existing
  // device.
  ojson device(std::int64_t id) {
    return db(path_,
              [&](Connection& c) { return *c.query_one("SELECT * FROM urzadzenia WHERE id=?", {id}); });
  }
};

TEST_F(MatchTest, FindsByMacThenAddressAndTypeThenAddressWithoutMac) {
  auto cam_a = add("kamera", "10.1.1.5", "AA:BB:CC:00:00:01");
  auto nvr_nomac = add("nvr", "10.1.1.9", "");
  auto dead = add("kamera", "10.1.1.7", "AA:BB:CC:00:00:07", "zlikwidowane");
  // dup1 and dup2 share type and address and differ in MAC. dup1 is inserted first and so has the
  // lower id, which is the one the lookup must return.
  auto dup1 = add("switch", "10.1.1.20", "AA:BB:CC:00:00:20");
  auto dup2 = add("switch", "10.1.1.20", "AA:BB:CC:00:00:21");
  // The liquidated router gets the lower id on the shared address. If the last step ignored the
  // status, lowest id first would return this row instead of live_ip.
  auto dead_ip = add("router", "10.1.1.30", "AA:BB:CC:00:00:30", "zlikwidowane");
  auto live_ip = add("router", "10.1.1.30", "AA:BB:CC:00:00:31");
  (void)dup2;
  // An empty id means that no device may be found. The name is streamed into the check, so a
  // failure tells which rule broke.
  struct Case {
    const char* name;
    std::string mac, ip, typ;
    std::optional<std::int64_t> id;
  };
  // The first row shows how a MAC is normalised before the search: " aa-bb-cc-00-00-01 " loses its
  // spaces, turns to upper case and gets colons, and so equals the stored AA:BB:CC:00:00:01. The
  // router row shows that the any-type step also accepts a device with a stored MAC when the
  // searched MAC is empty.
  const Case cases[] = {
      {"mac in other case and dashes, white space", " aa-bb-cc-00-00-01 ", "", "", cam_a},
      {"mac wins over address", "AA:BB:CC:00:00:01", "10.1.1.9", "nvr", cam_a},
      {"address and type, other mac kept", "AA:BB:CC:99:99:99", "10.1.1.5", "kamera", cam_a},
      {"all-zero mac goes on by address", "00-00-00-00-00-00", "10.1.1.5", "kamera", cam_a},
      {"address without stored mac, any type", "", "10.1.1.9", "kamera", nvr_nomac},
      {"liquidated found by mac", "aa:bb:cc:00:00:07", "", "", dead},
      {"liquidated of another type not found by address", "11:22:33:44:55:66", "10.1.1.7", "nvr",
       std::nullopt},
      {"lowest id of several", "", "10.1.1.20", "switch", dup1},
      {"last step skips liquidated", "", "10.1.1.30", "kamera", live_ip},
      {"nothing without mac and address", "", "", "kamera", std::nullopt},
      {"unknown address", "", "10.9.9.9", "kamera", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.mac, c.ip, c.typ), c.id) << c.name;
  (void)dead_ip;
}

TEST_F(MatchTest, InsertsNewDevice) {
  // The keys are deliberately not in alphabetical order and one value is not ASCII, because the
  // stored text is compared character by character below.
  ojson dane = {{"nvr_proto", "TCP"}, {"tandem", true}, {"opis", "żółw"}};
  with([&](Importer& imp, Connection& c) {
    // The name argument is empty, which forces the fallback to the model. The all-zero MAC is
    // stored in its colon form, although the lookup does not match on it.
    auto [id, nowe] = imp.upsert_urzadzenie(c, "kamera", "",
                                            {.ip = "10.2.0.1",
                                             .mac = "00-00-00-00-00-00",
                                             .model = "DS-2CD2143G2-I",
                                             .sn = "SN1",
                                             .dane = dane,
                                             .uwagi = "nota"});
    // A failed ASSERT returns from the lambda alone; the checks after with() would still run.
    ASSERT_TRUE(id);
    EXPECT_TRUE(nowe);
    auto [id2, nowe2] = imp.upsert_urzadzenie(c, "inne", "", {.ip = "10.2.0.2"});
    EXPECT_TRUE(nowe2);
    EXPECT_EQ(imp.stat["urzadzenia_nowe"], 2);
    (void)id2;
  });
  auto d = device(1);
  EXPECT_EQ(d["nazwa"], "DS-2CD2143G2-I");  // name falls back to the model
  EXPECT_EQ(d["producent"], "Hikvision");
  EXPECT_EQ(d["mac"], "00:00:00:00:00:00");
  EXPECT_EQ(d["zrodlo"], "import");
  EXPECT_EQ(d["uwagi"], "nota");
  EXPECT_EQ(d["dane_json"], "{\"nvr_proto\": \"TCP\", \"tandem\": true, \"opis\": \"żółw\"}");
  EXPECT_NE(d["ostatnio_widziano"], "");
  EXPECT_EQ(device(2)["nazwa"], "10.2.0.2");  // then the address
  auto h = rows("SELECT * FROM historia ORDER BY id");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["typ"], "import");
  EXPECT_EQ(h[0]["opis"], "Dodano z importu: DS-2CD2143G2-I");
  EXPECT_EQ(h[0]["uzytkownik"], "jan");
  EXPECT_EQ(h[0]["urzadzenie_id"], 1);
  // The history entry of a new device holds type, address, MAC and model. Serial number, note and
  // technical data were passed too but are not part of it.
  EXPECT_EQ(h[0]["po_json"],
            "{\"typ\": \"kamera\", \"ip\": \"10.2.0.1\", \"mac\": \"00:00:00:00:00:00\", \"model\": "
            "\"DS-2CD2143G2-I\"}");
  // Empty text, not "{}": before the insert there was no device. An update that changes no column
  // writes "{}" instead, as the test on data-only changes shows.
  EXPECT_EQ(h[0]["przed_json"], "");
}

TEST_F(MatchTest, FillsOnlyEmptyColumnsAndMergesTechnicalData) {
  // The row mixes blank, empty and filled columns so that one update shows how each is treated.
  // Its MAC is empty, which lets an import of another type still reach it by address.
  sql("INSERT INTO urzadzenia(typ, nazwa, ip, mac, model, producent, firmware, dane_json, zrodlo, status) "
      "VALUES('nvr', '  ', '10.3.0.1', '', '  ', '', 'V1', '{\"a\": 1, \"b\": \"x\"}', 'reczne', 'naprawa')");
  with([&](Importer& imp, Connection& c) {
    // The call says kamera while the row is an nvr, so the match comes from the address step that
    // accepts any type.
    auto [id, nowe] = imp.upsert_urzadzenie(c, "kamera", "Rejestrator X",
                                            {.ip = "10.3.0.1",
                                             .mac = "aa-bb-cc-dd-ee-ff",
                                             .model = "DS-7608NI-K2",
                                             .sn = "S9",
                                             .fw = "V2",
                                             .dane = ojson{{"b", "y"}, {"c", 2}},
                                             .uwagi = "ignored"});
    EXPECT_EQ(id, 1);
    EXPECT_FALSE(nowe);
    // Counts devices, not columns: four columns and the technical data change here, and the
    // counter goes up by one.
    EXPECT_EQ(imp.stat["urzadzenia_zaktualizowane"], 1);
  });
  auto d = device(1);
  EXPECT_EQ(d["typ"], "nvr");  // type, status, origin and note stay
  EXPECT_EQ(d["status"], "naprawa");
  EXPECT_EQ(d["zrodlo"], "reczne");
  EXPECT_EQ(d["uwagi"], "");
  EXPECT_EQ(d["nazwa"], "  ");            // a blank stored name counts as present
  EXPECT_EQ(d["model"], "DS-7608NI-K2");  // blank stored model is filled
  // No maker is passed to the call, so the importer supplies this value itself.
  EXPECT_EQ(d["producent"], "Hikvision");
  EXPECT_EQ(d["firmware"], "V1");  // never overwritten
  EXPECT_EQ(d["numer_seryjny"], "S9");
  EXPECT_EQ(d["mac"], "AA:BB:CC:DD:EE:FF");
  // Technical data follows the opposite rule to the columns: on a shared key the imported value
  // wins. Here a stays, b turns from x into y in its old place, and c is appended.
  EXPECT_EQ(d["dane_json"], "{\"a\": 1, \"b\": \"y\", \"c\": 2}");
  auto h = rows("SELECT * FROM historia");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["opis"], "Aktualizacja danych technicznych z importu");
  // Just the changed columns appear, with their old values exactly as stored, so the model shows
  // two spaces. The kept firmware is absent, and so is the merged technical data.
  EXPECT_EQ(h[0]["przed_json"],
            "{\"model\": \"  \", \"producent\": \"\", \"numer_seryjny\": \"\", \"mac\": \"\"}");
  EXPECT_EQ(h[0]["po_json"],
            "{\"model\": \"DS-7608NI-K2\", \"producent\": \"Hikvision\", \"numer_seryjny\": "
            "\"S9\", \"mac\": \"AA:BB:CC:DD:EE:FF\"}");
}

TEST_F(MatchTest, NoChangeRefreshesLastSeenOnlyAndDataOnlyChangeLogsEmptyObjects) {
  // ostatnio_widziano is set to empty text so that a refresh can be seen without knowing the
  // current time.
  sql("INSERT INTO urzadzenia(typ, nazwa, ip, mac, model, producent, dane_json, ostatnio_widziano) "
      "VALUES('kamera', 'K1', '10.4.0.1', 'AA:00:00:00:00:01', 'M', 'P', '{\"k\": 1, \"j\": 2}', '')");
  with([&](Importer& imp, Connection& c) {
    // The technical data has the same pairs in another order, and the name differs from the stored
    // K1. Neither counts as a change: values are compared by key, and a stored name is kept.
    imp.upsert_urzadzenie(c, "kamera", "Inna",
                          {.ip = "10.4.0.1", .model = "M", .dane = ojson{{"j", 2}, {"k", 1}}});
    EXPECT_EQ(imp.stat["urzadzenia_zaktualizowane"], 0);
  });
  EXPECT_EQ(count("historia"), 0);
  EXPECT_NE(device(1)["ostatnio_widziano"], "");
  EXPECT_EQ(device(1)["nazwa"], "K1");
  with([&](Importer& imp, Connection& c) {
    // k goes from 1 to 1.5, so the device counts as updated and gets a history entry. Since no
    // column changed, both objects of that entry are empty.
    imp.upsert_urzadzenie(c, "kamera", "", {.ip = "10.4.0.1", .dane = ojson{{"k", 1.5}}});
    EXPECT_EQ(imp.stat["urzadzenia_zaktualizowane"], 1);
  });
  auto h = rows("SELECT przed_json, po_json FROM historia");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["przed_json"], "{}");
  EXPECT_EQ(h[0]["po_json"], "{}");
  EXPECT_EQ(device(1)["dane_json"], "{\"k\": 1.5, \"j\": 2}");
}

TEST_F(MatchTest, BrokenStoredTechnicalDataFailsNamingTheDevice) {
  // Two ways to be unusable: text that does not parse, and valid JSON that is an array instead of
  // an object. Both must be refused rather than overwritten by the imported data.
  sql("INSERT INTO urzadzenia(typ, ip, dane_json) VALUES('kamera', '10.5.0.1', '{broken')");
  sql("INSERT INTO urzadzenia(typ, ip, dane_json) VALUES('kamera', '10.5.0.2', '[1]')");
  for (const char* ip : {"10.5.0.1", "10.5.0.2"}) {
    Importer imp = importer();
    try {
      db(path_, [&](Connection& c) {
        imp.upsert_urzadzenie(c, "kamera", "", {.ip = ip, .dane = ojson{{"a", 1}}});
      });
      // Reached when no exception was thrown, that is, when the bad data was accepted.
      ADD_FAILURE() << ip;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("urządzenie id="), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(scalar("SELECT dane_json FROM urzadzenia WHERE id=1"), "{broken");
}

TEST_F(MatchTest, ExcludedDeviceIsSkippedAndCounted) {
  sql("INSERT INTO urzadzenia(typ, ip, mac, nazwa) VALUES('kamera', '10.6.0.1', 'AA:00:00:00:00:09', '')");
  // One entry carries just a MAC and the other just an address, so each call below is excluded
  // through a different field. The MAC is passed in lower case with dashes and must still match.
  sql("INSERT INTO wykluczenia(ip, mac) VALUES('', 'AA:00:00:00:00:09'), ('10.6.0.2', '')");
  with([&](Importer& imp, Connection& c) {
    // An excluded device yields no id, even when it exists in the register, so a caller has to
    // test the id before using it.
    EXPECT_EQ(imp.upsert_urzadzenie(c, "kamera", "X", {.mac = "aa-00-00-00-00-09"}),
              WynikUpsert(std::nullopt, false));
    EXPECT_EQ(imp.upsert_urzadzenie(c, "kamera", "Y", {.ip = "10.6.0.2"}), WynikUpsert(std::nullopt, false));
    EXPECT_EQ(imp.stat["pominiete_wykluczone"], 2);
    // The counter must come after the fixed keys, because the summary is printed in key order. It
    // appears once something has been skipped; summaries of runs without exclusions do not list
    // it.
    EXPECT_EQ(imp.stat.items().begin().key(), "urzadzenia_nowe");
    EXPECT_EQ((--imp.stat.end()).key(), "pominiete_wykluczone");
  });
  EXPECT_EQ(count("urzadzenia"), 1);
  EXPECT_EQ(device(1)["nazwa"], "");  // the excluded device in the register is not touched
  EXPECT_EQ(device(1)["ostatnio_widziano"], "");
  EXPECT_EQ(count("historia"), 0);
}

TEST_F(MatchTest, AutomaticSiteByExactLiveName) {
  // The sites get ids 1 to 3. The two spellings of Rynek show that the name is compared with case:
  // the lookup must give 1, not 2.
  sql("INSERT INTO lokalizacje(nazwa, potwierdzona) VALUES('Rynek', 1), ('rynek', 0), ('Park', 0)");
  // Deletion just sets a flag and the row stays, so id 3 remains taken and the new Park gets 4.
  sql("UPDATE lokalizacje SET usunieta=1 WHERE nazwa='Park'");
  auto a = add("kamera", "10.7.0.1", "");
  auto b = add("kamera", "10.7.0.2", "");
  auto c2 = add("kamera", "10.7.0.3", "");
  sql("UPDATE urzadzenia SET lokalizacja_id=2 WHERE id=?", {c2});
  with([&](Importer& imp, Connection& c) {
    EXPECT_EQ(imp._lokalizacja_auto(c, a, "Rynek", "slup", "opis"), 1);
    EXPECT_EQ(imp._lokalizacja_auto(c, b, "Park", "slup", "nowy opis"), 4);  // a deleted site is not reused
    EXPECT_EQ(imp._lokalizacja_auto(c, c2, "Rynek"), 2);                     // a site is kept
    EXPECT_EQ(imp.stat["lokalizacje_nowe"], 1);
  });
  auto s = rows("SELECT nazwa, typ, opis, potwierdzona FROM lokalizacje WHERE id=4");
  EXPECT_EQ(s[0], (ojson{{"nazwa", "Park"}, {"typ", "slup"}, {"opis", "nowy opis"}, {"potwierdzona", 0}}));
  EXPECT_EQ(scalar("SELECT lokalizacja_id FROM urzadzenia WHERE id=?", {b}), 4);
  EXPECT_EQ(count("historia"), 0);
}

TEST_F(MatchTest, LinksFoundEitherWayRoundAndRefreshed) {
  auto a = add("antena", "10.8.0.1", "");
  auto b = add("antena", "10.8.0.2", "");
  // The stored link runs from b to a, opposite to the import, and differs in ports, state, note
  // and origin, so each kept value can be told from an imported one.
  sql("INSERT INTO polaczenia(a_id, a_port, b_id, b_port, typ, parametry_json, stan, uwagi, zrodlo, "
      "zmodyfikowano) "
      "VALUES(?, 'lan1', ?, 'lan2', 'radio', '{\"old\": 1}', 'nieaktywne', 'ręczne', 'reczne', '2000-01-01 "
      "00:00:00')",
      {b, a});
  with([&](Importer& imp, Connection& c) {
    // Same pair and same type, so the stored link is refreshed despite the reversed ends and other
    // ports. The next call differs in type, which makes it a new link.
    imp._polaczenie(c, a, "ath0", b, "ath0", "radio",
                    ojson{{"freq", 5180}, {"essid", "Park"}, {"x", nullptr}}, "A → B");
    imp._polaczenie(c, a, "ath0", b, "ath0", "utp", ojson::object(), "");
    EXPECT_EQ(imp.stat["polaczenia_nowe"], 1);
  });
  auto l = rows("SELECT * FROM polaczenia ORDER BY id");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["a_id"], b);  // direction, ports, note, state and origin kept
  EXPECT_EQ(l[0]["a_port"], "lan1");
  EXPECT_EQ(l[0]["stan"], "nieaktywne");
  EXPECT_EQ(l[0]["uwagi"], "ręczne");
  EXPECT_EQ(l[0]["zrodlo"], "reczne");
  // Link parameters are replaced as a whole, unlike a device's technical data: "old" is gone, and
  // a null value is kept.
  EXPECT_EQ(l[0]["parametry_json"], "{\"freq\": 5180, \"essid\": \"Park\", \"x\": null}");
  EXPECT_NE(l[0]["zmodyfikowano"], "2000-01-01 00:00:00");
  EXPECT_EQ(l[1]["typ"], "utp");
  EXPECT_EQ(l[1]["zrodlo"], "import");
  EXPECT_EQ(l[1]["a_port"], "ath0");
  auto h = rows("SELECT * FROM historia");
  // The refresh leaves no history entry; the one here belongs to the new utp link. Its description
  // ends after the colon because that call passed an empty text, and it is filed under the first
  // device passed.
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["typ"], "polaczenie");
  EXPECT_EQ(h[0]["opis"], "Łącze z importu: ");
  EXPECT_EQ(h[0]["urzadzenie_id"], a);
}

}  // namespace
}  // namespace kolvarine::importer
