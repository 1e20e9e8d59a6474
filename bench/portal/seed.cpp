/*
 * Fills a database with generated rows for the page benchmarks. seed_register lays down sites,
 * devices, links, history, alerts and discovered devices in that order, handing the new site ids
 * and then the device list from one step to the next. seed_assignments and seed_page_extras work
 * on the devices already stored, so they come after it. Values are derived from the row's index
 * with remainders instead of random numbers, so equal sizes give the same mix, while timestamps
 * are counted back from the current time. Changing a divisor shifts the proportions the benchmarks
 * run on.
 */
#include "bench/portal/seed.hpp"

#include "database/database.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

namespace kolvarine::bench {

namespace {

using database::Connection;

// One block of twenty devices: the mix of a city camera network.
constexpr std::array<std::string_view, 20> kTypes = {
    "kamera", "kamera", "antena", "kamera", "switch", "kamera", "antena", "kamera", "nvr",    "kamera",
    "kamera", "antena", "kamera", "router", "kamera", "antena", "kamera", "switch", "kamera", "zasilanie"};
// Stand in for some of the "zasilanie" devices, so that the rarer types appear in the register
// too.
constexpr std::array<std::string_view, 4> kOtherTypes = {"dekoder", "klawiatura", "komputer", "inne"};
constexpr std::array<std::string_view, 5> kStreets = {"Marszałkowska", "Grójecka", "Puławska", "Targowa",
                                                      "Wolska"};

// Uses the same remainders of i as model(), so maker and model match: change the order in one and
// the other must follow. The returned view points at a string literal, so it outlives the
// temporary array.
std::string_view producent(std::string_view typ, int i) {
  if (typ == "antena") return "Ubiquiti";
  if (typ == "kamera") return std::array<std::string_view, 3>{"Hikvision", "Dahua", "Axis"}[i % 3];
  if (typ == "nvr") return i % 2 ? "Dahua" : "Hikvision";
  if (typ == "switch" || typ == "router") return "MikroTik";
  return "";
}

std::string_view model(std::string_view typ, int i) {
  if (typ == "antena") return i % 2 ? "LiteBeam 5AC Gen2" : "PowerBeam 5AC 500";
  if (typ == "kamera")
    return std::array<std::string_view, 3>{"DS-2CD2143G2-I", "IPC-HFW2431S", "P1455-LE"}[i % 3];
  if (typ == "nvr") return i % 2 ? "NVR5216-16P" : "DS-7616NI-K2";
  if (typ == "switch") return "CRS112-8P-4S";
  if (typ == "router") return "hEX S";
  return "";
}

// Four devices in every fifty are not active, one for each other status. For 1,000 devices that
// makes 20 of each and 920 active.
std::string_view status(int i) {
  switch (i % 50) {
    case 7:
      return "uszkodzone";
    case 19:
      return "naprawa";
    case 23:
      return "magazyn";
    case 41:
      return "zlikwidowane";
    default:
      return "aktywne";
  }
}

std::string ip(int i) { return "127.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// Puts the low 16 bits of i in the last two octets: i = 300 ends in 01:2C. Values repeat after
// 65,536. seed_discovered starts at 0x8000, so its addresses stay apart from those of devices with
// an index below 32,768.
std::string mac(int i) {
  char b[24];
  std::snprintf(b, sizeof b, "02:4B:56:00:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
  return b;
}

// What later steps need to know about a stored device. typ is a view into the constant type
// tables, so copying a Device or growing the vector leaves it valid.
struct Device {
  std::int64_t id;
  std::string_view typ;
  int site;  // index into the sites, -1 for none
};

// Returns the row ids in insertion order; seed_devices uses positions in this vector, not ids, to
// choose a site.
std::vector<std::int64_t> seed_sites(Connection& conn, int count) {
  conn.execute("INSERT OR IGNORE INTO infrastruktury(nazwa, skrot, kolor) VALUES(?,?,?)",
               {"Komunikacja miejska", "KM", "#8a3b12"});
  // The id is looked up by name because INSERT OR IGNORE adds no row when one is already there,
  // and last_insert_rowid would then belong to some other insert.
  const ojson infra2 = conn.scalar("SELECT id FROM infrastruktury WHERE nazwa=?", {"Komunikacja miejska"});
  std::vector<std::int64_t> ids;
  for (int s = 0; s < count; ++s) {
    // Sites form a grid of 15 steps north for each step east: s = 16 lies at 52.205, 20.96. Every
    // 25th site, from s = 24 on, has no longitude, which gives the pages sites without a full
    // position.
    const ojson lat = 52.20 + (s % 15) * 0.005;
    const ojson lon = s % 25 == 24 ? ojson(nullptr) : ojson(20.95 + (s / 15) * 0.01);
    const std::string nazwa =
        "Skrzyżowanie " + std::string(kStreets[s % kStreets.size()]) + " " + std::to_string(s + 1);
    // One site in four has a description, one in six is unconfirmed, and one in three, where s % 3
    // is 2, belongs to the second infrastructure.
    conn.execute(
        "INSERT INTO lokalizacje(nazwa, typ, adres, lat, lon, opis, potwierdzona, infrastruktura_id) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {nazwa, std::string(database::TYPY_LOKALIZACJI[s % 5]),
         "ul. " + std::string(kStreets[s % kStreets.size()]) + " " + std::to_string(s * 3 + 1), lat, lon,
         s % 4 ? "" : "Klucz do szafki w dyżurce", s % 6 ? 1 : 0, s % 3 == 2 ? infra2 : ojson(1)});
    ids.push_back(conn.last_insert_rowid());
  }
  return ids;
}

std::vector<Device> seed_devices(Connection& conn, int count, const std::vector<std::int64_t>& sites) {
  std::vector<Device> devices;
  for (int i = 0; i < count; ++i) {
    std::string_view typ = kTypes[i % kTypes.size()];
    // The last place of each block of twenty stays "zasilanie" in even blocks and takes a rarer
    // type in odd ones: i = 19 is unchanged, i = 39 becomes "dekoder" and i = 79 "klawiatura". The
    // cycle repeats after 160 devices.
    if (typ == "zasilanie" && (i / 20) % 2) typ = kOtherTypes[(i / 40) % kOtherTypes.size()];
    const std::string_view st = status(i);
    // Devices in store have no site. The check for an empty list also keeps the remainder from
    // dividing by zero.
    const int site = (st == "magazyn" || sites.empty()) ? -1 : i % static_cast<int>(sites.size());
    // The name holds the site's position and the device's number, both from 1, with 0 for no site:
    // device 0 is CAM-1-1, and device 23, in store, is CAM-0-24.
    const std::string nazwa = std::string(typ == "antena"   ? "AP"
                                          : typ == "kamera" ? "CAM"
                                                            : "URZ") +
                              "-" + std::to_string(site + 1) + "-" + std::to_string(i + 1);
    const std::string uwagi =
        i % 37 != 0 ? "" : (typ == "kamera" ? "Zaparowany obiektyw, do czyszczenia" : "Głośny wentylator");
    // A device is given its infrastructure by the same site % 3 == 2 test as in seed_sites, so it
    // agrees with its site. The two tests have to change together.
    conn.execute(
        "INSERT INTO urzadzenia(typ, nazwa, producent, model, numer_seryjny, mac, ip, maska, brama, firmware,"
        " status, lokalizacja_id, uwagi, dane_json, zrodlo, infrastruktura_id) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {std::string(typ), nazwa, std::string(producent(typ, i)), std::string(model(typ, i)),
         "SN" + std::to_string(100000 + i), mac(i), ip(i), "255.0.0.0", "127.20.0.1",
         typ == "antena" ? "WA.v8.7.11" : "V5.7." + std::to_string(i % 10), std::string(st),
         site < 0 ? ojson(nullptr) : ojson(sites[static_cast<std::size_t>(site)]), uwagi,
         typ == "kamera" ? R"({"rozdzielczosc": "2688x1520"})" : "{}", i % 3 ? "odkrywanie" : "reczne",
         site >= 0 && site % 3 == 2 ? 2 : 1});
    // The id must be read right after the insert, before another row is added on this connection.
    devices.push_back({conn.last_insert_rowid(), typ, site});
  }
  return devices;
}

// Sorts devices into antennas, cameras and network equipment, then makes the radio links between
// antennas and fills up to count with links from cameras to equipment. Other types get no links.
// radio should not exceed count; the caller limits it.
void seed_links(Connection& conn, const std::vector<Device>& devices, int count, int radio) {
  std::vector<std::int64_t> anteny, kamery, infra;
  for (const Device& d : devices) {
    if (d.typ == "antena")
      anteny.push_back(d.id);
    else if (d.typ == "kamera")
      kamery.push_back(d.id);
    else if (d.typ == "switch" || d.typ == "nvr" || d.typ == "router")
      infra.push_back(d.id);
  }
  const auto insert = [&](std::int64_t a, std::int64_t b, std::string_view typ, const std::string& params,
                          std::string_view stan) {
    conn.execute(
        "INSERT INTO polaczenia(a_id, a_port, b_id, b_port, typ, parametry_json, stan) VALUES(?,?,?,?,?,?,?)",
        {a, "eth0", b, "eth0", std::string(typ), params, std::string(stan)});
  };
  int made = 0;
  const auto n_ant = static_cast<int>(anteny.size());
  // Each antenna is joined to its neighbour, then in the next round to the one after it. With 4
  // antennas, k = 0 joins 0 and 1, k = 3 joins 3 and 0, and k = 4 joins 0 and 2. The ends differ
  // while k is below n_ant * (n_ant - 1). Fewer than two antennas make no radio links.
  for (int k = 0; k < radio && n_ant >= 2; ++k, ++made) {
    const std::int64_t a = anteny[static_cast<std::size_t>(k % n_ant)];
    const std::int64_t b = anteny[static_cast<std::size_t>((k + 1 + k / n_ant) % n_ant)];
    // Modulation 2..9 in both directions: about a third of the links come out weak.
    const int dl = 2 + (k * 5) % 8, ul = 2 + (k * 3) % 8;
    // For k = 1 this gives modulation 7 and 5, signals of -53 and -55, and frequency 5200. The
    // different cycle lengths keep the links from all looking alike.
    const std::string params = "{\"mcs_dl\": " + std::to_string(dl) + ", \"mcs_ul\": " + std::to_string(ul) +
                               ", \"sygnal_na_ap\": " + std::to_string(-52 - k % 25) +
                               ", \"sygnal_na_sta\": " + std::to_string(-54 - k % 23) +
                               ", \"freq\": " + std::to_string(5180 + 20 * (k % 8)) + ", \"szerokosc\": 20}";
    insert(a, b, "radio", params, k % 20 == 13 ? "nieaktywne" : "aktywne");
  }
  constexpr std::array<std::string_view, 3> kOther = {"utp", "swiatlowod", "logiczne"};
  // Counts on from the radio links made, not from those asked for, so missing radio links are
  // replaced by other kinds and the total still reaches count. Without cameras or equipment it
  // stops, which also avoids a remainder by zero.
  for (int k = 0; made < count && !kamery.empty() && !infra.empty(); ++k, ++made) {
    insert(kamery[static_cast<std::size_t>(k) % kamery.size()],
           infra[static_cast<std::size_t>(k) % infra.size()],
           kOther[static_cast<std::size_t>(k) % kOther.size()], "{}", "aktywne");
  }
}

void seed_history(Connection& conn, const std::vector<Device>& devices, int count) {
  constexpr std::array<std::string_view, 5> kTyp = {"edycja", "dodanie", "status", "monitor", "import"};
  for (int k = 0; k < count; ++k) {
    const std::string_view typ = kTyp[static_cast<std::size_t>(k) % kTyp.size()];
    // Every fifth entry is a network scan that refers to no device. With 1,000 devices, k = 3
    // reports 997 answers.
    if (typ == "monitor") {
      database::log_history(conn, typ,
                            "Skan sieciowy: odpytano " + std::to_string(devices.size()) + ", odpowiedziało " +
                                std::to_string(devices.size() - static_cast<std::size_t>(k % 40)),
                            "harmonogram");
      continue;
    }
    database::HistoryRefs refs;
    // The step of 7 spreads entries over the whole list instead of its beginning. With no devices
    // the entry is written without a reference.
    if (!devices.empty()) refs.urzadzenie_id = devices[static_cast<std::size_t>(k * 7) % devices.size()].id;
    // Only edits carry the values before and after the change.
    if (typ == "edycja") {
      refs.przed = ojson{{"uwagi", ""}};
      refs.po = ojson{{"uwagi", "Wymieniony zasilacz"}};
    }
    database::log_history(conn, typ, "Zmiana " + std::to_string(k + 1), k % 2 ? "admin" : "technik", refs);
  }
  // Spread the entries over the past weeks, the newest last.
  conn.execute("UPDATE historia SET ts = datetime('now', 'localtime', printf('-%d minutes', (? - id) * 7))",
               {conn.scalar("SELECT MAX(id) FROM historia")});
}

// Needs the stored devices, as each alert refers to one; with an empty list it adds nothing.
void seed_alerts(Connection& conn, const std::vector<Device>& devices, int count) {
  struct Kind {
    std::string_view kategoria, waga, bylo, jest, opis;
  };
  constexpr std::array<Kind, 5> kKinds = {{
      {"offline", "alarm", "online", "brak", "Urządzenie nie odpowiada"},
      {"sygnal", "uwaga", "-58", "-71", "Sygnał słabszy o 13 dB"},
      {"mcs", "uwaga", "", "MCS 3/4", "Niska modulacja łącza"},
      {"restart", "info", "", "uptime 340 s", "Urządzenie uruchomiło się ponownie"},
      {"pamiec", "uwaga", "", "6 %", "Mało wolnego miejsca na dysku"},
  }};
  for (int k = 0; k < count && !devices.empty(); ++k) {
    // Takes every third device while the kind changes each time. With 1,000 devices the same pair
    // of device and kind, and so the same klucz, first returns at k = 1000.
    const Device& d = devices[static_cast<std::size_t>(k * 3) % devices.size()];
    const Kind& kind = kKinds[static_cast<std::size_t>(k) % kKinds.size()];
    const std::string klucz = std::to_string(d.id) + ":" + std::string(kind.kategoria);
    // One alert in six is closed, so 300 alerts leave 250 open.
    const bool otwarty = k % 6 != 5;
    // The first occurrence is always earlier than the last, since k * 11 + 60 exceeds k * 5: for k
    // = 10 they lie 170 and 50 minutes back. Higher k means an older alert.
    conn.execute(
        "INSERT INTO alerty(klucz, urzadzenie_id, kategoria, waga, opis, bylo, jest, stan, pierwszy_ts,"
        " ostatni_ts, wystapien, zamknal) VALUES(?,?,?,?,?,?,?,?,"
        " datetime('now','localtime', ?), datetime('now','localtime', ?), ?, ?)",
        {klucz, d.id, std::string(kind.kategoria), std::string(kind.waga), std::string(kind.opis),
         std::string(kind.bylo), std::string(kind.jest), otwarty ? "otwarty" : "zamkniety",
         "-" + std::to_string(k * 11 + 60) + " minutes", "-" + std::to_string(k * 5) + " minutes", 1 + k % 9,
         otwarty ? "" : "system"});
  }
}

void seed_discovered(Connection& conn, int count) {
  for (int k = 0; k < count; ++k) {
    const bool kamera = k % 3 != 0;
    // Addresses start at 127.30, apart from the 127.20 of registered devices, so these do not look
    // like devices already in the register. Every tenth one is rejected.
    conn.execute(
        "INSERT INTO odkryte(ip, mac, producent, typ_sugestia, model, numer_seryjny, firmware, "
        "nazwa_sugestia,"
        " dowody_json, widzen, stan) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
        {"127.30." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1), mac(0x8000 + k),
         kamera ? "Hikvision" : "Ubiquiti", kamera ? "kamera" : "antena",
         kamera ? "DS-2CD1043G0-I" : "NanoStation 5AC", "DX" + std::to_string(5000 + k), "V5.6.3",
         kamera ? "Kamera " + std::to_string(k) : "AP " + std::to_string(k), R"(["sadp", "http"])", 1 + k % 4,
         k % 10 == 9 ? "odrzucone" : "nowe"});
  }
}

}  // namespace

