// The scan worker and the scheduler.
#include "monitor/praca.hpp"

#include "lib/log.hpp"
#include "monitor/detail.hpp"
#include "monitor/tests/fixture.hpp"

#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace kolvarine::monitor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Skrypt;

// A gate that sources wait at until it is opened; shared, so it outlives a refused source.
struct Brama {
  // Guards otwarta, which the test thread sets while the scan thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so a ping that arrives after the opening passes straight through.
  bool otwarta = false;
  void otworz() {
    std::lock_guard lock(mu);
    otwarta = true;
    cv.notify_all();
  }
};

// A source whose ping waits at its gate.
class Wstrzymane : public Skrypt {
 public:
  // The default argument is evaluated at each call, so sources built without one get separate
  // gates.
  explicit Wstrzymane(std::shared_ptr<Brama> b = std::make_shared<Brama>()) : brama(std::move(b)) {}
  // Public so that a test can copy the pointer before moving the source into uruchom_w_tle, and
  // still open the gate afterwards.
  std::shared_ptr<Brama> brama;
  std::optional<bool> ping(const std::string& ip) override {
    std::unique_lock lock(brama->mu);
    // The predicate covers spurious wake-ups and a gate opened before the wait began.
    brama->cv.wait(lock, [&] { return brama->otwarta; });
    return Skrypt::ping(ip);
  }
};

// Replaces the mail step by a counter that can be told to throw, and captures the log in memory.
// The counters are atomic because the hook runs as part of a background scan while the test thread
// reads them.
class PracaTest : public testing::BazaTest {
 protected:
  void SetUp() override {
    BazaTest::SetUp();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    log::sinks()->add_sink(sink_);
    set_powiadamianie_for_tests([this](const std::string&) -> std::int64_t {
      ++powiadomien_;
      if (powiadom_blad_) throw std::runtime_error("serwer poczty nie odpowiada");
      return 0;
    });
  }
  void TearDown() override {
    // A scan still running would use the hook, the sink and the database, so it has to end before
    // they are taken away.
    czekaj();
    set_powiadamianie_for_tests({});
    log::sinks()->remove_sink(sink_);
    BazaTest::TearDown();
  }
  // Polls until the scan is over. The 20 second limit turns a scan that hangs into a failed test.
  void czekaj() {
    const auto koniec = std::chrono::steady_clock::now() + 20s;
    while (stan_kopia()["trwa"].get<bool>() && std::chrono::steady_clock::now() < koniec)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(stan_kopia()["trwa"].get<bool>());
  }
  std::vector<std::string> log() { return sink_->last_formatted(); }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::atomic<int> powiadomien_{0};
  std::atomic<bool> powiadom_blad_{false};
};

