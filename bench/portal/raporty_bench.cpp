// GET /raporty and GET /raporty/urzadzenia.csv in-process through App::handle, signed in as an
// administrator, over the shared register (1,000 devices on 150 sites), and the CSV again over a
// register of 10,000 devices. After a warm-up, prints the server time of each request as p50,
// p95 and max. Goal: p95 under 50 ms for the page and the 1,000-device CSV in a Release build.
//   raporty_bench [requests=200] [warm-up=20]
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
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kolvarine;

namespace {

using kolvarine::bench::AppDir;
using kolvarine::bench::percentile;

constexpr const char* kSecret = "c4df029aa45f70f604216c9d2079682ae2d1250fd65108c0459038d27583811f";
constexpr const char* kPassword = "Bench-haslo-2026";

// One seeded register with its app and a signed-in cookie. Members are destroyed in reverse order,
// so the app goes before the directory object it was built on.
struct Register {
  std::unique_ptr<AppDir> app_dir;
  std::unique_ptr<web::App> app;
  std::string cookie;
};

// Builds a register from nothing: schema, accounts, a known password, the rows, then sign-in. The
// password has to be set before authenticate is called with it. The tag becomes part of the
// directory name and so keeps the registers of one run apart.
Register prepare(const std::string& tag, const bench::SeedSizes& sizes) {
  Register r;
  r.app_dir = std::make_unique<AppDir>("raporty-" + tag);
  const fs::path db = r.app_dir->dir / "kolvar.db";
  database::init_db(db.string());
  bramka::init_users(db);
  bramka::set_password(db, bramka::list_users(db).at(0)["id"].get<std::int64_t>(), kPassword);
  bench::seed_register(db.string(), sizes);
  const auto user = bramka::authenticate(db, bramka::DEFAULT_ADMIN_LOGIN, kPassword);
  if (!user) {
    std::fprintf(stderr, "raporty_bench: the administrator cannot sign in\n");
    std::exit(1);
  }
  // Signed with the key that build_app receives two lines below; the two have to match for the app
  // to accept the session.
  r.cookie = std::string(portal::SESSION_COOKIE) + "=" +
             web::encode_session(ojson{{"user", *user}}, kSecret, std::time(nullptr));
  r.app = portal::build_app(r.app_dir->dir, kSecret);
  return r;
}

// Sends the same GET warmup + requests times and keeps only the times after the warm-up. Needs
// requests of at least 1, as ms.back() reads the last sample. An answer other than 200 ends the
// whole program, so an error page is not counted as a fast result.
void measure(Register& reg, const char* label, const char* target, int requests, int warmup) {
  std::size_t body_size = 0;
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(requests));
  for (int i = 0; i < warmup + requests; ++i) {
    web::Request request = web::Request::make("GET", target, {}, {{"Cookie", reg.cookie}});
    request.peer_address = "127.0.0.1";
    const auto t0 = std::chrono::steady_clock::now();
    const web::Response response = reg.app->handle(request);
    const auto t1 = std::chrono::steady_clock::now();
    if (response.status != 200) {
      std::fprintf(stderr, "raporty_bench: GET %s answered %d\n", target, response.status);
      std::exit(1);
    }
    // Overwritten on each pass, so the printed size is that of the last answer.
    body_size = response.body.size();
    if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s %9zu bytes, %d requests after %d warm-up: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
              label, body_size, requests, warmup, percentile(ms, 0.50), percentile(ms, 0.95), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int warmup = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
  {
    // The empty braces take the default sizes of SeedSizes. Both measurements use one app, so the
    // CSV runs on an app that has already served the page. The block ends the first register
    // before the larger one is seeded.
    Register reg = prepare("1k", {});
    measure(reg, "GET /raporty (1,000 devices)", "/raporty", requests, warmup);
    measure(reg, "GET /raporty/urzadzenia.csv (1,000)", "/raporty/urzadzenia.csv", requests, warmup);
  }
  {
    bench::SeedSizes big;
    big.sites = 1500;
    big.devices = 10000;
    big.links = 4000;
    // Radio links are part of the total, not added to it: 4,000 links with 2,000 radio leave 2,000
    // of the other kinds.
    big.radio_links = 2000;
    big.history = 20000;
    big.alerts = 1000;
    big.discovered = 200;
    Register reg = prepare("10k", big);
    // The large CSV gets a quarter of the passes: 200 and 20 become 50 and 5. max guards the
    // integer division, since 3 / 4 would give 0 requests and leave nothing to report.
    measure(reg, "GET /raporty/urzadzenia.csv (10,000)", "/raporty/urzadzenia.csv", std::max(1, requests / 4),
            std::max(1, warmup / 4));
  }
  // The goal is only printed for comparison; a slower result does not change the exit code.
  std::printf("goal: p95 < 50 ms for the page and the 1,000-device CSV\n");
  return 0;
}
