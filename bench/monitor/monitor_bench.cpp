// The monitoring scan over a scripted source that answers at once: 500 devices (200 cameras,
// 100 radios with three stations each, 50 recorders with eight channels, 150 other devices).
// Run once on a fresh database and once on one with history (200,000 closed alerts and
// 1,000,000 measurements inside the retention period). The polling phase and the write phase
// are reported apart (real time), with the process CPU time of the write phase: with nothing to
// wait for, the write phase should be bound by its work. A third run scans a generated dump
// folder of 500 devices through the dump file source, file reads and write phase apart.
#include "database/database.hpp"
#include "lib/platform/process.hpp"
#include "monitor/monitor.hpp"
#include "monitor/zrodlo_plikow.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace mon = kolvarine::monitor;
namespace dbm = kolvarine::database;
using kolvarine::ojson;

namespace {

// The group number keeps device kinds apart. Groups 1 to 5 serve the scripted source and 11 to 15
// the register of the dump folder, so the two sets never share an address.
std::string adres(int grupa, int i) { return "10.30." + std::to_string(grupa) + "." + std::to_string(i + 1); }

// Answers are looked up by address alone; credentials and the remaining arguments are ignored. The
// maps are filled while Dane is built and only read afterwards.
class Skrypt : public mon::ZrodloMonitora {
 public:
  std::map<std::string, ojson> airos, nvr, kamera;
  // There are three outcomes: true and false are scripted answers, while an address without an
  // entry gives an empty optional, which means no ping result at all.
  std::map<std::string, bool> pingi;

  std::string nazwa() const override { return "skrypt"; }
  std::optional<ojson> airos_status(const std::string& ip, const std::string&, const std::string&) override {
    return z(airos, ip);
  }
  std::optional<ojson> nvr_status(const std::string& ip, const std::string&, const std::string&,
                                  const std::string&, const std::string&) override {
    return z(nvr, ip);
  }
  std::optional<bool> ping(const std::string& ip) override {
    auto it = pingi.find(ip);
    return it == pingi.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  std::optional<ojson> kamera_info(const std::string& ip, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const std::string&) override {
    return z(kamera, ip);
  }

 private:
  // The answer is returned as a copy, so whatever the scan does with it, the script stays the same
  // for the next iteration.
  static std::optional<ojson> z(const std::map<std::string, ojson>& m, const std::string& ip) {
    auto it = m.find(ip);
    return it == m.end() ? std::nullopt : std::optional<ojson>(it->second);
  }
};

// Holds the two template databases and the script that matches them. The benchmarks scan copies,
// so the templates stay as they were built.
struct Dane {
  fs::path dir;
  std::string swieza, historia;
  Skrypt zrodlo;

