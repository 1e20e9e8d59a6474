/*
 * Drives the import of radio status documents from end to end. A test writes JSON files into
 * airos/ and, where needed, a corrections file, calls run(), then compares the returned summary
 * and the database rows with exact expected values. Sta and Doc supply a complete valid document,
 * so a test names just the fields it is about; tests of damaged input write raw text instead. The
 * database lives on between run() calls inside one test, and several tests rely on that to check
 * what a second import changes. Files must be written before run(), because that call does the
 * reading.
 */
#include "importer/tests/fixture.hpp"

namespace kolvarine::importer {
namespace {

using testing::ImportTest;

// One entry of the wireless.sta list. The measured fields are ojson rather than numbers so that a
// test can also put text or null there, as the distance fallback test does with "", "700" and
// nullptr.
struct Sta {
  std::string lastip = {};
  ojson signal = -60;
  ojson remote_signal = -62;
  ojson remote_distance = 800;
  // Kept different from rx_idx on purpose of the checks: 7 must come out as mcs_dl and 6 as
  // mcs_ul, so a swap of the two would show. The two signal defaults differ for the same reason.
  ojson tx_idx = 7;
  ojson rx_idx = 6;
};

// Builds one status document. Tests fill it with designated initializers, which C++ accepts in
// declaration order alone, so moving a member breaks the calls that name it together with its
// neighbours.
struct Doc {
  std::string hostname = {};
  std::string devmodel = "LiteBeam 5AC";
  std::string mode = "ap-ptmp";
  std::string essid = "Park";
  ojson freq = 5180;
  ojson bw = 20;
  ojson txpower = 24;
  ojson distance = 1200;
  std::vector<Sta> sta = {};
  ojson speed = 1000;
  std::string hwaddr = "";

