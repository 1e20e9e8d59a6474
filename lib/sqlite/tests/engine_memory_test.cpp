// The engine's allocator on its own, and the engine running on it (this binary installs it before
// anything else touches the engine, also in the sanitizer builds, where the library leaves it out).
#include "lib/sqlite/engine_memory.hpp"

#include "lib/testing/app_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kolvarine::sqlite {
namespace {

const bool g_installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &engine_memory_methods()) == SQLITE_OK;

const sqlite3_mem_methods& m = engine_memory_methods();

void fill(void* p, int n, unsigned char seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i);
}

bool holds(const void* p, int n, unsigned char seed) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (int i = 0; i < n; ++i) {
    if (b[i] != static_cast<unsigned char>(seed + i)) return false;
  }
  return true;
}

TEST(EngineMemory, ResizesKeepContentsAcrossSmallAndLargeBlocks) {
  struct Case {
    int from, to;
  };
  // Within one size step, to the next, across the small/large boundary both ways, large to large.
  for (const Case c : {Case{1, 8},
                       {16, 17},
                       {17, 16},
                       {100, 1024},
                       {1000, 4096},
                       {4096, 4097},
                       {4097, 1000},
                       {4097, 70000},
                       {70000, 2000},
                       {5000, 1}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    void* p = m.xMalloc(c.from);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    EXPECT_GE(m.xSize(p), c.from);
    EXPECT_EQ(m.xRoundup(c.from), m.xSize(p));
    fill(p, c.from, 7);
    void* q = m.xRealloc(p, c.to);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 16, 0u);
    EXPECT_GE(m.xSize(q), c.to);
    EXPECT_TRUE(holds(q, std::min(c.from, c.to), 7));
    m.xFree(q);
  }
  m.xFree(nullptr);
}

TEST(EngineMemory, BlocksFreedOnAnotherThreadOrKeptAtThreadEndAreReturned) {
  // Blocks of one thread freed by another, which then ends with them in its cache; the leak
  // checker of the sanitizer builds reports any block the ended thread's cache did not give back.
  std::vector<void*> blocks;
  std::thread([&] {
    for (int i = 0; i < 3000; ++i) {
      blocks.push_back(m.xMalloc(1 + i % 4200));
      fill(blocks.back(), 1 + i % 4200, static_cast<unsigned char>(i));
    }
  }).join();
  std::thread([&] {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(holds(blocks[i], 1 + static_cast<int>(i) % 4200, static_cast<unsigned char>(i)));
      m.xFree(blocks[i]);
    }
    // Taken again from this thread's cache: whole and writable.
    for (int i = 0; i < 500; ++i) {
      void* p = m.xMalloc(64);
      fill(p, 64, 1);
      m.xFree(p);
    }
  }).join();
}

class EngineMemoryDb : public kolvarine::testing::AppDirTest {};

TEST_F(EngineMemoryDb, TheEngineRunsOnIt) {
  ASSERT_TRUE(g_installed);
  const std::string path = path_;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT DEFAULT "
                         "(datetime('now')), w TEXT NOT NULL DEFAULT '');"
                         "CREATE INDEX ix_t ON t(w);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Four threads, each opening, filling, reading and closing its own connections, as blocks do.
  std::vector<std::thread> threads;
  std::vector<std::int64_t> seen(4, -1);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        sqlite3* c = nullptr;
        if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
          return;
        }
        sqlite3_busy_timeout(c, 5000);
        const std::string text(300 + round * 40, static_cast<char>('a' + k));
        const std::string sql = "INSERT INTO t(w) VALUES('" + text + "')";
        sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c, "SELECT COUNT(*) FROM t WHERE w LIKE ?", -1, &st, nullptr);
        const std::string like(1, static_cast<char>('a' + k));
        sqlite3_bind_text(st, 1, (like + "%").c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) seen[static_cast<std::size_t>(k)] = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(c);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::int64_t n : seen) EXPECT_EQ(n, 20);
}

}  // namespace
}  // namespace kolvarine::sqlite
