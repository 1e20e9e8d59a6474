#include "portal/links_map/mapa.hpp"

#include "lib/json_text.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kolvarine::portal {

using database::Connection;

namespace {

// A stored coordinate for the map data: a finite number, or null (a text, NaN or an infinity has
// no place in JSON that the page can parse).
ojson wspolrzedna(const ojson& v) {
  if (!v.is_number()) return nullptr;
  const double d = v.get<double>();
  return std::isfinite(d) ? v : ojson(nullptr);
}

// A site has a latitude when it is present and not 0.
bool ma_szerokosc(const ojson& entry) {
  return entry["lat"].is_number() && entry["lat"].get<double>() != 0.0;
}

// One half of "mcs": the value as its plain text, "?" when absent or null.
std::string mcs_czesc(const ojson& par, const char* key) {
  if (!par.contains(key) || par[key].is_null()) return "?";
  return value_text(par[key]);
}

ojson freq_z(const ojson& par) {
  if (!par.contains("freq")) return nullptr;
  const ojson& f = par["freq"];
  if (f.is_number_float() && !std::isfinite(f.get<double>())) return nullptr;
  return f;
}

ojson typy_z(const ojson& joined) {
  ojson out = ojson::array();
  if (!joined.is_string()) return out;
  std::vector<std::string> parts;
  const std::string text = joined.get<std::string>();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) parts.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  for (auto& p : parts) out.push_back(std::move(p));
  return out;
}

// A coordinate of the GPS body: a finite JSON number, or a text that _f reads.
std::optional<double> wspolrzedna_gps(const ojson& body, const char* key) {
  if (!body.contains(key)) return std::nullopt;
  const ojson& v = body[key];
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_string()) return _f(v.get<std::string>());
  return std::nullopt;
}

std::string piec_miejsc(double v) {
  char buf[64];
  // The process keeps the "C" locale: the decimal point is always ".".
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

}  // namespace

web::Response mapa(web::Request& r) {
  const std::string path = DB_PATH();
  return _tpl(r, "mapa.html",
              {{"lat", database::get_setting("mapa_lat", "", path)},
               {"lon", database::get_setting("mapa_lon", "", path)},
               {"zoom", database::get_setting("mapa_zoom", "", path)},
               {"kafelki", database::get_setting("mapa_kafelki", "", path)},
               {"can_edit", _can_edit(r)}});
}