  Dane() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kolvarine-bench-mon-" + std::to_string(rd()));
    fs::create_directories(dir);
    setenv("KOLVARINE_BASE_DIR", dir.c_str(), 1);
    swieza = (dir / "swieza.db").string();
    historia = (dir / "historia.db").string();
    // Only the first database goes through rejestr; the second is a file copy of it. Both
    // therefore have the same device ids, and the script is filled once.
    rejestr(swieza);
    fs::copy_file(swieza, historia);
    dbm::db(historia, [](dbm::Connection& c) {
      // Row x goes to device x % 500 + 1, which counts on the register having ids 1 to 500, and
      // each device gets 2,000 measurements. The age is at most 79 days and 86,399 seconds, so
      // just under 80 days; x = 86401 is one day and one second old.
      c.execute(
          "INSERT INTO pomiary (ts, urzadzenie_id, rodzaj, ok, wartosci_json) "
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000) "
          "SELECT datetime('now', 'localtime', '-' || (x % 80) || ' days', '-' || (x % 86400) || ' "
          "seconds'), "
          "x % 500 + 1, 'ping', 1, '{}' FROM n");
      // Each device gets 400 closed alerts under a single key: x = 1, 501, 1001 and so on all give
      // 2:offline. The scan thus meets a long history for the very keys it may look up.
      c.execute(
          "INSERT INTO alerty (klucz, urzadzenie_id, kategoria, waga, opis, stan, zamknal) "
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200000) "
          "SELECT (x % 500 + 1) || ':offline', x % 500 + 1, 'offline', 'alarm', 'stary', 'zamkniety', "
          "'system' "
          "FROM n");
    });
  }
  // The dump folder lies inside dir and is removed with it. The error code keeps a failed removal
  // from throwing out of a destructor.
  ~Dane() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The register and the scripted answers.
  void rejestr(const std::string& path) {
    dbm::init_db(path);
    dbm::set_setting("kamera_haslo", "haslo", path);
    dbm::db(path, [&](dbm::Connection& c) {
      // The row id is read straight after the insert, on the same connection; another insert in
      // between would replace it.
      auto dodaj = [&](const std::string& typ, const std::string& nazwa, const std::string& ip,
                       const std::string& dane) {
        c.execute("INSERT INTO urzadzenia (typ, nazwa, ip, dane_json) VALUES (?, ?, ?, ?)",
                  {typ, nazwa, ip, dane});
        return c.last_insert_rowid();
      };
      for (int i = 0; i < 200; ++i) {
        const std::string ip = adres(1, i);
        dodaj("kamera", "Kamera " + std::to_string(i), ip, "{}");
        // Cameras 0, 20, 40 and so on do not answer the ping, 10 of the 200, though all of them
        // have an info answer.
        zrodlo.pingi[ip] = i % 20 != 0;
        zrodlo.kamera[ip] =
            ojson{{"model", "DS-2CD2143G2-I"},  {"sn", "SN" + std::to_string(i)}, {"fw", "V5.7.3"},
                  {"mac", "BC:AD:28:00:00:01"}, {"producent", "Hikvision"},       {"nazwa", "Kamera"}};
      }
      // 50 access points, each linked to one of the 50 client radios and seeing two unknown stations.
      std::vector<std::int64_t> radia;
      for (int i = 0; i < 100; ++i) {
        const std::string ip = adres(2, i);
        radia.push_back(dodaj("antena", "Radio " + std::to_string(i), ip, R"({"freq": 5180, "bw": 20})"));
        // Links start at i = 50, when both ends are already in the table: radio 50 is linked to
        // radio 0, radio 99 to radio 49.
        if (i >= 50)
          c.execute("INSERT INTO polaczenia (a_id, b_id, typ) VALUES (?, ?, 'radio')",
                    {radia[i - 50], radia[i]});
      }
      for (int i = 0; i < 100; ++i) {
        const std::string ip = adres(2, i);
        ojson sta = ojson::array();
        for (int s = 0; s < 3; ++s) {
          // Only the first station of an access point is a registered radio: radio 3 sees radio
          // 53. The other stations lie in group 3, which is never inserted, so the scan has to
          // treat them as unknown. Client radios list three such stations as well.
          const std::string sip = i < 50 && s == 0 ? adres(2, i + 50) : adres(3, i * 3 + s);
          sta.push_back(ojson{
              {"lastip", sip},
              {"mac", "f4:e2:c6:00:00:0" + std::to_string(s)},
              {"signal", -60 - (i % 20)},
              {"chainrssi", ojson::array({-60, -60 - (i % 9)})},
              {"tx_idx", 3 + i % 6},
              {"rx_idx", 7},
              {"dl_signal_expect", -58},
              {"remote", {{"signal", -61}, {"chainrssi", ojson::array({-61, -62})}, {"distance", 800}}}});
        }
        // Different divisors mix the conditions: every tenth radio has a short uptime, every
        // fourth a frequency other than the registered 5180, every seventh a 10 Mbit/s port. Radio
        // 0 has all three, radio 1 none.
        zrodlo.airos[ip] =
            ojson{{"host", {{"uptime", i % 10 == 0 ? 600 : 864000}, {"devmodel", "Rocket M5"}}},
                  {"wireless",
                   {{"mode", i < 50 ? "ap-ptmp" : "sta"},
                    {"frequency", i % 4 == 0 ? 5200 : 5180},
                    {"chanbw", 20},
                    {"sta", std::move(sta)}}},
                  {"interfaces",
                   ojson::array({{{"ifname", "eth0"}, {"status", {{"speed", i % 7 == 0 ? 10 : 1000}}}}})}};
      }
      for (int i = 0; i < 50; ++i) {
        const std::string ip = adres(4, i);
        dodaj("nvr", "NVR " + std::to_string(i), ip, "{}");
        ojson kanaly = ojson::object(), kamery = ojson::object();
        for (int ch = 1; ch <= 8; ++ch) {
          // A channel is offline when ch + i is divisible by 5: channel 5 on recorder 0, channels
          // 1 and 6 on recorder 4.
          kanaly[std::to_string(ch)] = (ch + i) % 5 != 0;
          // The 400 channels run twice over the 200 cameras, so each camera is seen by two
          // recorders: camera 1 by channel 1 of recorder 0 and of recorder 25.
          kamery[std::to_string(ch)] = ojson{{"ip", adres(1, (i * 8 + ch) % 200)}, {"nazwa", "Kanał"}};
        }
        zrodlo.nvr[ip] = ojson{{"kanaly", kanaly},
                               {"wolna_pamiec_mb", 1000 + i},
                               {"calkowita_pamiec_mb", 20000},
                               {"uptime_s", 86400},
                               {"czas", ""},
                               {"kamery_zdalne", kamery}};
      }
      for (int i = 0; i < 150; ++i) {
        const std::string ip = adres(5, i);
        dodaj("switch", "Switch " + std::to_string(i), ip, "{}");
        zrodlo.pingi[ip] = i % 10 != 0;
      }
    });
  }
};

