// The monitoring scan: preparation, polling, the write phase with the evaluation of radios,
// recorders and cameras, the closing of stale alerts, the history line and the retention.
#include "lib/json_read.hpp"
#include "lib/timefmt.hpp"
#include "lib/utf8.hpp"
#include "monitor/detail.hpp"
#include "monitor/klienci.hpp"
#include "monitor/monitor.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <unordered_map>

namespace kolvarine::monitor {

namespace {

namespace dbm = kolvarine::database;
using dbm::Connection;

// The whole value of a real as decimal text (truncated toward zero), whatever its size.
std::string calk(double v) {
  // Values that fit in 64 bits take the integer route. The others are printed with "%.0f", where
  // the largest double has 309 digits, so the buffer of 400 is wide enough.
  if (auto w = wartosc_calkowita(v)) return std::to_string(*w);
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : 0)
               : std::string();
}

std::string vt(const ojson& v) { return value_text(v); }

// Limits from the settings, each in its own unit: mcs is an index, sygnal and lancuchy are in dB,
// pamiec is a percentage and czas is in minutes.
struct Progi {
  std::int64_t mcs, sygnal, lancuchy, pamiec, czas;
};

// Settings read once per scan. The logins and passwords are the shared ones; a recorder or camera
// may override them in its technical data.
struct Ustawienia {
  Progi progi;
  std::string airos_login, airos_haslo, nvr_login, nvr_haslo, kamera_haslo;
};

// What one device answered in the polling phase.
struct Odpowiedz {
  // Nothing means no answer; a value may still be an error record, so jest_bledem has to be asked
  // before it is used.
  std::optional<ojson> wynik;          // airos_status / nvr_status
  // Three states: answered, did not answer, and empty when there is no result, which zapisz counts
  // as skipped.
  std::optional<bool> ping;            // every other type
  std::optional<ojson> identyfikacja;  // kamera_info
};

// The technical data of a device: the object in dane_json ("{}" when empty), or nothing when the
// text is no JSON object.
std::optional<ojson> dane_urzadzenia(const ojson& row) {
  std::string txt = json::member_text(row, "dane_json");
  // An empty text counts as an empty object and may later be written. Only unreadable text yields
  // nothing, which the callers carry as dane_ok = false so that the text is not overwritten.
  if (txt.empty()) txt = "{}";
  auto parsed = try_parse_json(txt);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// An own credential of the device's technical data: counts only when it is a non-empty text.
std::string wlasne(const ojson& dane, const char* key) {
  return json::string_or_empty(json::member(dane, key));
}

std::int64_t id_of(const ojson& row) { return json::member(row, "id").get<std::int64_t>(); }

// Clock text "YYYY-MM-DD[T ]HH:MM:SS" (first 19 characters) as seconds of a naive wall clock;
// nothing when it is no such date and time.
std::int64_t dni_od_epoki(std::int64_t y, unsigned m, unsigned d) {
  // Days since the epoch in the Gregorian calendar. The year is taken to begin in March, so
  // January and February belong to the year before and a leap day falls at the very end. Years are
  // then grouped in eras of 400, each 146097 days long.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0, 1 April gives (153 + 2) / 5 = 31, and 1
  // January gives (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day zero to the epoch. For 1 January 1970 the era is 4 and doe is 135080,
  // so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> zegar(std::string_view txt) {
  // The length is checked before any fixed position is read. Whatever follows the 19th character,
  // such as fractions or a zone, is ignored.
  if (txt.size() < 19) return std::nullopt;
  txt = txt.substr(0, 19);
  // Reads n digits by hand, so that signs and spaces are rejected where a library parser might
  // accept them.
  auto cyfry = [&](std::size_t from, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (txt[i] < '0' || txt[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(txt[i] - '0');
    }
    return v;
  };
  if (txt[4] != '-' || txt[7] != '-' || (txt[10] != 'T' && txt[10] != ' ') || txt[13] != ':' ||
      txt[16] != ':')
    return std::nullopt;
  auto y = cyfry(0, 4), mo = cyfry(5, 2), d = cyfry(8, 2), h = cyfry(11, 2), mi = cyfry(14, 2),
       s = cyfry(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // The month must be in range before it indexes the table of month lengths below. Second 60 is
  // refused as well.
  if (*y < 1 || *mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  static constexpr std::array<unsigned, 12> dni{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The year 2000 divides by 400 and has 29 February days; 1900 divides by 100 only and has 28.
  const bool przestepny = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const unsigned max_d = dni[*mo - 1] + ((*mo == 2 && przestepny) ? 1 : 0);
  if (*d > max_d) return std::nullopt;
  return dni_od_epoki(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s;
}

// The server's local wall clock in the same naive seconds.
std::int64_t zegar_serwera() {
  // Local time without a zone, on the same scale as zegar, so subtracting the two compares what
  // the two clocks display.
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return dni_od_epoki(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// One object serves one scan: przygotuj loads settings and devices, odpytaj asks the devices,
// zapisz stores the results. urz_[i] and odpowiedzi_[i] belong together and po_ip_ points into
// urz_, so urz_ must not change after przygotuj. Devices are polled before the write transaction
// opens, so slow ones do not hold the database lock.
class Skan {
 public:
  Skan(ZrodloMonitora& zrodlo, const std::string& user,
       const std::optional<std::set<std::string>>& tylko_typy, const std::string& path)
      : zrodlo_(zrodlo), user_(user), path_(path) {
    // An empty set means the same as none: devices of all types take part.
    if (tylko_typy && !tylko_typy->empty()) tylko_typy_ = *tylko_typy;
  }

  ojson run() {
    przygotuj();
    odpytaj();
    _ustaw_postep("zapis wyników");
    dbm::db(path_, [&](Connection& conn) {
      zapisz(conn);
      // Runs after zapisz because zmiana_pomiarow_ is final only once the retention at the end of
      // zapisz has pruned old rows.
      detail::zatwierdz_pomiary(conn, path_, zmiana_pomiarow_);
    });
    // The summary is moved out and the collected keys and links are not cleared, so run is meant
    // to be called once per object.
    return std::move(wynik_);
  }

 private:
  // Used by both odpytaj and zapisz. The two must agree, or a device that was not asked would be
  // recorded as one that did not answer.
  bool bierze_udzial(const ojson& row) const {
    return !tylko_typy_ || tylko_typy_->contains(json::member_text(row, "typ"));
  }

  // ---- preparation ---------------------------------------------------------------------------

  void przygotuj() {
    auto& u = ust_;
    // Thresholds are read before polling starts, so a setting changed during the scan does not
    // make devices be judged by different limits.
    u.progi.mcs = dbm::get_int("prog_mcs", 5, path_);
    u.progi.sygnal = dbm::get_int("prog_sygnal_db", 15, path_);
    u.progi.lancuchy = dbm::get_int("prog_lancuchy_db", 6, path_);
    u.progi.pamiec = dbm::get_int("prog_pamiec_proc", 10, path_);
    u.progi.czas = dbm::get_int("prog_czas_min", 5, path_);
    u.airos_login = dbm::get_setting("airos_login", "", path_);
    u.airos_haslo = dbm::get_setting("airos_haslo", "", path_);
    u.nvr_login = dbm::get_setting("nvr_login", "admin", path_);
    u.nvr_haslo = dbm::get_setting("nvr_haslo", "", path_);
    u.kamera_haslo = dbm::get_setting("kamera_haslo", "", path_);

    wynik_ = ojson::object();
    wynik_["start"] = timefmt::now_text();
    wynik_["zrodlo"] = zrodlo_.nazwa();
    // The counters have to start as integers, because dodaj reads the old value as one and would
    // throw on null.
    for (const char* k :
         {"odpytane", "odpowiedzialo", "bez_odpowiedzi", "pominiete", "nowe_alerty", "zamkniete"})
      wynik_[k] = 0;
    wynik_["zmiany"] = ojson::array();

    dbm::db(path_, [&](Connection& conn) {
      urz_ = conn.query("SELECT * FROM urzadzenia WHERE status = 'aktywne' ORDER BY typ, ip, id");
      for (const auto& row : urz_) {
        const std::string ip = json::member_text(row, "ip");
        // Stores a pointer to the row, not a copy. When several devices share an address, the last
        // one in the query's order wins.
        if (!ip.empty()) po_ip_[ip] = &row;
      }
      // Neither end is filtered by device status, so a partner may be a device that is not in
      // urz_. daleka_nazwa then shows its address instead of a name.
      const auto rows = conn.query(
          "SELECT a.ip AS a_ip, b.ip AS b_ip FROM polaczenia p JOIN urzadzenia a ON a.id = p.a_id "
          "JOIN urzadzenia b ON b.id = p.b_id WHERE p.typ = 'radio' AND p.stan = 'aktywne'");
      for (const auto& row : rows) {
        const ojson& a = dbm::column(row, 0);
        const ojson& b = dbm::column(row, 1);
        const std::string at = a.is_string() ? a.get<std::string>() : (a.is_null() ? "" : value_text(a));
        const std::string bt = b.is_string() ? b.get<std::string>() : (b.is_null() ? "" : value_text(b));
        // A link is entered from both ends: a link between A and B gives A the partner B and B the
        // partner A. The set absorbs duplicate links.
        linki_[at].insert(bt);
        linki_[bt].insert(at);
      }
    });
  }

  // ---- polling -------------------------------------------------------------------------------

  void odpytaj() {
    // One slot per device, also for types left out of this scan, so that the index stays shared
    // with urz_.
    odpowiedzi_.resize(urz_.size());
    const std::string n = std::to_string(urz_.size());
    for (std::size_t i = 0; i < urz_.size(); ++i) {
      const ojson& row = urz_[i];
      if (!bierze_udzial(row)) continue;
      const std::string ip = json::member_text(row, "ip");
      // The number is the position among all active devices. When some types are left out, the
      // progress therefore jumps, for example from 3/12 to 7/12.
      _ustaw_postep(std::to_string(i + 1) + "/" + n + " " + ip);
      auto dane_opt = dane_urzadzenia(row);
      if (!dane_opt) {
        detail::logger().warn("urządzenie {}: dane techniczne nie są obiektem JSON, odczytane jako puste",
                              id_of(row));
      }
      const ojson dane = dane_opt ? std::move(*dane_opt) : ojson::object();
      const std::string typ = json::member_text(row, "typ");
      Odpowiedz& odp = odpowiedzi_[i];
      if (typ == "antena") {
        odp.wynik = zrodlo_.airos_status(ip, ust_.airos_login, ust_.airos_haslo);
      } else if (typ == "nvr") {
        // Login and password fall back to the settings independently, so a device may override
        // just one of them.
        const std::string login = wlasne(dane, "login");
        const std::string haslo = wlasne(dane, "haslo");
        odp.wynik = zrodlo_.nvr_status(ip, login.empty() ? ust_.nvr_login : login,
                                       haslo.empty() ? ust_.nvr_haslo : haslo,
                                       json::member_text(row, "producent"), json::member_text(row, "model"));
      } else {
        // Without an address the ping stays empty, and the device is later counted as skipped
        // rather than offline.
        if (!ip.empty()) odp.ping = zrodlo_.ping(ip);
        // The comparison with true is false for an empty optional too, so only a camera that
        // answered is asked to identify itself.
        if (odp.ping == true && typ == "kamera") {
          const std::string login = wlasne(dane, "login");
          std::string haslo = wlasne(dane, "haslo");
          if (haslo.empty()) haslo = ust_.kamera_haslo;
          // No identification is tried without a password, whether the device's own or the shared
          // one.
          if (!haslo.empty()) {
            odp.identyfikacja = zrodlo_.kamera_info(
                ip, login.empty() ? "admin" : login, haslo, json::member_text(row, "producent"),
                json::member_text(row, "model"), onvif_xaddr_z_danych(dane));
          }
        }
      }
    }
  }

  // ---- write phase ---------------------------------------------------------------------------

  void dodaj(const char* licznik) { wynik_[licznik] = wynik_[licznik].get<std::int64_t>() + 1; }

  // The single place where the scan adds measurement rows; an insert made elsewhere would be
  // missing from zmiana_pomiarow_.
  void pomiar(Connection& conn, std::int64_t id, std::string_view rodzaj, int ok,
              const std::string& wartosci) {
    conn.execute("INSERT INTO pomiary (urzadzenie_id, rodzaj, ok, wartosci_json) VALUES (?, ?, ?, ?)",
                 {id, std::string(rodzaj), ok, wartosci});
    ++zmiana_pomiarow_;
  }

  // Raises an alert by key and remembers the key; true when the row is new.
  bool podnies(Connection& conn, const std::string& klucz, std::optional<std::int64_t> urz_id,
               std::string_view kategoria, std::string_view waga, const std::string& opis, const ojson& bylo,
               const ojson& jest) {
    // The key is remembered even when the alert is already open. The closing step gets this set
    // and can tell conditions that still hold from those that are gone. Keys begin with the device
    // id and a colon, matching the prefixes collected in zapisz.
    aktywne_.insert(klucz);
    const bool nowy = _alert(conn, klucz, urz_id, kategoria, waga, opis, bylo, jest);
    if (nowy) dodaj("nowe_alerty");
    return nowy;
  }

  void zmiana(std::string txt) { wynik_["zmiany"].push_back(std::move(txt)); }

  // Turns each stored answer into a measurement, alerts and counters. A device ends up as skipped,
  // or as asked and then either answered or not. A skipped radio or recorder has already been
  // counted in odpytane.
  void zapisz(Connection& conn) {
    // The write lock from the first statement on: the counts of the closing see no other writer.
    conn.execute_script("BEGIN IMMEDIATE");
    std::vector<std::string> prefiksy;
    for (std::size_t i = 0; i < urz_.size(); ++i) {
      const ojson& row = urz_[i];
      if (!bierze_udzial(row)) continue;
      // The colon is part of the prefix, so that device 1 does not also match the keys of device
      // 12.
      prefiksy.push_back(std::to_string(id_of(row)) + ":");
      // The technical data as they stand now, under the write lock: a change stored while the
      // devices were polled (an accepted channel) is kept, and the channel check expects it.
      const auto teraz = conn.query_one("SELECT dane_json FROM urzadzenia WHERE id = ?", {id_of(row)});
      // If the device's row has gone since the preparation, the copy loaded then is used.
      auto dane_opt = dane_urzadzenia(teraz ? *teraz : row);
      const bool dane_ok = dane_opt.has_value();
      ojson dane = dane_ok ? std::move(*dane_opt) : ojson::object();
      const std::string typ = json::member_text(row, "typ");
      const Odpowiedz& odp = odpowiedzi_[i];
      if (typ == "antena" || typ == "nvr") {
        dodaj("odpytane");
        if (!odp.wynik || jest_bledem(*odp.wynik)) {
          // The source decides whether silence means skipped. An error record is a real reply
          // about a failure, so it goes on to be counted as unanswered.
          if (!odp.wynik && zrodlo_.brak_to_pominiecie()) {
            dodaj("pominiete");
            continue;
          }
          dodaj("bez_odpowiedzi");
          ojson b = ojson::object();
          b["blad"] = odp.wynik ? tekst_bledu(*odp.wynik) : std::string("brak odpowiedzi");
          // Failures are measurements too: ok is 0 and the values hold the reason.
          pomiar(conn, id_of(row), typ == "antena" ? "airos" : "nvr", 0, to_json_text(b, true));
          offline(conn, row, odp.wynik);
          continue;
        }
        dodaj("odpowiedzialo");
        if (typ == "antena") {
          const ojson p = _z_airos(*odp.wynik);
          pomiar(conn, id_of(row), "airos", 1, to_json_text(p));
          // The raw answer is passed along with the reduced one because radio needs the device
          // model and must know whether a station list was sent, which p does not show.
          radio(conn, row, dane, dane_ok, *odp.wynik, p);
        } else {
          rejestrator(conn, row, *odp.wynik);
        }
        continue;
      }
      if (!odp.ping) {
        dodaj("pominiete");
        continue;
      }
      dodaj("odpytane");
      if (*odp.ping) {
        dodaj("odpowiedzialo");
        pomiar(conn, id_of(row), "ping", 1, "{}");
        conn.execute("UPDATE urzadzenia SET ostatnio_widziano = datetime('now', 'localtime') WHERE id = ?",
                     {id_of(row)});
        identyfikacja(conn, row, dane, dane_ok, odp.identyfikacja);
      } else {
        dodaj("bez_odpowiedzi");
        pomiar(conn, id_of(row), "ping", 0, "{}");
        // A ping carries no reason, so there is no error record to pass on.
        offline(conn, row, std::nullopt);
      }
    }
    zamknij(conn, prefiksy);
  }

  // Shared by all device types. Radios and recorders get the error text appended when there is
  // one; the others get a note that the ping failed. The key holds only the device id and the
  // kind, so repeated failures refer to the same alert.
  void offline(Connection& conn, const ojson& row, const std::optional<ojson>& wynik) {
    const std::string typ = json::member_text(row, "typ");
    const std::string id = std::to_string(id_of(row));
    std::string opis =
        json::member_text(row, "nazwa") + " (" + json::member_text(row, "ip") + ") nie odpowiada";
    std::string jest = "brak";
    if (typ == "antena" || typ == "nvr") {
      if (wynik) opis += " — " + tekst_bledu(*wynik);
      if (typ == "antena") jest = "brak odpowiedzi";
    } else {
      opis += " na ping";
    }
    podnies(conn, id + ":offline", id_of(row), "offline", "alarm", opis, "online", jest);
  }

  // The name of the device at a station or partner address, or the address itself.
  std::string daleka_nazwa(const std::string& adres) const {
    auto it = po_ip_.find(adres);
    return it == po_ip_.end() ? adres : json::member_text(*it->second, "nazwa");
  }

  // Compares one radio's reduced answer with its stored data, the registered links and the
  // thresholds, and raises an alert per deviation. It ends by storing the latest values and the
  // time the radio was seen.
  void radio(Connection& conn, const ojson& row, ojson& dane, bool dane_ok, const ojson& s, const ojson& p) {
    const std::int64_t rid = id_of(row);
    const std::string id = std::to_string(rid);
    const std::string nazwa = json::member_text(row, "nazwa");

    // Channel: compared only when both frequencies have a whole value.
    const ojson& dfreq = json::member(dane, "freq");
    const ojson& pfreq = json::member(p, "freq");
    // The expected frequency is the top-level freq of the technical data. The measured one is
    // stored below under ostatni_pomiar only, so the scan does not adopt a new channel by itself
    // and the alert holds until the expected value changes or the radio returns.
    if (json::truthy(dfreq) && json::truthy(pfreq)) {
      const auto dw = wartosc_calkowita(dfreq);
      const auto pw = wartosc_calkowita(pfreq);
      if (dw && pw && *dw != *pw) {
        const std::string opis = nazwa + ": kanał " + vt(dfreq) + " → " + vt(pfreq) + " MHz (szer. " +
                                 vt(json::member(p, "bw")) + ")";
        podnies(conn, id + ":kanal", rid, "kanal", "uwaga", opis,
                vt(dfreq) + "/" + vt(json::member(dane, "bw")), vt(pfreq) + "/" + vt(json::member(p, "bw")));
        zmiana(nazwa + ": kanał " + vt(dfreq) + " → " + vt(pfreq));
      }
    }

    // Wired port.
    if (auto e = _num(json::member(p, "eth_speed")); e && *e <= 10) {
      // The limit of 10 is inclusive, and a reported speed of 0 raises the alert as well.
      podnies(conn, id + ":eth", rid, "eth", "uwaga",
              nazwa + ": port eth0 na " + calk(*e) + " Mbit/s — kabel/wtyk", "", calk(*e) + " Mbit/s");
    }

    // Stations.
    const ojson& stacje = json::member(p, "stacje");
    // Asked of the raw answer, because the reduced stacje is an array even when the device sent no
    // list.
    const bool ma_liste = json::member(json::object_or_empty(json::member(s, "wireless")), "sta").is_array();
    const std::string devmodel =
        json::string_or_empty(json::member(json::object_or_empty(json::member(s, "host")), "devmodel"));
    // If no station shows an address, the list cannot be matched with the partners, and each of
    // them would be reported missing.
    bool adres_stacji = false;
    for (const ojson& st : stacje)
      if (json::truthy(json::member(st, "ip"))) adres_stacji = true;
    const bool lista = ma_liste && devmodel.find("GigaBeam") == std::string::npos && adres_stacji;
    const std::string mode = json::string_or_empty(json::member(p, "mode"));
    // Stations are checked only from the access point's side, so a link is not reported from both
    // ends.
    if (mode.starts_with("ap") && lista) {
      std::set<std::string> zestaw;
      for (const ojson& st : stacje)
        if (json::truthy(json::member(st, "ip"))) zestaw.insert(vt(json::member(st, "ip")));
      // An empty set that outlives the expression, so that partnerzy can be a reference when the
      // radio has no registered link.
      static const std::set<std::string> brak_partnerow;
      auto lit = linki_.find(json::member_text(row, "ip"));
      const std::set<std::string>& partnerzy = lit == linki_.end() ? brak_partnerow : lit->second;
      for (const std::string& adres : partnerzy) {
        // With partners A and B and stations A and C, B is reported here as missing, and stacja
        // then reports C as unknown.
        if (zestaw.contains(adres)) continue;
        podnies(conn, id + ":stacja_brak:" + adres, rid, "stacja_brak", "alarm",
                nazwa + ": brak stacji " + daleka_nazwa(adres) + " (" + adres + ")", "połączona", "brak");
      }
      // Goes through all entries, also those without an address: the signal checks in stacja do
      // not depend on one.
      for (const ojson& st : stacje) stacja(conn, rid, id, nazwa, st, partnerzy);
    }

    // Restart.
    if (auto u = _num(json::member(p, "uptime")); u && *u < 3600) {
      std::string minuty;
      if (auto w = wartosc_calkowita(*u)) {
        // Division in C++ truncates toward zero; the correction rounds down instead. 125 seconds
        // give 2 minutes, and -90 gives -2 rather than -1.
        const std::int64_t q = *w / 60 - ((*w % 60 != 0 && *w < 0) ? 1 : 0);
        minuty = std::to_string(q);
      } else {
        minuty = calk(std::floor(std::trunc(*u) / 60.0));
      }
      podnies(conn, id + ":restart", rid, "restart", "info", nazwa + ": restart " + minuty + " min temu", "",
              "uptime " + calk(*u) + " s");
    }

    // Technical data: the latest values, and the time the radio was seen.
    ojson op = ojson::object();
    op["freq"] = json::member(p, "freq");
    op["bw"] = json::member(p, "bw");
    op["txpower"] = json::member(p, "txpower");
    op["eth_speed"] = json::member(p, "eth_speed");
    ojson ips = ojson::array();
    for (const ojson& st : stacje) ips.push_back(json::member(st, "ip"));
    op["stacje"] = std::move(ips);
    op["noise"] = json::member(p, "noise");
    if (dane_ok) {
      // Only this one entry is replaced. The rest of dane was read again under the write lock, so
      // writing the whole object back does not undo a change made during polling.
      dane["ostatni_pomiar"] = std::move(op);
      conn.execute(
          "UPDATE urzadzenia SET ostatnio_widziano = datetime('now', 'localtime'), dane_json = ? WHERE id = "
          "?",
          {to_json_text(dane), rid});
    } else {
      // Unreadable technical data is never overwritten by the scan.
      conn.execute("UPDATE urzadzenia SET ostatnio_widziano = datetime('now', 'localtime') WHERE id = ?",
                   {rid});
    }
  }

  // Checks one station of an access point. The station's address is part of each key, so two weak
  // stations of the same radio keep separate alerts.
  void stacja(Connection& conn, std::int64_t rid, const std::string& id, const std::string& nazwa,
              const ojson& st, const std::set<std::string>& partnerzy) {
    const Progi& progi = ust_.progi;
    const ojson& sip = json::member(st, "ip");
    const std::string sipt = vt(sip);
    const std::string daleka = daleka_nazwa(sipt);

    // An entry without an address, or with the all-zero one, cannot be looked up among the
    // partners and is not reported as unknown.
    if (json::truthy(sip) && !partnerzy.contains(sipt) && sipt != "0.0.0.0") {
      podnies(conn, id + ":stacja_nowa:" + sipt, rid, "stacja_nowa", "uwaga",
              nazwa + ": nieznana stacja " + sipt + " (" + vt(json::member(st, "mac")) +
                  ") — brak w ewidencji połączeń",
              "", sipt);
    }

    const auto dl = _num(json::member(st, "mcs_dl"));
    const auto ul = _num(json::member(st, "mcs_ul"));
    if (dl || ul) {
      // The weaker direction decides, and a single reported one stands alone. With the limit 5,
      // rates 7 and 4 raise the alert, while 6 and 6 do not.
      const double mn = dl && ul ? std::min(*dl, *ul) : (dl ? *dl : *ul);
      if (mn <= static_cast<double>(progi.mcs)) {
        const std::string mcs =
            "MCS " + vt(json::member(st, "mcs_dl")) + "/" + vt(json::member(st, "mcs_ul"));
        podnies(conn, id + ":mcs:" + sipt, rid, "mcs", "uwaga",
                nazwa + " ↔ " + daleka + ": " + mcs + " (sygnał " + vt(json::member(st, "sygnal")) + "/" +
                    vt(json::member(st, "sygnal_zdalny")) + " dBm)",
                "", mcs);
      }
    }

    const auto sig = _num(json::member(st, "sygnal"));
    const auto exp = _num(json::member(st, "oczek_dl"));
    // Expected -55 and measured -72 differ by 17, which reaches the default of 15. A signal
    // stronger than expected gives a negative difference and passes any positive limit.
    if (sig && exp && *exp - *sig >= static_cast<double>(progi.sygnal)) {
      podnies(conn, id + ":sygnal:" + sipt, rid, "sygnal", "uwaga",
              nazwa + " ↔ " + daleka + ": sygnał " + calk(*sig) + " dBm przy oczekiwanym " + calk(*exp) +
                  " — antena rozregulowana lub zasłonięta",
              calk(*exp), calk(*sig));
    }

    // The same test for both ends of the link. The side's name goes into the key, so each end can
    // have its own alert.
    for (const auto& [strona, pole_lancuchow] :
         {std::pair<const char*, const char*>{"na AP", "lancuchy"},
          std::pair<const char*, const char*>{"na stacji", "lancuchy_zdalne"}}) {
      const ojson& l = json::member(st, pole_lancuchow);
      if (!l.is_array()) continue;
      std::vector<double> c;
      for (std::size_t k = 0; k < l.size() && k < 2; ++k) {
        // Only the first two chains are read, and a zero or unreadable one is dropped. Fewer than
        // two usable values means there is nothing to compare.
        if (auto v = _num(l[k]); v && *v != 0.0) c.push_back(*v);
      }
      if (c.size() != 2) continue;
      const double d = std::fabs(c[0] - c[1]);
      // Readings of -60 and -67 differ by 7 and reach the default limit of 6.
      if (d < static_cast<double>(progi.lancuchy)) continue;
      const std::string jest = calk(c[0]) + "/" + calk(c[1]);
      podnies(conn, id + ":lancuchy:" + sipt + ":" + strona, rid, "lancuchy", "uwaga",
              nazwa + " ↔ " + daleka + ": łańcuchy " + strona + " " + jest + " (Δ" + calk(d) +
                  " dB) — skręcona polaryzacja / feed",
              "", jest);
    }
  }

  // Works through one recorder's record: measurement, channels not yet registered, channel states,
  // storage, restart and clock. New channels are inserted before the states are checked, so a
  // channel that is offline when first seen is reported in the same scan.
  void rejestrator(Connection& conn, const ojson& row, const ojson& rec) {
    const std::int64_t rid = id_of(row);
    const std::string id = std::to_string(rid);
    const std::string nazwa = json::member_text(row, "nazwa");
    const std::string rip = json::member_text(row, "ip");

    // The channel flags by number; a flag that is no truth value reads as not reported.
    const ojson& kanaly = json::object_or_empty(json::member(rec, "kanaly"));
    std::map<std::int64_t, bool> flagi;
    std::int64_t online = 0;
    for (auto it = kanaly.begin(); it != kanaly.end(); ++it) {
      // The count takes true flags under any key, while the map holds only channels with a whole
      // number and keeps the first flag when two keys give the same number.
      if (it.value() == true) ++online;
      auto ch = wartosc_calkowita(ojson(it.key()));
      if (ch && it.value().is_boolean()) flagi.emplace(*ch, it.value().get<bool>());
    }
    // Nothing means the recorder did not report the channel, which must not be mistaken for
    // offline.
    auto flaga = [&](std::int64_t ch) -> std::optional<bool> {
      auto f = flagi.find(ch);
      return f == flagi.end() ? std::nullopt : std::optional<bool>(f->second);
    };

    ojson m = ojson::object();
    m["online"] = online;
    m["kanaly"] = kanaly.size();
    m["wolna_pamiec_mb"] = json::member(rec, "wolna_pamiec_mb");
    m["uptime_s"] = json::member(rec, "uptime_s");
    m["czas"] = json::member(rec, "czas");
    pomiar(conn, rid, "nvr", 1, to_json_text(m, true));

    // New channels from the recorder's remote cameras.
    std::set<std::int64_t> numery;
    for (const auto& r :
         conn.query("SELECT numer FROM przypisania WHERE typ = 'nvr' AND host_id = ?", {rid})) {
      // The numbers already registered for this recorder. Only missing ones are added below; an
      // existing assignment keeps its camera, address and name.
      if (auto n = wartosc_calkowita(dbm::column(r, 0))) numery.insert(*n);
    }
    const ojson& kamery = json::object_or_empty(json::member(rec, "kamery_zdalne"));
    for (auto it = kamery.begin(); it != kamery.end(); ++it) {
      const ojson& e = it.value();
      if (!e.is_object()) continue;
      const auto ch = wartosc_calkowita(ojson(it.key()));
      if (!ch || numery.contains(*ch)) continue;
      const std::string eip = json::string_or_empty(json::member(e, "ip"));
      const std::string enazwa = json::string_or_empty(json::member(e, "nazwa"));
      // With neither address nor name the channel is taken as unused and no assignment is made.
      if (eip.empty() && enazwa.empty()) continue;
      // An empty address matches no device because of the second condition. Among several matches
      // the lowest id wins, and without a match the result is null, so the assignment is stored
      // without a camera.
      const ojson kamera = conn.scalar(
          "SELECT id FROM urzadzenia WHERE ip = ? AND ip != '' AND status != 'zlikwidowane' ORDER BY id "
          "LIMIT 1",
          {eip});
      const auto on = flaga(*ch);
      const std::string chs = std::to_string(*ch);
      conn.execute(
          "INSERT INTO przypisania (typ, kamera_id, kamera_ip, host_id, numer, nazwa, online) "
          "VALUES ('nvr', ?, ?, ?, ?, ?, ?)",
          {kamera, eip, rid, *ch, enazwa.empty() ? "kanał " + chs : enazwa,
           on ? std::string(*on ? "online" : "offline") : std::string()});
      // Remembered at once, so a second key with the same number does not insert the channel
      // twice.
      numery.insert(*ch);
      const std::string opis = utf8::trim("Z rejestratora " + nazwa + " (" + rip + "): kanał " + chs + " = " +
                                          (eip.empty() ? std::string("?") : eip) + " " + enazwa);
      // The history entry belongs to the camera when it is known, otherwise to the recorder. The
      // trim removes the trailing space left by an empty name.
      dbm::log_history(conn, "przypisanie", opis, user_,
                       {.urzadzenie_id = kamera.is_null() ? rid : kamera.get<std::int64_t>()});
      zmiana("NVR " + rip + " ch" + chs + " ← " + eip);
    }

    // Channel states.
    for (const auto& r : conn.query("SELECT id, numer, kamera_id, nazwa, kamera_ip FROM przypisania WHERE "
                                    "typ = 'nvr' AND host_id = ? "
                                    "ORDER BY id",
                                    {rid})) {
      const auto numer = wartosc_calkowita(dbm::column(r, 1));
      if (!numer) continue;
      const auto on = flaga(*numer);
      // For a channel that was not reported, the stored state stays as it was.
      if (!on) continue;
      conn.execute("UPDATE przypisania SET online = ? WHERE id = ?",
                   {std::string(*on ? "online" : "offline"), dbm::column(r, 0)});
      if (*on) continue;
      // The alert is attached to the camera when one is assigned, but its key starts with the
      // recorder's id, so it is closed along with the recorder's other alerts.
      const ojson& kid = dbm::column(r, 2);
      const std::string numt = std::to_string(*numer);
      const bool nowy = podnies(
          conn, id + ":nvr_kanal:" + numt,
          kid.is_number_integer() ? std::optional<std::int64_t>(kid.get<std::int64_t>()) : std::nullopt,
          "nvr_kanal", "alarm",
          nazwa + " kanał " + numt + " (" + json::member_text(r, "nazwa") + ", " +
              json::member_text(r, "kamera_ip") + "): kamera offline",
          "online", "offline");
      // Listed only when the alert is new; a camera that stays offline is not repeated in the
      // changes of later scans.
      if (nowy) zmiana("NVR " + rip + " ch" + numt + " offline");
    }

    // Storage; values that are no numbers skip the check.
    const ojson& wolna = json::member(rec, "wolna_pamiec_mb");
    const ojson& calkowita = json::member(rec, "calkowita_pamiec_mb");
    if (wolna.is_number() && calkowita.is_number() && calkowita.get<double>() != 0.0) {
      const double pct = 100.0 * wolna.get<double>() / calkowita.get<double>();
      // 300 MB free of 3000 is exactly 10 % and passes the default limit of 10; 290 MB is about
      // 9.7 % and raises the alert.
      if (pct < static_cast<double>(ust_.progi.pamiec)) {
        podnies(
            conn, id + ":pamiec", rid, "pamiec", "uwaga",
            nazwa + ": wolna pamięć " + bez_miejsc(pct) + " % (" + bez_miejsc(wolna.get<double>()) + " MB)",
            "", bez_miejsc(pct) + " %");
      }
    }

    // Restart: minutes as the uptime's own kind (whole or real).
    const ojson& up = json::member(rec, "uptime_s");
    if (up.is_number() && up.get<double>() < 3600) {
      std::string minuty;
      if (up.is_number_float()) {
        minuty = real_text(std::floor(up.get<double>() / 60.0));
      } else if (up.is_number_unsigned()) {
        // Unsigned values need no rounding correction; the signed branch below rounds negative
        // ones down, as radio does.
        minuty = std::to_string(up.get<std::uint64_t>() / 60);
      } else {
        const std::int64_t w = up.get<std::int64_t>();
        minuty = std::to_string(w / 60 - ((w % 60 != 0 && w < 0) ? 1 : 0));
      }
      podnies(conn, id + ":restart", rid, "restart", "info", nazwa + ": restart " + minuty + " min temu", "",
              vt(up) + " s");
    }

    // Clock, read as a naive local wall clock; a text that is no date and time is ignored.
    const ojson& czas = json::member(rec, "czas");
    if (czas.is_string() && !czas.get_ref<const std::string&>().empty()) {
      if (auto t = zegar(czas.get_ref<const std::string&>())) {
        // The absolute value treats a fast clock like a slow one. A difference of 300 seconds
        // gives 5.0 minutes, which reaches the default limit of 5.
        const double m = std::fabs(static_cast<double>(zegar_serwera() - *t)) / 60.0;
        if (m >= static_cast<double>(ust_.progi.czas)) {
          podnies(conn, id + ":czas", rid, "czas", "uwaga",
                  nazwa + ": zegar odchylony o " + bez_miejsc(m) + " min (brak NTP?)", "", czas);
        }
      }
    }

    conn.execute("UPDATE urzadzenia SET ostatnio_widziano = datetime('now', 'localtime') WHERE id = ?",
                 {rid});
  }

  // Fills gaps in the device's record from what the camera said about itself. Values already
  // present are kept, and the whole identification is stored as a measurement.
  void identyfikacja(Connection& conn, const ojson& row, ojson& dane, bool dane_ok,
                     const std::optional<ojson>& ident) {
    if (!ident || jest_bledem(*ident) || !ident->is_object()) return;
    const std::int64_t rid = id_of(row);
    static constexpr std::array<std::pair<const char*, const char*>, 5> kPary{{{"model", "model"},
                                                                               {"sn", "numer_seryjny"},
                                                                               {"mac", "mac"},
                                                                               {"fw", "firmware"},
                                                                               {"producent", "producent"}}};
    std::string set;
    dbm::Params params;
    for (const auto& [pole_id, kolumna] : kPary) {
      const std::string v = json::string_or_empty(json::member(*ident, pole_id));
      if (v.empty() || !utf8::trim(json::member_text(row, kolumna)).empty()) continue;
      if (!set.empty()) set += ", ";
      // Only the fixed column names of the table above enter the SQL text; the camera's values are
      // bound as parameters. If just the serial number and mac are filled in, the text becomes
      // "numer_seryjny = ?, mac = ?".
      set += std::string(kolumna) + " = ?";
      params.push_back(v);
    }
    if (!set.empty()) {
      // The id goes last because its placeholder stands at the end of the statement.
      params.push_back(rid);
      conn.execute("UPDATE urzadzenia SET " + set + " WHERE id = ?", params);
    }
    const std::string xaddr = json::string_or_empty(json::member(*ident, "xaddr"));
    if (!xaddr.empty() && !json::truthy(json::member(dane, "onvif_xaddr")) && dane_ok) {
      dane["onvif_xaddr"] = xaddr;
      conn.execute("UPDATE urzadzenia SET dane_json = ? WHERE id = ?", {to_json_text(dane), rid});
    }
    const std::string api = json::string_or_empty(json::member(*ident, "_api"));
    // An identification with any other or no _api value is stored under the kind "isapi".
    const bool znane =
        api == "dahua" || api == "reolink" || api == "uniview" || api == "axis" || api == "onvif";
    pomiar(conn, rid, znane ? api : "isapi", 1, to_json_text(*ident));
  }

  // Must run after the loop over the devices: only then does aktywne_ hold all alerts that still
  // apply.
  void zamknij(Connection& conn, const std::vector<std::string>& prefiksy) {
    wynik_["zamkniete"] = detail::zamknij_nieaktualne(conn, aktywne_, prefiksy);
    // Counted after the closing and over the whole table, so it includes open alerts of devices
    // that were not part of this scan.
    wynik_["otwarte"] = conn.scalar("SELECT count(*) FROM alerty WHERE stan = 'otwarty'");
    wynik_["koniec"] = timefmt::now_text();
    const std::string opis = "Sprawdzenie (" + wynik_["zrodlo"].get<std::string>() + "): odpytano " +
                             vt(wynik_["odpytane"]) + ", odpowiedziało " + vt(wynik_["odpowiedzialo"]) +
                             ", bez odpowiedzi " + vt(wynik_["bez_odpowiedzi"]) + ", nowe alerty " +
                             vt(wynik_["nowe_alerty"]) + ", zamknięte " + vt(wynik_["zamkniete"]);
    dbm::log_history(conn, "monitor", opis, user_);
    // A reader on its own connection while this transaction is open: fine under WAL.
    const std::int64_t dni = dbm::get_int("retencja_pomiarow_dni", 90, path_);
    // Zero or a negative number of days turns the pruning off.
    if (dni > 0) {
      // With 90 days the parameter reads "-90 days", a modifier that SQLite applies to the current
      // local time.
      conn.execute("DELETE FROM pomiary WHERE ts < datetime('now', 'localtime', ?)",
                   {"-" + std::to_string(dni) + " days"});
      // Read directly after the DELETE, since changes() reports the most recent statement. The
      // result may be negative when more rows were pruned than added.
      zmiana_pomiarow_ -= conn.changes();
    }
  }

  // Only a reference: the source has to outlive the scan. The background worker drops it after
  // skanuj has returned or thrown.
  ZrodloMonitora& zrodlo_;
  std::string user_;
  std::string path_;
  std::optional<std::set<std::string>> tylko_typy_;
  Ustawienia ust_{};
  ojson wynik_;
  std::set<std::string> aktywne_;
  dbm::Rows urz_;
  std::unordered_map<std::string, const ojson*> po_ip_;
  std::map<std::string, std::set<std::string>> linki_;
  std::vector<Odpowiedz> odpowiedzi_;
  // Rows this scan's transaction added to pomiary minus those it pruned.
  std::int64_t zmiana_pomiarow_ = 0;
};

}  // namespace

// Runs in the calling thread and lets exceptions through. The background worker turns them into
// the error shown in STAN.
ojson skanuj(ZrodloMonitora& zrodlo, const std::string& user,
             const std::optional<std::set<std::string>>& tylko_typy, const std::string& path) {
  Skan skan(zrodlo, user, tylko_typy, path);
  return skan.run();
}

}  // namespace kolvarine::monitor