ojson dane_mapy(Connection& conn) {
  std::vector<std::int64_t> order;
  std::map<std::int64_t, ojson> sites;
  for (const auto& row : conn.query(
           "SELECT l.*, COUNT(u.id) n, SUM(CASE WHEN u.status IN ('uszkodzone','naprawa') THEN 1 ELSE 0 END) "
           "n_awarii, GROUP_CONCAT(u.typ) typy FROM lokalizacje l LEFT JOIN urzadzenia u ON "
           "u.lokalizacja_id=l.id "
           "AND u.status<>'zlikwidowane' WHERE l.usunieta=0 GROUP BY l.id ORDER BY l.id")) {
    const std::int64_t id = row["id"].get<std::int64_t>();
    ojson e = ojson::object();
    e["id"] = id;
    e["nazwa"] = _tekst(row["nazwa"]);
    e["typ"] = row["typ"];
    e["lat"] = wspolrzedna(row["lat"]);
    e["lon"] = wspolrzedna(row["lon"]);
    e["n"] = row["n"];
    e["n_awarii"] = row["n_awarii"].is_null() ? ojson(0) : row["n_awarii"];
    e["potwierdzona"] = row["potwierdzona"];
    e["infra"] = row["infrastruktura_id"];
    e["typy"] = typy_z(row["typy"]);
    order.push_back(id);
    sites.emplace(id, std::move(e));
  }
  ojson infra = ojson::object();
  for (const auto& i : database::infrastruktury(conn, true))
    infra[value_text(i["id"])] = ojson{{"nazwa", i["nazwa"]}, {"skrot", i["skrot"]}, {"kolor", i["kolor"]}};

  ojson linie = ojson::array(), ukryte = ojson::array();
  for (const auto& p : conn.query(
           "SELECT p.id, p.typ, p.parametry_json, ua.lokalizacja_id al, ub.lokalizacja_id bl, ua.nazwa an, "
           "ub.nazwa "
           "bn FROM polaczenia p JOIN urzadzenia ua ON ua.id=p.a_id JOIN urzadzenia ub ON ub.id=p.b_id WHERE "
           "p.stan='aktywne' ORDER BY p.id")) {
    if (!p["al"].is_number_integer() || !p["bl"].is_number_integer()) continue;
    const auto a = sites.find(p["al"].get<std::int64_t>());
    const auto b = sites.find(p["bl"].get<std::int64_t>());
    if (a == sites.end() || b == sites.end() || a == b) continue;
    const ojson par = database::link_params(p["parametry_json"]);
    if (ma_szerokosc(a->second) && ma_szerokosc(b->second)) {
      linie.push_back(ojson{{"id", p["id"]},
                            {"typ", p["typ"]},
                            {"a", ojson::array({a->second["lat"], a->second["lon"]})},
                            {"b", ojson::array({b->second["lat"], b->second["lon"]})},
                            {"opis", _tekst(p["an"]) + " ↔ " + _tekst(p["bn"])},
                            {"freq", freq_z(par)},
                            {"mcs", mcs_czesc(par, "mcs_dl") + "/" + mcs_czesc(par, "mcs_ul")}});
    } else {
      ojson brak = ojson::array();
      for (const auto* s : {&a->second, &b->second})
        if (!ma_szerokosc(*s)) brak.push_back(ojson{{"id", (*s)["id"]}, {"nazwa", (*s)["nazwa"]}});
      ukryte.push_back(ojson{
          {"id", p["id"]},
          {"typ", p["typ"]},
          {"opis", a->second["nazwa"].get<std::string>() + " ↔ " + b->second["nazwa"].get<std::string>()},
          {"brak", std::move(brak)}});
    }
  }
  ojson lokalizacje = ojson::array(), bez_gps = ojson::array();
  for (std::int64_t id : order) {
    ojson& e = sites[id];
    (ma_szerokosc(e) ? lokalizacje : bez_gps).push_back(std::move(e));
  }
  return ojson{{"lokalizacje", std::move(lokalizacje)},
               {"bez_gps", std::move(bez_gps)},
               {"linie", std::move(linie)},
               {"ukryte", std::move(ukryte)},
               {"infrastruktury", std::move(infra)}};
}

web::Response mapa_json(web::Request&) {
  return web::Response::json(database::db(DB_PATH(), [](Connection& conn) { return dane_mapy(conn); }));
}

web::Response lokalizacja_gps(web::Request& r) {
  // The right to edit is tested before the body is read.
  if (!_can_edit(r)) return blad_api("forbidden", 403);
  const std::int64_t lid = r.path_int("lid");
  const std::optional<ojson> body = r.json();
  if (!body || !body->is_object()) return blad_api("bad", 400);
  const auto lat = wspolrzedna_gps(*body, "lat");
  const auto lon = wspolrzedna_gps(*body, "lon");
  if (!lat || !lon) return blad_api("bad", 400);
  const std::string login = _login(r);
  database::db(DB_PATH(), [&](Connection& conn) {
    conn.execute("UPDATE lokalizacje SET lat=?, lon=?, zmodyfikowano=datetime('now','localtime') WHERE id=?",
                 {*lat, *lon, lid});
    database::log_history(
        conn, "edycja", "Ustawiono położenie na mapie (" + piec_miejsc(*lat) + ", " + piec_miejsc(*lon) + ")",
        login, {.lokalizacja_id = lid});
  });
  return web::Response::json(ojson{{"ok", true}});
}

}  // namespace kolvarine::portal
