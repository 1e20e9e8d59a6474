// The import run over a generated site folder whose corrections file lists 2,000 cameras and
// 100 recorders as additional devices: imported into a fresh database, and again into the
// database that already holds them. Real time and process CPU time are both reported: the run
// should be bound by its own work (CPU close to wall), since every other writer waits for it.
// The second argument switches the per-connection statement cache off (0) as the reference.
#include "database/database.hpp"
#include "importer/importer.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
namespace imp = kolvarine::importer;
namespace dbs = kolvarine::database;

namespace {

constexpr int kKamery = 2000;
constexpr int kRejestratory = 100;
constexpr int kWpisy = kKamery + kRejestratory;

struct Folder {
  fs::path dir;
  fs::path site;
  Folder() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kolvarine-bench-imp-" + std::to_string(rd()));
    site = dir / "site";
    fs::create_directories(site);
    setenv("KOLVARINE_BASE_DIR", dir.c_str(), 1);
    std::ofstream out(site / imp::Instalacja().plik_korekt(), std::ios::binary);
    out << "{\"urzadzenia_dodatkowe\": [\n";
    char mac[32];
    for (int i = 0; i < kWpisy; ++i) {
      bool nvr = i >= kKamery;
      std::snprintf(mac, sizeof mac, "bc-ad-28-%02x-%02x-%02x", nvr ? 1 : 0, (i >> 8) & 0xFF, i & 0xFF);
      out << (i ? ",\n" : "") << "{\"typ\": \"" << (nvr ? "nvr" : "kamera") << "\", \"nazwa\": \""
          << (nvr ? "Rejestrator " : "Kamera ") << i << " ul. Źródlana\", \"ip\": \"10." << 20 + i / 65536
          << "." << (i / 256) % 256 << "." << i % 256 << "\", \"mac\": \"" << mac << "\", \"model\": \""
          << (nvr ? "DS-7616NI-K2" : "DS-2CD2143G2-I") << "\", \"numer_seryjny\": \"SN" << i
          << "\", \"firmware\": \"V5.7." << i % 10 << "\"}";
    }
    out << "\n]}\n";
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string db_path(const std::string& name) const { return (dir / name).string(); }
};

Folder& folder() {
  static Folder* f = new Folder();
  return *f;
}

void fresh_db(const std::string& path) {
  std::error_code ec;
  for (const char* ext : {"", "-wal", "-shm"}) fs::remove(path + ext, ec);
  dbs::init_db(path);
}

void BM_ImportFresh(benchmark::State& state) {
  dbs::set_statement_cache_size(static_cast<std::size_t>(state.range(0)));
  std::string path = folder().db_path("fresh.db");
  for (auto _ : state) {
    state.PauseTiming();
    fresh_db(path);
    state.ResumeTiming();
    auto s = imp::Importer(folder().site).run(path);
    if (s["urzadzenia_nowe"] != kWpisy) state.SkipWithError("not every device was inserted");
  }
  state.counters["entries/s"] = benchmark::Counter(kWpisy, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ImportAgain(benchmark::State& state) {
  dbs::set_statement_cache_size(static_cast<std::size_t>(state.range(0)));
  std::string path = folder().db_path("again.db");
  fresh_db(path);
  imp::Importer(folder().site).run(path);
  for (auto _ : state) {
    auto s = imp::Importer(folder().site).run(path);
    if (s["urzadzenia_nowe"] != 0) state.SkipWithError("a device was inserted again");
  }
  state.counters["entries/s"] = benchmark::Counter(kWpisy, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ImportFresh)
    ->ArgName("cache")
    ->Arg(64)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ImportAgain)
    ->ArgName("cache")
    ->Arg(64)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

BENCHMARK_MAIN();
