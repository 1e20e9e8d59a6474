/*
 * Checks that SQL statements kept for reuse by a connection behave like freshly prepared ones. The
 * tests repeat the same SQL with new parameters, after errors, after a schema change and across
 * commit and rollback. Each runs once per cache size given at the end, so a result that depends on
 * the cache shows up as a difference between the runs. The size is a setting outside the fixture,
 * which therefore saves and restores it.
 */
#include "database/tests/fixture.hpp"

#include <sqlite3.h>

namespace kolvarine::database {
namespace {

using testing::TempBase;

// Each test runs with the cache on (small, so eviction is exercised) and off.
class StatementCacheTest : public TempBase, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    TempBase::SetUp();
    // Saved before the change so that TearDown can put it back; otherwise later tests in the
    // process would run with this test's size.
    saved_ = statement_cache_size();
    set_statement_cache_size(GetParam());
    db(path_, [](Connection& c) { c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)"); });
  }
  void TearDown() override {
    set_statement_cache_size(saved_);
    TempBase::TearDown();
  }
  std::size_t saved_ = 0;
};

// Statements of the connection that are still running (not reset).
int busy_statements(Connection& c) {
  int n = 0;
  // Walks all prepared statements of the connection, idle cached ones included. Busy means stepped
  // but neither finished nor reset, and such a statement can hold a read transaction open.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s))
    if (sqlite3_stmt_busy(s)) ++n;
  return n;
}

TEST_P(StatementCacheTest, ReuseTakesNewParametersAndSurvivesFailures) {
  db(path_, [](Connection& c) {
    for (int i = 0; i < 5; ++i) c.execute("INSERT INTO t(v) VALUES(?)", {"v" + std::to_string(i)});
    EXPECT_EQ(c.scalar("SELECT count(*) FROM t"), 5);
    // Ids start at 1 and the loop at 0, so id 2 holds v1.
    EXPECT_EQ(c.scalar("SELECT v FROM t WHERE id=?", {2}), "v1");
    EXPECT_EQ(c.scalar("SELECT v FROM t WHERE id=?", {4}), "v3");
    // A constraint failure leaves the statement usable, with no parameter kept from that call.
    EXPECT_THROW(c.execute("INSERT INTO t(v) VALUES(?)", {"v0"}), Error);
    EXPECT_EQ(busy_statements(c), 0);
    // If v0 were still bound from the failed call, this insert would break the UNIQUE rule again.
    c.execute("INSERT INTO t(v) VALUES(?)", {"v9"});
    EXPECT_EQ(c.scalar("SELECT count(*) FROM t"), 6);
    // A wrong parameter count is refused on a cached statement too.
    EXPECT_THROW(c.execute("INSERT INTO t(v) VALUES(?)", {}), std::invalid_argument);
    // The count is right here, but a JSON array cannot be bound as a parameter.
    EXPECT_THROW(c.execute("INSERT INTO t(v) VALUES(?)", {ojson::array()}), std::invalid_argument);
    // Reading part of a result leaves nothing running.
    EXPECT_TRUE(c.query_one("SELECT * FROM t ORDER BY id").has_value());
    // query_one stops after the first of six rows, so the statement has to be reset explicitly.
    EXPECT_EQ(busy_statements(c), 0);
  });
}

TEST_P(StatementCacheTest, CachedSelectSeesAddedColumn) {
  db(path_, [](Connection& c) {
    c.execute("INSERT INTO t(v) VALUES('a')");
    EXPECT_EQ(c.query_one("SELECT * FROM t")->size(), 2u);
    _add_column(c, "t", "nowa", "TEXT DEFAULT 'x'");
    // Same SQL text as before the column was added, so a cached statement has to deliver the new
    // column list and not the old two.
    auto row = c.query_one("SELECT * FROM t");
    ASSERT_EQ(row->size(), 3u);
    EXPECT_EQ((*row)["nowa"], "x");
  });
}

TEST_P(StatementCacheTest, CommitAndRollbackWithCachedStatements) {
  db(path_, [](Connection& c) { c.execute("INSERT INTO t(v) VALUES(?)", {"kept"}); });
  EXPECT_THROW(db(path_,
                  [](Connection& c) {
                    c.execute("INSERT INTO t(v) VALUES(?)", {"dropped"});
                    c.scalar("SELECT count(*) FROM t");
                    // Thrown after both statements have run, so the rollback happens with them
                    // possibly in the cache.
                    throw std::runtime_error("stop");
                  }),
               std::runtime_error);
  db(path_, [](Connection& c) {
    c.execute("BEGIN IMMEDIATE");
    c.execute("INSERT INTO t(v) VALUES(?)", {"second"});
    c.commit();
    EXPECT_FALSE(c.in_transaction());
    // No BEGIN comes before this insert, yet rollback removes it, so execute must have opened a
    // transaction itself.
    c.execute("INSERT INTO t(v) VALUES(?)", {"rolled back"});
    c.rollback();
    EXPECT_FALSE(c.in_transaction());
  });
  EXPECT_EQ(count("SELECT count(*) FROM t"), 2);
  // Together with the total of 2, this shows that exactly the committed rows remain.
  EXPECT_EQ(count("SELECT count(*) FROM t WHERE v IN ('kept','second')"), 2);
}

// Size 2 is below the four different statements of the reuse test, which forces eviction; size 0
// turns the cache off.
INSTANTIATE_TEST_SUITE_P(Sizes, StatementCacheTest, ::testing::Values(std::size_t{2}, std::size_t{0}));

}  // namespace
}  // namespace kolvarine::database