// The first call builds both databases, including 1.2 million history rows. The callers evaluate
// it before their timed loop starts, so this cost stays out of the results.
Dane& dane() {
  static Dane d;
  return d;
}

// A dump folder and its register: 100 radios with three stations each, 75 recorders (50 JSON
// and 25 XML dumps, with channel assignments), 200 camera info files and 125 other devices
// without any dump.
struct Zrzuty {
  fs::path dir, velno;
  std::string wzor;

  Zrzuty() {
    // Calling dane() here completes that object first, so it is also destroyed last, and its
    // destructor clears this folder too.
    dir = dane().dir / "zrzuty";
    velno = dir / "import" / "velno";
    fs::create_directories(velno / "airos");
    fs::create_directories(velno / "nvr");
    wzor = (dir / "wzor.db").string();
    dbm::init_db(wzor);
    dbm::set_setting("kamera_haslo", "haslo", wzor);
    dbm::db(wzor, [&](dbm::Connection& c) {
      auto dodaj = [&](const std::string& typ, const std::string& nazwa, const std::string& ip) {
        // Radios are registered with the same frequency and width as in the scripted set; the
        // other kinds get an empty object.
        c.execute("INSERT INTO urzadzenia (typ, nazwa, ip, dane_json) VALUES (?, ?, ?, ?)",
                  {typ, nazwa, ip, typ == "antena" ? R"({"freq": 5180, "bw": 20})" : "{}"});
        return c.last_insert_rowid();
      };
      for (int i = 0; i < 100; ++i) {
        const std::string ip = adres(12, i);
        dodaj("antena", "Radio " + std::to_string(i), ip);
        // The dumps reuse the scripted answers, moved from group 2 to group 12. The station
        // addresses inside stay in groups 2 and 3, so none of them is in this register. The
        // temporary stream closes the file at the end of the statement.
        std::ofstream(velno / "airos" / ("air_" + ip + ".json"))
            << kolvarine::to_json_text(dane().zrodlo.airos.at(adres(2, i)));
      }
      for (int i = 0; i < 200; ++i) {
        const std::string ip = adres(11, i);
        dodaj("kamera", "Kamera " + std::to_string(i), ip);
        std::ofstream(velno / "nvr" / ("kamera_" + ip + "_info.json"))
            << R"({"model": "DS-2CD2143G2-I", "sn": "SN)" << i << R"(", "fw": "V5.7.3", "_api": "onvif"})";
      }
      for (int i = 0; i < 75; ++i) {
        const std::string ip = adres(14, i);
        const auto nid = dodaj("nvr", "NVR " + std::to_string(i), ip);
        for (int ch = 1; ch <= 4; ++ch) {
          // Four channels per recorder make 300 assignments over 200 cameras, so some cameras are
          // assigned twice: index 1 by recorder 0 and again by recorder 50.
          c.execute(
              "INSERT INTO przypisania (typ, host_id, numer, nazwa, kamera_ip) VALUES ('nvr', ?, ?, ?, ?)",
              {nid, ch, "Kanał " + std::to_string(ch), adres(11, (i * 4 + ch) % 200)});
        }
        // The JSON dumps describe eight channels, of which the register assigns the first four.
        // Index i picks the scripted recorder, so this branch must not run past the 50 that exist.
        if (i < 50) {
          ojson rec = dane().zrodlo.nvr.at(adres(4, i));
          std::ofstream(velno / "nvr" / ("audyt_" + ip + "_status.json")) << kolvarine::to_json_text(rec);
        } else {
          std::ofstream x(velno / "nvr" / ("nvr_" + ip + "_status.xml"));
          x << R"(<?xml version="1.0" encoding="UTF-8"?><InputProxyChannelStatusList xmlns="http://www.hikvision.com/ver20/XMLSchema">)";
          // Two of the eight channels are offline in each XML dump: for i = 50 these are channels
          // 2 and 6, since 52 and 56 are divisible by 4.
          for (int ch = 1; ch <= 8; ++ch)
            x << "<InputProxyChannelStatus><id>" << ch << "</id><online>" << ((ch + i) % 4 ? "true" : "false")
              << "</online></InputProxyChannelStatus>";
          x << "</InputProxyChannelStatusList>";
        }
      }
      for (int i = 0; i < 125; ++i)
        dodaj(i % 2 ? "switch" : "router", "Inne " + std::to_string(i), adres(15, i));
    });
  }
};

