// Evaluation of answered radios, recorders and cameras.
#include "monitor/tests/fixture.hpp"

#include "lib/timefmt.hpp"

#include <gmock/gmock.h>

#include <ctime>

namespace kolvarine::monitor {
namespace {

using ::testing::ElementsAre;
using testing::Skrypt;

// Scans a small register and reads the alerts back. Alert keys begin with the id of the radio, so
// rid_ has to be set, by radio() or by the test, before k() is used.
class OcenaTest : public testing::BazaTest {
 protected:
  // One radio "AP" at 10.0.0.1 with technical data `dane`, answering `doc`; returns the summary.
  ojson radio(const std::string& dane, const ojson& doc) {
    // Each call inserts a new device, so a test that loops over cases must delete the old one
    // first, or two radios would share the address.
    rid_ = urz("antena", "AP", "10.0.0.1", dane);
    Skrypt z;
    z.airos["10.0.0.1"] = doc;
    return skan(z);
  }
  // Builds keys such as "7:kanal" from id 7 and ":kanal"; the colon belongs to the argument.
  std::string k(const std::string& reszta) { return std::to_string(rid_) + reszta; }
  std::vector<std::string> kategorie() {
    std::vector<std::string> out;
    for (const auto& r : wiersze("SELECT kategoria FROM alerty ORDER BY id"))
      out.push_back(r["kategoria"].get<std::string>());
    return out;
  }
  std::int64_t rid_ = 0;
};

// Mode ap-ptmp and a model that is not a GigaBeam are what make the station list count;
// StationListThatDoesNotCount changes one of these at a time.
ojson ap(ojson stacje, const std::string& model = "Rocket M5") {
  return ojson{{"wireless", {{"mode", "ap-ptmp"}, {"sta", std::move(stacje)}}},
               {"host", {{"devmodel", model}}}};
}

// Compares the registered channel, 5180 with width 20, with the measured 5200 and 40. A difference
// raises an alert and an entry in zmiany, but does not alter the registered values.
TEST_F(OcenaTest, ChannelChangeAndItsRefresh) {
  ojson doc = {{"wireless", {{"frequency", 5200}, {"chanbw", 40}}}};
  const ojson w = radio(R"({"freq": 5180, "bw": 20, "inne": "zostaje"})", doc);
  const ojson a = alert(k(":kanal"));
  EXPECT_EQ(a["opis"], "AP: kanał 5180 → 5200 MHz (szer. 40)");
  EXPECT_EQ(a["bylo"], "5180/20");
  EXPECT_EQ(a["jest"], "5200/40");
  EXPECT_EQ(a["waga"], "uwaga");
  EXPECT_THAT(w["zmiany"], ElementsAre("AP: kanał 5180 → 5200"));
  // The reading goes under ostatni_pomiar, after the existing keys, and freq, bw and the unrelated
  // key stay as they were. Values the radio did not send are stored as null, and stacje as an
  // empty list.
  EXPECT_EQ(jeden("SELECT dane_json FROM urzadzenia"),
            R"({"freq": 5180, "bw": 20, "inne": "zostaje", "ostatni_pomiar": {"freq": 5200, "bw": 40, )"
            R"("txpower": null, "eth_speed": null, "stacje": [], "noise": null}})");
  // As the register still says 5180, a second scan finds the same difference. It is listed in
  // zmiany again, but the open alert is refreshed, so nowe_alerty is 0 and the count rises to 2.
  Skrypt z;
  z.airos["10.0.0.1"] = doc;
  const ojson w2 = skan(z);
  EXPECT_THAT(w2["zmiany"], ElementsAre("AP: kanał 5180 → 5200"));
  EXPECT_EQ(w2["nowe_alerty"], 0);
  EXPECT_EQ(alert(k(":kanal"))["wystapien"], 2);
}

// There is nothing to compare when the registered frequency is missing, 0, false or empty, or when
// either side is not a whole number as text, such as "5180.5" or "x5200". A measured 5200.7 is cut
// to 5200 and equals the register. The comparison strips " 5180 ", but the alert shows the raw
// values, with None for a missing width and nothing after the slash for an empty one.
TEST_F(OcenaTest, ChannelCheckCases) {
  struct Case {
    const char* dane;
    ojson freq;
    ojson bw;
    const char* jest;  // nullptr: no alert
    const char* bylo;
  };
  const std::vector<Case> cases = {
      {"{}", 5200, 20, nullptr, nullptr},
      {R"({"freq": 0})", 5200, 20, nullptr, nullptr},
      {R"({"freq": false})", 5200, 20, nullptr, nullptr},
      {R"({"freq": ""})", 5200, 20, nullptr, nullptr},
      {R"({"freq": 5180})", nullptr, 20, nullptr, nullptr},
      {R"({"freq": 5200})", 5200.7, 20, nullptr, nullptr},
      {R"({"freq": "5200"})", 5200, 20, nullptr, nullptr},
      {R"({"freq": "5180.5"})", 5200, 20, nullptr, nullptr},
      {R"({"freq": 5180})", "x5200", 20, nullptr, nullptr},
      {R"({"freq": " 5180 "})", 5200.0, nullptr, "5200.0/None", " 5180 /None"},
      {R"({"freq": 5180, "bw": 20})", 5200, "", "5200/", "5180/20"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM alerty");
    sql("DELETE FROM urzadzenia");
    ojson w = {{"frequency", c.freq}};
    // A null width is left out of the answer, to test a missing key.
    if (!c.bw.is_null()) w["chanbw"] = c.bw;
    radio(c.dane, ojson{{"wireless", w}});
    // rid_ was renewed by the radio() call above, so the key belongs to this case's device.
    const ojson a = alert(k(":kanal"));
    if (!c.jest) {
      EXPECT_TRUE(a.is_null()) << c.dane << " " << c.freq.dump();
      continue;
    }
    ASSERT_FALSE(a.is_null()) << c.dane;
    EXPECT_EQ(a["jest"], c.jest);
    EXPECT_EQ(a["bylo"], c.bylo);
  }
}

// A port at 10 Mbit/s or less is reported, and 11 is not. An uptime below 3600 s counts as a
// restart: 3599.9 still does, 3600 does not. Minutes are rounded down, so 3599 s gives 59. Numbers
// sent as text are read, as "0" shows, while null and words raise nothing. An uptime of 0 is a
// real reading and gives "0 min".
TEST_F(OcenaTest, WiredPortAndRestartThresholds) {
  struct Case {
    ojson speed;
    ojson uptime;
    const char* eth;      // jest of "eth", nullptr: none
    const char* restart;  // opis of "restart", nullptr: none
    const char* rjest;
  };
  const std::vector<Case> cases = {
      {10, 3599, "10 Mbit/s", "AP: restart 59 min temu", "uptime 3599 s"},
      {10.0, 3599.9, "10 Mbit/s", "AP: restart 59 min temu", "uptime 3599 s"},
      {"0", 1800, "0 Mbit/s", "AP: restart 30 min temu", "uptime 1800 s"},
      {11, 3600, nullptr, nullptr, nullptr},
      {100, "3600", nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
      {"szybki", "dlugo", nullptr, nullptr, nullptr},
      {1000, 0, nullptr, "AP: restart 0 min temu", "uptime 0 s"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM alerty");
    sql("DELETE FROM urzadzenia");
    // The speed sits under the status of an interface named eth0, the name repeated in the alert
    // text.
    ojson doc = {{"host", {{"uptime", c.uptime}}},
                 {"interfaces", ojson::array({{{"ifname", "eth0"}, {"status", {{"speed", c.speed}}}}})}};
    radio("{}", doc);
    const ojson e = alert(k(":eth"));
    const ojson r = alert(k(":restart"));
    if (c.eth) {
      ASSERT_FALSE(e.is_null()) << c.speed.dump();
      EXPECT_EQ(e["jest"], c.eth);
      // The description repeats the number in front of the space: from "10 Mbit/s" it takes "10".
      EXPECT_EQ(e["opis"], std::string("AP: port eth0 na ") +
                               std::string(c.eth).substr(0, std::string(c.eth).find(' ')) +
                               " Mbit/s — kabel/wtyk");
    } else {
      EXPECT_TRUE(e.is_null()) << c.speed.dump();
    }
    if (c.restart) {
      ASSERT_FALSE(r.is_null()) << c.uptime.dump();
      EXPECT_EQ(r["opis"], c.restart);
      EXPECT_EQ(r["jest"], c.rjest);
      EXPECT_EQ(r["waga"], "info");
    } else {
      EXPECT_TRUE(r.is_null()) << c.uptime.dump();
    }
  }
}

TEST_F(OcenaTest, AccessPointStationsAgainstRegisterLinks) {
  const auto far2 = urz("antena", "Stacja 2", "10.0.0.2");
  // Neither the status magazyn nor the missing name frees this device from being expected as a
  // station; no key of its own appears, though.
  const auto far4 = urz("antena", "", "10.0.0.4", "{}", "magazyn");
  // A linked device without an address can never match a station, so it is reported under a key
  // that ends in an empty address.
  const auto puste = urz("switch", "bez adresu", "");
  rid_ = urz("antena", "AP", "10.0.0.1");
  link(rid_, far2);
  link(far4, rid_);
  link(rid_, puste);
  link(rid_, urz("antena", "stara", "10.0.0.8", "{}", "magazyn"), "nieaktywne");
  Skrypt z;
  z.airos["10.0.0.1"] = ap(ojson::parse(
      R"([{"lastip": "10.0.0.2", "tx_idx": 8, "rx_idx": 8}, {"lastip": "10.0.0.3", "mac": "aa:bb"},
          {"lastip": "0.0.0.0"}])"));
  // This antenna is active and is scanned as well. An empty object is an answer without readings,
  // so no alert of its own disturbs the key list.
  z.airos["10.0.0.2"] = ojson::object();
  skan(z);
  EXPECT_THAT(klucze(),
              ElementsAre(k(":stacja_brak:"), k(":stacja_brak:10.0.0.4"), k(":stacja_nowa:10.0.0.3")));
  // The nameless device is shown by its address, which is why the address appears twice.
  EXPECT_EQ(alert(k(":stacja_brak:10.0.0.4"))["opis"], "AP: brak stacji 10.0.0.4 (10.0.0.4)");
  EXPECT_EQ(alert(k(":stacja_nowa:10.0.0.3"))["stan"], "otwarty");
  EXPECT_EQ(alert(k(":stacja_brak:10.0.0.4"))["bylo"], "połączona");
  EXPECT_EQ(alert(k(":stacja_brak:10.0.0.4"))["jest"], "brak");
  EXPECT_EQ(alert(k(":stacja_brak:10.0.0.4"))["waga"], "alarm");
  // The linked device is called "bez adresu", but that name does not appear: the text has an empty
  // address in both places.
  EXPECT_EQ(alert(k(":stacja_brak:"))["opis"], "AP: brak stacji  ()");
  EXPECT_EQ(alert(k(":stacja_nowa:10.0.0.3"))["opis"],
            "AP: nieznana stacja 10.0.0.3 (AA:BB) — brak w ewidencji połączeń");
  EXPECT_EQ(alert(k(":stacja_nowa:10.0.0.3"))["jest"], "10.0.0.3");
}

TEST_F(OcenaTest, StationListThatDoesNotCount) {
  struct Case {
    ojson doc;
  };
  const ojson zle = ojson::parse(R"([{"lastip": "", "tx_idx": 1}, {"tx_idx": 1}])");
  // A valid list, so in the three documents that use it the model or the mode is the reason for
  // the silence.
  const ojson dobre = ojson::parse(R"([{"lastip": "10.0.0.3", "tx_idx": 1}])");
  const std::vector<ojson> docs = {
      ap(zle),                                                                   // no station has an address
      ap(dobre, "GigaBeam 60"),                                                  // GigaBeam
      ojson{{"wireless", {{"mode", "sta"}, {"sta", dobre}}}},                    // not an access point
      ojson{{"wireless", {{"mode", "ap"}, {"sta", {{"lastip", "10.0.0.3"}}}}}},  // sta no list
  };
  for (const auto& doc : docs) {
    sql("DELETE FROM alerty");
    sql("DELETE FROM polaczenia");
    sql("DELETE FROM urzadzenia");
    rid_ = urz("antena", "AP", "10.0.0.1");
    // Without this link an ignored list and an accepted one could look alike for missing stations.
    link(rid_, urz("antena", "S", "10.0.0.4", "{}", "magazyn"));
    Skrypt z;
    z.airos["10.0.0.1"] = doc;
    skan(z);
    // Counts all rows, closed ones included, so no alert may have been raised even for a moment.
    EXPECT_EQ(liczba("SELECT count(*) FROM alerty"), 0) << doc.dump();
  }
}

// An index below 6 in either direction raises mcs: 5/9 does, 6/"6" does not. Signal is reported
// from 15 dB under the expected value: -70 against -55 is, -69 is not. Chains are reported from a
// gap of 6 dB, so -60/-66 is and -60/-65.9 on the far side is not. Only the first two chains
// count, a reading of 0 or a value that is not a list is passed over, and numbers sent as text are
// read.
TEST_F(OcenaTest, PerStationChecksAtTheirThresholds) {
  urz("antena", "Daleka", "10.0.0.2");
  const ojson stacje = ojson::parse(R"([
    {"lastip": "10.0.0.2", "tx_idx": 5, "rx_idx": 9, "signal": -70, "dl_signal_expect": -55,
     "chainrssi": [-60, -66, -90], "remote": {"signal": -71, "chainrssi": [-60, -65.9]}},
    {"lastip": "10.0.0.3", "tx_idx": 3, "signal": -69, "dl_signal_expect": -55, "chainrssi": [0, -68],
     "remote": {"chainrssi": "x"}},
    {"lastip": "10.0.0.4", "tx_idx": 6, "rx_idx": "6", "signal": "-72", "dl_signal_expect": "-57",
     "chainrssi": [-60.5, -67.5]},
    {"lastip": "", "tx_idx": 1, "rx_idx": 2},
    {"tx_idx": "x", "rx_idx": 0, "signal": -90, "dl_signal_expect": -70}
  ])");
  rid_ = urz("antena", "AP", "10.0.0.1");
  for (const char* ip : {"10.0.0.2", "10.0.0.3", "10.0.0.4"})
    link(rid_, urz("inne", "x", ip, "{}", "magazyn"));
  Skrypt z;
  z.airos["10.0.0.1"] = ap(stacje);
  z.airos["10.0.0.2"] = ojson::object();
  skan(z);
  // An empty address ends the key with nothing and a missing one with None, so the two stations
  // without an address get separate alerts.
  EXPECT_THAT(klucze(), ElementsAre(k(":lancuchy:10.0.0.2:na AP"), k(":lancuchy:10.0.0.4:na AP"), k(":mcs:"),
                                    k(":mcs:10.0.0.2"), k(":mcs:10.0.0.3"), k(":mcs:None"),
                                    k(":sygnal:10.0.0.2"), k(":sygnal:10.0.0.4"), k(":sygnal:None")));
  // The pair is local/remote: signal -70 here, -71 at the far end. A value the radio did not send
  // is written as None.
  EXPECT_EQ(alert(k(":mcs:10.0.0.2"))["opis"], "AP ↔ Daleka: MCS 5/9 (sygnał -70/-71 dBm)");
  EXPECT_EQ(alert(k(":mcs:10.0.0.3"))["opis"], "AP ↔ 10.0.0.3: MCS 3/None (sygnał -69/None dBm)");
  EXPECT_EQ(alert(k(":mcs:10.0.0.3"))["jest"], "MCS 3/None");
  EXPECT_EQ(alert(k(":mcs:"))["opis"], "AP ↔ : MCS 1/2 (sygnał None/None dBm)");
  // "x" is no number and is only displayed; the rx index 0 alone triggers the alert.
  EXPECT_EQ(alert(k(":mcs:None"))["opis"], "AP ↔ None: MCS x/0 (sygnał -90/None dBm)");
  EXPECT_EQ(alert(k(":sygnal:10.0.0.2"))["opis"],
            "AP ↔ Daleka: sygnał -70 dBm przy oczekiwanym -55 — antena rozregulowana lub zasłonięta");
  EXPECT_EQ(alert(k(":sygnal:10.0.0.2"))["bylo"], "-55");
  EXPECT_EQ(alert(k(":sygnal:10.0.0.2"))["jest"], "-70");
  EXPECT_EQ(alert(k(":lancuchy:10.0.0.2:na AP"))["opis"],
            "AP ↔ Daleka: łańcuchy na AP -60/-66 (Δ6 dB) — skręcona polaryzacja / feed");
  EXPECT_EQ(alert(k(":lancuchy:10.0.0.2:na AP"))["jest"], "-60/-66");
  // Each chain is cut to a whole number for display, -60.5 to -60 and -67.5 to -67, and the gap is
  // 7.
  EXPECT_EQ(alert(k(":lancuchy:10.0.0.4:na AP"))["opis"],
            "AP ↔ 10.0.0.4: łańcuchy na AP -60/-67 (Δ7 dB) — skręcona polaryzacja / feed");
}

TEST_F(OcenaTest, FarNameComesFromTheActiveRegister) {
  urz("antena", "", "10.0.0.2");
  rid_ = urz("antena", "AP", "10.0.0.1");
  Skrypt z;
  z.airos["10.0.0.1"] =
      ap(ojson::parse(R"([{"lastip": "10.0.0.2", "tx_idx": 1}, {"lastip": "10.0.0.9", "tx_idx": 1}])"));
  skan(z);
  EXPECT_EQ(alert(k(":mcs:10.0.0.2"))["opis"], "AP ↔ : MCS 1/None (sygnał None/None dBm)");
  EXPECT_EQ(alert(k(":mcs:10.0.0.9"))["opis"], "AP ↔ 10.0.0.9: MCS 1/None (sygnał None/None dBm)");
}

class RejestratorTest : public testing::BazaTest {
 protected:
  void SetUp() override {
    BazaTest::SetUp();
    // One recorder exists for the whole test, so repeated calls of nvr() act on the same
    // assignments and alerts.
    nid_ = urz("nvr", "NVR", "10.0.1.1");
  }
  // Each call uses a new source that knows only this recorder, so cameras added to the register
  // get no answer.
  ojson nvr(const ojson& rec) {
    Skrypt z;
    z.nvr["10.0.1.1"] = rec;
    return skan(z);
  }
  std::string k(const std::string& reszta) { return std::to_string(nid_) + reszta; }
  std::int64_t nid_ = 0;
};

// A record in which everything but the channels is blank, so storage, restart and clock checks
// stay silent unless a test fills them in.
ojson rekord(ojson kanaly) {
  return ojson{{"kanaly", std::move(kanaly)},
               {"wolna_pamiec_mb", nullptr},
               {"calkowita_pamiec_mb", nullptr},
               {"uptime_s", nullptr},
               {"czas", ""}};
}

// A state is written only where type, host and number all match. Channel 5 is not in the answer
// and the decoder input also has number 2, so both keep an empty online.
TEST_F(RejestratorTest, ChannelStatesAndTheirAlerts) {
  const auto kam = urz("kamera", "K2", "10.0.2.2");
  sql("INSERT INTO przypisania (typ, host_id, numer, nazwa, kamera_id, kamera_ip) VALUES "
      "('nvr', ?, 1, 'wejście', NULL, '10.0.2.1'), ('nvr', ?, 2, 'brama', ?, '10.0.2.2'), "
      "('nvr', ?, 5, 'p', NULL, ''), ('dekoder', ?, 2, 'd', NULL, '')",
      {nid_, nid_, kam, nid_, nid_});
  const ojson w = nvr(rekord(ojson{{"1", true}, {"2", false}}));
  EXPECT_EQ(liczba("SELECT count(*) FROM przypisania WHERE online = 'online' AND numer = 1"), 1);
  EXPECT_EQ(liczba("SELECT count(*) FROM przypisania WHERE online = 'offline' AND numer = 2"), 1);
  EXPECT_EQ(liczba("SELECT count(*) FROM przypisania WHERE online = ''"), 2);
  const ojson a = alert(k(":nvr_kanal:2"));
  // The alert is attached to the camera assigned to the channel, while its key starts with the
  // recorder's id.
  EXPECT_EQ(a["urzadzenie_id"], kam);
  EXPECT_EQ(a["opis"], "NVR kanał 2 (brama, 10.0.2.2): kamera offline");
  EXPECT_EQ(a["waga"], "alarm");
  EXPECT_EQ(a["bylo"], "online");
  EXPECT_EQ(a["jest"], "offline");
  EXPECT_THAT(w["zmiany"], ElementsAre("NVR 10.0.1.1 ch2 offline"));
  EXPECT_EQ(w["nowe_alerty"], 1);

  // The state is the same as stored, so zmiany is empty; the open alert is still counted up to 2.
  const ojson w2 = nvr(rekord(ojson{{"1", true}, {"2", false}}));
  EXPECT_TRUE(w2["zmiany"].empty());
  EXPECT_EQ(alert(k(":nvr_kanal:2"))["wystapien"], 2);
  // Channel 2 back online: the alert is closed by its key, which starts with the recorder id.
  const ojson w3 = nvr(rekord(ojson{{"2", true}}));
  // Channel 1 is missing from this answer, and that closes or raises nothing.
  EXPECT_EQ(w3["zamkniete"], 1);
  EXPECT_EQ(alert(k(":nvr_kanal:2"))["stan"], "zamkniety");
}

// A remote camera creates an assignment only if its channel has none yet and it has an address or
// a name. So 7, 8 and 9 are added, 3 already exists, and 4 has neither.
TEST_F(RejestratorTest, NewChannelsFromRemoteCameras) {
  // Inserted first with the same address, so a lookup that took the first row would pick it; the
  // expected id belongs to the second camera, whose status is magazyn.
  urz("kamera", "zlikwidowana", "10.0.2.7", "{}", "zlikwidowane");
  const auto kam = urz("kamera", "K7", "10.0.2.7", "{}", "magazyn");
  sql("INSERT INTO przypisania (typ, host_id, numer, nazwa) VALUES ('nvr', ?, 3, 'stary')", {nid_});
  // Channel 8 is missing here on purpose, so its new assignment must end without an online state.
  ojson rec = rekord(ojson{{"7", false}, {"9", true}});
  rec["kamery_zdalne"] = ojson::parse(R"({
    "7": {"ip": "10.0.2.7", "nazwa": "", "model": "m", "sn": "s"},
    "8": {"ip": "", "nazwa": "Parking"},
    "9": {"ip": "10.9.9.9", "nazwa": "Obca"},
    "3": {"ip": "10.0.2.3", "nazwa": "nowa na starym"},
    "4": {"ip": "", "nazwa": ""}
  })");
  const ojson w = nvr(rec);
  const auto rows = wiersze(
      "SELECT numer, kamera_id, kamera_ip, nazwa, online, zrodlo, kanal_kamery FROM przypisania WHERE numer "
      "!= 3 "
      "ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  // With no name sent, the channel number makes one: "kanał 7". The row has its offline state
  // already, since states are written after the assignments are added in the same scan.
  EXPECT_EQ(rows[0], (ojson{{"numer", 7},
                            {"kamera_id", kam},
                            {"kamera_ip", "10.0.2.7"},
                            {"nazwa", "kanał 7"},
                            {"online", "offline"},
                            {"zrodlo", "reczne"},
                            {"kanal_kamery", 1}}));
  // Without an address no camera is linked, and the name alone is enough for the row.
  EXPECT_EQ(rows[1], (ojson{{"numer", 8},
                            {"kamera_id", nullptr},
                            {"kamera_ip", ""},
                            {"nazwa", "Parking"},
                            {"online", ""},
                            {"zrodlo", "reczne"},
                            {"kanal_kamery", 1}}));
  EXPECT_EQ(rows[2]["online"], "online");
  // Additions are listed before state changes, and channel 9, which came online, is not listed a
  // second time.
  EXPECT_THAT(w["zmiany"], ElementsAre("NVR 10.0.1.1 ch7 ← 10.0.2.7", "NVR 10.0.1.1 ch8 ← ",
                                       "NVR 10.0.1.1 ch9 ← 10.9.9.9", "NVR 10.0.1.1 ch7 offline"));
  const auto hist =
      wiersze("SELECT uzytkownik, urzadzenie_id, opis FROM historia WHERE typ = 'przypisanie' ORDER BY id");
  ASSERT_EQ(hist.size(), 3u);
  // History is filed under the camera when one was found, otherwise under the recorder, as for
  // channel 8, where "?" stands in for the address.
  EXPECT_EQ(hist[0], (ojson{{"uzytkownik", "monitor"},
                            {"urzadzenie_id", kam},
                            {"opis", "Z rejestratora NVR (10.0.1.1): kanał 7 = 10.0.2.7"}}));
  EXPECT_EQ(hist[1], (ojson{{"uzytkownik", "monitor"},
                            {"urzadzenie_id", nid_},
                            {"opis", "Z rejestratora NVR (10.0.1.1): kanał 8 = ? Parking"}}));
  // The alert already uses the camera linked a moment earlier in this scan.
  EXPECT_EQ(alert(k(":nvr_kanal:7"))["urzadzenie_id"], kam);
}

// Free memory is reported below 10 % of the total: 99.9 of 1000 is, and shows as 10 % after
// rounding, while 100 is not. 25 of 1000 is 2.5 % and shows as 2. A total of 0 or null raises
// nothing, so there is no division by zero. Restart needs a real number under 3600; "600" and true
// do not count, and 600.0 keeps its decimal as "10.0 min".
TEST_F(RejestratorTest, StorageRestartAndClock) {
  char teraz[32];
  // A local time ten minutes back, taken once; the clock alert expects the 10 minutes to hold
  // until the last case is scanned.
  const std::time_t t = std::time(nullptr) - 600;
  std::strftime(teraz, sizeof teraz, "%Y-%m-%dT%H:%M:%S", std::localtime(&t));
  struct Case {
    ojson wolna, calkowita, uptime, czas;
    // In the order the checks raise them: memory, restart, clock.
    std::vector<std::string> opisy;
  };
  const std::vector<Case> cases = {
      {50000,
       1000000,
       600,
       std::string(teraz) + "+02:00",
       {"NVR: wolna pamięć 5 % (50000 MB)", "NVR: restart 10 min temu",
        "NVR: zegar odchylony o 10 min (brak NTP?)"}},
      {25, 1000, 3599, "to nie data", {"NVR: wolna pamięć 2 % (25 MB)", "NVR: restart 59 min temu"}},
      {99.9,
       1000,
       600.0,
       "2024-02-30 10:00:00",
       {"NVR: wolna pamięć 10 % (100 MB)", "NVR: restart 10.0 min temu"}},
      {100, 1000, 3600, std::string(teraz).substr(0, 16), {}},
      {0, 0, nullptr, nullptr, {}},
      {1, nullptr, "600", 5, {}},
      {nullptr, 100, true, "", {}},
  };
  // The recorder stays and only alerts go, so each case starts with no open alert to refresh.
  for (const auto& c : cases) {
    sql("DELETE FROM alerty");
    ojson rec = rekord(ojson::object());
    rec["wolna_pamiec_mb"] = c.wolna;
    // Zone suffixes are not applied: "+02:00" here and ".5Z" below give the same 10 minutes. A
    // time cut to minutes, an impossible date such as 30 February and a value that is not text
    // raise no clock alert.
    rec["calkowita_pamiec_mb"] = c.calkowita;
    rec["uptime_s"] = c.uptime;
    rec["czas"] = c.czas;
    nvr(rec);
    std::vector<std::string> opisy;
    for (const auto& r : wiersze("SELECT opis FROM alerty ORDER BY id"))
      opisy.push_back(r["opis"].get<std::string>());
    EXPECT_EQ(opisy, c.opisy) << rec.dump();
  }
  sql("DELETE FROM alerty");
  ojson rec = rekord(ojson::object());
  rec["wolna_pamiec_mb"] = 50000;
  rec["calkowita_pamiec_mb"] = 1000000;
  rec["uptime_s"] = 600.0;
  rec["czas"] = std::string(teraz) + ".5Z";
  nvr(rec);
  // jest holds the shortened reading for memory, but the raw uptime and the raw clock text, suffix
  // included.
  EXPECT_EQ(alert(k(":pamiec"))["jest"], "5 %");
  EXPECT_EQ(alert(k(":restart"))["jest"], "600.0 s");
  EXPECT_EQ(alert(k(":czas"))["jest"], std::string(teraz) + ".5Z");
  EXPECT_NE(jeden("SELECT ostatnio_widziano FROM urzadzenia WHERE id = ?", {nid_}), "");
}

class KameraTest : public testing::BazaTest {};

// A column is filled only if it is blank in the register and the answer has a text for it. Two
// spaces count as blank, so the model is taken; the stored MAC stays; an empty fw changes nothing;
// and the number 5 is not accepted as a producer.
TEST_F(KameraTest, IdentityFillsBlankColumnsOnly) {
  const auto kid = urz("kamera", "K", "10.0.2.1", R"({"haslo": "h", "x": "ż"})");
  sql("UPDATE urzadzenia SET model = '  ', mac = 'AA:BB', firmware = '' WHERE id = ?", {kid});
  Skrypt z;
  z.pingi["10.0.2.1"] = true;
  z.kamera["10.0.2.1"] =
      ojson::parse(R"({"model": "DS-2CD", "sn": "S1", "mac": "11:22", "fw": "", "producent": 5,
                                         "xaddr": "http://10.0.2.1/onvif/device_service", "_api": "axis"})");
  skan(z);
  const auto row =
      wiersze("SELECT model, numer_seryjny, mac, firmware, producent, dane_json FROM urzadzenia").front();
  // The service address is added to dane_json under onvif_xaddr, with the password and the other
  // key untouched.
  EXPECT_EQ(row,
            (ojson{{"model", "DS-2CD"},
                   {"numer_seryjny", "S1"},
                   {"mac", "AA:BB"},
                   {"firmware", ""},
                   {"producent", ""},
                   {"dane_json",
                    R"({"haslo": "h", "x": "ż", "onvif_xaddr": "http://10.0.2.1/onvif/device_service"})"}}));
  // The _api value names the kind of the newest measurement.
  EXPECT_EQ(jeden("SELECT rodzaj FROM pomiary ORDER BY id DESC LIMIT 1"), "axis");

  // A stored address is kept; a Hikvision identity (no _api) is an "isapi" measurement.
  z.kamera["10.0.2.1"] = ojson{{"xaddr", "http://inny/onvif"}, {"model", "inny"}};
  skan(z);
  EXPECT_EQ(jeden("SELECT dane_json FROM urzadzenia"),
            R"({"haslo": "h", "x": "ż", "onvif_xaddr": "http://10.0.2.1/onvif/device_service"})");
  // After the first scan the model is no longer blank, so the second identity cannot replace it.
  EXPECT_EQ(jeden("SELECT model FROM urzadzenia"), "DS-2CD");
  EXPECT_EQ(jeden("SELECT rodzaj FROM pomiary ORDER BY id DESC LIMIT 1"), "isapi");
}

// An error record, no answer and a document that is not an object are treated alike: nothing is
// filled in and no identity measurement is written.
TEST_F(KameraTest, ErrorOrNoIdentityWritesOnlyThePing) {
  for (const ojson& ident : {blad("auth 401"), ojson(nullptr), ojson::array({1})}) {
    sql("DELETE FROM pomiary");
    sql("DELETE FROM urzadzenia");
    urz("kamera", "K", "10.0.2.1", R"({"haslo": "h"})");
    Skrypt z;
    z.pingi["10.0.2.1"] = true;
    // Null stands for no entry in the table; stored as a value it would count as an answer.
    if (!ident.is_null()) z.kamera["10.0.2.1"] = ident;
    const ojson w = skan(z);
    // The ping alone makes the camera count as having answered.
    EXPECT_EQ(w["odpowiedzialo"], 1);
    const auto rows = wiersze("SELECT rodzaj, ok, wartosci_json FROM pomiary");
    ASSERT_EQ(rows.size(), 1u) << ident.dump();
    EXPECT_EQ(rows[0], (ojson{{"rodzaj", "ping"}, {"ok", 1}, {"wartosci_json", "{}"}}));
    EXPECT_EQ(jeden("SELECT model FROM urzadzenia"), "");
  }
}

}  // namespace
}  // namespace kolvarine::monitor
