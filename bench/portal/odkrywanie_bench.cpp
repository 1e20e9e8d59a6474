// GET /odkrywanie in-process through App::handle, signed in as an administrator, over the shared
// register (150 sites, 1,000 devices ...) with 1,000 found devices of five evidence texts each
// (800 new, the rest postponed, taken in or excluded), so both views list 500 rows: the default
// (state "nowe") and every state ("?stan="). After a warm-up, prints the server time of each
// request as p50, p95 and max, and the page's size. Goal: p95 under 50 ms in a Release build.
//   odkrywanie_bench [requests=200] [warm-up=20]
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

constexpr const char* kSecret = "c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5";
constexpr const char* kPassword = "Bench-haslo-2026";

// Found devices with addresses spread over 127.40.0.0/16 in an order unlike their ids, so the
// page's address sort has work to do.
void seed_found(const std::string& db, int count) {
  database::db(db, [&](database::Connection& c) {
    for (int k = 0; k < count; ++k) {
      const int n = (k * 7919) % count;
      const std::string ip = "127.40." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
      const bool kamera = k % 3 != 0;
      const char* stan = k % 10 < 8    ? "nowe"
                         : k % 10 == 8 ? "odlozone"
                         : k % 20 == 9 ? "dodane"
                                       : "wykluczone";
      const std::string nr = std::to_string(k);
      const ojson dowody = {"SADP: DS-2CD2143G2-I S/N DX" + nr, "HTTP: tytuł „Hikvision” (serwer App-webs)",
                            "porty: 80, 443, 554, 8000", "ONVIF: urn:uuid:5f5a69c2-e0ae-504f-829b-" + nr,
                            "SNMP: sysName kamera-" + nr};
      c.execute(
          "INSERT INTO odkryte (ip, mac, producent, typ_sugestia, model, numer_seryjny, firmware, "
          "nazwa_sugestia, dowody_json, widzen, stan) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {ip, "BC:AD:28:" + std::to_string(10 + k / 100 % 90) + ":" + std::to_string(10 + k % 90) + ":01",
           kamera ? "Hikvision" : "Ubiquiti", kamera ? "kamera" : "antena",
           kamera ? "DS-2CD2143G2-I" : "LiteBeam 5AC", "DX" + nr, "V5.7.3",
           kamera ? "Kamera " + nr : "AP " + nr, to_json_text(dowody), 1 + k % 4, stan});
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int warmup = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;

  AppDir app_dir("odkrywanie");
  const fs::path db = app_dir.dir / "kolvar.db";
  database::init_db(db.string());
  bramka::init_users(db);
  bramka::set_password(db, bramka::list_users(db).at(0)["id"].get<std::int64_t>(), kPassword);
  bench::SeedSizes sizes;
  sizes.discovered = 0;
  bench::seed_register(db.string(), sizes);
  seed_found(db.string(), 1000);

  const auto user = bramka::authenticate(db, bramka::DEFAULT_ADMIN_LOGIN, kPassword);
  if (!user) {
    std::fprintf(stderr, "odkrywanie_bench: the administrator cannot sign in\n");
    return 1;
  }
  const std::string cookie = std::string(portal::SESSION_COOKIE) + "=" +
                             web::encode_session(ojson{{"user", *user}}, kSecret, std::time(nullptr));
  const auto app = portal::build_app(app_dir.dir, kSecret);

  for (const char* target : {"/odkrywanie", "/odkrywanie?stan="}) {
    std::size_t body_size = 0;
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(requests));
    for (int i = 0; i < warmup + requests; ++i) {
      web::Request request = web::Request::make("GET", target, {}, {{"Cookie", cookie}});
      request.peer_address = "127.0.0.1";
      const auto t0 = std::chrono::steady_clock::now();
      const web::Response response = app->handle(request);
      const auto t1 = std::chrono::steady_clock::now();
      if (response.status != 200) {
        std::fprintf(stderr, "odkrywanie_bench: GET %s answered %d\n%s\n", target, response.status,
                     response.body.c_str());
        return 1;
      }
      body_size = response.body.size();
      if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "GET %s (500 rows, 150 sites) over %d requests after %d warm-up: p50 %.2f ms, p95 %.2f ms, max %.2f "
        "ms, "
        "%zu bytes (goal p95 < 50 ms)\n",
        target, requests, warmup, percentile(ms, 0.50), percentile(ms, 0.95), ms.back(), body_size);
  }
  return 0;
}
