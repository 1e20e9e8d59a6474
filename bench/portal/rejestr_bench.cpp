// The register's pages in-process through App::handle, signed in as an administrator, over
// generated data: the site list (1,000 sites holding 3,000 devices), a site page with 200 devices
// and 300 links, the device list (default order, sort=lok, a search), a device page, and the map
// data (500 sites of which some unplaced and a few deleted, 2,000 devices, 1,000 active and 200
// inactive links with import-like parameters), beside the map's three bare queries. After a
// warm-up each prints p50, p95 and max of the server time. Goals: lists p95 < 50 ms, map data
// p95 < 20 ms, in a Release build.
//   rejestr_bench [requests=100] [warm-up=10]
#include "bench/portal/app_dir.hpp"
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/web/session.hpp"
#include "portal/core/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kolvarine;

namespace {

using kolvarine::bench::AppDir;
using kolvarine::bench::percentile;

constexpr const char* kSecret = "c8f55ed52380d899bc55d6c2b2c7f93628486ef35c504dc7abe7c7a65eceea80";
constexpr const char* kPassword = "Bench-haslo-2026";

// Takes the samples by value, so sorting them leaves the caller's vector alone. They must not be
// empty, because ms.back() is read as the maximum. The goal is printed beside the result and is
// not enforced.
void report(const char* what, std::vector<double> ms, double goal) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s p50 %6.2f ms  p95 %6.2f ms  max %6.2f ms  (goal p95 < %.0f ms)\n", what,
              percentile(ms, 0.5), percentile(ms, 0.95), ms.back(), goal);
}

// Times the whole callback, so for a page the sample also includes building the request in
// Bench::get. The first warmup calls run in the same way but their times are dropped. An exception
// from the callback ends the series.
std::vector<double> time_it(int requests, int warmup, const std::function<void()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < warmup + requests; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    const auto t1 = std::chrono::steady_clock::now();
    if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return ms;
}

// One register, filled by the caller, with an app and an administrator's cookie over it. Each
// block in main makes its own, so the data of one group of pages does not weigh on another. The
// app is declared last and is therefore destroyed first, before the directory object.
struct Bench {
  AppDir app_dir;
  fs::path db;
  std::string cookie;
  std::unique_ptr<web::App> app;

  // The order matters: the schema must exist before the accounts, and the password must be set
  // before signing in. The fill callback gets a database with schema and accounts but no generated
  // rows yet, which is why it can count on the ids it inserts starting at 1.
  explicit Bench(const char* name, const std::function<void(database::Connection&)>& fill) : app_dir(name) {
    db = app_dir.dir / "kolvar.db";
    database::init_db(db.string());
    bramka::init_users(db);
    bramka::set_password(db, bramka::list_users(db).at(0)["id"].get<std::int64_t>(), kPassword);
    database::db(db.string(), fill);
    const auto user = bramka::authenticate(db, bramka::DEFAULT_ADMIN_LOGIN, kPassword);
    if (!user) throw std::runtime_error("the administrator cannot sign in");
    cookie = std::string(portal::SESSION_COOKIE) + "=" +
             web::encode_session(ojson{{"user", *user}}, kSecret, std::time(nullptr));
    app = portal::build_app(app_dir.dir, kSecret);
  }

  // Throws on an answer other than 200. main catches it and stops, so no figure is printed for a
  // page that failed.
  void get(const std::string& target) {
    web::Request request = web::Request::make("GET", target, {}, {{"Cookie", cookie}});
    request.peer_address = "127.0.0.1";
    const web::Response response = app->handle(request);
    if (response.status != 200)
      throw std::runtime_error("GET " + target + " answered " + std::to_string(response.status));
  }
};

// Repeated entries act as weights: three devices in eight are cameras. TYPY and STATUSY are read
// with the same index, so type and status go together, for example each "nvr" is "uszkodzone" and
// each "zasilanie" is "zlikwidowane".
const char* const TYPY[] = {"kamera", "kamera", "kamera", "antena", "nvr", "switch", "router", "zasilanie"};
const char* const STATUSY[] = {"aktywne",    "aktywne", "aktywne", "aktywne",
                               "uszkodzone", "naprawa", "magazyn", "zlikwidowane"};

