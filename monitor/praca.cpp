// The scan worker and the scheduler.
#include "monitor/praca.hpp"

#include "database/database.hpp"
#include "lib/platform/thread.hpp"
#include "lib/timefmt.hpp"
#include "monitor/detail.hpp"
#include "monitor/monitor.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace kolvarine::monitor {

namespace {

using detail::logger;
using detail::STAN;

// Allocated once and not freed, so a detached thread still running at process exit does not meet a
// destroyed mutex.
std::mutex& mutex_powiadamiania() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::function<std::int64_t(const std::string&)>& powiadamianie() {
  static auto* f = new std::function<std::int64_t(const std::string&)>();
  return *f;
}

std::int64_t powiadom_po_skanie(const std::string& path) {
  // The function is copied under the lock and called after it is released, so a slow mail dialogue
  // does not block set_powiadamianie_for_tests.
  std::function<std::int64_t(const std::string&)> f;
  {
    std::lock_guard lock(mutex_powiadamiania());
    f = powiadamianie();
  }
  return f ? f(path) : powiadom(path);
}

// The end of a run, last of all: trwa, koniec, postep.
void zakoncz(const std::optional<std::string>& blad) {
  std::lock_guard lock(STAN().mutex);
  if (blad) STAN().stan["blad"] = *blad;
  STAN().stan["trwa"] = false;
  STAN().stan["koniec"] = timefmt::now_text(timefmt::kTime);
  STAN().stan["postep"] = "";
}

// Body of the worker thread. Both the scan and the notification catch everything, because an
// exception that leaves a thread function ends the process.
void _run(std::unique_ptr<ZrodloMonitora> zrodlo, const std::string& user, const std::string& path) {
  std::optional<std::string> blad;
  try {
    ojson wynik = skanuj(*zrodlo, user, std::nullopt, path);
    {
      std::lock_guard lock(STAN().mutex);
      // Reached only when skanuj returned, so a failed run leaves the previous summary in place.
      STAN().stan["ostatni_wynik"] = std::move(wynik);
    }
  } catch (const std::exception& e) {
    blad = e.what();
  } catch (...) {
    blad = "nieznany błąd";
  }
  // The source is dropped with the scan, before the end is published.
  zrodlo.reset();
  if (blad) {
    logger().error("monitor: {}", *blad);
  } else {
    // A failed notification is logged but does not become the run's error. STAN still shows trwa
    // during the mail, so no other scan can start until it is finished.
    try {
      powiadom_po_skanie(path);
    } catch (const std::exception& e) {
      logger().warn("powiadomienia: {}", e.what());
    } catch (...) {
      logger().warn("powiadomienia: {}", "nieznany błąd");
    }
  }
  zakoncz(blad);
}

std::atomic<bool> g_sched_started{false};
std::atomic<int> g_watki_harmonogramu{0};

}  // namespace

int detail::watki_harmonogramu() { return g_watki_harmonogramu.load(); }

void set_powiadamianie_for_tests(std::function<std::int64_t(const std::string&)> f) {
  std::lock_guard lock(mutex_powiadamiania());
  powiadamianie() = std::move(f);
}

bool uruchom_w_tle(std::unique_ptr<ZrodloMonitora> zrodlo, const std::string& user, const std::string& path) {
  {
    std::lock_guard lock(STAN().mutex);
    ojson& s = STAN().stan;
    // Test and set happen under one lock; otherwise two callers could both see false and start two
    // scans.
    if (s["trwa"].get<bool>()) return false;
    s["trwa"] = true;
    s["start"] = timefmt::now_text(timefmt::kTime);
    s["koniec"] = "";
    s["postep"] = "start";
    s["blad"] = "";
  }
  try {
    // The strings are captured by value because the thread outlives this call. The lambda is
    // mutable so that the source can be moved on into _run.
    std::thread watek([zrodlo = std::move(zrodlo), user, path]() mutable {
      platform::set_current_thread_name("monitor");
      _run(std::move(zrodlo), user, path);
    });
    watek.detach();
  } catch (const std::system_error& e) {
    logger().error("monitor: {}", e.what());
    // Without this, trwa would stay true and later calls would return false.
    zakoncz(std::string(e.what()));
    throw;
  }
  return true;
}

Harmonogram::Harmonogram(std::string p)
    : path(std::move(p)),
      zegar([] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      }),
      fabryka(detail::fabryka_sieci()) {}

void Harmonogram::przebieg() {
  try {
    const std::int64_t inter = database::get_int("monitor_interwal_min", 0, path);
    if (inter <= 0) return;
    const double teraz = zegar();
    // With an interval of 30 the wait is 30 * 60 = 1800 seconds. As ostatnia starts at 0, a clock
    // counting from the epoch passes this test on the first pass.
    if (teraz - ostatnia < static_cast<double>(inter) * 60.0) return;
    if (stan_kopia()["trwa"].get<bool>()) return;
    // Set before the factory and the start, so a failure waits a full interval instead of being
    // repeated a minute later. The running-scan test comes first, so a busy pass does not use up
    // the interval.
    ostatnia = teraz;
    if (!fabryka) throw std::runtime_error("brak źródła sieciowego");
    uruchom_w_tle(fabryka(), "harmonogram", path);
  } catch (const std::exception& e) {
    logger().warn("harmonogram: {}", e.what());
  } catch (...) {
    logger().warn("harmonogram: {}", "nieznany błąd");
  }
}

void start_harmonogram(const std::string& path) {
  if (g_sched_started.exchange(true)) return;
  std::thread watek([path] {
    platform::set_current_thread_name("monitor-sched");
    Harmonogram h(path);
    for (;;) {
      h.przebieg();
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
  });
  ++g_watki_harmonogramu;
  watek.detach();
}

}  // namespace kolvarine::monitor