Zrzuty& zrzuty() {
  static Zrzuty z;
  return z;
}

// std::clock counts the CPU time of the whole process, all threads together, so a difference can
// exceed the wall time over the same stretch.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Each iteration scans a new copy of the template wzor. The boundary between the phases comes from
// the progress observer, which notes the time when the scan reports that it starts writing.
void skan(benchmark::State& state, const std::string& wzor) {
  const std::string db = (dane().dir / "bench.db").string();
  using zegar = std::chrono::steady_clock;
  zegar::time_point t0, t_zapis;
  double c_zapis = 0;
  mon::set_obserwator_postepu_for_tests([&](const std::string& p) {
    // The text must match the progress message of the scan exactly. Without a match t_zapis keeps
    // its old value and both phase times become meaningless.
    if (p == "zapis wyników") {
      t_zapis = zegar::now();
      c_zapis = cpu_ms();
    }
  });
  double odpytanie = 0, zapis = 0, zapis_cpu = 0;
  std::int64_t nowe = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Side files of the previous copy go as well, so that SQLite does not pair an old log with the
    // new database. Removing a file that does not exist is no error.
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(db + s);
    fs::copy_file(wzor, db);
    // The copy written out first, so that its write-back does not compete with the scan.
    kolvarine::platform::ProcessOptions opcje;
    // The limit bounds the wait for the flush, which depends on everything the machine has yet to
    // write.
    opcje.time_limit = std::chrono::seconds(60);
    kolvarine::platform::run_process({"sync"}, opcje);
    state.ResumeTiming();
    t0 = zegar::now();
    const ojson w = mon::skanuj(dane().zrodlo, "bench", std::nullopt, db);
    // Both clocks are read before the timer is paused, so neither the pause nor the handling of
    // the result counts as writing.
    const auto t1 = zegar::now();
    const double c1 = cpu_ms();
    state.PauseTiming();
    // If the scan starts at 0 ms, reports the write at 40 and returns at 100, polling gets 40 ms
    // and writing 60.
    odpytanie += std::chrono::duration<double, std::milli>(t_zapis - t0).count();
    zapis += std::chrono::duration<double, std::milli>(t1 - t_zapis).count();
    zapis_cpu += c1 - c_zapis;
    // The value of the last iteration is kept, not a mean; every iteration starts from the same
    // template.
    nowe = w["nowe_alerty"].get<std::int64_t>();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  // These are plain counters, which the library prints as given, so the means are formed here by
  // hand.
  state.counters["ms_odpytanie"] = benchmark::Counter(odpytanie / n);
  state.counters["ms_zapis"] = benchmark::Counter(zapis / n);
  state.counters["ms_zapis_cpu"] = benchmark::Counter(zapis_cpu / n);
  state.counters["nowe_alerty"] = benchmark::Counter(static_cast<double>(nowe));
  // The observer refers to locals of this function and must be removed before they go out of
  // scope.
  mon::set_obserwator_postepu_for_tests({});
}