// Spreads n over the last three octets. For n = 100000: 100000 / 65536 is 1, giving 2 in the
// second octet; 390 % 256 gives 134 and the remainder is 160, so the address is 127.2.134.160.
std::string ip(int n) {
  return "127." + std::to_string(1 + n / 65536 % 250) + "." + std::to_string(n / 256 % 256) + "." +
         std::to_string(n % 256);
}

// Expects empty tables, since devices point at sites by the ids 1 to sites. The generator has a
// fixed seed, so coordinates are the same on every run. Unplaced and deleted sites are both
// counted from the first one: with 40 and 10, the first ten are deleted as well as unplaced.
void sites_and_devices(database::Connection& c, int sites, int devices, int unplaced, int deleted) {
  std::mt19937 rng(7);
  for (int i = 0; i < sites; ++i) {
    const bool placed = i >= unplaced;
    c.execute(
        "INSERT INTO lokalizacje(nazwa, typ, adres, lat, lon, potwierdzona, usunieta) VALUES(?,?,?,?,?,?,?)",
        {"Lokalizacja " + std::to_string(i), i % 3 ? "dach" : "slup", "ul. Testowa " + std::to_string(i),
         placed ? ojson(50.0 + (rng() % 10000) / 10000.0) : ojson(nullptr),
         placed ? ojson(19.0 + (rng() % 10000) / 10000.0) : ojson(nullptr), i % 5 ? 1 : 0,
         i < deleted ? 1 : 0});
  }
  // Devices go round the sites in turn. With 3,000 devices on 1,000 sites, site 1 gets devices 1,
  // 1001 and 2001. Deleted sites receive devices too.
  for (int i = 0; i < devices; ++i) {
    c.execute(
        "INSERT INTO urzadzenia(typ, nazwa, model, ip, mac, status, lokalizacja_id, dane_json) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {TYPY[i % 8], "Urządzenie " + std::to_string(i), "Model-" + std::to_string(i % 40), ip(i),
         "AA:BB:CC:" + std::to_string(10 + i % 90) + ":00:01", STATUSY[i % 8], 1 + i % sites,
         "{\"firmware\": \"V5." + std::to_string(i % 9) + "\", \"kanaly\": 8}"});
  }
}