// Creates the schema itself, so it also works on a path where the caller has not done so. All
// steps share one connection. Meant for a database without devices: a second run would add another
// set of rows.
void seed_register(const std::string& db_path, const SeedSizes& sizes) {
  database::init_db(db_path);
  database::db(db_path, [&](Connection& conn) {
    const std::vector<std::int64_t> sites = seed_sites(conn, sizes.sites);
    const std::vector<Device> devices = seed_devices(conn, sizes.devices, sites);
    // Limits the radio links to the total, as seed_links does not check this itself.
    seed_links(conn, devices, sizes.links, std::min(sizes.radio_links, sizes.links));
    seed_history(conn, devices, sizes.history);
    seed_alerts(conn, devices, sizes.alerts);
    seed_discovered(conn, sizes.discovered);
  });
}

// Gives each chosen host per_host channels, numbered from 1. The devices must be seeded first,
// since hosts and cameras are read from the table.
void seed_assignments(const std::string& db_path, int hosts, int per_host) {
  database::db(db_path, [&](Connection& conn) {
    // typ<>'nvr' is 0 for recorders, so they sort first and other types that are not cameras fill
    // the rest. Of 1,000 seeded devices 50 are recorders, so 80 hosts means those and 30 others,
    // whose channels are stored as "dekoder".
    const database::Rows host_rows = conn.query(
        "SELECT id, typ FROM urzadzenia WHERE typ<>'kamera' ORDER BY typ<>'nvr', id LIMIT ?", {hosts});
    const database::Rows cameras = conn.query("SELECT id, ip FROM urzadzenia WHERE typ='kamera' ORDER BY id");
    // Runs on across hosts, so cameras are handed out in turn and start again from the first only
    // when all have been used.
    std::size_t next = 0;
    for (const auto& h : host_rows) {
      const std::string typ = h["typ"] == "nvr" ? "nvr" : "dekoder";
      for (int n = 1; n <= per_host; ++n) {
        // Every fifth channel shows a camera outside the register: no id and an address in
        // 127.31.0. With ten channels per host these are 5 and 10, and next moves on by 8. Having
        // no cameras makes every channel such a one and avoids a remainder by zero.
        const bool outside = n % 5 == 0 || cameras.empty();
        const ojson kamera_id = outside ? ojson(nullptr) : cameras[next % cameras.size()]["id"];
        const ojson kamera_ip =
            outside ? ojson("127.31.0." + std::to_string(n)) : cameras[next % cameras.size()]["ip"];
        if (!outside) ++next;
        conn.execute(
            "INSERT INTO przypisania(typ, kamera_id, kamera_ip, host_id, numer, nazwa, strumien, online, "
            "zrodlo)"
            " VALUES(?,?,?,?,?,?,?,?,?)",
            {typ, kamera_id, kamera_ip, h["id"], n, "Kanał " + std::to_string(n), "główny",
             n % 7 ? "tak" : "nie", "import"});
      }
    }
  });
}

