/*
 * Checks what deleting a device does to the rows that refer to it, and which addresses count as
 * excluded from import. The helpers insert sites and devices and call the deletion, each in a db
 * block of its own, so the assertions read committed data. Summaries and history entries are
 * compared as exact text, so a change of their wording, spacing or field order fails here. The
 * test of the exclusion lookup writes its exclusion rows directly and does not depend on the
 * deletion.
 */
#include "database/tests/fixture.hpp"

namespace kolvarine::database {
namespace {

class DeletionTest : public testing::TempBase {
 protected:
  void SetUp() override {
    TempBase::SetUp();
    init_db(path_);
  }
  std::int64_t add_site(bool confirmed) {
    return db(path_, [&](Connection& c) {
      c.execute("INSERT INTO lokalizacje(nazwa, potwierdzona) VALUES('maszt', ?)", {confirmed ? 1 : 0});
      return c.last_insert_rowid();
    });
  }
  // The keys of fields become column names and the values are bound in the same order: a nazwa and
  // a typ give "nazwa, typ" and "?,?". At least one field is needed, since SQLite does not accept
  // an empty column list.
  std::int64_t add_device(const ojson& fields) {
    return db(path_, [&](Connection& c) {
      std::string cols, marks;
      Params params;
      for (const auto& [k, v] : fields.items()) {
        cols += (cols.empty() ? "" : ", ") + k;
        marks += marks.empty() ? "?" : ",?";
        params.push_back(v);
      }
      c.execute("INSERT INTO urzadzenia(" + cols + ") VALUES(" + marks + ")", params);
      return c.last_insert_rowid();
    });
  }
  std::optional<ojson> remove(std::int64_t id, std::string_view powod = "", bool wyklucz = false) {
    return db(path_, [&](Connection& c) { return usun_urzadzenie(c, id, "jan", powod, wyklucz); });
  }
  // Newest by id, because entries written within the same second have equal timestamps.
  std::string last_history() {
    return db(path_, [](Connection& c) {
      return c.scalar("SELECT opis FROM historia ORDER BY id DESC LIMIT 1").get<std::string>();
    });
  }
};

TEST_F(DeletionTest, CascadeHistoryAndExclusion) {
  std::int64_t site = add_site(false);
  std::int64_t cam = add_device({{"nazwa", "Kamera 1"},
                                 {"ip", "10.0.0.5"},
                                 {"mac", "aa:bb:cc:dd:ee:ff"},
                                 {"lokalizacja_id", site},
                                 {"dane_json", R"({"login": "admin", "haslo": "sekret1"})"}});
  std::int64_t nvr = add_device({{"nazwa", "NVR"}, {"typ", "nvr"}, {"ip", "10.0.0.9"}});
  db(path_, [&](Connection& c) {
    // Two links join the camera and the recorder, one in each direction, and the third joins the
    // recorder to itself. Deleting the camera therefore counts 2 and leaves 1.
    c.execute("INSERT INTO polaczenia(a_id, b_id) VALUES(?,?),(?,?),(?,?)", {cam, nvr, nvr, cam, nvr, nvr});
    // The camera is the assigned side and the recorder the host. Only a deleted host takes its
    // assignments with it, hence 0 for the camera below and 1 for the recorder later.
    c.execute(
        "INSERT INTO przypisania(typ, kamera_id, kamera_ip, host_id, numer) VALUES('nvr', ?, '10.0.0.5', ?, "
        "1)",
        {cam, nvr});
    c.execute("INSERT INTO zdjecia(urzadzenie_id, plik) VALUES(?, 'a.jpg'),(?, 'b.jpg'),(?, 'n.jpg')",
              {cam, cam, nvr});
    log_history(c, "edycja", "zmiana nazwy", "jan", {.urzadzenie_id = cam, .lokalizacja_id = site});
  });

  auto summary = remove(cam, "sprzęt obcy", true);
  ASSERT_TRUE(summary);
  EXPECT_EQ(
      to_json_text(*summary),
      R"J({"etykieta": "Kamera 1 (10.0.0.5)", "polaczenia": 2, "przypisania": 0, "pliki": ["a.jpg", "b.jpg"]})J");
  EXPECT_EQ(last_history(),
            "Usunięto z ewidencji: Kamera 1 (10.0.0.5) — sprzęt obcy (wykluczone z importu); połączeń: 2, "
            "kanałów/pozycji: 0");
  db(path_, [&](Connection& c) {
    // The recorder's channel keeps its camera address, without the camera.
    auto a = *c.query_one("SELECT kamera_id, kamera_ip FROM przypisania");
    EXPECT_TRUE(a["kamera_id"].is_null());
    EXPECT_EQ(a["kamera_ip"], "10.0.0.5");
    EXPECT_EQ(c.scalar("SELECT count(*) FROM polaczenia"), 1);  // the recorder's loop stays
    EXPECT_EQ(c.scalar("SELECT group_concat(plik) FROM zdjecia"), "n.jpg");
    EXPECT_EQ(c.scalar("SELECT count(*) FROM urzadzenia WHERE id=?", {cam}), 0);
    // Found through the site, because the deletion clears the device number of older entries and
    // puts the device's label in front of their text.
    auto old = *c.query_one(
        "SELECT urzadzenie_id, opis FROM historia WHERE lokalizacja_id=? AND typ='edycja'", {site});
    EXPECT_TRUE(old["urzadzenie_id"].is_null());
    EXPECT_EQ(old["opis"], "[usunięte: Kamera 1 (10.0.0.5)] zmiana nazwy");
    auto entry = *c.query_one("SELECT * FROM historia WHERE typ='usuniecie'");
    EXPECT_EQ(entry["uzytkownik"], "jan");
    EXPECT_EQ(entry["lokalizacja_id"], site);
    EXPECT_TRUE(entry["urzadzenie_id"].is_null());
    EXPECT_EQ(entry["po_json"], "");
    ojson przed = parse_json(entry["przed_json"].get<std::string>());
    EXPECT_EQ(przed["nazwa"], "Kamera 1");
    // The 23 columns of the CREATE TABLE plus infrastruktura_id, added by init_db. A new device
    // column changes this number.
    EXPECT_EQ(przed.size(), 24u);  // every column of the device row
    // Searches the whole stored text, so the password may not survive in any field; the next check
    // shows that the login beside it is kept.
    EXPECT_EQ(entry["przed_json"].get<std::string>().find("sekret1"), std::string::npos);
    EXPECT_EQ(parse_json(przed["dane_json"].get<std::string>())["login"], "admin");
    // The camera was the only device of an unconfirmed site, so the site is flagged as deleted;
    // its row stays.
    EXPECT_EQ(c.scalar("SELECT usunieta FROM lokalizacje WHERE id=?", {site}), 1);
    auto ex = *c.query_one("SELECT ip, mac, nazwa, powod, uzytkownik FROM wykluczenia");
    EXPECT_EQ(
        to_json_text(ex),
        R"({"ip": "10.0.0.5", "mac": "aa:bb:cc:dd:ee:ff", "nazwa": "Kamera 1", "powod": "sprzęt obcy", )"
        R"("uzytkownik": "jan"})");
  });

  // A recorder: its channel assignments are deleted and counted.
  summary = remove(nvr);
  ASSERT_TRUE(summary);
  // The recorder's link to itself counts once, although both ends name it.
  EXPECT_EQ((*summary)["polaczenia"], 1);
  EXPECT_EQ((*summary)["przypisania"], 1);
  EXPECT_EQ(last_history(), "Usunięto z ewidencji: NVR (10.0.0.9); połączeń: 1, kanałów/pozycji: 1");
  EXPECT_EQ(count("SELECT count(*) FROM przypisania"), 0);
}

TEST_F(DeletionTest, MissingDeviceChangesNothing) {
  // An exclusion is asked for as well, yet an unknown id gives no summary and leaves no history
  // entry.
  EXPECT_FALSE(remove(999, "x", true));
  EXPECT_EQ(count("SELECT count(*) FROM historia"), 0);
}

TEST_F(DeletionTest, LabelsAndAddresslessExclusion) {
  // The label starts with the name, untrimmed, or else the model; a device with only an address is
  // labelled by it. The brackets hold the IP address, or else the hardware address, or else "bez
  // adresu". Null fields give the same label as absent ones.
  struct Case {
    ojson fields;
    const char* label;
  } cases[] = {
      {{{"ip", "10.0.0.5"}}, "10.0.0.5 (10.0.0.5)"},
      {{{"model", "DS-2CD"}, {"mac", "AA:BB"}}, "DS-2CD (AA:BB)"},
      {{{"nazwa", " K "}, {"model", "M"}}, " K  (bez adresu)"},
      {{{"ip", nullptr}, {"mac", nullptr}}, " (bez adresu)"},
      {ojson::object(), " (bez adresu)"},
  };
  for (const auto& c : cases) {
    // An empty case still needs one column to insert, and typ does not enter the label.
    std::int64_t id = c.fields.empty() ? add_device({{"typ", "inne"}}) : add_device(c.fields);
    auto summary = remove(id, "", true);
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["etykieta"], c.label) << c.fields.dump();
  }
  // No address and no hardware address: no exclusion row, yet the text says it was excluded.
  EXPECT_EQ(last_history(),
            "Usunięto z ewidencji:  (bez adresu) (wykluczone z importu); połączeń: 0, kanałów/pozycji: 0");
  // Only the first two cases have an IP or hardware address, so five deletions leave two rows.
  EXPECT_EQ(count("SELECT count(*) FROM wykluczenia"), 2);
}

// A site is flagged only if it is unconfirmed and no other device refers to it. The third case
// shows that even a liquidated device keeps it.
TEST_F(DeletionTest, SiteFlaggedOnlyWhenUnconfirmedAndEmpty) {
  struct Case {
    bool confirmed;
    bool other_device;
    int want_flag;
  } cases[] = {{false, false, 1}, {true, false, 0}, {false, true, 0}};
  for (const auto& c : cases) {
    std::int64_t site = add_site(c.confirmed);
    std::int64_t id = add_device({{"nazwa", "a"}, {"lokalizacja_id", site}});
    if (c.other_device) add_device({{"nazwa", "b"}, {"lokalizacja_id", site}, {"status", "zlikwidowane"}});
    remove(id);
    EXPECT_EQ(count("SELECT usunieta FROM lokalizacje WHERE id=?", {site}), c.want_flag)
        << c.confirmed << c.other_device;
  }
  std::int64_t untouched = add_site(false);
  // Number 0 belongs to no site, so this deletion must leave the existing empty, unconfirmed site
  // unflagged.
  remove(add_device({{"nazwa", "bez lokalizacji"}, {"lokalizacja_id", 0}}));
  EXPECT_EQ(count("SELECT usunieta FROM lokalizacje WHERE id=?", {untouched}), 0);
}

// A match on either address is enough. The IP address must be equal to the character, so a
// trailing space fails, while the hardware address is compared in upper case with colons:
// "aa-bb-cc-dd-ee-ff" finds "AA:BB:CC:DD:EE:FF". Empty probes match nothing, although the stored
// rows have empty columns.
TEST_F(DeletionTest, ExclusionTest) {
  db(path_, [](Connection& c) {
    c.execute(
        "INSERT INTO wykluczenia(ip, mac) VALUES('10.0.0.5', ''), ('', 'AA:BB:CC:DD:EE:FF'), "
        "('', '11:22:33:44:55:6a')");
  });
  struct Case {
    const char* ip;
    const char* mac;
    bool want;
  } cases[] = {
      {"10.0.0.5", "", true},
      {"10.0.0.5 ", "", false},
      {"", "aa-bb-cc-dd-ee-ff", true},
      {"10.0.0.9", "AA:BB:CC:DD:EE:FF", true},
      {"", "11:22:33:44:55:6a", false},  // stored in lower case: the upper-cased probe never matches it
      {"", "", false},
      {"10.0.0.6", "", false},
  };
  db(path_, [&](Connection& conn) {
    for (const auto& c : cases) EXPECT_EQ(jest_wykluczone(conn, c.ip, c.mac), c.want) << c.ip << "|" << c.mac;
  });
}

}  // namespace
}  // namespace kolvarine::database