  std::string text() const {
    // An explicit array makes a radio without stations serialise as [] instead of null, which is
    // what a default-constructed value would give.
    ojson stations = ojson::array();
    for (const auto& s : sta) {
      stations.push_back({{"lastip", s.lastip},
                          {"signal", s.signal},
                          {"tx_idx", s.tx_idx},
                          {"rx_idx", s.rx_idx},
                          {"remote", {{"signal", s.remote_signal}, {"distance", s.remote_distance}}}});
    }
    // The brace nesting decides the JSON type: a list made up of pairs that start with a string
    // becomes an object, other lists become arrays. That is how interfaces turns into an array of
    // two objects. The lo entry stands first and has no status, so the Ethernet figures cannot
    // come from just taking element 0. The rx_bytes value does not fit in 32 bits, which checks
    // that large counters survive.
    ojson d = {
        {"host", {{"hostname", hostname}, {"devmodel", devmodel}, {"fwversion", "WA.v8.7.11"}}},
        {"wireless",
         {{"mode", mode},
          {"essid", essid},
          {"frequency", freq},
          {"center1_freq", freq},
          {"chanbw", bw},
          {"txpower", txpower},
          {"noisef", -92},
          {"distance", distance},
          {"apmac", "FC:EC:DA:00:00:01"},
          {"sta", stations}}},
        {"interfaces",
         {{{"ifname", "lo"}},
          {{"ifname", "eth0"},
           {"hwaddr", hwaddr},
           {"status", {{"speed", speed}, {"duplex", true}, {"rx_bytes", 123456789012}, {"tx_bytes", 42}}}}}}};
    return d.dump();
  }
};

class RadioTest : public ImportTest {
 protected:
  // The device address exists only in the file name, not in the document, so the ip argument
  // decides which row the import writes.
  void radio(const std::string& ip, const Doc& d) { write("airos/air_" + ip + ".json", d.text()); }
  ojson dev(const std::string& ip) {
    // at(0) throws when no row has the address, so a device that was not imported fails the test
    // here. If several rows shared one, the oldest would be returned.
    return rows("SELECT * FROM urzadzenia WHERE ip=? ORDER BY id", {ip}).at(0);
  }
  // The column holds JSON as text, so it is parsed before single members can be compared.
  ojson dane(const std::string& ip) { return ojson::parse(dev(ip)["dane_json"].get<std::string>()); }
};

TEST_F(RadioTest, NamesOrderAndTechnicalData) {
  radio("10.0.0.21", {.hostname = "LiteBeam 5AC", .mode = "ap-ptp"});
  radio("10.0.0.22", {.hostname = "LiteBeam 5AC", .mode = "sta-ptp"});
  radio("10.0.0.23", {.devmodel = "M5", .mode = "sta", .essid = ""});
  radio("10.0.0.24", {.devmodel = "GigaBeam", .mode = "", .essid = "GB"});
  radio("10.0.0.10", {.hostname = "Dziesiąty", .mode = "sta"});
  radio("10.0.0.9", {.hostname = "Dziewiąty", .mode = "sta"});
  // "air_" is removed wherever it occurs, in one pass. From air_aiair_r_ the first removal leaves
  // aiair_r_, the second joins "ai" and "r_" into "air_", and that result is not scanned again, so
  // the stored address is "air_".
  write("airos/air_aiair_r_.json", Doc{.hostname = "Dziwny", .mode = "sta"}.text());
  radio("10.0.0.30", {.hostname = "Pierwszy", .mode = "sta"});
  // Gives the file air_air_10.0.0.30.json, which reduces to the same address as the file before
  // it. Both feed one row, and the later file in name order supplies the final name and
  // zrodlo_airos.
  radio("air_10.0.0.30", {.hostname = "Drugi", .mode = "sta"});
  // Neither a different prefix nor a different extension is picked up: these two files cause no
  // error and no device.
  write("airos/inny_10.0.0.50.json", "{}");
  write("airos/air_10.0.0.51.txt", "{}");
  ojson s = run();
  EXPECT_EQ(s["bledy"], ojson::array());
  auto d =
      rows("SELECT ip, nazwa, producent, model, firmware FROM urzadzenia WHERE typ='antena' ORDER BY id");
  std::vector<std::string> got;
  for (auto& r : d) got.push_back(r["ip"].get<std::string>() + "=" + r["nazwa"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.10=Dziesiąty", "10.0.0.21=Park AP 21",
                                           "10.0.0.22=Park stacja 22", "10.0.0.23=M5 10.0.0.23",
                                           "10.0.0.24=GB stacja 24", "10.0.0.30=Drugi", "10.0.0.9=Dziewiąty",
                                           "air_=Dziwny"}));
  EXPECT_EQ(d[0]["producent"], "Ubiquiti");
  EXPECT_EQ(d[0]["firmware"], "WA.v8.7.11");
  // The empty mode of this radio is stored as ptp, while its name in the list above still carries
  // the role "stacja".
  EXPECT_EQ(dane("10.0.0.24")["mode"], "ptp");
  // Compared as text, not parsed, so member order and the spaces after commas and colons are part
  // of what is checked.
  EXPECT_EQ(
      dev("10.0.0.21")["dane_json"],
      "{\"airos\": true, \"hostname\": \"LiteBeam 5AC\", \"mode\": \"ap-ptp\", \"essid\": \"Park\", "
      "\"freq\": "
      "5180, \"center\": 5180, \"bw\": 20, \"txpower\": 24, \"noise\": -92, \"distance_m\": 1200, \"apmac\": "
      "\"FC:EC:DA:00:00:01\", \"eth_speed\": 1000, \"eth_duplex\": true, \"eth_rx_bytes\": 123456789012, "
      "\"eth_tx_bytes\": 42, \"fw\": \"WA.v8.7.11\", \"stacje\": [], \"zrodlo_airos\": \"air_10.0.0.21.json "
      "(2024-06-01)\"}");
  EXPECT_EQ(dane("10.0.0.30")["zrodlo_airos"], "air_air_10.0.0.30.json (2024-06-01)");
  // Radio sites, one per radio name.
  EXPECT_EQ(
      scalar("SELECT l.nazwa || '|' || l.typ || '|' || l.opis FROM urzadzenia u JOIN lokalizacje l "
             "ON l.id=u.lokalizacja_id WHERE u.ip='10.0.0.21'"),
      "Antena Park AP 21|maszt|Utworzona automatycznie — jedna na radio. Jeśli antena wisi na tym samym "
      "obiekcie co inna, scal lokalizacje.");
  EXPECT_EQ(s["lokalizacje_nowe"], 8);
}

// Each of the first eight files is wrong in one way and must give one message without stopping the
// others. The messages follow file name order, so the indexes below match the order of the write
// calls.
TEST_F(RadioTest, UnreadableFilesAreReportedAndSkipped) {
  write("airos/air_10.0.0.1.json", "\xEF\xBB\xBF{}");
  // 0xC3 opens a two-byte UTF-8 sequence, but a quote follows it instead of a continuation byte.
  write("airos/air_10.0.0.2.json", "{\"host\": {\"hostname\": \"z\xC3\"}}");
  write("airos/air_10.0.0.3.json", "{\"host\": 5}");
  write("airos/air_10.0.0.4.json", "{\"wireless\": {\"sta\": {}}}");
  write("airos/air_10.0.0.5.json", "{\"host\": {\"hostname\": 7}}");
  write("airos/air_10.0.0.6.json", "[1]");
  write("airos/air_10.0.0.7.json", "{\"host\": ");
  write("airos/air_10.0.0.8.json", "{\"interfaces\": [{\"ifname\": \"eth0\", \"status\": []}]}");
  // Null is accepted at every place used here, even as a whole station entry, unlike a value of
  // the wrong type.
  write("airos/air_10.0.0.90.json",
        "{\"host\": null, \"wireless\": {\"sta\": [null, {\"lastip\": null, "
        "\"remote\": null}]}, \"interfaces\": null}");
  ojson s = run();
  // ASSERT stops the test on a wrong count, so the indexing below cannot run past the end.
  ASSERT_EQ(s["bledy"].size(), 8u);
  EXPECT_EQ(s["bledy"][0], "air_10.0.0.1.json: plik zaczyna się znacznikiem BOM");
  EXPECT_EQ(s["bledy"][1], "air_10.0.0.2.json: tekst nie jest poprawnym UTF-8");
  EXPECT_EQ(s["bledy"][2], "air_10.0.0.3.json: host: niewłaściwy typ wartości");
  EXPECT_EQ(s["bledy"][3], "air_10.0.0.4.json: wireless.sta: niewłaściwy typ wartości");
  EXPECT_EQ(s["bledy"][4], "air_10.0.0.5.json: host.hostname: niewłaściwy typ wartości");
  EXPECT_EQ(s["bledy"][5], "air_10.0.0.6.json: dokument nie jest obiektem JSON: niewłaściwy typ wartości");
  // Just the start is compared, because the rest is the detail text for the syntax error.
  EXPECT_TRUE(s["bledy"][6].get<std::string>().starts_with("air_10.0.0.7.json: niepoprawny JSON: "))
      << s["bledy"][6];
  EXPECT_EQ(s["bledy"][7], "air_10.0.0.8.json: interfaces[0].status: niewłaściwy typ wartości");
  EXPECT_EQ(s["urzadzenia_nowe"], 1);  // nulls read as defaults
  EXPECT_EQ(dev("10.0.0.90")["nazwa"], " 10.0.0.90");
  // The errors never reach the closing line.
  EXPECT_EQ(scalar("SELECT opis FROM historia ORDER BY id DESC LIMIT 1").get<std::string>().find("bledy"),
            std::string::npos);
}

TEST_F(RadioTest, CorrectionsAndNotes) {
  // Entries are keyed by radio address. Together they cover a correction on an access point, on
  // its station, on both at once, a changed mode, an empty entry, a note alone, and an address
  // that has no file.
  korekty(R"({"kanaly": {
    "10.0.0.21": {"freq": 5500, "bw": 40, "uwaga": "przestawiono kanał"},
    "10.0.0.22": {"freq": 5200, "bw": 10, "txpower": 10},
    "10.0.0.31": {"freq": 5600},
    "10.0.0.32": {"freq": 5300, "bw": 10},
    "10.0.0.23": {"mode": "ap"},
    "10.0.0.40": {},
    "10.0.0.41": {"uwaga": "wymienić wtyk"},
    "10.0.0.99": {"freq": 1}
  }})");
  radio("10.0.0.21", {.hostname = "AP-21", .sta = {{.lastip = "10.0.0.22"}}});
  radio("10.0.0.22", {.hostname = "STA-22", .mode = "sta", .bw = 20});
  radio("10.0.0.31", {.hostname = "AP-31", .sta = {{.lastip = "10.0.0.32"}}});
  radio("10.0.0.32", {.hostname = "STA-32", .mode = "sta"});
  radio("10.0.0.23", {.hostname = "", .mode = "sta", .essid = "Most", .sta = {{.lastip = "10.0.0.40"}}});
  radio("10.0.0.40", {.hostname = "", .mode = "sta", .speed = "10"});
  radio("10.0.0.41", {.hostname = "R41", .mode = "sta", .speed = 10});
  radio("10.0.0.42", {.hostname = "R42", .mode = "sta", .speed = 100});
  radio("10.0.0.43", {.hostname = "GB43", .devmodel = "GigaBeam Plus", .mode = "sta", .speed = "100"});
  run();
  EXPECT_EQ(dane("10.0.0.21")["freq"], 5500);
  EXPECT_EQ(dane("10.0.0.21")["korekta"], "przestawiono kanał");
  EXPECT_EQ(dev("10.0.0.21")["uwagi"], "przestawiono kanał");
  // The access point's channel wins over the station's own; its bw too when given.
  EXPECT_EQ(dane("10.0.0.22")["freq"], 5500);
  EXPECT_EQ(dane("10.0.0.22")["bw"], 40);
  EXPECT_EQ(dane("10.0.0.22")["txpower"], 10);
  // A correction without uwaga gets this generated text. The note written for the access point is
  // not passed on to its station.
  EXPECT_EQ(dane("10.0.0.22")["korekta"], "zmiana 2024-06-03");
  EXPECT_EQ(dane("10.0.0.32")["freq"], 5600);
  EXPECT_EQ(dane("10.0.0.32")["bw"], 10);
  // A corrected mode makes an access point, the name keeps its role.
  EXPECT_EQ(dev("10.0.0.23")["nazwa"], "Most stacja 23");
  EXPECT_EQ(
      scalar("SELECT count(*) FROM polaczenia WHERE a_id=(SELECT id FROM urzadzenia WHERE ip='10.0.0.23')"),
      1);
  EXPECT_FALSE(dane("10.0.0.40").contains("korekta"));  // an empty entry is ignored
  EXPECT_EQ(dev("10.0.0.40")["uwagi"], "Port eth0 pracuje na 10 Mbit/s — kabel/wtyk do wymiany");
  // The port remark comes first and the note from the corrections is appended after "; ".
  EXPECT_EQ(dev("10.0.0.41")["uwagi"],
            "Port eth0 pracuje na 10 Mbit/s — kabel/wtyk do wymiany; wymienić wtyk");
  // 100 Mbit/s earns a remark on a GigaBeam model, as the next check shows, but not on this one.
  EXPECT_EQ(dev("10.0.0.42")["uwagi"], "");
  EXPECT_EQ(dev("10.0.0.43")["uwagi"], "GigaBeam na porcie 100 Mbit/s — wąskie gardło (port 1G)");
  EXPECT_EQ(count("urzadzenia"), 9);  // a correction without a file adds nothing
}

