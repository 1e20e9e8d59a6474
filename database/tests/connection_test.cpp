#include "database/tests/fixture.hpp"
#include "lib/tmpl/table.hpp"

#include <stdexcept>

namespace kolvarine::database {
namespace {

using testing::TempBase;

class ConnectionTest : public TempBase {
 protected:
  void SetUp() override {
    TempBase::SetUp();
    db(path_, [](Connection& c) { c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"); });
  }
};

TEST_F(ConnectionTest, RowsByNameAndPosition) {
  db(path_, [](Connection& c) {
    c.execute("INSERT INTO t(v) VALUES(?)", {"żółw"});
    EXPECT_EQ(c.last_insert_rowid(), 1);
    c.execute("INSERT INTO t(v) VALUES(?),(?)", {nullptr, 2.5});
    EXPECT_EQ(c.changes(), 2);
    Rows rows = c.query("SELECT id AS nr, v FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["nr"], 1);
    EXPECT_EQ(rows[0]["v"], "żółw");
    EXPECT_EQ(column(rows[0], 1), "żółw");
    EXPECT_TRUE(rows[1]["v"].is_null());
    EXPECT_EQ(rows[2]["v"], 2.5);
    EXPECT_EQ(rows[0].begin().key(), "nr");  // column order kept
    EXPECT_EQ(c.scalar("SELECT count(*) FROM t WHERE id>?", {1}), 2);
    EXPECT_TRUE(c.scalar("SELECT v FROM t WHERE id=99").is_null());
    EXPECT_FALSE(c.query_one("SELECT * FROM t WHERE id=99"));
    EXPECT_THROW(c.execute("SELECT ?", {}), std::invalid_argument);
    EXPECT_THROW(c.execute("SELECT ?", {ojson::array()}), std::invalid_argument);
    EXPECT_THROW(c.execute("SELECT 1; SELECT 2"), std::invalid_argument);
    EXPECT_THROW(c.execute("SELEKT 1"), Error);
  });
}

// Reads and pragmas run on their own; the first statement that changes data opens the
// transaction that lasts until the block ends.
// A table holds what query gives, row for row: names once (of a repeated name the first column),
// values by position.
TEST_F(ConnectionTest, TableHoldsTheRowsOfQuery) {
  db(path_, [](Connection& c) {
    c.execute("INSERT INTO t(v) VALUES(?),(?),(?)", {"żółw", nullptr, 2.5});
    const char* sql = "SELECT id, v, id * 10 AS v, 'x' AS stala FROM t WHERE id >= ? ORDER BY id DESC";
    const Rows rows = c.query(sql, {2});
    const tmpl::Table table = c.query_table(sql, {2});
    ASSERT_EQ(table.size(), rows.size());
    ASSERT_EQ(table.width(), 3u);
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(table.row_json(r), rows[r]);
    EXPECT_EQ(table.row_json(0), ojson::parse(R"({"id": 3, "v": 2.5, "stala": "x"})"));
    EXPECT_EQ(c.query_table("SELECT * FROM t WHERE id > 9").size(), 0u);
  });
}

TEST_F(ConnectionTest, ImplicitDeferredBegin) {
  db(path_, [](Connection& c) {
    c.query("SELECT * FROM t");
    c.execute("PRAGMA user_version");
    EXPECT_FALSE(c.in_transaction());
    c.execute("  -- note\n insert INTO t(v) VALUES('a')");
    EXPECT_TRUE(c.in_transaction());
    c.query("SELECT * FROM t");
    EXPECT_TRUE(c.in_transaction());
  });
  for (const char* sql :
       {"UPDATE t SET v='b'", "DELETE FROM t WHERE id=5", "REPLACE INTO t(id, v) VALUES(1,'c')",
        "INSERT INTO t(id, v) VALUES(1,'d') ON CONFLICT(id) DO UPDATE SET v=excluded.v",
        "WITH x AS (SELECT 1) DELETE FROM t WHERE id=7"}) {
    db(path_, [&](Connection& c) {
      c.execute(sql);
      EXPECT_TRUE(c.in_transaction()) << sql;
    });
  }
  EXPECT_EQ(count("SELECT count(*) FROM t WHERE v='d'"), 1);
}

TEST_F(ConnectionTest, BlockCommitsOnReturnAndRollsBackOnError) {
  // Left early with a result: committed.
  auto id = db(path_, [](Connection& c) -> std::int64_t {
    c.execute("INSERT INTO t(v) VALUES('kept')");
    if (c.last_insert_rowid() > 0) return c.last_insert_rowid();
    c.execute("INSERT INTO t(v) VALUES('never')");
    return -1;
  });
  EXPECT_EQ(id, 1);
  // An error inside: nothing of the block stored, the same exception reaches the caller.
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(db(path_,
                  [](Connection& c) {
                    c.execute("INSERT INTO t(v) VALUES('lost')");
                    throw Boom("boom");
                  }),
               Boom);
  // An engine error inside the block rolls back the earlier statements too.
  EXPECT_THROW(db(path_,
                  [](Connection& c) {
                    c.execute("INSERT INTO t(v) VALUES('lost')");
                    c.execute("INSERT INTO t(id, v) VALUES(1, 'duplicate')");
                  }),
               Error);
  EXPECT_EQ(count("SELECT count(*) FROM t"), 1);
}

TEST_F(ConnectionTest, FailedCommitRolledBackAndRaised) {
  db(path_, [](Connection& c) {
    c.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    c.execute("CREATE TABLE ch (p_id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  });
  try {
    db(path_, [](Connection& c) {
      c.execute("INSERT INTO t(v) VALUES('lost')");
      c.execute("INSERT INTO ch VALUES(42)");  // checked only at COMMIT
    });
    FAIL() << "commit should fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 19);  // SQLITE_CONSTRAINT
  }
  EXPECT_EQ(count("SELECT count(*) FROM t"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM ch"), 0);
}

TEST_F(ConnectionTest, EmptyPathOpensDbPath) {
  db([](Connection& c) { c.execute("CREATE TABLE here (x)"); });
  EXPECT_EQ(DB_PATH(), dir_ / "kolvar.db");
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name='here'"), 1);
  EXPECT_THROW(Connection((dir_ / "missing" / "x.db").string()), Error);
}

#ifndef NDEBUG
// Own-connection writers inside this thread's open write block would wait out the busy
// timeout; they fail at once instead. Readers see the last committed state.
TEST_F(ConnectionTest, OwnConnectionWriterInsideWriteBlockFailsFast) {
  init_db(path_);
  db(path_, [&](Connection& c) {
    set_setting("mapa_zoom", "9", path_);  // no changes of this block yet: allowed
    c.execute("UPDATE ustawienia SET wartosc='5' WHERE klucz='mapa_zoom'");
    EXPECT_EQ(get_setting("mapa_zoom", "", path_), "9");
    EXPECT_THROW(set_setting("mapa_zoom", "7", path_), std::logic_error);
    EXPECT_THROW(audit("jan", "login", "", "", path_), std::logic_error);
    EXPECT_THROW(init_db(path_), std::logic_error);
  });
  EXPECT_EQ(get_setting("mapa_zoom", "", path_), "5");
}
#endif

}  // namespace
}  // namespace kolvarine::database
