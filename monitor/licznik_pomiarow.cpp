// The number of measurements in `pomiary`, held in memory per database file. Only the scan writes
// and prunes that table, so one COUNT at the first request and the scan's own moves after each of
// its commits keep the number exact without counting the table on every view.
#include "monitor/detail.hpp"
#include "monitor/monitor.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace kolvarine::monitor {

namespace {

struct Licznik {
  std::atomic<bool> znany{false};
  std::atomic<std::int64_t> wartosc{0};
};

// The counters and the lock that orders a first COUNT against a scan's commit. Allocated once
// and never destroyed: the scheduler thread may commit while the process exits.
struct Liczniki {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Licznik>> wg_pliku;
};

Liczniki& liczniki() {
  static auto* l = new Liczniki();
  return *l;
}

std::string klucz_pliku(const std::string& path) {
  const std::string file = database::resolve_path(path);
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
  return ec ? file : p.string();
}

Licznik& licznik(const std::string& klucz) {
  auto& slot = liczniki().wg_pliku[klucz];
  if (!slot) slot = std::make_unique<Licznik>();
  return *slot;
}

}  // namespace

std::int64_t liczba_pomiarow(const std::string& path) {
  const std::string klucz = klucz_pliku(path);
  Liczniki& l = liczniki();
  std::lock_guard lock(l.mutex);
  Licznik& n = licznik(klucz);
  if (!n.znany.load()) {
    // Under the lock: no scan commits between this count and the moment it becomes known.
    n.wartosc = database::db(path, [](database::Connection& c) {
      return c.scalar("SELECT COUNT(*) FROM pomiary").get<std::int64_t>();
    });
    n.znany = true;
  }
  return n.wartosc.load();
}

namespace detail {

void zatwierdz_pomiary(database::Connection& conn, const std::string& path, std::int64_t zmiana) {
  const std::string klucz = klucz_pliku(path);
  Liczniki& l = liczniki();
  std::lock_guard lock(l.mutex);
  conn.commit();
  Licznik& n = licznik(klucz);
  if (n.znany.load()) n.wartosc += zmiana;
}

}  // namespace detail

}  // namespace kolvarine::monitor