TEST_F(RadioTest, LinksFromAccessPointsToStations) {
  sql("INSERT INTO wykluczenia(ip) VALUES('10.0.0.45')");
  radio("10.0.0.41", {.hostname = "AP-41",
                      .distance = 1500,
                      .sta = {{.lastip = "10.0.0.42", .remote_distance = 0},
                              {.lastip = "10.0.0.43"},
                              {.lastip = "10.0.0.45"},
                              {.lastip = ""}}});
  // The same station under a second access point gives a second link, since a link belongs to the
  // pair of devices.
  radio("10.0.0.44", {.hostname = "AP-44", .sta = {{.lastip = "10.0.0.42", .remote_distance = 950}}});
  radio("10.0.0.42", {.hostname = "", .mode = "sta", .txpower = 18});
  radio("10.0.0.45", {.hostname = "STA-45", .mode = "sta"});
  ojson s = run();
  EXPECT_EQ(s["polaczenia_nowe"], 2);
  EXPECT_EQ(s["pominiete_wykluczone"], 1);
  auto l = rows(
      "SELECT a_id, a_port, b_id, b_port, typ, parametry_json, uwagi, zrodlo FROM polaczenia ORDER BY id");
  ASSERT_EQ(l.size(), 2u);
  // Values come from both ends: moc_ap is the access point's 24, while moc_sta is the 18 read from
  // the station's own file. The station reports a distance of 0, so the access point's 1500 is
  // used.
  EXPECT_EQ(
      l[0]["parametry_json"],
      "{\"essid\": \"Park\", \"freq\": 5180, \"bw\": 20, \"moc_ap\": 24, \"moc_sta\": 18, \"sygnal_na_ap\": "
      "-60, "
      "\"sygnal_na_sta\": -62, \"mcs_dl\": 7, \"mcs_ul\": 6, \"odleglosc_m\": 1500, \"tryb\": \"ap-ptmp\", "
      "\"pomiar\": \"2024-06-01 (status.cgi)\"}");
  // The station has an empty hostname, so the label shows its address and not the device name
  // built from the essid.
  EXPECT_EQ(l[0]["uwagi"], "AP-41 → 10.0.0.42");
  EXPECT_EQ(l[0]["a_port"], "ath0");
  EXPECT_EQ(l[0]["zrodlo"], "import");
  EXPECT_EQ(ojson::parse(l[1]["parametry_json"].get<std::string>())["odleglosc_m"], 950);
  EXPECT_EQ(scalar("SELECT opis FROM historia WHERE typ='polaczenie' ORDER BY id LIMIT 1"),
            "Łącze z importu: AP-41 → 10.0.0.42");

  // The same files again: no new link, parameters written again.
  sql("UPDATE polaczenia SET parametry_json='{}'");
  // The parameters were blanked just before, so the count of zero "{}" rows below proves that the
  // run wrote them again.
  EXPECT_EQ(run()["polaczenia_nowe"], 0);
  EXPECT_EQ(count("polaczenia"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM polaczenia WHERE parametry_json='{}'"), 0);
}

// A station's own distance counts only when it is given: 0, "" and null take the access point's.
TEST_F(RadioTest, LinkDistanceFallsBackToTheAccessPoint) {
  // Pairs of the reported remote.distance and the expected odleglosc_m. The text "700" counts as
  // given and is stored as text, without conversion to a number.
  const std::vector<std::pair<ojson, ojson>> cases = {
      {0, 1500}, {"", 1500}, {nullptr, 1500}, {950, 950}, {"700", "700"}};
  Doc ap{.hostname = "AP-71", .distance = 1500};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string ip = "10.0.0." + std::to_string(72 + i);
    ap.sta.push_back({.lastip = ip, .remote_distance = cases[i].first});
    radio(ip, {.hostname = "STA-" + ip, .mode = "sta"});
  }
  // Written after the loop because the loop fills ap.sta; an earlier call would save an incomplete
  // station list.
  radio("10.0.0.71", ap);
  EXPECT_EQ(run()["polaczenia_nowe"], static_cast<int>(cases.size()));
  // The label ends with the station name, and addresses 72 to 76 have equal length, so sorting by
  // uwagi returns the rows in the order of cases.
  auto l = rows("SELECT parametry_json FROM polaczenia ORDER BY uwagi");
  ASSERT_EQ(l.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ojson::parse(l[i]["parametry_json"].get<std::string>())["odleglosc_m"], cases[i].second)
        << "remote.distance " << cases[i].first.dump();
}

// Neither GigaBeam lists the other as a station, so the link is inferred from there being exactly
// two of them. The radio of another model does not take part.
TEST_F(RadioTest, GigaBeamBridge) {
  radio("10.0.0.61", {.hostname = "GB-B", .devmodel = "GigaBeam", .mode = ""});
  radio("10.0.0.62", {.hostname = "GB-A", .devmodel = "GigaBeam Plus", .mode = "ap-ptp"});
  radio("10.0.0.63", {.hostname = "LB", .mode = "sta"});
  ojson s = run();
  EXPECT_EQ(s["polaczenia_nowe"], 1);
  auto l = rows("SELECT a_id, b_id, parametry_json, uwagi FROM polaczenia");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["a_id"], dev("10.0.0.62")["id"]);  // end A by the document's own mode
  EXPECT_EQ(l[0]["parametry_json"],
            "{\"pasmo\": \"60 GHz\", \"tryb\": \"ptp\", \"uwaga\": \"para wywnioskowana z modeli (jedyne "
            "GigaBeamy) — "
            "potwierdzić\"}");
  EXPECT_EQ(l[0]["uwagi"], "most 60 GHz GB-A ↔ GB-B");

  // A third GigaBeam: no bridge is refreshed; an excluded one does not count.
  radio("10.0.0.64", {.hostname = "GB-C", .devmodel = "GigaBeam", .mode = ""});
  sql("UPDATE polaczenia SET parametry_json='{}'");
  run();
  // With three candidates the pair is no longer clear, so the blanked parameters stay as they are.
  // The existing link is not deleted.
  EXPECT_EQ(scalar("SELECT parametry_json FROM polaczenia"), "{}");
  sql("INSERT INTO wykluczenia(ip) VALUES('10.0.0.64')");
  run();
  EXPECT_NE(scalar("SELECT parametry_json FROM polaczenia"), "{}");
}

