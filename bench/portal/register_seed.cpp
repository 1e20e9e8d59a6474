// portal_register_seed FILE SIZE: writes the register that the over-HTTP page benchmark
// (http_bench.py) measures into a new database file, through the application's own schema:
//   1000   1,000 devices, 100 sites, 100 links, 800 channels
//   10000  10,000 devices, 1,000 sites, 1,000 links, 8,000 channels
//   map    1,000 devices, 500 sites, 1,000 links (the map data at that size)
// each with 200,000 alerts (one in six open), 1,000,000 measurements and 20,000 audit entries
// (the map register without alerts and measurements), and the administrator account "admin" with
// the password of KOLVARINE_ADMIN_PASSWORD, not asked to change it. Every device address is in
// 127.0.0.0/8. The same size always gives the same rows (timestamps follow the clock).
#include "bench/portal/seed.hpp"
#include "bramka/bramka.hpp"
#include "database/database.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace kolvarine;

namespace {

struct Register {
  bench::SeedSizes sizes;
  int channel_hosts = 0;  // with ten channels each
  int alerts = 0;
  int measurements = 0;
  int audit = 0;
};

bool register_of(const std::string& name, Register& out) {
  if (name == "1000") {
    out = {{100, 1000, 100, 50, 5000, 0, 200}, 80, 200000, 1000000, 20000};
  } else if (name == "10000") {
    out = {{1000, 10000, 1000, 500, 50000, 0, 200}, 800, 200000, 1000000, 20000};
  } else if (name == "map") {
    out = {{500, 1000, 1000, 500, 500, 0, 0}, 0, 0, 0, 200};
  } else {
    return false;
  }
  return true;
}

// Alerts over every device in turn, five categories and three weights, one in six open, spread
// over the past months; measurements in bulk over every device.
void seed_monitoring(const std::string& path, int alerts, int measurements) {
  database::db(path, [&](database::Connection& c) {
    c.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO alerty (klucz, urzadzenie_id, kategoria, waga, opis, bylo, jest, stan, pierwszy_ts, "
        "ostatni_ts, wystapien, zamknal) SELECT 'b:' || i, "
        "(SELECT MIN(id) FROM urzadzenia) + i % (SELECT COUNT(*) FROM urzadzenia), "
        "CASE i % 5 WHEN 0 THEN 'kanal' WHEN 1 THEN 'offline' WHEN 2 THEN 'sygnal' WHEN 3 THEN 'mcs' "
        "ELSE 'pamiec' END, CASE i % 3 WHEN 0 THEN 'alarm' WHEN 1 THEN 'uwaga' ELSE 'info' END, "
        "'opis alertu ' || i, '-58', '-71', CASE WHEN i % 6 = 0 THEN 'otwarty' ELSE 'zamkniety' END, "
        "datetime('now', 'localtime', printf('-%d minutes', i + 30)), "
        "datetime('now', 'localtime', printf('-%d minutes', i + 10)), 1 + i % 9, "
        "CASE WHEN i % 6 = 0 THEN '' ELSE 'system' END FROM n",
        {alerts});
    c.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO pomiary (urzadzenie_id, rodzaj, ok, wartosci_json) "
        "SELECT (SELECT MIN(id) FROM urzadzenia) + i % (SELECT COUNT(*) FROM urzadzenia), 'ping', "
        "i % 17 != 0, '{\"rtt_ms\": ' || (i % 40) || '}' FROM n",
        {measurements});
  });
}

}  // namespace

int main(int argc, char** argv) {
  Register reg;
  if (argc != 3 || !register_of(argv[2], reg)) {
    std::fprintf(stderr, "usage: portal_register_seed FILE 1000|10000|map\n");
    return 64;
  }
  const char* password = std::getenv(bramka::ADMIN_PASSWORD_ENV);
  if (!password || !*password) {
    std::fprintf(stderr, "portal_register_seed: set %s\n", bramka::ADMIN_PASSWORD_ENV);
    return 64;
  }
  const std::filesystem::path db = argv[1];
  if (std::filesystem::exists(db)) {
    std::fprintf(stderr, "portal_register_seed: %s exists\n", db.c_str());
    return 1;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    database::init_db(db.string());
    bramka::init_users(db);
    bramka::set_password(db, bramka::list_users(db).at(0)["id"].get<std::int64_t>(), password);
    bench::seed_register(db.string(), reg.sizes);
    if (reg.channel_hosts > 0) bench::seed_assignments(db.string(), reg.channel_hosts, 10);
    if (reg.alerts > 0 || reg.measurements > 0) seed_monitoring(db.string(), reg.alerts, reg.measurements);
    bench::PageExtras extras;
    extras.audit = reg.audit;
    extras.out_of_service = reg.sizes.devices * 3 / 10;
    extras.liquidated = reg.sizes.devices * 3 / 20;
    bench::seed_page_extras(db.string(), extras);
    std::printf("seeded %s (%s) in %.1f s\n", db.c_str(), argv[2],
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "portal_register_seed: %s\n", e.what());
    return 1;
  }
  return 0;
}
