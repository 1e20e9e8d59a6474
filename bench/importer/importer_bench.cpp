// The import run over generated site folders, into a fresh database and again into the database
// that already holds the site. Real time and process CPU time are both reported: the run should
// be bound by its own work (CPU close to wall), since every other writer waits for it.
//  - BM_Additional*: a corrections file listing 2,000 cameras and 100 recorders as additional
//    devices;
//  - BM_Site*: a whole site of scale s: a SADP list of s*2,000 cameras, s*100 recorders and the
//    decoder and keyboard; a channel list of s*2,000 rows over the recorders (every tenth camera
//    dual-channel, every seventh row offline); s*60 radio files (access points with four stations
//    each, two GigaBeams); decoder and keyboard lists of s*200 rows each; corrections with
//    channel entries and confirmed sites. Scale 2 should take at most 2.3 times scale 1.
// The second argument is the per-connection statement cache size (0: off, the reference).
#include "database/database.hpp"
#include "importer/importer.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace fs = std::filesystem;
namespace imp = kolvarine::importer;
namespace dbs = kolvarine::database;

namespace {

// The same counts size the corrections file and scale 1 of the site: 2,000 cameras and 100
// recorders make kWpisy 2,100 entries. The channel list puts 20 rows on each recorder and has one
// row per camera, so the two counts must keep the ratio 20 to 1, or its rows name recorders that
// the SADP list does not hold.
constexpr int kKamery = 2000;
constexpr int kRejestratory = 100;
constexpr int kWpisy = kKamery + kRejestratory;

std::string adres(int net, int i) {
  return "10." + std::to_string(net) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Two bytes carry i, so addresses of one kind are distinct for i below 65,536, and kind keeps the
// device groups apart: mac(1, 300) ends in 01-01-2c.
std::string mac(int kind, int i) {
  char b[32];
  std::snprintf(b, sizeof b, "bc-ad-28-%02x-%02x-%02x", kind, (i >> 8) & 0xFF, i & 0xFF);
  return b;
}

// The folder is made on the first call only, and its random suffix keeps parallel runs apart. The
// environment variable is set in the same step: each benchmark takes its database path from here,
// so it is in place before a database is created.
fs::path temp_root() {
  static fs::path* root = [] {
    std::random_device rd;
    auto* p = new fs::path(fs::temp_directory_path() / ("kolvarine-bench-imp-" + std::to_string(rd())));
    fs::create_directories(*p);
    setenv("KOLVARINE_BASE_DIR", p->c_str(), 1);
    return p;
  }();
  return *root;
}

fs::path additional_folder() {
  static fs::path* dir = [] {
    auto* d = new fs::path(temp_root() / "dodatkowe");
    fs::create_directories(*d);
    // The stream belongs to the lambda and is closed when the lambda returns, so the importer
    // finds a complete file.
    std::ofstream out(*d / imp::Instalacja().plik_korekt(), std::ios::binary);
    out << "{\"urzadzenia_dodatkowe\": [\n";
    for (int i = 0; i < kWpisy; ++i) {
      // Recorders follow the cameras in the same numbering: i = 2000 is the first one, at
      // 10.20.8.1. Addresses and serial numbers therefore never repeat, and the MAC kind changes
      // from 0 to 1.
      bool nvr = i >= kKamery;
      out << (i ? ",\n" : "") << "{\"typ\": \"" << (nvr ? "nvr" : "kamera") << "\", \"nazwa\": \""
          << (nvr ? "Rejestrator " : "Kamera ") << i << " ul. Źródlana\", \"ip\": \"" << adres(20, i)
          << "\", \"mac\": \"" << mac(nvr ? 1 : 0, i) << "\", \"model\": \""
          << (nvr ? "DS-7616NI-K2" : "DS-2CD2143G2-I") << "\", \"numer_seryjny\": \"SN" << i
          << "\", \"firmware\": \"V5.7." << i % 10 << "\"}";
    }
    out << "\n]}\n";
    return d;
  }();
  return *dir;
}

struct Site {
  fs::path dir;
  int rows = 0;  // input rows of all lists and radio files
};

// A site is generated once per scale and then served from the map, so the fresh and the repeated
// import, with either cache size, read the same files. The list streams are locals and are flushed
// when this function returns, so the folder may be read only after that.
Site site_folder(int scale) {
  static std::map<int, Site>* sites = new std::map<int, Site>();
  if (auto it = sites->find(scale); it != sites->end()) return it->second;
  Site s;
  s.dir = temp_root() / ("site" + std::to_string(scale));
  fs::create_directories(s.dir / "airos");
  const imp::Instalacja inst;
  const int kamery = scale * kKamery, nvr = scale * kRejestratory, radia = scale * 60, lista = scale * 200;

  std::ofstream sadp(s.dir / "sadp_2024-06-01.csv", std::ios::binary);
  sadp << "ip,mac,model,sn,fw,type,boot,http,port,dhcp,mask,gateway\r\n";
  // Every 13th camera gets a boot time in 1970 and every 17th a wider mask, starting with i = 0,
  // so the list is not uniform. Lines end in CRLF here, while the other lists use a bare newline.
  for (int i = 0; i < kamery; ++i) {
    sadp << adres(20, i) << ',' << mac(0, i) << ",DS-2CD2143G2-I,SN" << i << ",V5.7.3,IPC,"
         << (i % 13 ? "2024-05-01 10:00:00" : "1970-01-01 00:00:09") << ",80,8000,OFF,"
         << (i % 17 ? "255.255.255.0" : "255.255.0.0") << ",10.20.0.1\r\n";
  }
  for (int i = 0; i < nvr; ++i)
    sadp << adres(30, i) << ',' << mac(1, i) << ",DS-7616NI-K2,NVR" << i
         << ",V4.62,NVR,2024-05-01,80,8000,OFF,255.255.255.0,\r\n";
  sadp << inst.DEKODER_IP << ',' << mac(2, 1)
       << ",DS-6904UDI,D1,V2,DEC,2024-05-01,80,8000,OFF,255.255.255.0,\r\n";
  sadp << inst.KLAWIATURA_IP << ',' << mac(2, 2)
       << ",DS-1005KI,K1,V1,KB,2024-05-01,80,8000,OFF,255.255.255.0,\r\n";
  s.rows += kamery + nvr + 2;

  // 20 channels per recorder; every tenth camera takes two channels (own channels 1 and 2).
  std::ofstream ch(s.dir / "nvr_kanaly_2024-06-01.csv", std::ios::binary);
  ch << "nvr,ch,ip,srcPort,name,proto,model,sn,fw,online\n";
  int cam = 0;
  for (int r = 0; r < kamery; ++r) {
    int own = 1;
    if (r > 0 && (cam - 1) % 10 == 0 && own == 1 && r % 2 == 1) own = 2;
    int c = own == 2 ? cam - 1 : cam++;
    // Row r belongs to recorder r / 20 and channel r % 20 + 1: r = 45 is channel 6 of the third
    // recorder, with a name starting with D6. Four neighbouring cameras share a street number, and
    // rows with r divisible by 7 are offline.
    ch << adres(30, r / 20) << ',' << (r % 20 + 1) << ',' << adres(20, c) << ',' << own << ",D"
       << (r % 20 + 1) << " - Ulica " << c / 4 << (own == 2 ? " tandem" : " obrotowa")
       << ",HIKVISION,DS-2CD2143G2-I,,," << (r % 7 ? "true" : "false") << "\n";
  }
  s.rows += kamery;

  // Access points with four stations each; the last two files are the GigaBeam bridge.
  std::string kanaly;
  for (int i = 0; i < radia; ++i) {
    std::string ip = adres(40, i);
    std::string text;
    // The bridge takes the last two indexes, 58 and 59 at scale 1. This test comes before the one
    // for access points, so these files keep their own shape whatever their index is.
    if (i >= radia - 2) {
      text = R"({"host": {"hostname": "GB-)" + std::to_string(i) +
             R"(", "devmodel": "GigaBeam", "fwversion": "GBE"},
                 "wireless": {"mode": ")" +
             std::string(i == radia - 2 ? "ap-ptp" : "") + R"(", "frequency": 60480},
                 "interfaces": [{"ifname": "eth0", "hwaddr": ")" +
             mac(3, i) + R"(", "status": {"speed": 1000}}]})";
    } else if (i % 5 == 0) {
      std::string sta;
      // The bound keeps the bridge out of the station lists. At scale 1 the last access point is i
      // = 55; it lists radios 56 and 57 and stops before 58.
      for (int k = 1; k <= 4 && i + k < radia - 2; ++k) {
        sta += std::string(k > 1 ? ", " : "") + R"({"lastip": ")" + adres(40, i + k) +
               R"(", "signal": -60, "tx_idx": 8, "rx_idx": 7, "remote": {"signal": -62, "distance": 400}})";
      }
      text = R"({"host": {"hostname": "AP-)" + std::to_string(i) +
             R"(", "devmodel": "LiteAP AC", "fwversion": "WA"},
                 "wireless": {"mode": "ap-ptmp", "essid": "Velno", "frequency": 5180, "chanbw": 40, "txpower": 20,
                              "distance": 600, "sta": [)" +
             sta + R"(]},
                 "interfaces": [{"ifname": "eth0", "hwaddr": ")" +
             mac(3, i) + R"(", "status": {"speed": 1000}}]})";
      // The corrections give each access point 5500 MHz and 20 MHz of width, while its own file
      // says 5180 and 40, so the two inputs disagree for every one of them.
      kanaly += std::string(kanaly.empty() ? "" : ", ") + "\"" + ip + "\": {\"freq\": 5500, \"bw\": 20}";
    } else {
      text = R"({"host": {"hostname": "STA-)" + std::to_string(i) +
             R"(", "devmodel": "LiteBeam 5AC", "fwversion": "WA"},
                 "wireless": {"mode": "sta-ptmp", "essid": "Velno", "frequency": 5180, "txpower": 18},
                 "interfaces": [{"ifname": "eth0", "hwaddr": ")" +
             mac(3, i) + R"(", "status": {"speed": 100}}]})";
    }
    std::ofstream(s.dir / "airos" / ("air_" + ip + ".json"), std::ios::binary) << text;
  }
  s.rows += radia;

  std::ofstream dek(s.dir / "dekoder_zrodla_2024-06-01.csv", std::ios::binary);
  std::ofstream kl(s.dir / "klawiatura_2024-06-01.csv", std::ios::binary);
  dek << "srcId,camIp,camCh,nvrIp,nvrCh,name,nvrName\n";
  kl << "op,camIp,camCh,nvr,nvrCh,name,nvrName\n";
  for (int i = 0; i < lista; ++i) {
    // Steps of 7 spread the rows over the first half of the cameras. At scale 1 the index wraps at
    // 1,000, so i = 143 gives camera 1; 7 and 1,000 share no factor, so no camera repeats within
    // the 200 rows.
    int c = i * 7 % (kamery / 2);
    // Every ninth row, from i = 0, has no recorder address but still has a channel. The decoder
    // list writes the channel with a leading zero, the keyboard list without one.
    dek << i + 1 << ',' << adres(20, c) << ",," << (i % 9 ? adres(30, 0) : "") << ",0" << i % 20 + 1
        << ",Źródło " << i << ",NVR " << i / 20 << "\n";
    kl << i + 1 << ',' << adres(20, c) << ",," << (i % 9 ? adres(30, 0) : "") << ',' << i % 20 + 1
       << ",Pozycja " << i << ",\n";
  }
  // At scale 1 the sum is 2,102 + 2,000 + 60 + 400 = 4,562 rows, at scale 2 it is 9,122. The
  // corrections file is not counted.
  s.rows += 2 * lista;

  std::string potwierdzone;
  for (int i = 0; i < scale * 20; ++i) {
    // Each confirmed site joins one radio and one recorder. Steps of 3 reach radio 57 at scale 1,
    // just short of the bridge, so no address appears in two sites.
    potwierdzone += std::string(i ? ", " : "") + R"({"nazwa": "Obiekt )" + std::to_string(i) +
                    R"(", "typ": "budynek", "ip": [")" + adres(40, i * 3 % radia) + R"(", ")" +
                    adres(30, i % nvr) + "\"]}";
  }
  std::ofstream(s.dir / inst.plik_korekt(), std::ios::binary)
      << "{\"kanaly\": {" << kanaly << "}, \"lokalizacje_potwierdzone\": [" << potwierdzone << "]}";
  (*sites)[scale] = s;
  return s;
}