// The same two radios qualify both as access point with station and as a bridge. One link results:
// it keeps the "GB-1 → GB-2" label of the first kind, but its parameters are the bridge's three
// members instead of the twelve of an access point link.
TEST_F(RadioTest, BridgeOverAnAccessPointLink) {
  radio("10.0.0.71",
        {.hostname = "GB-1", .devmodel = "GigaBeam", .mode = "ap-ptp", .sta = {{.lastip = "10.0.0.72"}}});
  radio("10.0.0.72", {.hostname = "GB-2", .devmodel = "GigaBeam", .mode = "sta-ptp"});
  ojson s = run();
  EXPECT_EQ(s["polaczenia_nowe"], 1);
  EXPECT_EQ(scalar("SELECT uwagi FROM polaczenia"), "GB-1 → GB-2");
  EXPECT_EQ(ojson::parse(scalar("SELECT parametry_json FROM polaczenia").get<std::string>()).size(), 3u);
}

TEST_F(RadioTest, ConfirmedSitesAndRadioSites) {
  sql("INSERT INTO lokalizacje(nazwa, typ, opis, potwierdzona) VALUES('Ratusz', 'budynek', 'ręczny', 0)");
  sql("INSERT INTO lokalizacje(nazwa) VALUES('Stara')");
  sql("INSERT INTO urzadzenia(typ, nazwa, ip, lokalizacja_id) VALUES('switch', 'SW', '10.0.0.90', 0), "
      "('kamera', 'K', '10.0.0.91', 2), ('antena', 'Stara antena', '10.0.0.92', NULL), "
      "('antena', 'Park AP 22', '10.0.0.93', NULL)");
  korekty(R"({"lokalizacje_potwierdzone": [
    {"nazwa": "Ratusz", "typ": "maszt", "ip": ["10.0.0.90", "10.0.0.91"]},
    {"nazwa": "Wieża ciśnień", "typ": "maszt", "opis": "potwierdzona w terenie", "ip": ["10.0.0.21"]},
    {"nazwa": "Pusta"}
  ]})");
  radio("10.0.0.21", {.hostname = "", .mode = "ap-ptp"});
  radio("10.0.0.22", {.hostname = "", .mode = "ap-ptp", .essid = "Park"});
  ojson s = run();
  auto l = rows("SELECT id, nazwa, typ, opis, potwierdzona FROM lokalizacje ORDER BY id");
  // Ratusz already existed, so the import uses it for placing devices but leaves its typ, opis and
  // potwierdzona unchanged, although the corrections say "maszt".
  EXPECT_EQ(
      l[0],
      (ojson{{"id", 1}, {"nazwa", "Ratusz"}, {"typ", "budynek"}, {"opis", "ręczny"}, {"potwierdzona", 0}}));
  EXPECT_EQ(l[2], (ojson{{"id", 3},
                         {"nazwa", "Wieża ciśnień"},
                         {"typ", "maszt"},
                         {"opis", "potwierdzona w terenie"},
                         {"potwierdzona", 1}}));
  EXPECT_EQ(l[3]["nazwa"], "Pusta");
  EXPECT_EQ(l[3]["typ"], "inne");
  EXPECT_EQ(dev("10.0.0.90")["lokalizacja_id"], 1);  // 0 counts as no site here
  EXPECT_EQ(dev("10.0.0.91")["lokalizacja_id"], 2);  // a site is kept
  EXPECT_EQ(dev("10.0.0.21")["lokalizacja_id"], 3);
  // Radio sites for every radio without a site; radios named alike share one.
  ojson park = dev("10.0.0.22")["lokalizacja_id"];
  EXPECT_EQ(dev("10.0.0.93")["lokalizacja_id"], park);
  EXPECT_EQ(scalar("SELECT nazwa FROM lokalizacje WHERE id=?", {park}), "Antena Park AP 22");
  EXPECT_EQ(scalar("SELECT nazwa FROM lokalizacje WHERE id=?", {dev("10.0.0.92")["lokalizacja_id"]}),
            "Antena Stara antena");
  EXPECT_EQ(s["lokalizacje_nowe"], 4);  // two confirmed, two radio sites
}

