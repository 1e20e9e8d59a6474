// The monitoring page, the hand start of a scan, the status endpoint, closing and accepting alerts.
#include "portal/pages/monitor_strona.hpp"

#include "database/database.hpp"
#include "lib/json_read.hpp"
#include "lib/json_text.hpp"
#include "lib/utf8.hpp"
#include "monitor/monitor.hpp"
#include "monitor/praca.hpp"
#include "monitor/zrodlo_plikow.hpp"
#include "monitor/zrodlo_sieci.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace kolvarine::portal {

using database::Connection;
using database::Params;

namespace {

std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}

StartSkanu& start_skanu() {
  static StartSkanu f;
  return f;
}

bool uruchom(std::unique_ptr<monitor::ZrodloMonitora> zrodlo, const std::string& login) {
  StartSkanu f;
  {
    std::lock_guard lock(start_mutex());
    f = start_skanu();
  }
  if (f) return f(std::move(zrodlo), login);
  return monitor::uruchom_w_tle(std::move(zrodlo), login, DB_PATH());
}

// Stored JSON text that must be an object: "" (or SQL NULL) is {}; anything that is not JSON or
// not an object (null included) is refused, so broken data is never overwritten.
ojson obiekt_json(const ojson& stored, std::string_view co) {
  const std::string txt = stored.is_null() ? std::string() : value_text(stored);
  if (txt.empty()) return ojson::object();
  auto parsed = try_parse_json(txt);
  if (!parsed || !parsed->is_object())
    throw std::runtime_error(std::string(co) + ": zapisane dane nie są obiektem JSON");
  return std::move(*parsed);
}

// One part of a channel text as a whole number: a finite decimal number (blanks around it, sign,
// fraction, exponent) cut toward zero; nothing when it is no such number or beyond 64 bits.
std::optional<std::int64_t> czesc_kanalu(const std::string& part) {
  const auto d = monitor::_num(ojson(part));
  if (!d) return std::nullopt;
  return monitor::wartosc_calkowita(*d);
}

// The channel an accepted alert reports ("freq/bw", the width "None" or "" to keep the present
// one) set into the device's data; the data stay as they are when the text does not read.
void ustaw_kanal(ojson& dane, const std::string& jest) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = jest.find('/', from);
    parts.push_back(jest.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (parts.size() != 2) return;
  const auto freq = czesc_kanalu(parts[0]);
  if (!freq) return;
  ojson bw;
  if (parts[1] == "None" || parts[1].empty()) {
    bw = json::member(dane, "bw");
  } else {
    const auto b = czesc_kanalu(parts[1]);
    if (!b) return;
    bw = *b;
  }
  dane["freq"] = *freq;
  dane["bw"] = std::move(bw);
}

}  // namespace

void set_start_skanu_for_tests(StartSkanu start) {
  std::lock_guard lock(start_mutex());
  start_skanu() = std::move(start);
}

