// GET / (the dashboard) in-process through App::handle, signed in as an administrator, over the
// shared register (1,000 devices on 150 sites, 400 links of which 200 radio, 5,000 history
// entries, 300 alerts, 200 discovered devices). After a warm-up, prints the server time of each
// request as p50, p95 and max. Goal: p95 under 50 ms in a Release build.
//   pulpit_bench [requests=300] [warm-up=30]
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

// The same key signs the cookie and is handed to build_app. With two different keys the app could
// not read the session made here.
constexpr const char* kSecret = "b7e789e6eeb48f462a94015ae4c44edab806b1ed06b545facae0a6b79057d016";
constexpr const char* kPassword = "Bench-haslo-2026";

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max then turns it into 1. At least one request
  // must be timed, because ms.back() below needs a non-empty vector; the warm-up may be 0.
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int warmup = argc > 2 ? std::max(0, std::atoi(argv[2])) : 30;

  AppDir app_dir("pulpit");
  const fs::path db = app_dir.dir / "kolvar.db";
  const auto seed_start = std::chrono::steady_clock::now();
  database::init_db(db.string());
  bramka::init_users(db);
  // Sets the password of the first account listed, then signs in below by the default
  // administrator's login, so the two must be the same account. at(0) throws when there are no
  // accounts.
  bramka::set_password(db, bramka::list_users(db).at(0)["id"].get<std::int64_t>(), kPassword);
  bench::seed_register(db.string());
  const double seed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count();

  const auto user = bramka::authenticate(db, bramka::DEFAULT_ADMIN_LOGIN, kPassword);
  if (!user) {
    std::fprintf(stderr, "pulpit_bench: the administrator cannot sign in\n");
    return 1;
  }
  // The session cookie is made directly from the authenticated user, so no login request goes
  // through the app before the measurement.
  const std::string cookie = std::string(portal::SESSION_COOKIE) + "=" +
                             web::encode_session(ojson{{"user", *user}}, kSecret, std::time(nullptr));
  const auto app = portal::build_app(app_dir.dir, kSecret);

  std::size_t body_size = 0;
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(requests));
  for (int i = 0; i < warmup + requests; ++i) {
    // The request is built before the clock starts, so a sample holds only the time spent in
    // handle.
    web::Request request = web::Request::make("GET", "/", {}, {{"Cookie", cookie}});
    request.peer_address = "127.0.0.1";
    const auto t0 = std::chrono::steady_clock::now();
    const web::Response response = app->handle(request);
    const auto t1 = std::chrono::steady_clock::now();
    if (response.status != 200) {
      std::fprintf(stderr, "pulpit_bench: GET / answered %d\n%s\n", response.status, response.body.c_str());
      return 1;
    }
    body_size = response.body.size();
    // With the defaults the loop runs 330 times: i = 0 to 29 are thrown away and 30 to 329 give
    // the 300 samples.
    if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  // The last element is the maximum only once the samples are sorted.
  std::sort(ms.begin(), ms.end());
  std::printf("register seeded in %.2f s; GET / answers %zu bytes\n", seed_s, body_size);
  std::printf(
      "GET / over %d requests after %d warm-up: p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 < 50 ms)\n",
      requests, warmup, percentile(ms, 0.50), percentile(ms, 0.95), ms.back());
  return 0;
}
