/*
 * Exercises the connection, statement and transaction layer against real database files in a
 * temporary directory made for each test. The fixture creates the tables through a connection that
 * is closed before the test body runs, and the bodies then open connections of their own. Row
 * counts are read through a separate short-lived connection, which sees only committed rows, so
 * they prove what reached the file. Expected failures are caught as exceptions so that their
 * result codes can be compared.
 */
#include "lib/sqlite/sqlite.hpp"

#include "lib/testing/app_dir.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace kolvarine::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr OpenOptions kWaits{.create = true, .busy_timeout_ms = 5000};

class Sqlite : public kolvarine::testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    Connection c(path_, kWaits);
    // WAL mode is stored in the file, so later connections get it without asking. The deferred
    // reference lets a child row without a parent pass its INSERT and fail at COMMIT, which gives
    // a test a commit that is bound to fail.
    c.exec(
        "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE);"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  }
  // Gives the first column of the first row, or -1 when there is no row. The statement is declared
  // after the connection, so it is released before the connection closes.
  std::int64_t count(const char* sql) {
    Connection c(path_, kWaits);
    Statement st = c.prepare(sql);
    return st.step() ? st.integer(0) : -1;
  }
};

TEST_F(Sqlite, TransactionCommitsOnlyWhenAsked) {
  {
    Connection c(path_, kWaits);
    Transaction tx(c);
    // The statement is a temporary, so its use has ended by the semicolon, before the commit.
    c.prepare("INSERT INTO t(v) VALUES(?)").bind_text(1, "kept").run();
    tx.commit();
    EXPECT_FALSE(c.in_transaction());
  }
  // Left by an exception or an early return: rolled back, the connection usable again.
  Connection c(path_, kWaits);
  // Unwinding destroys `tx` before the handler runs, so the rollback has happened by the time the
  // connection is checked.
  try {
    Transaction tx(c);
    c.prepare("INSERT INTO t(v) VALUES(?)").bind_text(1, "dropped").run();
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count("SELECT count(*) FROM t"), 1);
}

TEST_F(Sqlite, FailedCommitRollsBackAndThrowsItsError) {
  Connection c(path_, kWaits);
  c.exec("PRAGMA foreign_keys=ON");
  Transaction tx(c);
  c.prepare("INSERT INTO t(v) VALUES('with the child')").run();
  c.prepare("INSERT INTO child(p) VALUES(42)").run();  // checked only at COMMIT
  try {
    tx.commit();
    FAIL() << "the commit should fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  EXPECT_FALSE(c.in_transaction());
  // The first insert was valid by itself; its absence shows that the whole transaction was undone,
  // not just the offending row.
  EXPECT_EQ(count("SELECT count(*) FROM t"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM child"), 0);
}

TEST_F(Sqlite, CachedStatementsTakeFreshParametersAndSurviveFailures) {
  // With 64 all the texts used here stay cached, with 1 each new text pushes out the previous one,
  // and with 0 nothing is reused; the results must be the same. Each round empties the table
  // first, because the file is shared between rounds.
  for (std::size_t capacity : {std::size_t{64}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(capacity);
    Connection c(path_, kWaits);
    c.set_statement_cache_capacity(capacity);
    c.exec("DELETE FROM t");
    for (const char* v : {"a", "b"}) c.prepare("INSERT INTO t(v) VALUES(?)").bind_text(1, v).run();
    try {
      c.prepare("INSERT INTO t(v) VALUES(?)").bind_text(1, "a").run();
      FAIL() << "the unique value should be refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_UNIQUE);
    }
    // Nothing stays bound or running after the failure or a partly read result.
    c.prepare("INSERT INTO t(v) VALUES(?)").run();
    EXPECT_TRUE(c.prepare("SELECT v FROM t ORDER BY id").step());
    // Walks every statement the engine still holds for this connection, cached ones included. One
    // that was stepped but neither finished nor reset counts as busy, and it could keep a read
    // transaction open.
    int running = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) {
      running += sqlite3_stmt_busy(s);
    }
    EXPECT_EQ(running, 0);
    // The INSERT run without a binding must have stored NULL. Had "a" stayed bound from the
    // refused insert, the UNIQUE column would have refused it again.
    Statement st = c.prepare("SELECT v, count(*) AS n FROM t WHERE v IS NULL");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_type(0), SQLITE_NULL);
    EXPECT_EQ(st.integer(st.column_index("n")), 1);
  }
}

TEST_F(Sqlite, PrepareTakesExactlyOneStatement) {
  Connection c(path_, kWaits);
  // What follows the first statement may hold comments and bare semicolons, since neither is a
  // statement.
  EXPECT_NO_THROW(c.prepare("SELECT 1; -- trailing comment\n;").run());
  EXPECT_THROW(c.prepare("SELECT 1; SELECT 2"), std::invalid_argument);
  EXPECT_THROW(c.prepare("  -- nothing\n"), std::invalid_argument);
  EXPECT_THROW(c.prepare("SELECT * FROM missing"), Error);
}

TEST_F(Sqlite, OpeningFailsOnAMissingFileUnlessCreatingAndNamesThePath) {
  const std::string missing = (dir_ / "missing.db").string();
  try {
    Connection c(missing, {.create = false});
    FAIL() << "a missing file should not open";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Sqlite, WithoutBusyTimeoutALockedFileFailsAtOnce) {
  Connection writer(path_, kWaits);
  // Immediate mode takes the write lock at BEGIN, so no row has to be written to block the other
  // connection.
  Transaction tx(writer, Transaction::Mode::immediate);
  Connection other(path_, {});
  try {
    other.exec("BEGIN IMMEDIATE");
    FAIL() << "the write lock is held";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
  }
}

// While the idle connection is open, a closing connection neither checkpoints nor deletes the
// journal and its index; without it, the last close removes both.
TEST_F(Sqlite, IdleConnectionKeepsTheJournalFiles) {
  const auto write_and_close = [&](const std::string& file) {
    Connection c(file, kWaits);
    c.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS x (v); INSERT INTO x VALUES (1)");
  };
  const std::string other = (dir_ / "other.db").string();
  // The control case: with no idle connection on this file, the close inside the lambda is the
  // last one and removes both files.
  write_and_close(other);
  EXPECT_FALSE(fs::exists(other + "-wal"));
  EXPECT_FALSE(fs::exists(other + "-shm"));

  keep_idle_connection(path_, kWaits);
  write_and_close(path_);
  EXPECT_TRUE(fs::exists(path_ + "-wal"));
  EXPECT_TRUE(fs::exists(path_ + "-shm"));
  // A new connection must still find the row, which the close left in the journal.
  Connection reader(path_, kWaits);
  Statement st = reader.prepare("SELECT count(*) FROM x");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer(0), 1);
}

}  // namespace
}  // namespace kolvarine::sqlite