web::Response monitor_page(web::Request& r) {
  const std::string& stan = r.arg("stan");
  const std::string& kategoria = r.arg("kategoria");
  const std::string& infra = r.arg("infra");
  ojson page = ojson::object();
  // The scan's state before the alerts are read: a page that says the scan has ended then shows
  // what it stored (a scan commits before it ends), and a page that says it runs reloads itself
  // at its end. Read after the alerts, a scan ending in between would leave a page that shows
  // neither its alerts nor any reason to reload.
  page["mon"] = monitor::stan_kopia();
  tmpl::Table rows;
  database::db(DB_PATH(), [&](Connection& c) {
    std::string sql =
        "SELECT a.*, u.nazwa AS un, u.ip AS uip, u.typ AS ut, u.infrastruktura_id AS uinf "
        "FROM alerty a LEFT JOIN urzadzenia u ON u.id = a.urzadzenie_id WHERE 1=1";
    Params params;
    if (auto id = _cyfry(utf8::trim(infra))) {
      sql += " AND u.infrastruktura_id = ?";
      params.emplace_back(*id);
    }
    if (!stan.empty()) {
      // The waga term names the partial index that holds each state's alerts in the list's
      // order (waga is NOT NULL: no row is left out), so only the first 500 are read.
      sql += " AND a.stan = ? AND a.waga IS NOT NULL";
      params.emplace_back(stan);
    }
    if (!kategoria.empty()) {
      sql += " AND a.kategoria = ?";
      params.emplace_back(kategoria);
    }
    sql +=
        " ORDER BY CASE a.waga WHEN 'alarm' THEN 0 WHEN 'uwaga' THEN 1 ELSE 2 END, a.ostatni_ts DESC, a.id "
        "DESC "
        "LIMIT 500";
    rows = c.query_table(sql, params);
    page["stan"] = stan;
    page["kategoria"] = kategoria;
    ojson kategorie = ojson::array();
    // The distinct categories in byte order, one index step per category (not a scan of every
    // alert).
    for (const auto& row : c.query(
             "WITH RECURSIVE k(v) AS (SELECT MIN(kategoria) FROM alerty UNION ALL "
             "SELECT (SELECT MIN(kategoria) FROM alerty WHERE kategoria > k.v) FROM k WHERE k.v IS NOT NULL) "
             "SELECT v AS kategoria FROM k WHERE v IS NOT NULL"))
      kategorie.push_back(row.at("kategoria"));
    page["kategorie"] = std::move(kategorie);
    page["rundy"] = lista_json(
        c.query("SELECT ts, opis, uzytkownik FROM historia WHERE typ = 'monitor' ORDER BY id DESC LIMIT 10"));
    page["n_pom"] = monitor::liczba_pomiarow(DB_PATH());
    page["bez"] = c.scalar(
        "SELECT COUNT(*) FROM urzadzenia WHERE status = 'aktywne' AND typ IN ('antena', 'nvr') AND "
        "(ostatnio_widziano IS NULL OR ostatnio_widziano = '' OR "
        "ostatnio_widziano < datetime('now', 'localtime', '-1 day'))");
  });
  const ojson s = database::all_settings(DB_PATH());
  const auto niepusty = [&](const char* key) {
    const auto it = s.find(key);
    return it != s.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  page["gotowe"] = niepusty("airos_login") && niepusty("airos_haslo");
  const auto it = s.find("monitor_interwal_min");
  page["interwal"] = it == s.end() ? std::string("0") : value_text(*it);
  page["infra"] = infra;
  page["can_edit"] = _can_edit(r);
  // The return target of this view's alert forms: the three filters, nothing else.
  page["powrot"] =
      "/monitor?stan=" + quote(stan) + "&kategoria=" + quote(kategoria) + "&infra=" + quote(infra);
  ojson dane_js = ojson::object();
  dane_js["mon"] = page["mon"];
  dane_js["stan"] = stan;
  dane_js["kategoria"] = kategoria;
  dane_js["infra"] = infra;
  page["dane_js"] = std::move(dane_js);
  const tmpl::RowList lista(rows);
  return _tpl(r, "monitor.html", std::move(page), {{"rows", &lista}});
}

web::Response monitor_sprawdz(web::Request& r) {
  const std::string login = _login(r);
  const std::string& zrodlo = r.arg("zrodlo");
  std::unique_ptr<monitor::ZrodloMonitora> src;
  if (zrodlo == "pliki") {
    src = std::make_unique<monitor::ZrodloPlikow>();
  } else {
    src = std::make_unique<monitor::ZrodloSieci>();
  }
  if (!uruchom(std::move(src), login)) return _redirect("/monitor", "Sprawdzanie już trwa.", "warning");
  database::audit(login, "monitor_start", zrodlo, "", DB_PATH());
  return _redirect("/monitor", "Sprawdzanie uruchomione w tle — strona odświeży się sama.", "success");
}

web::Response monitor_stan(web::Request&) { return web::Response::json(monitor::stan_kopia()); }

web::Response alert_zamknij(web::Request& r) {
  const std::int64_t aid = r.path_int("aid");
  const std::string login = _login(r);
  database::db(DB_PATH(), [&](Connection& c) {
    c.execute(
        "UPDATE alerty SET stan = 'zamkniety', zamknal = ?, ostatni_ts = datetime('now', 'localtime') WHERE "
        "id = ?",
        {login, aid});
  });
  return _redirect(lokalna_sciezka(r.arg("back"), "/monitor"), "Alert zamknięty.", "success");
}

web::Response alert_akceptuj(web::Request& r) {
  const std::int64_t aid = r.path_int("aid");
  const std::string login = _login(r);
  const bool jest_alert = database::db(DB_PATH(), [&](Connection& c) {
    // The write lock first, so the alert and the device are read inside the transaction.
    c.execute("BEGIN IMMEDIATE");
    const auto alert = c.query_one("SELECT * FROM alerty WHERE id = ?", {aid});
    if (!alert) return false;
    const ojson& uid_v = alert->at("urzadzenie_id");
    const std::int64_t uid = uid_v.is_number_integer() ? uid_v.get<std::int64_t>() : 0;
    if (json::member_text(*alert, "kategoria") == "kanal" && uid != 0) {
      const auto urz = c.query_one("SELECT dane_json FROM urzadzenia WHERE id = ?", {uid});
      // A device deleted since the alert was raised: only the alert row changes.
      if (urz) {
        ojson dane = obiekt_json(urz->at("dane_json"), "urządzenie " + std::to_string(uid));
        const std::string bylo = json::member_text(*alert, "bylo");
        const std::string jest = json::member_text(*alert, "jest");
        ustaw_kanal(dane, jest);
        c.execute(
            "UPDATE urzadzenia SET dane_json = ?, zmodyfikowano = datetime('now', 'localtime') WHERE id = ?",
            {to_json_text(dane), uid});
        const ojson freq = json::member(dane, "freq");
        const ojson bw = json::member(dane, "bw");
        for (const auto& link : c.query(
                 "SELECT id, parametry_json FROM polaczenia WHERE typ = 'radio' AND (a_id = ? OR b_id = ?)",
                 {uid, uid})) {
          ojson par = obiekt_json(link.at("parametry_json"), "połączenie " + value_text(link.at("id")));
          par["freq"] = freq;
          par["bw"] = bw;
          c.execute("UPDATE polaczenia SET parametry_json = ? WHERE id = ?",
                    {to_json_text(par), link.at("id")});
        }
        database::log_history(
            c, "edycja", "Zaakceptowano zmianę kanału: " + bylo + " → " + jest + " MHz/szer.", login,
            {.urzadzenie_id = uid, .przed = ojson{{"kanal", bylo}}, .po = ojson{{"kanal", jest}}});
      }
    }
    c.execute(
        "UPDATE alerty SET stan = 'zaakceptowany', zamknal = ?, ostatni_ts = datetime('now', 'localtime') "
        "WHERE id = ?",
        {login, aid});
    return true;
  });
  if (!jest_alert) return _redirect("/monitor", "Nie ma takiego alertu.", "warning");
  return _redirect(lokalna_sciezka(r.arg("back"), "/monitor"), "Zaakceptowano — ewidencja zaktualizowana.",
                   "success");
}

}  // namespace kolvarine::portal