void fresh_db(const std::string& path) {
  std::error_code ec;
  // SQLite keeps its write-ahead log and shared memory beside the database; left behind, they
  // would belong to a file that no longer exists. The error code makes a missing file harmless.
  for (const char* ext : {"", "-wal", "-shm"}) fs::remove(path + ext, ec);
  dbs::init_db(path);
}

void BM_AdditionalFresh(benchmark::State& state) {
  dbs::set_statement_cache_size(static_cast<std::size_t>(state.range(0)));
  std::string path = (temp_root() / "fresh.db").string();
  for (auto _ : state) {
    state.PauseTiming();
    fresh_db(path);
    state.ResumeTiming();
    auto s = imp::Importer(additional_folder()).run(path);
    // The exact count guards the measurement: a run that drops or merges entries would look faster
    // than it is.
    if (s["urzadzenia_nowe"] != kWpisy) state.SkipWithError("not every device was inserted");
  }
  // The counter is multiplied by the iterations and divided by the measured time: 2,100 entries at
  // 0.5 s per run give 4,200 entries/s.
  state.counters["entries/s"] = benchmark::Counter(kWpisy, benchmark::Counter::kIsIterationInvariantRate);
}

// The database is filled once before the loop and then kept, so each timed run meets devices that
// are all present, and nothing needs a timing pause.
void BM_AdditionalAgain(benchmark::State& state) {
  dbs::set_statement_cache_size(static_cast<std::size_t>(state.range(0)));
  std::string path = (temp_root() / "again.db").string();
  fresh_db(path);
  imp::Importer(additional_folder()).run(path);
  for (auto _ : state) {
    auto s = imp::Importer(additional_folder()).run(path);
    if (s["urzadzenia_nowe"] != 0) state.SkipWithError("a device was inserted again");
  }
  state.counters["entries/s"] = benchmark::Counter(kWpisy, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SiteFresh(benchmark::State& state) {
  Site site = site_folder(static_cast<int>(state.range(0)));
  dbs::set_statement_cache_size(static_cast<std::size_t>(state.range(1)));
  std::string path = (temp_root() / "site-fresh.db").string();
  for (auto _ : state) {
    state.PauseTiming();
    fresh_db(path);
    state.ResumeTiming();
    auto s = imp::Importer(site.dir).run(path);
    // The number of devices is not fixed here as it is for the corrections file, so the check asks
    // for an empty error list and at least one insert.
    if (!s["bledy"].empty() || s["urzadzenia_nowe"] == 0) state.SkipWithError("the site did not import");
  }
  state.counters["rows/s"] = benchmark::Counter(site.rows, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SiteAgain(benchmark::State& state) {
  Site site = site_folder(static_cast<int>(state.range(0)));
  dbs::set_statement_cache_size(static_cast<std::size_t>(state.range(1)));
  std::string path = (temp_root() / "site-again.db").string();
  fresh_db(path);
  imp::Importer(site.dir).run(path);
  for (auto _ : state) {
    auto s = imp::Importer(site.dir).run(path);
    if (s["urzadzenia_nowe"] != 0) state.SkipWithError("a device was inserted again");
  }
  state.counters["rows/s"] = benchmark::Counter(site.rows, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_AdditionalFresh)
    ->ArgName("cache")
    ->Arg(64)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_AdditionalAgain)
    ->ArgName("cache")
    ->Arg(64)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
// The product gives four runs; the first argument reaches the function as range(0), the scale, and
// the second as range(1), the cache size.
BENCHMARK(BM_SiteFresh)
    ->ArgNames({"scale", "cache"})
    ->ArgsProduct({{1, 2}, {64, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_SiteAgain)
    ->ArgNames({"scale", "cache"})
    ->ArgsProduct({{1, 2}, {64, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

BENCHMARK_MAIN();