// Both threads leave the barrier together and race for the start. The sources share one gate, so
// the winner is still running when the loser asks; without it a quick first scan could finish and
// let both succeed.
TEST_F(PracaTest, OneOfTwoSimultaneousStartsRuns) {
  // The scan needs a device with an address, or it would not reach ping and wait at the gate.
  urz("switch", "s", "10.0.0.1");
  // The state outlives a single test, so ostatni_wynik may already hold a result; the running scan
  // has to leave it as it was.
  const ojson przed = stan_kopia();
  auto brama = std::make_shared<Brama>();
  auto a = std::make_unique<Wstrzymane>(brama);
  auto b = std::make_unique<Wstrzymane>(brama);
  std::barrier start(2);
  std::atomic<int> prawda{0};
  std::thread t1([&] {
    start.arrive_and_wait();
    // A true result adds 1, so the sum is the number of accepted starts.
    prawda += uruchom_w_tle(std::move(a), "jan", path_);
  });
  std::thread t2([&] {
    start.arrive_and_wait();
    prawda += uruchom_w_tle(std::move(b), "jan", path_);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(prawda.load(), 1);
  const ojson w_trakcie = stan_kopia();
  EXPECT_EQ(w_trakcie["trwa"], true);
  EXPECT_EQ(w_trakcie["koniec"], "");
  EXPECT_EQ(w_trakcie["blad"], "");
  EXPECT_EQ(w_trakcie["start"].get<std::string>().size(), 8u);
  EXPECT_EQ(w_trakcie["ostatni_wynik"], przed["ostatni_wynik"]);
  // A refused start must not touch the state of the running scan, its start time included.
  EXPECT_FALSE(uruchom_w_tle(std::make_unique<Skrypt>(), "jan", path_));
  EXPECT_EQ(stan_kopia()["start"], w_trakcie["start"]);
  brama->otworz();
  czekaj();
  const ojson po = stan_kopia();
  EXPECT_EQ(po["postep"], "");
  EXPECT_EQ(po["koniec"].get<std::string>().size(), 8u);
  // The script holds no ping answer for the address, and this source counts that as skipped, not
  // as polled.
  EXPECT_EQ(po["ostatni_wynik"]["odpytane"], 0);
  EXPECT_EQ(po["ostatni_wynik"]["pominiete"], 1);
  EXPECT_EQ(powiadomien_.load(), 1);
}

TEST_F(PracaTest, FailingScanKeepsThePreviousSummaryAndSendsNoMail) {
  urz("switch", "s", "10.0.0.1");
  auto z = std::make_unique<Skrypt>();
  z->pingi["10.0.0.1"] = true;
  ASSERT_TRUE(uruchom_w_tle(std::move(z), "jan", path_));
  czekaj();
  const ojson dobry = stan_kopia()["ostatni_wynik"];
  EXPECT_EQ(dobry["odpowiedzialo"], 1);

  // The trigger aborts inserts into pomiary, so the scan fails on a database error after it has
  // begun.
  sql("CREATE TRIGGER psuj BEFORE INSERT ON pomiary BEGIN SELECT RAISE(ABORT, 'dysk pełny'); END");
  // The successful scan above has already called the hook.
  powiadomien_ = 0;
  auto z2 = std::make_unique<Skrypt>();
  z2->pingi["10.0.0.1"] = true;
  ASSERT_TRUE(uruchom_w_tle(std::move(z2), "jan", path_));
  czekaj();
  const ojson s = stan_kopia();
  EXPECT_THAT(s["blad"].get<std::string>(), HasSubstr("dysk pełny"));
  EXPECT_EQ(s["ostatni_wynik"], dobry);
  EXPECT_EQ(s["postep"], "");
  EXPECT_NE(s["koniec"], "");
  EXPECT_EQ(powiadomien_.load(), 0);
  bool zalogowane = false;
  for (const auto& l : log())
    zalogowane |= l.find("monitor: ") != std::string::npos && l.find("dysk pełny") != std::string::npos;
  EXPECT_TRUE(zalogowane);

  // The next start empties blad again.
  sql("DROP TRIGGER psuj");
  // The closed gate keeps the third scan running, so the emptied blad and koniec can be seen
  // before it ends.
  auto z3 = std::make_unique<Wstrzymane>();
  auto b3 = z3->brama;
  ASSERT_TRUE(uruchom_w_tle(std::move(z3), "jan", path_));
  EXPECT_EQ(stan_kopia()["blad"], "");
  EXPECT_EQ(stan_kopia()["koniec"], "");
  b3->otworz();
  czekaj();
  EXPECT_EQ(stan_kopia()["blad"], "");
}

// The mail step fails after the scan has its result: the summary is stored, blad stays empty, and
// the error leaves exactly one log line.
TEST_F(PracaTest, FailingMailIsOnlyAWarning) {
  powiadom_blad_ = true;
  ASSERT_TRUE(uruchom_w_tle(std::make_unique<Skrypt>(), "jan", path_));
  czekaj();
  const ojson s = stan_kopia();
  EXPECT_EQ(s["blad"], "");
  EXPECT_EQ(s["ostatni_wynik"]["odpytane"], 0);
  int ostrzezen = 0;
  for (const auto& l : log())
    if (l.find("powiadomienia: serwer poczty nie odpowiada") != std::string::npos) ++ostrzezen;
  EXPECT_EQ(ostrzezen, 1);
}

// Passes are called by hand with a clock in seconds, and zrodel counts the factory calls, which
// equals the scans the scheduler started.
TEST_F(PracaTest, SchedulerOnAFakeClock) {
  double teraz = 1'000'000.0;
  std::vector<std::string> uzytkownicy;
  Harmonogram h(path_);
  h.zegar = [&] { return teraz; };
  int zrodel = 0;
  h.fabryka = [&]() -> std::unique_ptr<ZrodloMonitora> {
    ++zrodel;
    return std::make_unique<Skrypt>();
  };
  auto przebieg = [&] {
    h.przebieg();
    // Without the wait, the next pass could find this scan running and put its own off.
    czekaj();
  };
  database::set_setting("monitor_interwal_min", "5", path_);
  przebieg();
  EXPECT_EQ(zrodel, 1);  // at once
  EXPECT_EQ(h.ostatnia, teraz);
  // Four steps of 60 s make 240, the next brings 299.9, and the last 0.1 reaches the 300 s of the
  // five minute interval, where the scan starts.
  for (int i = 0; i < 4; ++i) {
    teraz += 60;
    przebieg();
  }
  EXPECT_EQ(zrodel, 1);
  teraz += 59.9;
  przebieg();
  EXPECT_EQ(zrodel, 1);
  teraz += 0.1;  // 300 s since the last start
  przebieg();
  EXPECT_EQ(zrodel, 2);

  // A manual scan neither delays nor advances the schedule; a running one defers it.
  const double ostatnia = h.ostatnia;
  ASSERT_TRUE(uruchom_w_tle(std::make_unique<Skrypt>(), "jan", path_));
  czekaj();
  EXPECT_EQ(h.ostatnia, ostatnia);
  teraz += 300;
  auto w = std::make_unique<Wstrzymane>();
  urz("switch", "s", "10.0.0.1");
  auto bw = w->brama;
  ASSERT_TRUE(uruchom_w_tle(std::move(w), "jan", path_));
  // The interval has passed, but a scan is running: the factory is not called. After the gate
  // opens, a pass at the same clock time starts at once, so the deferred turn is not lost.
  h.przebieg();
  EXPECT_EQ(zrodel, 2);
  bw->otworz();
  czekaj();
  przebieg();
  EXPECT_EQ(zrodel, 3);
  EXPECT_EQ(h.ostatnia, teraz);

  // Zero, negative and non-integer texts switch the schedule off; "2.5" is not rounded. The clock
  // moves far beyond any interval used here, so the setting alone holds the scan back.
  for (const char* wartosc : {"0", "", "słowo", "2.5", "-5"}) {
    database::set_setting("monitor_interwal_min", wartosc, path_);
    teraz += 100000;
    przebieg();
    EXPECT_EQ(zrodel, 3) << wartosc;
  }
  // 0 -> 1 starts at the next pass.
  database::set_setting("monitor_interwal_min", "1", path_);
  przebieg();
  EXPECT_EQ(zrodel, 4);
}

TEST_F(PracaTest, SchedulerScansTheLiveNetworkByDefault) {
  Harmonogram h(path_);
  ASSERT_TRUE(h.fabryka);
  const auto z = h.fabryka();
  EXPECT_EQ(z->nazwa(), "sieć");
  EXPECT_FALSE(z->brak_to_pominiecie());
}

// An exception must not leave przebieg. One scheduler fails in its factory and the other on a
// database path whose directory does not exist, which makes two warnings.
TEST_F(PracaTest, SchedulerPassErrorsAreWarnings) {
  Harmonogram h(path_);
  database::set_setting("monitor_interwal_min", "1", path_);
  h.fabryka = []() -> std::unique_ptr<ZrodloMonitora> { throw std::runtime_error("brak sieci"); };
  h.przebieg();
  // Because the time is set first, a failing start waits for the next interval and is not repeated
  // at each pass.
  EXPECT_GT(h.ostatnia, 0.0);  // set before the start was attempted
  Harmonogram zepsuty((dir_ / "nie" / "ma" / "bazy.db").string());
  zepsuty.przebieg();
  int ostrzezen = 0;
  for (const auto& l : log())
    if (l.find("harmonogram: ") != std::string::npos) ++ostrzezen;
  EXPECT_EQ(ostrzezen, 2);
  EXPECT_FALSE(stan_kopia()["trwa"].get<bool>());
}

TEST_F(PracaTest, SchedulerThreadStartsOnce) {
  // Interval 0 keeps the background thread from starting scans; the test is about the second call
  // adding no thread.
  database::set_setting("monitor_interwal_min", "0", path_);
  start_harmonogram(path_);
  start_harmonogram(path_);
  EXPECT_EQ(detail::watki_harmonogramu(), 1);
}

}  // namespace
}  // namespace kolvarine::monitor
