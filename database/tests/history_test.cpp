/*
 * Checks the two logs kept in the database: historia, which records changes with optional states
 * before and after, and audyt, which records user actions. Entries are written through log_history
 * or audit and read back as raw columns, so the stored text itself is compared. log_history works
 * on the caller's connection and so shares its transaction, while audit takes a path.
 */
#include "database/tests/fixture.hpp"

namespace kolvarine::database {
namespace {

class HistoryTest : public testing::TempBase {
 protected:
  void SetUp() override {
    TempBase::SetUp();
    init_db(path_);
  }
};

TEST_F(HistoryTest, EntriesAndStates) {
  db(path_, [](Connection& c) {
    log_history(c, "edycja", "bez stanu");
    // An empty object is a state and is stored as "{}", whereas the entry above, with no state
    // given, stores "".
    log_history(c, "edycja", "pusty", "jan", {.urzadzenie_id = 5, .przed = ojson::object()});
    ojson before = {{"nazwa", "Kamera ul. Świętojańska"}, {"lat", 54.5}, {"aktywna", true}, {"x", nullptr}};
    log_history(c, "przeniesienie", "pełny", "ewa",
                {.lokalizacja_id = 3, .przed = before, .po = ojson::array()});
  });
  auto rows = db(path_, [](Connection& c) {
    return c.query(
        "SELECT uzytkownik, urzadzenie_id, lokalizacja_id, typ, opis, przed_json, po_json, ts "
        "FROM historia ORDER BY id");
  });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["uzytkownik"], "");
  EXPECT_TRUE(rows[0]["urzadzenie_id"].is_null());
  EXPECT_EQ(rows[0]["przed_json"], "");
  EXPECT_EQ(rows[0]["po_json"], "");
  EXPECT_EQ(rows[0]["ts"].get<std::string>().size(), 19u);
  EXPECT_EQ(rows[1]["urzadzenie_id"], 5);
  EXPECT_EQ(rows[1]["przed_json"], "{}");
  EXPECT_EQ(rows[2]["lokalizacja_id"], 3);
  // Member order, non-ASCII letters, the boolean and the null all survive in the stored text.
  EXPECT_EQ(rows[2]["przed_json"],
            R"({"nazwa": "Kamera ul. Świętojańska", "lat": 54.5, "aktywna": true, "x": null})");
  EXPECT_EQ(rows[2]["po_json"], "[]");

  // An entry written in a block that then fails is not stored.
  EXPECT_THROW(db(path_,
                  [](Connection& c) {
                    log_history(c, "edycja", "wycofane");
                    // The exception leaves the db block, which undoes the insert and passes the
                    // exception on; the count stays at 3.
                    throw std::runtime_error("x");
                  }),
               std::runtime_error);
  EXPECT_EQ(count("SELECT count(*) FROM historia"), 3);
}

TEST_F(HistoryTest, AuditDefaults) {
  audit("", "logout", "", "", path_);
  audit("jan", "login", "ok", "127.0.0.1", path_);
  auto rows = db(path_, [](Connection& c) { return c.query("SELECT * FROM audyt ORDER BY id"); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["uzytkownik"], "");
  EXPECT_EQ(rows[0]["szczegoly"], "");
  EXPECT_EQ(rows[0]["ip"], "");
  // Compares the date part alone, as the seconds may have moved on between the two calls.
  EXPECT_EQ(rows[0]["ts"].get<std::string>().substr(0, 10), now_str().substr(0, 10));
  EXPECT_EQ(rows[1]["akcja"], "login");
  EXPECT_EQ(rows[1]["ip"], "127.0.0.1");
}

}  // namespace
}  // namespace kolvarine::database