void seed_page_extras(const std::string& db_path, const PageExtras& extras) {
  database::db(db_path, [&](Connection& conn) {
    // Clears the statuses given by seed_devices first, so that the two updates below alone decide
    // how many devices are out of use.
    conn.execute("UPDATE urzadzenia SET status = 'aktywne' WHERE status != 'aktywne'");
    // The first devices by id are liquidated (spread over the past months), the next ones go to
    // store, repair and broken in turn.
    conn.execute(
        "UPDATE urzadzenia SET status = 'zlikwidowane', "
        "zmodyfikowano = datetime('now', 'localtime', printf('-%d hours', id * 5)) "
        "WHERE id IN (SELECT id FROM urzadzenia ORDER BY id LIMIT ?)",
        {extras.liquidated});
    // OFFSET skips the liquidated devices, so the groups do not overlap. With 150 liquidated and
    // 300 out of service, this takes the 151st to the 450th device by id.
    conn.execute(
        "UPDATE urzadzenia SET status = CASE id % 3 WHEN 0 THEN 'magazyn' WHEN 1 THEN 'naprawa' "
        "ELSE 'uszkodzone' END WHERE id IN (SELECT id FROM urzadzenia ORDER BY id LIMIT ? OFFSET ?)",
        {extras.out_of_service, extras.liquidated});
    constexpr std::array<std::string_view, 8> kAkcje = {
        "login",         "logout",         "urzadzenie_zapisane", "zmiana_statusu",
        "przeniesienie", "login_nieudany", "monitor_start",       "raport_pdf"};
    for (int k = 0; k < extras.audit; ++k) {
      const std::string_view akcja = kAkcje[static_cast<std::size_t>(k) % kAkcje.size()];
      // Login entries carry an address and no details; the others name a device and leave the
      // address empty.
      const bool logowanie = akcja == "login" || akcja == "logout" || akcja == "login_nieudany";
      // The age falls as k grows, so rows are in order of time: of 20,000 entries the first is
      // 20,000 minutes old and the last one minute.
      conn.execute(
          "INSERT INTO audyt(ts, uzytkownik, akcja, szczegoly, ip) VALUES("
          "datetime('now', 'localtime', printf('-%d minutes', ?)), ?, ?, ?, ?)",
          {extras.audit - k, k % 3 ? "kierownik" : "technik", std::string(akcja),
           logowanie ? "" : "urządzenie " + std::to_string(k % 1000 + 1),
           logowanie ? "127.0.0." + std::to_string(k % 200 + 1) : ""});
    }
    // Writes a type that seed_history does not use, so the number of these entries is exactly
    // rare_history.
    for (int k = 0; k < extras.rare_history; ++k)
      database::log_history(conn, "likwidacja", "Likwidacja " + std::to_string(k + 1), "kierownik");
    // Adds the extra range to the stored ones after a comma instead of replacing them. If the
    // stored value is not text, the extra range stands alone; if the row is absent, the update
    // changes nothing.
    const ojson zakresy = conn.scalar("SELECT wartosc FROM ustawienia WHERE klucz = 'zakresy_ip'");
    conn.execute(
        "UPDATE ustawienia SET wartosc = ? WHERE klucz = 'zakresy_ip'",
        {(zakresy.is_string() ? zakresy.get<std::string>() + ", " : std::string()) + extras.extra_range});
  });
}

}  // namespace kolvarine::bench
