// The link list and the channel assignments page in-process through App::handle, signed in as an
// administrator: GET /polaczenia?stan= over 1,000 links between 2,000 devices, and GET /kanaly
// over 40 hosts with 32 assignments each. After a warm-up, prints the server time of each page
// as p50, p95 and max, and the share of it spent rendering the template (the captured context
// rendered again on its own). Goal: p95 under 50 ms per page in a Release build.
//   polaczenia_bench [requests=200] [warm-up=20]
#include "bench/portal/app_dir.hpp"
#include "bench/portal/seed.hpp"
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/web/session.hpp"
#include "portal/core/app.hpp"
#include "portal/core/helpers.hpp"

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

constexpr const char* kSecret = "c4d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1";
constexpr const char* kPassword = "Bench-haslo-2026";

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Measures one page; returns false when it does not answer 200. The rendering share comes from a
// second pass that renders the page's captured context on its own, so capturing it costs the
// measured requests nothing.
bool measure(const web::App& app, const std::string& cookie, const std::string& target, int requests,
             int warmup) {
  std::size_t body_size = 0;
  std::vector<double> total;
  for (int i = 0; i < warmup + requests; ++i) {
    web::Request request = web::Request::make("GET", target, {}, {{"Cookie", cookie}});
    request.peer_address = "127.0.0.1";
    const auto t0 = std::chrono::steady_clock::now();
    const web::Response response = app.handle(request);
    const double t = ms_since(t0);
    if (response.status != 200) {
      std::fprintf(stderr, "polaczenia_bench: GET %s answered %d\n%s\n", target.c_str(), response.status,
                   response.body.c_str());
      return false;
    }
    body_size = response.body.size();
    if (i >= warmup) total.push_back(t);
  }

  std::string name;
  ojson context;
  portal::set_page_observer_for_tests([&](const std::string& n, const ojson& c) {
    name = n;
    context = c;
  });
  web::Request request = web::Request::make("GET", target, {}, {{"Cookie", cookie}});
  request.peer_address = "127.0.0.1";
  app.handle(request);
  portal::set_page_observer_for_tests(nullptr);
  std::vector<double> render;
  for (int i = 0; i < requests; ++i) {
    const auto r0 = std::chrono::steady_clock::now();
    const std::string page = portal::templates().render(name, context);
    render.push_back(ms_since(r0));
    if (page.empty()) return false;
  }
  const std::size_t rows = context.contains("rows") ? context["rows"].size() : context["hosty"].size();

  std::sort(total.begin(), total.end());
  std::sort(render.begin(), render.end());
  const double p50 = percentile(total, 0.50), r50 = percentile(render, 0.50);
  std::printf(
      "GET %s (%zu entries, %zu bytes) over %d requests after %d warm-up: p50 %.2f ms, p95 %.2f ms, max %.2f "
      "ms (goal p95 < 50 ms); template rendering p50 %.2f ms, %.0f%% of the p50 server time\n",
      target.c_str(), rows, body_size, requests, warmup, p50, percentile(total, 0.95), total.back(), r50,
      100.0 * r50 / p50);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int warmup = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;

  AppDir app_dir("polaczenia");
  const fs::path db = app_dir.dir / "kolvar.db";
  database::init_db(db.string());
  bramka::init_users(db);
  bramka::set_password(db, bramka::list_users(db).at(0)["id"].get<std::int64_t>(), kPassword);
  bench::SeedSizes sizes;
  sizes.devices = 2000;
  sizes.links = 1000;
  sizes.radio_links = 400;
  bench::seed_register(db.string(), sizes);
  bench::seed_assignments(db.string(), 40, 32);

  const auto user = bramka::authenticate(db, bramka::DEFAULT_ADMIN_LOGIN, kPassword);
  if (!user) {
    std::fprintf(stderr, "polaczenia_bench: the administrator cannot sign in\n");
    return 1;
  }
  const std::string cookie = std::string(portal::SESSION_COOKIE) + "=" +
                             web::encode_session(ojson{{"user", *user}}, kSecret, std::time(nullptr));
  const auto app = portal::build_app(app_dir.dir, kSecret);
  if (!measure(*app, cookie, "/polaczenia?stan=", requests, warmup)) return 1;
  if (!measure(*app, cookie, "/kanaly", requests, warmup)) return 1;
  return 0;
}