// With a plain file in place of the airos folder the whole radio step is skipped, including its
// corrections: kanaly is a list here, which would fail the run if it were read. With an empty
// folder the step runs on the devices already in the database.
TEST_F(RadioTest, NothingWithoutTheFolderAndStepsRunOnAnEmptyOne) {
  sql("INSERT INTO urzadzenia(typ, nazwa, ip) VALUES('antena', 'A', '10.0.0.92'), ('switch', 'S', "
      "'10.0.0.90')");
  korekty(R"({"lokalizacje_potwierdzone": [{"nazwa": "Ratusz", "ip": ["10.0.0.90"]}], "kanaly": []})");
  write("airos", "not a folder");
  ojson s = run();
  // The catch-all site created by this run is not counted as new.
  EXPECT_EQ(s["lokalizacje_nowe"], 0);
  EXPECT_EQ(scalar("SELECT group_concat(nazwa) FROM lokalizacje"), "Nieprzypisane");

  // The first run put both devices on the catch-all site. Without this reset they would count as
  // placed and the second run would leave them there.
  sql("UPDATE urzadzenia SET lokalizacja_id=NULL");
  std::filesystem::remove(folder_ / "airos");
  std::filesystem::create_directories(folder_ / "airos");
  // Rewritten without kanaly, because the folder now exists and the wrong shape would be rejected.
  korekty(R"({"lokalizacje_potwierdzone": [{"nazwa": "Ratusz", "ip": ["10.0.0.90"]}]})");
  s = run();
  EXPECT_EQ(s["lokalizacje_nowe"], 2);
  EXPECT_EQ(scalar("SELECT l.nazwa FROM urzadzenia u JOIN lokalizacje l ON l.id=u.lokalizacja_id WHERE "
                   "u.ip='10.0.0.90'"),
            "Ratusz");
  EXPECT_EQ(scalar("SELECT l.nazwa FROM urzadzenia u JOIN lokalizacje l ON l.id=u.lokalizacja_id WHERE "
                   "u.ip='10.0.0.92'"),
            "Antena A");
}

