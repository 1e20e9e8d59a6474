/*
 * Runs complete network scans against scripted sources and a folder of dumps, then checks the
 * returned summary, the progress messages, the log and the database rows. Skrypt answers from
 * fields the test fills in and records the calls made on it, while the Skan fixture supplies the
 * database and collects progress through a global observer. Scans run synchronously through
 * skanuj, except in the last test, where uruchom_w_tle starts a worker that the test follows by
 * polling stan_kopia. That state outlives a single test, so the check of its initial value depends
 * on running first.
 */
#include "odkrywanie/skan.hpp"

#include "lib/log.hpp"
#include "odkrywanie/tests/fixture.hpp"
#include "odkrywanie/zrodlo_plikow.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kolvarine::odkrywanie {
namespace {

using namespace std::chrono_literals;

// A source without the optional operations and without a pool size of its own.
class Skrypt : public ZrodloOdkrywania {
 public:
  std::set<std::string> zywe;
  mapa_sadp sadp_;
  tablica_arp arp_;
  std::string blad_pingu;           // ping of this address throws
  std::function<void()> przy_sadp;  // called inside sadp()
  int bariera = 0;                  // pings wait until this many run at once

  // The source's operations are const, so what they record has to be mutable. m guards the
  // counters, the zwolnione flag and wywolania; pingi is atomic because it is raised before the
  // lock is taken.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  mutable int w_locie = 0;
  mutable int max_w_locie = 0;
  mutable bool zwolnione = false;
  mutable std::atomic<int> pingi{0};
  mutable std::vector<std::string> wywolania;  // per-host operations, "op ip"

  std::string nazwa() const override { return "skrypt"; }

  // Pings meet at a barrier to prove how many run at once. With bariera 16 the first fifteen
  // callers sleep on cv, and the sixteenth opens the barrier and wakes them, so max_w_locie
  // reaches 16 only if that many pings really overlap.
  bool ping(const std::string& ip) const override {
    ++pingi;
    if (ip == blad_pingu) {
      throw std::runtime_error("ping padł: " + ip);
    }
    std::unique_lock lock(m);
    max_w_locie = std::max(max_w_locie, ++w_locie);
    if (bariera > 0 && w_locie >= bariera) {
      // The flag stays set for the life of the object. Of 31 pings with a barrier of 16, the last
      // 15 may never be 16 at once, so a barrier that closed again would leave them waiting.
      zwolnione = true;
      cv.notify_all();
    }
    if (bariera > 0) {
      // The time limit turns a pool that is too small into a failed check of max_w_locie instead
      // of a hang. The predicate covers spurious wake-ups, and the lock is held again on return,
      // so the decrement below is guarded.
      cv.wait_for(lock, 10s, [&] { return zwolnione; });
    }
    --w_locie;
    return zywe.contains(ip);
  }
  mapa_sadp sadp(std::optional<double>) const override {
    // The hook runs on the thread that called sadp(), so a test can hold the scan at this stage by
    // blocking here, or fail it by throwing.
    if (przy_sadp) przy_sadp();
    return sadp_;
  }
  tablica_arp arp() const override { return arp_; }
  odcisk_http http(const std::string& ip) const override {
    zapisz("http " + ip);
    return nowy_odcisk_http();
  }
  lista_portow porty(const std::string& ip) const override {
    zapisz("porty " + ip);
    return {};
  }

