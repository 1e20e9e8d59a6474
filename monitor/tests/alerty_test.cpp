// The alert store: raising, refreshing and closing rows by key.
#include "monitor/tests/fixture.hpp"

namespace kolvarine::monitor {
namespace {

using database::Connection;

class AlertyTest : public testing::BazaTest {
 protected:
  // Returns true when _alert inserted a new row and false when it refreshed an existing one.
  bool podnies(const std::string& klucz, const std::string& opis = "o", const ojson& jest = "j") {
    return database::db(path_, [&](Connection& c) {
      return _alert(c, klucz, std::int64_t{12}, "offline", "alarm", opis, "online", jest);
    });
  }
  void zamknij(const std::set<std::string>& aktywne, const std::vector<std::string>& prefiksy) {
    database::db(path_, [&](Connection& c) { _zamknij_nieaktualne(c, aktywne, prefiksy); });
  }
  std::string stan(const std::string& klucz) { return alert(klucz)["stan"].get<std::string>(); }
};

TEST_F(AlertyTest, RaiseInsertsThenRefreshes) {
  EXPECT_TRUE(podnies("12:offline", "pierwszy", "brak"));
  // Backdating both times makes a refreshed ostatni_ts differ even if the test runs within one
  // second, and powiadomiono = 1 shows whether a refresh resets it.
  sql("UPDATE alerty SET pierwszy_ts = '2020-01-01 00:00:00', ostatni_ts = '2020-01-01 00:00:00', "
      "powiadomiono = 1");
  const auto przed = wiersze("SELECT * FROM alerty").front();
  EXPECT_EQ(przed["wystapien"], 1);
  EXPECT_EQ(przed["stan"], "otwarty");

  // Changes every argument except the key, so the checks below show which columns a refresh
  // overwrites and which keep their first values.
  EXPECT_FALSE(database::db(path_, [&](Connection& c) {
    return _alert(c, "12:offline", std::int64_t{99}, "inna", "uwaga", "drugi", "zmienione", 5200.0);
  }));
  const auto po = wiersze("SELECT * FROM alerty").front();
  EXPECT_EQ(liczba("SELECT count(*) FROM alerty"), 1);
  EXPECT_EQ(po["wystapien"], 2);
  EXPECT_EQ(po["opis"], "drugi");
  EXPECT_EQ(po["jest"], "5200.0");
  EXPECT_EQ(po["waga"], "uwaga");
  EXPECT_NE(po["ostatni_ts"], "2020-01-01 00:00:00");
  // These stay as first raised: the second call passed device 99, category "inna" and "zmienione",
  // yet the row keeps 12, "offline" and "online".
  for (const char* keep :
       {"bylo", "pierwszy_ts", "kategoria", "urzadzenie_id", "stan", "zamknal", "powiadomiono"})
    EXPECT_EQ(po[keep], przed[keep]) << keep;
}

// Values are stored as text in Python's spelling: null becomes "None", true becomes "True", and
// 5180 stays "5180" without a decimal point. A missing device id is stored as a real NULL instead.
TEST_F(AlertyTest, StoredTextsOfValues) {
  database::db(path_, [&](Connection& c) {
    _alert(c, "1:a", std::nullopt, "kanal", "uwaga", "o", 5180, nullptr);
    _alert(c, "1:b", std::int64_t{1}, "kanal", "uwaga", "o", true, -72.5);
  });
  EXPECT_EQ(alert("1:a")["bylo"], "5180");
  EXPECT_EQ(alert("1:a")["jest"], "None");
  EXPECT_TRUE(alert("1:a")["urzadzenie_id"].is_null());
  EXPECT_EQ(alert("1:b")["bylo"], "True");
  EXPECT_EQ(alert("1:b")["jest"], "-72.5");
}

TEST_F(AlertyTest, AcceptedRowsAreRefreshedClosedRowsNeverRevived) {
  podnies("12:offline");
  sql("UPDATE alerty SET stan = 'zaakceptowany'");
  EXPECT_FALSE(podnies("12:offline"));
  EXPECT_EQ(stan("12:offline"), "zaakceptowany");
  EXPECT_EQ(alert("12:offline")["wystapien"], 2);

  // Once the row is closed, the same key gets a second row, and the closed one keeps "jan" as the
  // one who closed it.
  sql("UPDATE alerty SET stan = 'zamkniety', zamknal = 'jan'");
  EXPECT_TRUE(podnies("12:offline"));
  EXPECT_EQ(liczba("SELECT count(*) FROM alerty WHERE klucz = '12:offline'"), 2);
  EXPECT_EQ(liczba("SELECT count(*) FROM alerty WHERE stan = 'zamkniety' AND zamknal = 'jan'"), 1);
}

TEST_F(AlertyTest, RefreshTouchesTheFirstRowById) {
  // With two live rows for one key, the lower id wins even though it is the accepted one and the
  // other is open: row 1 goes to 2 occurrences and row 2 stays at 1.
  sql("INSERT INTO alerty (klucz, kategoria, stan) VALUES ('5:x', 'x', 'zaakceptowany'), ('5:x', 'x', "
      "'otwarty')");
  EXPECT_FALSE(database::db(path_, [&](Connection& c) { return _alert(c, "5:x", 5, "x", "uwaga", "o"); }));
  EXPECT_EQ(jeden("SELECT wystapien FROM alerty WHERE id = 1"), 2);
  EXPECT_EQ(jeden("SELECT wystapien FROM alerty WHERE id = 2"), 1);
}

TEST_F(AlertyTest, ClosingByPrefix) {
  // key, state before, state after closing "12:" with "12:kanal" raised in this scan
  struct Case {
    const char* klucz;
    const char* przed;
    const char* po;
  };
  // The colon is part of the prefix, which keeps device 12 apart from 120, 112 and 1. "12" sorts
  // just before "12:" and "12;" just after all keys that start with it, so these two probe the
  // edges of the range. "12:kanal" survives because it is active, "12:pamiec" because it is
  // accepted rather than open.
  const std::vector<Case> cases = {
      {"12:offline", "otwarty", "zamkniety"},
      {"12:nvr_kanal:3", "otwarty", "zamkniety"},
      {"12:lancuchy:10.0.0.2:na AP", "otwarty", "zamkniety"},
      {"12:kanal", "otwarty", "otwarty"},
      {"12:pamiec", "zaakceptowany", "zaakceptowany"},
      {"120:offline", "otwarty", "otwarty"},
      {"112:offline", "otwarty", "otwarty"},
      {"12", "otwarty", "otwarty"},
      {"12;", "otwarty", "otwarty"},
      {"1:offline", "otwarty", "otwarty"},
  };
  for (const auto& c : cases)
    sql("INSERT INTO alerty (klucz, kategoria, stan) VALUES (?, 'x', ?)", {c.klucz, c.przed});
  zamknij({"12:kanal"}, {"12:"});
  for (const auto& c : cases) {
    EXPECT_EQ(stan(c.klucz), c.po) << c.klucz;
  }
  // The three are "12:offline", "12:nvr_kanal:3" and the "12:lancuchy" key; closing them records
  // "system" in zamknal.
  EXPECT_EQ(liczba("SELECT count(*) FROM alerty WHERE stan = 'zamkniety' AND zamknal = 'system'"), 3);

  // An empty prefix list closes nothing, even though no key is active, so the count stays at 3.
  zamknij({}, {});
  EXPECT_EQ(liczba("SELECT count(*) FROM alerty WHERE stan = 'zamkniety'"), 3);
}

TEST_F(AlertyTest, ClosingUsesTheKeyIndex) {
  // The prefix "12:" is written as the half-open range from "12:" to "12;", since ";" is the
  // character right after ":" in ASCII. A plain range comparison like this can be answered from an
  // index.
  const auto plan = wiersze(
      "EXPLAIN QUERY PLAN SELECT id, klucz FROM alerty WHERE klucz >= ? AND klucz < ? AND stan = 'otwarty'",
      {"12:", "12;"});
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan.front()["detail"].get<std::string>().find("ix_al_stan"), std::string::npos);
}

}  // namespace
}  // namespace kolvarine::monitor