void BM_SkanSwiezaBaza(benchmark::State& state) { skan(state, dane().swieza); }

// The whole scan over the dump folder: the polling phase is the reading of the files.
void BM_SkanZrzutow(benchmark::State& state) {
  const std::string db = (zrzuty().dir / "bench.db").string();
  // One source object serves all iterations, while the database is copied anew for each.
  mon::ZrodloPlikow zrodlo(zrzuty().velno);
  using zegar = std::chrono::steady_clock;
  zegar::time_point t_zapis;
  double c_zapis = 0;
  mon::set_obserwator_postepu_for_tests([&](const std::string& p) {
    if (p == "zapis wyników") {
      t_zapis = zegar::now();
      c_zapis = cpu_ms();
    }
  });
  double odczyt = 0, zapis = 0, cpu = 0;
  std::int64_t pominiete = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(db + s);
    fs::copy_file(zrzuty().wzor, db);
    state.ResumeTiming();
    const auto t0 = zegar::now();
    const double c0 = cpu_ms();
    const ojson w = mon::skanuj(zrodlo, "bench", std::nullopt, db);
    const auto t1 = zegar::now();
    const double c1 = cpu_ms();
    state.PauseTiming();
    odczyt += std::chrono::duration<double, std::milli>(t_zapis - t0).count();
    zapis += std::chrono::duration<double, std::milli>(t1 - t_zapis).count();
    // The CPU time covers the whole scan here, reading included, whereas skan counts it from the
    // start of the write phase.
    cpu += c1 - c0;
    (void)c_zapis;
    pominiete = w["pominiete"].get<std::int64_t>();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_odczyt"] = benchmark::Counter(odczyt / n);
  state.counters["ms_zapis"] = benchmark::Counter(zapis / n);
  state.counters["ms_cpu"] = benchmark::Counter(cpu / n);
  state.counters["pominiete"] = benchmark::Counter(static_cast<double>(pominiete));
  mon::set_obserwator_postepu_for_tests({});
}
void BM_SkanZHistoria(benchmark::State& state) { skan(state, dane().historia); }

}  // namespace

// Fixed iteration counts spare the trial runs the library would otherwise make to find one. The
// history run gets fewer, since each iteration first copies a much larger database.
BENCHMARK(BM_SkanSwiezaBaza)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_SkanZHistoria)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SkanZrzutow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK_MAIN();
