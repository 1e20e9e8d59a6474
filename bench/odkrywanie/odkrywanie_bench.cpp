// Offline discovery scan over a generated audit-dump folder: 700 cameras and recorders in the
// SADP export and 300 airOS radio documents, 1,000 hosts in 10.20.0.0/22. Measures building the
// file source (what the web request does) and the scan itself (both worker pools,
// classification, the register phase on a fresh database) with real time and process CPU time:
// with a source that answers at once the scan should be bound by its work, not by waiting.
#include "database/database.hpp"
#include "odkrywanie/skan.hpp"
#include "odkrywanie/zrodlo_plikow.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace fs = std::filesystem;
namespace odk = kolvarine::odkrywanie;

namespace {

constexpr int kSadp = 700;
constexpr int kRadia = 300;
constexpr const char* kZakresy = "10.20.0.0/22";

std::string adres(int i) {
  return "10.20." + std::to_string((i + 1) / 256) + "." + std::to_string((i + 1) % 256);
}

std::string mac(int prefiks, int i) {
  char b[32];
  std::snprintf(b, sizeof b, "%02X-%02X-%02X-00-%02X-%02X", prefiks >> 16, (prefiks >> 8) & 0xFF,
                prefiks & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return b;
}

struct Folder {
  fs::path dir;
  fs::path velno;
  Folder() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kolvarine-bench-odk-" + std::to_string(rd()));
    velno = dir / "import" / "velno";
    fs::create_directories(velno / "airos");
    setenv("KOLVARINE_BASE_DIR", dir.c_str(), 1);
    std::ofstream csv(velno / "sadp_bench.csv", std::ios::binary);
    csv << "ip,mac,model,sn,fw,type\r\n";
    const char* modele[] = {"DS-2CD2143G2-I", "DS-7608NI-K2", "DS-2DE4425IW-DE", "IPC-HFW1230S", "NK42W0H"};
    for (int i = 0; i < kSadp; ++i) {
      csv << adres(i) << ',' << mac(0xBCAD28, i) << ',' << modele[i % 5] << ",SN" << i << ",V5.7." << i % 10
          << ",IPC\r\n";
    }
    for (int i = kSadp; i < kSadp + kRadia; ++i) {
      std::ofstream(velno / "airos" / ("air_" + adres(i) + ".json"))
          << R"({"host": {"hostname": "AP-)" << i
          << R"(", "devmodel": "LiteBeam 5AC", "fwversion": "WA.v8.7.11"}, )"
          << R"("interfaces": [{"ifname": "lo"}, {"ifname": "eth0", "hwaddr": ")" << mac(0xF4E2C6, i)
          << R"("}]})";
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void BM_ZrodloPlikow(benchmark::State& state) {
  for (auto _ : state) {
    odk::ZrodloPlikowOdkrywanie z(folder().velno);
    benchmark::DoNotOptimize(z.zywe().size());
  }
}

void BM_SkanOffline(benchmark::State& state) {
  odk::ZrodloPlikowOdkrywanie z(folder().velno);
  const std::string db = (folder().dir / "bench.db").string();
  double cpu = 0;
  std::int64_t nowych = 0;
  // Wall time of the phases, from the progress texts the scan publishes.
  using zegar = std::chrono::steady_clock;
  std::map<std::string, double> fazy;
  std::string faza;
  zegar::time_point od;
  auto przejdz = [&](const std::string& nowa) {
    auto teraz = zegar::now();
    if (!faza.empty()) fazy[faza] += std::chrono::duration<double, std::milli>(teraz - od).count();
    faza = nowa;
    od = teraz;
  };
  odk::set_obserwator_postepu_for_tests([&](const std::string& p) {
    std::string nazwa = p.substr(0, p.find(' '));
    przejdz(nazwa == "porównanie" ? "ewidencja" : nazwa);
  });
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(db);
    fs::remove(db + "-wal");
    fs::remove(db + "-shm");
    kolvarine::database::init_db(db);
    double c0 = cpu_ms();
    state.ResumeTiming();
    kolvarine::ojson w = odk::skanuj(z, "bench", std::string(kZakresy), db);
    state.PauseTiming();
    przejdz("");
    cpu += cpu_ms() - c0;
    nowych = w["nowych"].get<std::int64_t>();
    state.ResumeTiming();
  }
  state.counters["cpu_proc_ms"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
  state.counters["nowych"] = benchmark::Counter(static_cast<double>(nowych));
  for (const char* f : {"ping", "odciski", "ewidencja"}) {
    state.counters[std::string("ms_") + f] =
        benchmark::Counter(fazy[f] / static_cast<double>(state.iterations()));
  }
  odk::set_obserwator_postepu_for_tests({});
}

}  // namespace

BENCHMARK(BM_ZrodloPlikow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SkanOffline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK_MAIN();
