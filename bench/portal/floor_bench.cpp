// The per-request floor in-process: what each database block of a page costs and what a page with
// no rows (/mapa) and the monitoring status (/api/monitor/stan) cost through App::handle, on a copy
// of a seeded register file with the server's idle connection kept open. Prints p50 and p95 of
// each, measured round by round (every part once per round), so a loaded machine slows all alike.
//   [FLOOR_THREADS=N] [FLOOR_GAP_MS=M] floor_bench REGISTER.db [rounds=2000] [warm-up=100]
// The register: a file seeded by portal_register_seed (http_bench.py keeps them in its cache).
#include "bench/portal/app_dir.hpp"
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "lib/web/session.hpp"
#include "portal/core/app.hpp"
#include "portal/core/helpers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace kolvarine;

namespace {

constexpr const char* kSecret = "c4e1b0d2a3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a1f2e3d4c5b6a7f8e9d1";

struct Part {
  const char* label;
  std::function<void()> run;
  std::vector<double> ms = {};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: floor_bench REGISTER.db [rounds] [warm-up]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const int warmup = argc > 3 ? std::max(0, std::atoi(argv[3])) : 100;

  bench::AppDir app_dir("floor");
  const fs::path db = app_dir.dir / "kolvar.db";
  fs::copy_file(argv[1], db);
  database::init_db(db.string());
  bramka::init_users(db);
  database::keep_idle_connection(db.string());
  const std::string path = db.string();

  const ojson admin = bramka::list_users(db).at(0);
  const ojson user{{"id", admin["id"]},
                   {"login", admin["login"]},
                   {"rola", admin["rola"]},
                   {"must_change", false},
                   {"zajezdnia_id", 0}};
  const std::string cookie = std::string(portal::SESSION_COOKIE) + "=" +
                             web::encode_session(ojson{{"user", user}}, kSecret, std::time(nullptr));
  const auto app = portal::build_app(app_dir.dir, kSecret);
  const auto get = [&](const char* target) {
    web::Request request = web::Request::make("GET", target, {}, {{"Cookie", cookie}});
    request.peer_address = "127.0.0.1";
    const web::Response response = app->handle(request);
    if (response.status != 200) {
      std::fprintf(stderr, "floor_bench: GET %s answered %d\n", target, response.status);
      std::exit(1);
    }
  };
  const std::int64_t uid = admin["id"].get<std::int64_t>();

  std::vector<Part> parts;
  parts.push_back({"open + close (no statement)",
                   [&] { sqlite::Connection c(path, {.create = true, .busy_timeout_ms = 15000}); }});
  parts.push_back(
      {"db block: PRAGMA foreign_keys only", [&] { database::db(path, [](database::Connection&) {}); }});
  parts.push_back({"get_setting", [&] { (void)database::get_setting("mapa_lat", "", path); }});
  parts.push_back({"account_state (sign-in check)", [&] { (void)bramka::account_state(db, uid); }});
  parts.push_back({"db block: infrastruktury", [&] {
                     (void)database::db(
                         path, [](database::Connection& c) { return database::infrastruktury(c, false); });
                   }});
  parts.push_back({"GET /api/ping", [&] { get("/api/ping"); }});
  parts.push_back({"GET /api/monitor/stan", [&] { get("/api/monitor/stan"); }});
  parts.push_back({"GET /mapa", [&] { get("/mapa"); }});

  // Each measurement on the next of `threads` threads in turn, as the server hands each request to
  // one of its workers (FLOOR_THREADS, 1 by default: one thread other than the main one).
  const char* env_threads = std::getenv("FLOOR_THREADS");
  const int threads = env_threads ? std::max(1, std::atoi(env_threads)) : 1;
  // A pause before each measurement (FLOOR_GAP_MS), as between the requests a client sends: the
  // caches of the processor are no longer warm with the previous part.
  const char* env_gap = std::getenv("FLOOR_GAP_MS");
  const int gap_ms = env_gap ? std::max(0, std::atoi(env_gap)) : 0;
  const int total = (warmup + rounds) * static_cast<int>(parts.size());
  std::atomic<int> turn{0};
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      for (;;) {
        int t = turn.load();
        while (t < total && t % threads != k) {
          turn.wait(t);
          t = turn.load();
        }
        if (t >= total) return;
        Part& p = parts[static_cast<std::size_t>(t) % parts.size()];
        if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_ms * 1000));
        const auto t0 = std::chrono::steady_clock::now();
        p.run();
        const auto t1 = std::chrono::steady_clock::now();
        if (t / static_cast<int>(parts.size()) >= warmup) {
          p.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        turn.store(t + 1);
        turn.notify_all();
      }
    });
  }
  for (std::thread& t : pool) t.join();
  std::printf("%d rounds after %d warm-up, register %s\n", rounds, warmup, argv[1]);
  for (Part& p : parts) {
    std::sort(p.ms.begin(), p.ms.end());
    std::printf("%-38s p50 %7.3f ms  p95 %7.3f ms\n", p.label, bench::percentile(p.ms, 0.50),
                bench::percentile(p.ms, 0.95));
  }
  return 0;
}