 protected:
  void zapisz(const std::string& w) const {
    std::lock_guard lock(m);
    wywolania.push_back(w);
  }
};

class SkryptSnmp : public Skrypt {
 public:
  mutable std::string community;
  bool ma_snmp() const override { return true; }
  odpowiedz_snmp snmp(const std::string& ip, const std::string& c) const override {
    zapisz("snmp " + ip);
    community = c;
    return {{"1.3.6.1.2.1.1.5.0", "sw-core"}};
  }
};

std::vector<std::string> klucze(const ojson& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

class Skan : public testing::KatalogTymczasowy {
 protected:
  void SetUp() override {
    KatalogTymczasowy::SetUp();
    baza();
    // The observer is global and captures this, so TearDown has to clear it before the fixture
    // goes away. The lock is there because a background scan runs on another thread.
    set_obserwator_postepu_for_tests([this](const std::string& p) {
      std::lock_guard lock(m_);
      postepy_.push_back(p);
    });
  }
  void TearDown() override {
    set_obserwator_postepu_for_tests({});
    KatalogTymczasowy::TearDown();
  }
  std::string historia() {
    auto r = wiersze("SELECT opis FROM historia WHERE typ='odkrywanie' ORDER BY id DESC LIMIT 1");
    return r.empty() ? "" : r[0]["opis"].get<std::string>();
  }

  std::mutex m_;
  std::vector<std::string> postepy_;
};

// Runs first in this binary, before any scan has touched STAN.
TEST(Stan, BeforeAnyScan) {
  EXPECT_EQ(to_json_text(stan_kopia()),
            R"({"trwa": false, "postep": "", "start": "", "koniec": "", "wynik": null, "blad": ""})");
}

TEST(Hosty, RangesExpandToHostLists) {
  // The network and broadcast addresses are left out, so each /24 gives 254 hosts and two give
  // 508; index 253 is the last host of the first range and 254 the first of the second.
  auto h = _hosty("192.168.2.0/24, 192.168.9.0/24");
  ASSERT_EQ(h.size(), 508u);
  EXPECT_EQ(h.front(), "192.168.2.1");
  EXPECT_EQ(h[253], "192.168.2.254");
  EXPECT_EQ(h[254], "192.168.9.1");
  EXPECT_EQ(h.back(), "192.168.9.254");
  EXPECT_EQ(_hosty("192.168.7.77/24"), _hosty("192.168.7.0/24"));
  EXPECT_EQ(_hosty("192.168.7.0/255.255.255.0"), _hosty("192.168.7.0/0.0.0.255"));
  // A /20 has 4096 addresses, 4094 without the two ends, and is still expanded; the /19 in the
  // table below gives an empty list.
  EXPECT_EQ(_hosty("10.0.0.0/20").size(), 4094u);
  EXPECT_EQ(_hosty("10.0.0.0/20").back(), "10.0.15.254");
  const std::pair<const char*, std::vector<std::string>> przypadki[] = {
      {"", {}},
      {"10.0.0.0/19", {}},
      {"192.168.7.20", {"192.168.7.20"}},
      {",, 10.0.0.0/31 ,", {"10.0.0.0", "10.0.0.1"}},
      {"10.0.0.0/30, 10.0.0.1", {"10.0.0.1", "10.0.0.2", "10.0.0.1"}},
      {"abc, 192.168.7.0/33, 192.168.007.1, 10.0.0.0/255.0.255.0, 10.0.0. 1", {}},
      {"::1, fe80::/126, 10.0.0.9", {"10.0.0.9"}},
  };
  for (const auto& [tekst, oczekiwane] : przypadki) {
    EXPECT_EQ(_hosty(tekst), oczekiwane) << tekst;
  }
}

TEST_F(Skan, ScriptedSourceWithoutOptionalOperations) {
  database::set_setting("zakresy_ip", "10.9.0.0/24", path_);  // not read: zakresy is given
  Skrypt z;
  z.bariera = 16;
  z.zywe = {"10.0.0.1"};
  z.sadp_ = {{"192.168.5.30", ojson{{"model", "X1"}, {"sn", "1"}}},
             {"192.168.5.9", ojson{{"model", "DS-2CD1"}, {"sn", "2"}}},
             {"abc", ojson{{"model", "DS-2CD9"}}}};  // not an address: left out of the live set

  auto dziennik = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  kolvarine::log::sinks()->add_sink(dziennik);
  ojson w = skanuj(z, "jan", std::string("10.0.0.0/27, 10.0.0.1"), path_);
  kolvarine::log::sinks()->remove_sink(dziennik);
  ASSERT_EQ(dziennik->last_formatted().size(), 1u);
  EXPECT_NE(
      dziennik->last_formatted()[0].find("SADP: pominięto odpowiedź z nieprawidłowym adresem IPv4 \"abc\""),
      std::string::npos);

  EXPECT_EQ(z.pingi.load(), 31);
  EXPECT_EQ(z.max_w_locie, 16);
  EXPECT_EQ(postepy_, (std::vector<std::string>{"ping 31 adresów", "SADP", "ONVIF", "DHDiscover (Dahua)",
                                                "odciski 3 urządzeń", "porównanie z ewidencją"}));
  EXPECT_EQ(klucze(w),
            (std::vector<std::string>{"start", "zrodlo", "hostow", "zywych", "znanych", "nowych", "ponownie",
                                      "wykluczonych", "sadp", "nowe", "onvif", "dahua", "koniec"}));
  EXPECT_EQ(w["zrodlo"], "skrypt");
  EXPECT_EQ(w["hostow"], 31);
  EXPECT_EQ(w["zywych"], 3);
  EXPECT_EQ(w["sadp"], 3);
  EXPECT_EQ(w["onvif"], 0);
  EXPECT_EQ(w["dahua"], 0);
  EXPECT_EQ(w["nowych"], 3);
  EXPECT_EQ(w["nowe"], ojson::parse(R"(["10.0.0.1", "192.168.5.9 Hikvision DS-2CD1",
                                        "192.168.5.30 OEM (Hikvision/HiWatch?) X1"])"));
  // Hosts are probed in parallel; for each host http comes before porty.
  ASSERT_EQ(z.wywolania.size(), 6u);
  for (const char* ip : {"10.0.0.1", "192.168.5.9", "192.168.5.30"}) {
    auto http = std::find(z.wywolania.begin(), z.wywolania.end(), std::string("http ") + ip);
    auto porty = std::find(z.wywolania.begin(), z.wywolania.end(), std::string("porty ") + ip);
    EXPECT_LT(http, porty) << ip;
    EXPECT_NE(porty, z.wywolania.end()) << ip;
  }
  auto rows = wiersze("SELECT ip, dowody_json FROM odkryte ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["ip"], "10.0.0.1");
  EXPECT_EQ(rows[0]["dowody_json"], R"(["odpowiada na ping"])");
  EXPECT_EQ(rows[2]["ip"], "192.168.5.30");
  EXPECT_EQ(historia(),
            "Skan sieci (skrypt): 31 adresów, żywych 3, SADP 3, ONVIF 0, DHDiscover 0, znanych 0, nowych 3, "
            "ponownie 0, wykluczonych 0");
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM historia WHERE typ='odkrywanie' AND uzytkownik='jan'"), 1);
}

TEST_F(Skan, NothingAliveStillWritesItsHistoryLine) {
  database::set_setting("zakresy_ip", "", path_);
  database::set_setting("snmp_community", "", path_);
  SkryptSnmp z;
  // The address range is empty, so this host is known through SADP alone; it is still probed
  // although nothing was pinged.
  z.sadp_ = {{"10.0.0.7", ojson::object()}};
  ojson w = skanuj(z, "odkrywanie", std::nullopt, path_);
  EXPECT_EQ(w["hostow"], 0);
  EXPECT_EQ(z.pingi.load(), 0);
  EXPECT_EQ(postepy_.front(), "ping 0 adresów");
  // The empty stored community becomes the conventional one; snmp comes before http and porty.
  EXPECT_EQ(z.community, "public");
  EXPECT_EQ(z.wywolania, (std::vector<std::string>{"snmp 10.0.0.7", "http 10.0.0.7", "porty 10.0.0.7"}));

  Skrypt pusty;
  skanuj(pusty, "odkrywanie", std::nullopt, path_);
  EXPECT_EQ(historia(),
            "Skan sieci (skrypt): 0 adresów, żywych 0, SADP 0, ONVIF 0, DHDiscover 0, znanych 0, nowych 0, "
            "ponownie 0, wykluczonych 0");
}

TEST_F(Skan, ErrorsLeaveTheDatabaseUntouched) {
  Skrypt z;
  z.zywe = {"10.0.0.1", "10.0.0.2"};
  z.blad_pingu = "10.0.0.3";
  EXPECT_THROW(skanuj(z, "odkrywanie", std::string("10.0.0.0/27"), path_), std::runtime_error);
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM odkryte"), 0);
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM historia"), 0);

  // A failure in the register phase rolls back what that phase already wrote.
  sql("INSERT INTO urzadzenia(typ, nazwa, ip) VALUES('kamera','K1','10.0.0.1')");
  sql("DROP TABLE historia");
  z.blad_pingu.clear();
  EXPECT_THROW(skanuj(z, "odkrywanie", std::string("10.0.0.0/30"), path_), database::Error);
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM odkryte"), 0);
  EXPECT_EQ(wiersze("SELECT ostatnio_widziano FROM urzadzenia")[0]["ostatnio_widziano"], "");
}

TEST_F(Skan, OfflineScanOverADumpFolder) {
  // Register: the recorder 10.1.1.3 is a liquidated device known by its MAC; a liquidated device
  // holds 10.1.1.6 (no MAC), which does not count; 10.1.1.4 is excluded.
  sql("INSERT INTO urzadzenia(typ, nazwa, mac, status, model, firmware) "
      "VALUES('nvr','NVR stary','BC:AD:28:00:00:03','zlikwidowane','','V4.00')");
  sql("INSERT INTO urzadzenia(typ, nazwa, ip, status) VALUES('router','R stary','10.1.1.6','zlikwidowane')");
  sql("INSERT INTO wykluczenia(ip, powod) VALUES('10.1.1.4','test')");
  database::set_setting("zakresy_ip", "10.1.1.0/29", path_);

  const std::filesystem::path folder =
      std::filesystem::path(KOLVARINE_SOURCE_DIR) / "odkrywanie/tests/dane/velno";
  ZrodloPlikowOdkrywanie::Dodatkowe extra{
      {"10.1.1.6", ojson::parse(R"({"tytul":"RouterOS","routeros":true,"porty":[80,8291]})")},
      {"10.1.1.7",
       ojson::parse(R"({"mac":"3C:EF:8C:00:00:07","onvif":{"xaddr":"http://10.1.1.7/onvif/device_service",)"
                    R"("name":"Brama Łódź","hardware":"IPC-HFW2431","scopes":""}})")},
  };
  ZrodloPlikowOdkrywanie z(folder, extra);
  ojson w = skanuj(z, "odkrywanie", std::nullopt, path_);

  const char* kHistoria =
      "Skan sieci (pliki (zrzuty z audytu)): 6 adresów, żywych 6, SADP 3, ONVIF 1, DHDiscover 0, znanych 1, "
      "nowych 4, ponownie 0, wykluczonych 1";
  // The live count splits without remainder: 1 known (.3), 4 new (.2, .5, .6, .7) and 1 excluded
  // (.4) make 6.
  EXPECT_EQ(historia(), kHistoria);
  EXPECT_EQ(w["nowe"], ojson::parse(R"(["10.1.1.2 Hikvision DS-2CD2143G2-I", "10.1.1.5 Ubiquiti LiteBeam 5AC",
                                        "10.1.1.6 MikroTik", "10.1.1.7 Dahua IPC-HFW2431"])"));
  EXPECT_TRUE(
      std::regex_match(w["koniec"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  auto rows = wiersze(
      "SELECT ip, mac, producent, typ_sugestia, model, numer_seryjny, firmware, nazwa_sugestia, dowody_json, "
      "widzen, "
      "stan FROM odkryte ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(
      to_json_text(rows[0]),
      R"({"ip": "10.1.1.2", "mac": "BC:AD:28:00:00:02", "producent": "Hikvision", "typ_sugestia": "kamera", )"
      R"("model": "DS-2CD2143G2-I", "numer_seryjny": "DS-2CD2143G2-I20230101AAWR123", "firmware": "V5.7.3", )"
      R"("nazwa_sugestia": "", "dowody_json": "[\"SADP: DS-2CD2143G2-I S/N DS-2CD2143G2-I20230101AAWR123\", )"
      R"(\"porty: 80, 554, 8000\"]", "widzen": 1, "stan": "nowe"})");
  // The delimiter j is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(rows[1]["dowody_json"], R"j(["HTTPS: airOS (AP-Ratusz)", "porty: 80, 443, 22"])j");
  EXPECT_EQ(rows[1]["mac"], "F4:E2:C6:00:00:05");
  EXPECT_EQ(rows[1]["nazwa_sugestia"], "AP-Ratusz");
  EXPECT_EQ(rows[2]["typ_sugestia"], "router");
  EXPECT_EQ(rows[3]["dowody_json"],
            R"(["ONVIF: Brama Łódź IPC-HFW2431 @ http://10.1.1.7/onvif/device_service", "porty: 80"])");

  auto nvr = wiersze("SELECT model, firmware, ostatnio_widziano FROM urzadzenia WHERE nazwa='NVR stary'");
  // The recorder has no stored address and is matched by MAC. Its empty model is filled in, while
  // the firmware already stored is kept.
  EXPECT_EQ(nvr[0]["model"], "DS-7608NI-K2");
  EXPECT_EQ(nvr[0]["firmware"], "V4.00");
  EXPECT_NE(nvr[0]["ostatnio_widziano"], "");

  // The next scan refreshes the same candidates; a postponed one stays postponed.
  sql("UPDATE odkryte SET stan='odlozone', producent='Ręcznie' WHERE ip='10.1.1.6'");
  sql("UPDATE odkryte SET nazwa_sugestia='stara' WHERE ip='10.1.1.2'");
  ojson w2 = skanuj(z, "odkrywanie", std::nullopt, path_);
  EXPECT_EQ(w2["ponownie"], 4);
  EXPECT_EQ(w2["nowych"], 0);
  EXPECT_EQ(w2["nowe"], ojson::array());
  auto po = wiersze("SELECT ip, widzen, stan, producent, nazwa_sugestia FROM odkryte ORDER BY id");
  ASSERT_EQ(po.size(), 4u);
  EXPECT_EQ(po[0]["widzen"], 2);
  EXPECT_EQ(po[0]["nazwa_sugestia"], "stara");  // found empty: the stored value stays
  EXPECT_EQ(po[2]["stan"], "odlozone");
  EXPECT_EQ(po[2]["producent"], "MikroTik");
}

TEST_F(Skan, BackgroundWorkerRunsOneScanAtATime) {
  database::set_setting("zakresy_ip", "", path_);
  auto dziennik = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  kolvarine::log::sinks()->add_sink(dziennik);

  std::promise<void> zwolnij;
  // The future is shared because both competing sources wait on it. Each hook holds its own copy,
  // since an accepted source outlives the thread that asked for the scan.
  std::shared_future<void> zwolniony = zwolnij.get_future().share();
  std::atomic<int> udane{0};
  {
    // The flag lets both threads ask at nearly the same moment, so the test exercises the race for
    // the single scan slot.
    std::atomic<bool> start{false};
    std::vector<std::thread> prosby;
    for (int i = 0; i < 2; ++i) {
      prosby.emplace_back([&] {
        auto z = std::make_unique<Skrypt>();
        z->przy_sadp = [zwolniony] { zwolniony.wait(); };
        while (!start.load()) std::this_thread::yield();
        if (uruchom_w_tle(std::move(z), "jan", path_)) ++udane;
      });
    }
    start = true;
    for (auto& t : prosby) t.join();
  }
  EXPECT_EQ(udane.load(), 1);

  // Polls until the running flag drops, for about 20 seconds at most. FAIL returns from the lambda
  // alone, so the test body carries on after it.
  auto czekaj_na_koniec = [] {
    for (auto limit = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < limit;) {
      if (!stan_kopia()["trwa"].get<bool>()) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "scan did not end";
  };
  // The scan is parked in sadp() until the promise is set, so this snapshot cannot meet a finished
  // one. The flag has to be true by the time uruchom_w_tle returns.
  ojson w_trakcie = stan_kopia();
  EXPECT_TRUE(w_trakcie["trwa"].get<bool>());
  EXPECT_EQ(w_trakcie["koniec"], "");
  EXPECT_TRUE(w_trakcie["wynik"].is_null());
  EXPECT_FALSE(uruchom_w_tle(std::make_unique<Skrypt>(), "jan", path_));
  zwolnij.set_value();
  czekaj_na_koniec();

  ojson s = stan_kopia();
  EXPECT_EQ(klucze(s), (std::vector<std::string>{"trwa", "postep", "start", "koniec", "wynik", "blad"}));
  EXPECT_EQ(s["postep"], "");
  EXPECT_EQ(s["blad"], "");
  EXPECT_TRUE(std::regex_match(s["start"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(s["koniec"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)")));
  ASSERT_TRUE(s["wynik"].is_object());
  EXPECT_EQ(s["wynik"]["zrodlo"], "skrypt");
  EXPECT_EQ(liczba("SELECT COUNT(*) FROM historia WHERE typ='odkrywanie' AND uzytkownik='jan'"), 1);

  // A failing scan keeps the last summary and shows its error.
  auto zly = std::make_unique<Skrypt>();
  // The worker has to catch this itself: an exception that escaped a std::thread would end the
  // process.
  zly->przy_sadp = [] { throw std::runtime_error("SADP padł"); };
  ASSERT_TRUE(uruchom_w_tle(std::move(zly), "jan", path_));
  czekaj_na_koniec();
  ojson s2 = stan_kopia();
  EXPECT_EQ(s2["blad"], "SADP padł");
  EXPECT_EQ(s2["wynik"], s["wynik"]);
  EXPECT_EQ(s2["postep"], "");
  EXPECT_NE(s2["koniec"], "");
  auto linie = dziennik->last_formatted();
  ASSERT_FALSE(linie.empty());
  EXPECT_NE(linie.back().find("odkrywanie: SADP padł"), std::string::npos) << linie.back();
  kolvarine::log::sinks()->remove_sink(dziennik);
}

}  // namespace
}  // namespace kolvarine::odkrywanie
