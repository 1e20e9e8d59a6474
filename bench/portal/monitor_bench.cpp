// GET /monitor in-process through App::handle, signed in as an administrator, over the shared
// register plus 1,000 open alerts, 200,000 closed ones and 1,000,000 measurements: the default
// view (open alerts), every state (stan=) and one category (kategoria=kanal). After a warm-up,
// prints the server time of each request as p50, p95 and max per view. Goal: p95 under 50 ms in a
// Release build.
//   monitor_page_bench [requests=200] [warm-up=20]
#include "bench/portal/app_dir.hpp"
#include "bench/portal/seed.hpp"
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
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kolvarine;

namespace {

using kolvarine::bench::AppDir;
using kolvarine::bench::percentile;

constexpr const char* kSecret = "b7e789e6eeb48f462a94015ae4c44edab806b1ed06b545facae0a6b79057d016";
constexpr const char* kPassword = "Bench-haslo-2026";

}  // namespace

int main(int argc, char** argv) {
  // A missing or non-numeric argument cannot leave the sample list empty: atoi gives 0 for text
  // and max raises it to 1, which percentile() and ms.back() below rely on.
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int warmup = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;

  // Constructed before any database or portal call, because its constructor sets the environment
  // variables for the base directory and the administrator password. Its destructor removes the
  // directory, database included, on every return from main.
  AppDir app_dir("monitor");
  const fs::path db = app_dir.dir / "kolvar.db";
  const auto seed_start = std::chrono::steady_clock::now();
  database::init_db(db.string());
  bramka::init_users(db);
  // The first listed account gets the known password; the sign-in below works only if that account
  // is the default administrator.
  bramka::set_password(db, bramka::list_users(db).at(0)["id"].get<std::int64_t>(), kPassword);
  bench::seed_register(db.string());
  // Runs after seed_register because each row takes its device as the lowest urzadzenia id plus i
  // % 1000, which presumes 1,000 consecutive ids. Row 1000 gets offset 0, kanal, uwaga and
  // otwarty; row 1001 gets offset 1, offline, info and zamkniety. As 5 divides 1000, a device
  // always has the same category, while its weight varies. The kanal view draws on 40,200 rows,
  // 200 of them open.
  database::db(db.string(), [](database::Connection& c) {
    // Alerts spread over the register's devices, categories and weights; measurements in bulk.
    c.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201000) "
        "INSERT INTO alerty (klucz, urzadzenie_id, kategoria, waga, opis, bylo, jest, stan, pierwszy_ts, "
        "ostatni_ts, zamknal) SELECT 'b:' || i, (SELECT MIN(id) FROM urzadzenia) + i % 1000, "
        "CASE i % 5 WHEN 0 THEN 'kanal' WHEN 1 THEN 'offline' WHEN 2 THEN 'sygnal' WHEN 3 THEN 'mcs' "
        "ELSE 'pamiec' END, CASE i % 3 WHEN 0 THEN 'alarm' WHEN 1 THEN 'uwaga' ELSE 'info' END, "
        "'opis alertu ' || i, '5180/20', '5200/40', CASE WHEN i <= 1000 THEN 'otwarty' ELSE 'zamkniety' END, "
        "datetime('now', 'localtime', printf('-%d minutes', i)), "
        "datetime('now', 'localtime', printf('-%d minutes', i)), CASE WHEN i <= 1000 THEN '' ELSE 'system' "
        "END "
        "FROM n");
    // Each of the 1,000 device offsets receives 1,000 measurements.
    c.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
        "INSERT INTO pomiary (urzadzenie_id, rodzaj, ok, wartosci_json) "
        "SELECT (SELECT MIN(id) FROM urzadzenia) + i % 1000, 'ping', 1, '{}' FROM n");
  });
  const double seed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count();

  const auto user = bramka::authenticate(db, bramka::DEFAULT_ADMIN_LOGIN, kPassword);
  if (!user) {
    std::fprintf(stderr, "monitor_page_bench: the administrator cannot sign in\n");
    return 1;
  }
  // The cookie is encoded with the same key that build_app receives, so the app can accept it as a
  // signed-in session without a login request.
  const std::string cookie = std::string(portal::SESSION_COOKIE) + "=" +
                             web::encode_session(ojson{{"user", *user}}, kSecret, std::time(nullptr));
  const auto app = portal::build_app(app_dir.dir, kSecret);
  std::printf("register, 201,000 alerts and 1,000,000 measurements seeded in %.2f s\n", seed_s);

  for (const char* target : {"/monitor", "/monitor?stan=", "/monitor?kategoria=kanal"}) {
    std::size_t body_size = 0;
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(requests));
    for (int i = 0; i < warmup + requests; ++i) {
      web::Request request = web::Request::make("GET", target, {}, {{"Cookie", cookie}});
      request.peer_address = "127.0.0.1";
      // Only handle() lies between the two clock readings; building the request and checking the
      // status stay outside the measured time.
      const auto t0 = std::chrono::steady_clock::now();
      const web::Response response = app->handle(request);
      const auto t1 = std::chrono::steady_clock::now();
      if (response.status != 200) {
        std::fprintf(stderr, "monitor_page_bench: GET %s answered %d\n%s\n", target, response.status,
                     response.body.c_str());
        return 1;
      }
      body_size = response.body.size();
      // Warm-up requests must also answer 200, but their times are dropped.
      if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // percentile() and back() need ascending order. With 200 samples, p95 is index 189 (0.95 * 199
    // + 0.5, truncated) and p50 is index 100.
    std::sort(ms.begin(), ms.end());
    std::printf(
        "GET %s (%zu bytes) over %d requests after %d warm-up: p50 %.2f ms, p95 %.2f ms, max %.2f ms "
        "(goal p95 < 50 ms)\n",
        target, body_size, requests, warmup, percentile(ms, 0.50), percentile(ms, 0.95), ms.back());
  }
  return 0;
}