TEST_F(RadioTest, CorrectionEntriesOfTheWrongShapeFailTheRun) {
  // The folder must exist, otherwise the radio step is skipped and these entries are not checked.
  std::filesystem::create_directories(folder_ / "airos");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kanaly": []})", "korekty: kanaly nie jest obiektem"},
      {R"({"kanaly": {"10.0.0.1": 5}})", "korekty: kanaly[10.0.0.1] nie jest obiektem"},
      {R"({"kanaly": {"10.0.0.1": {"mode": 1}}})", "korekty: kanaly[10.0.0.1].mode nie jest tekstem"},
      {R"({"lokalizacje_potwierdzone": [5]})", "korekty: lokalizacje_potwierdzone[0] nie jest obiektem"},
      {R"({"lokalizacje_potwierdzone": [{"ip": []}]})",
       "korekty: lokalizacje_potwierdzone[0].nazwa: brak wymaganego pola"},
      {R"({"lokalizacje_potwierdzone": [{"nazwa": "A", "ip": "10.0.0.1"}]})",
       "korekty: lokalizacje_potwierdzone[0].ip nie jest listą"},
      {R"({"lokalizacje_potwierdzone": [{"nazwa": "A", "ip": [1]}]})",
       "korekty: lokalizacje_potwierdzone[0].ip[0] nie jest tekstem"},
  };
  // A valid radio file is present throughout, so the zero counts at the end show that a failing
  // run keeps nothing from it.
  radio("10.0.0.21", {.hostname = "AP"});
  for (const auto& [text, message] : cases) {
    korekty(text);
    try {
      run();
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // Counts cannot be negative, so a sum of zero means that all three tables are empty.
  EXPECT_EQ(count("urzadzenia") + count("historia") + count("lokalizacje"), 0);
}

}  // namespace
}  // namespace kolvarine::importer
