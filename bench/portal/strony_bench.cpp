// The read-only pages in-process through App::handle, signed in as an administrator, over the
// shared register grown for them: 1,000 devices (300 in store, repair or broken, 150 liquidated),
// 50,000 history entries, 20,000 audit entries, zakresy_ip the default ranges plus a /20 that
// covers the device addresses. After a warm-up, prints the server time of each page as p50, p95
// and max, and the time of the history's type list query alone. Goal: p95 under 50 ms each in a
// Release build.
//   strony_bench [requests=200] [warm-up=20]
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
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kolvarine;

namespace {

using kolvarine::bench::AppDir;
using kolvarine::bench::percentile;

constexpr const char* kSecret = "c4e1b0d2a3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a1f2e3d4c5b6a7f8e9d1";
constexpr const char* kPassword = "Bench-haslo-2026";

// Times `run` (warm-up passes first) and prints one line; false when `run` fails.
bool measure(const char* label, int requests, int warmup, const std::function<bool(std::size_t&)>& run) {
  std::vector<double> ms;
  std::size_t size = 0;
  for (int i = 0; i < warmup + requests; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run(size)) return false;
    const auto t1 = std::chrono::steady_clock::now();
    if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s p50 %7.2f ms  p95 %7.2f ms  max %7.2f ms  (%zu bytes)\n", label, percentile(ms, 0.50),
              percentile(ms, 0.95), ms.back(), size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int warmup = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;

  AppDir app_dir("strony");
  const fs::path db = app_dir.dir / "kolvar.db";
  const auto seed_start = std::chrono::steady_clock::now();
  database::init_db(db.string());
  bramka::init_users(db);
  bramka::set_password(db, bramka::list_users(db).at(0)["id"].get<std::int64_t>(), kPassword);
  bench::SeedSizes sizes;
  sizes.history = 50000;
  bench::seed_register(db.string(), sizes);
  bench::seed_page_extras(db.string());
  const double seed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count();

  const auto user = bramka::authenticate(db, bramka::DEFAULT_ADMIN_LOGIN, kPassword);
  if (!user) {
    std::fprintf(stderr, "strony_bench: the administrator cannot sign in\n");
    return 1;
  }
  const std::string cookie = std::string(portal::SESSION_COOKIE) + "=" +
                             web::encode_session(ojson{{"user", *user}}, kSecret, std::time(nullptr));
  const auto app = portal::build_app(app_dir.dir, kSecret);
  std::printf("register seeded in %.2f s; %d requests per page after %d warm-up (goal p95 < 50 ms)\n", seed_s,
              requests, warmup);

  const auto page = [&](const std::string& target) {
    return [&app, &cookie, target](std::size_t& size) {
      web::Request request = web::Request::make("GET", target, {}, {{"Cookie", cookie}});
      request.peer_address = "127.0.0.1";
      const web::Response response = app->handle(request);
      if (response.status != 200) {
        std::fprintf(stderr, "strony_bench: GET %s answered %d\n%s\n", target.c_str(), response.status,
                     response.body.c_str());
        return false;
      }
      size = response.body.size();
      return true;
    };
  };
  struct Target {
    const char* label;
    std::string path;
  };
  for (const Target& t :
       std::vector<Target>{{"/historia", "/historia"},
                           {"/historia?limit=2000", "/historia?limit=2000"},
                           {"/historia?typ=likwidacja (rare)", "/historia?typ=likwidacja"},
                           {"/historia?q= (matches nothing)", "/historia?q=brak-takiego-wpisu"},
                           {"/szukaj?q=CAM (over 100 devices)", "/szukaj?q=CAM"},
                           {"/magazyn", "/magazyn"},
                           {"/audyt", "/audyt"}}) {
    if (!measure(t.label, requests, warmup, page(t.path))) return 1;
  }
  // The type list of the history page on its own.
  database::Connection conn(db.string());
  if (!measure("SELECT DISTINCT typ FROM historia", requests, warmup, [&](std::size_t& size) {
        size = conn.query("SELECT DISTINCT typ FROM historia ORDER BY typ").size();
        return true;
      }))
    return 1;
  return 0;
}
