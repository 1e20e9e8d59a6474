// The answer to a busy database and a full disk: status 500 with a page in the site's layout that
// names the cause, Retry-After for the busy database, SQLite's code in the log line, and nothing
// of the failed request stored.
#include "portal/tests/harness.hpp"

#include "lib/log.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace kolvarine::portal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kZajeta =
    "Baza danych jest teraz zajęta przez import albo skan. Nic nie zapisano — spróbuj ponownie za chwilę.";
constexpr const char* kPelny =
    "Dysk serwera jest pełny. Nic nie zapisano — zwolnij miejsce na dysku serwera i spróbuj ponownie.";

class Bledy : public testing::PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log::sinks()->add_sink(sink_);
  }
  void TearDown() override {
    log::sinks()->remove_sink(sink_);
    PortalTest::TearDown();
  }
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Each kind of error a handler can raise, by the route that raises it.
TEST_F(Bledy, CauseNamedInTheLayoutWithRetryAfterForTheLock) {
  struct Case {
    const char* path;
    std::function<void()> raise;
    const char* sentence;  // nullptr: the plain answer
    const char* logged;
  };
  const Case cases[] = {
      {"/t/zajeta", [] { throw database::Error("database is locked", SQLITE_BUSY, SQLITE_BUSY); }, kZajeta,
       "database is locked (SQLITE_BUSY, kod SQLite 5/5)"},
      {"/t/konta",
       [] { throw bramka::sqlite_error("database table is locked", SQLITE_LOCKED, SQLITE_LOCKED); }, kZajeta,
       "(SQLITE_LOCKED, kod SQLite 6/6)"},
      {"/t/pelny", [] { throw database::Error("database or disk is full", SQLITE_FULL, SQLITE_FULL); },
       kPelny, "(SQLITE_FULL, kod SQLite 13/13)"},
      {"/t/plik",
       [] {
         throw fs::filesystem_error("cannot write", "/x",
                                    std::make_error_code(std::errc::no_space_on_device));
       },
       kPelny, "cannot write"},
      {"/t/inny", [] { throw database::Error("no such table: x", SQLITE_ERROR, SQLITE_ERROR); }, nullptr,
       "no such table: x"},
      {"/t/ogolny", [] { throw std::runtime_error("coś innego"); }, nullptr, "coś innego"},
  };
  for (const Case& c : cases) {
    app->get(c.path, [raise = c.raise](web::Request&) -> web::Response {
      raise();
      return web::Response::text("");
    });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log_.str("");
    const web::Response r = get(c.path, "operator");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(log_.str().find(c.logged), std::string::npos) << log_.str();
    if (!c.sentence) {
      EXPECT_EQ(r.body, "Błąd serwera\n");
      continue;
    }
    EXPECT_NE(r.body.find(c.sentence), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("data-user=\"operator\""), std::string::npos) << "the site's layout, signed in";
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
    EXPECT_EQ(r.header("Retry-After"),
              c.sentence == kZajeta ? std::optional<std::string>("10") : std::nullopt);
  }
}

// A form posted while an import holds the write lock: after the busy wait the page names the
// lock, and nothing of the post is stored once the lock is gone.
TEST_F(Bledy, FormPostedDuringAnImport) {
  std::promise<void> locked, answered;
  std::thread import([&] {
    sqlite3* conn = nullptr;
    sqlite3_open(path_.c_str(), &conn);
    sqlite3_exec(conn, "BEGIN IMMEDIATE; INSERT INTO historia(typ, opis) VALUES('import', 'w toku');",
                 nullptr, nullptr, nullptr);
    locked.set_value();
    answered.get_future().wait();
    sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(conn);
  });
  locked.get_future().wait();
  const web::Response r = post("/lokalizacje/dodaj", {{"nazwa", "Maszt w trakcie importu"}}, "operator");
  answered.set_value();
  import.join();
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(kZajeta), std::string::npos) << r.body;
  EXPECT_EQ(r.header("Retry-After").value_or(""), "10");
  EXPECT_NE(log_.str().find("SQLITE_BUSY"), std::string::npos) << log_.str();
  EXPECT_EQ(sql_rows("SELECT id FROM lokalizacje WHERE nazwa='Maszt w trakcie importu'").size(), 0u);
  EXPECT_EQ(sql_rows("SELECT id FROM historia WHERE opis LIKE '%Maszt w trakcie%'").size(), 0u);
}

// Fills the file system of `dir` to the last byte with one file.
void fill_disk(const fs::path& dir) {
  const int fd = ::open((dir / "wypelniacz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 16, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

// A real full disk: the application directory moved onto a small tmpfs mounted in a mount
// namespace of this test's own (root only). Pages that only read are still served; a write is
// refused with the full-disk page and leaves nothing behind.
TEST_F(Bledy, FullDiskServesReadsAndRefusesWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const fs::path aside = dir_.string() + "-obok";
  fs::copy(dir_, aside, fs::copy_options::recursive);
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir_};
  fs::copy(aside, dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove_all(aside);
  database::keep_idle_connection(path_);  // as the server's start-up does (the harness does not)
  const std::int64_t lid = lokalizacja("Maszt Północ");
  const std::int64_t uid = urzadzenie("Kamera wjazd", "kamera", {{"lokalizacja_id", lid}});
  get("/", "operator");  // the templates are read once, before the disk fills

  fill_disk(dir_);
  for (const std::string& target :
       std::vector<std::string>{"/", "/lokalizacje", "/lokalizacje/" + std::to_string(lid), "/urzadzenia",
                                "/urzadzenia/" + std::to_string(uid), "/mapa"}) {
    const web::Response r = get(target, "operator");
    EXPECT_EQ(r.status, 200) << target << "\n" << r.body.substr(0, 300) << "\n" << log_.str();
  }
  const web::Response r = post("/lokalizacje/dodaj", {{"nazwa", "Maszt na pełnym dysku"}}, "operator");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(kPelny), std::string::npos) << r.body.substr(0, 300);
  EXPECT_FALSE(r.header("Retry-After"));

  fs::remove(dir_ / "wypelniacz");
  EXPECT_EQ(sql_rows("SELECT id FROM lokalizacje WHERE nazwa='Maszt na pełnym dysku'").size(), 0u);
  EXPECT_EQ(get("/lokalizacje", "operator").status, 200);
}

}  // namespace
}  // namespace kolvarine::portal