// The first active links are "aktywne" and the rest "nieaktywne"; even ones are radio and carry
// parameters. The multipliers scatter the ends: with 1,000 devices, i = 1 joins 8 and 19. The ends
// differ by 6i + 5, which is odd, so with an even device count no device is linked to itself.
void links(database::Connection& c, int active, int inactive, int devices) {
  for (int i = 0; i < active + inactive; ++i) {
    const bool radio = i % 2 == 0;
    c.execute(
        "INSERT INTO polaczenia(a_id, b_id, typ, stan, parametry_json) VALUES(?,?,?,?,?)",
        {1 + (i * 7) % devices, 1 + (i * 13 + 5) % devices, radio ? "radio" : "utp",
         i < active ? "aktywne" : "nieaktywne",
         radio ? "{\"essid\": \"LINK-" + std::to_string(i) +
                     "\", \"freq\": 5180, \"bw\": 40, \"sygnal_na_ap\": -61, \"mcs_dl\": 8, \"mcs_ul\": 7}"
               : "{}"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int warmup = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
  try {
    {
      Bench b("lokalizacje", [](database::Connection& c) {
        // Must come first: its 3,000 devices take the ids 1 to 3000, and the rows below rely on
        // their own devices being 3001 to 3200. Site 1000 is the last one made, so it is neither
        // unplaced nor deleted.
        sites_and_devices(c, 1000, 3000, 50, 10);
        // Site 1000 gets 200 devices of its own and 300 links touching them.
        for (int i = 0; i < 200; ++i)
          c.execute("INSERT INTO urzadzenia(typ, nazwa, ip, lokalizacja_id) VALUES('kamera', ?, ?, 1000)",
                    {"Kamera masztu " + std::to_string(i), ip(100000 + i)});
        // Devices 3001 to 3100 get two links and the other hundred get one. The far end runs from
        // 1 to 2692, so it stays among the first 3,000 devices.
        for (int i = 0; i < 300; ++i)
          c.execute("INSERT INTO polaczenia(a_id, b_id, typ) VALUES(?, ?, 'utp')",
                    {3001 + i % 200, 1 + i * 9});
        // Ten entries for each of the 200 devices, all tied to site 1000 as well, so its page has
        // a long history to pick from.
        for (int i = 0; i < 2000; ++i)
          database::log_history(c, "edycja", "wpis " + std::to_string(i), "admin",
                                {.urzadzenie_id = 3001 + i % 200, .lokalizacja_id = 1000});
      });
      report("GET /lokalizacje", time_it(requests, warmup, [&] { b.get("/lokalizacje"); }), 50);
      report("GET /lokalizacje?q=Lokalizacja%201",
             time_it(requests, warmup, [&] { b.get("/lokalizacje?q=Lokalizacja%201"); }), 50);
      report("GET /lokalizacje/1000 (200 urz.)",
             time_it(requests, warmup, [&] { b.get("/lokalizacje/1000"); }), 50);
    }
    {
      Bench b("urzadzenia", [](database::Connection& c) {
        sites_and_devices(c, 150, 1000, 10, 0);
        links(c, 400, 0, 1000);
      });
      report("GET /urzadzenia", time_it(requests, warmup, [&] { b.get("/urzadzenia"); }), 50);
      report("GET /urzadzenia?sort=lok", time_it(requests, warmup, [&] { b.get("/urzadzenia?sort=lok"); }),
             50);
      report("GET /urzadzenia?q=Model-1", time_it(requests, warmup, [&] { b.get("/urzadzenia?q=Model-1"); }),
             50);
      report("GET /urzadzenia/7", time_it(requests, warmup, [&] { b.get("/urzadzenia/7"); }), 50);
    }
    {
      // Here 1,000 of the 1,200 links are active, so the map data has inactive ones to leave out.
      Bench b("mapa", [](database::Connection& c) {
        sites_and_devices(c, 500, 2000, 40, 10);
        links(c, 1000, 200, 2000);
      });
      report("GET /api/mapa.json", time_it(requests, warmup, [&] { b.get("/api/mapa.json"); }), 20);
      // Runs against the same database without a request, session or response. Set beside the line
      // above, it shows how much of the map's time is spent in the database. Each sample includes
      // the database::db call around the queries.
      report(
          "  map's three bare queries",
          time_it(
              requests, warmup,
              [&] {
                database::db(b.db.string(), [](database::Connection& c) {
                  // The status test belongs in the ON clause. In WHERE it would drop sites that
                  // have no device in use, while here they stay with a count of 0.
                  c.query(
                      "SELECT l.*, COUNT(u.id) n, SUM(CASE WHEN u.status IN ('uszkodzone','naprawa') THEN 1 "
                      "ELSE 0 "
                      "END) n_awarii, GROUP_CONCAT(u.typ) typy FROM lokalizacje l LEFT JOIN urzadzenia u ON "
                      "u.lokalizacja_id=l.id AND u.status<>'zlikwidowane' WHERE l.usunieta=0 GROUP BY l.id "
                      "ORDER BY l.id");
                  database::infrastruktury(c, true);
                  // Reaches each end's site through its device, and keeps only active links.
                  c.query(
                      "SELECT p.id, p.typ, p.parametry_json, ua.lokalizacja_id al, ub.lokalizacja_id bl, "
                      "ua.nazwa an, "
                      "ub.nazwa bn FROM polaczenia p JOIN urzadzenia ua ON ua.id=p.a_id JOIN urzadzenia ub "
                      "ON "
                      "ub.id=p.b_id WHERE p.stan='aktywne' ORDER BY p.id");
                });
              }),
          20);
    }
  } catch (const std::exception& e) {
    // Failed sign-ins, failed pages and database errors thrown above all end here with exit code
    // 1.
    std::fprintf(stderr, "rejestr_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
