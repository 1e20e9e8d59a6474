/*
 * Builds the map page and the JSON data behind it, and stores a site position sent from the map.
 * dane_mapy reads sites, active links and infrastructures, reduces each site to checked
 * coordinates and a name, then writes the result front to back through one JsonWriter. Its parts
 * refer to each other by row position in the query results, so those tables must stay unchanged
 * until the text is finished. mapa_json sends that text as it is. lokalizacja_gps goes the other
 * way: it checks the right, then the body, and saves position and history together.
 */
#include "portal/links_map/mapa.hpp"

#include "lib/json_text.hpp"
#include "lib/json_writer.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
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

// One half of "mcs": the value as its plain text, "?" when absent or null.
std::string mcs_czesc(const ojson& par, const char* key) {
  if (!par.contains(key) || par[key].is_null()) return "?";
  return value_text(par[key]);
}

// The frequency as it is stored, number or text. A missing key gives null, and so do NaN and the
// infinities, which JSON cannot express.
ojson freq_z(const ojson& par) {
  if (!par.contains("freq")) return nullptr;
  const ojson& f = par["freq"];
  if (f.is_number_float() && !std::isfinite(f.get<double>())) return nullptr;
  return f;
}

// Turns the comma-joined device types of a site into a sorted array without repeats:
// "nvr,kamera,,nvr" gives ["kamera","nvr"]. GROUP_CONCAT yields NULL for a site without devices,
// which comes out as an empty array.
ojson typy_z(const ojson& joined) {
  ojson out = ojson::array();
  if (!joined.is_string()) return out;
  std::vector<std::string> parts;
  const std::string text = joined.get<std::string>();
  std::size_t start = 0;
  // With "<=" a text ending in a comma gets one more pass, where start equals the length, the part
  // is empty and the break ends the loop.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) parts.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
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

// For the history text only: 52.2296756 reads "52.22968" there, while the row keeps the full
// value. A number too long for the buffer is cut by snprintf, not written past its end.
std::string piec_miejsc(double v) {
  char buf[64];
  // The process keeps the "C" locale: the decimal point is always ".".
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

}  // namespace

// can_edit only tells the page what to offer; lokalizacja_gps tests the right again for itself.
web::Response mapa(web::Request& r) {
  const std::string path = DB_PATH();
  return _tpl(r, "mapa.html",
              {{"lat", database::get_setting("mapa_lat", "", path)},
               {"lon", database::get_setting("mapa_lon", "", path)},
               {"zoom", database::get_setting("mapa_zoom", "", path)},
               {"kafelki", database::get_setting("mapa_kafelki", "", path)},
               {"can_edit", _can_edit(r)}});
}

std::string dane_mapy(Connection& conn) {
  // The status test belongs to the join condition. Moved to WHERE, it would drop sites that have
  // no devices or only liquidated ones; here they stay, and COUNT(u.id) gives them 0 because it
  // skips the NULL of the unmatched row.
  const tmpl::Table sites = conn.query_table(
      "SELECT l.*, COUNT(u.id) n, SUM(CASE WHEN u.status IN ('uszkodzone','naprawa') THEN 1 ELSE 0 END) "
      "n_awarii, GROUP_CONCAT(u.typ) typy FROM lokalizacje l LEFT JOIN urzadzenia u ON "
      "u.lokalizacja_id=l.id "
      "AND u.status<>'zlikwidowane' WHERE l.usunieta=0 GROUP BY l.id ORDER BY l.id");
  const tmpl::Table links = conn.query_table(
      "SELECT p.id, p.typ, p.parametry_json, ua.lokalizacja_id al, ub.lokalizacja_id bl, ua.nazwa an, "
      "ub.nazwa "
      "bn FROM polaczenia p JOIN urzadzenia ua ON ua.id=p.a_id JOIN urzadzenia ub ON ub.id=p.b_id WHERE "
      "p.stan='aktywne' ORDER BY p.id");
  const database::Rows infra = database::infrastruktury(conn, true);

  // What the links need of each site: its coordinates as written and its name.
  struct Site {
    ojson lat, lon;
    std::string nazwa;
    bool gps;
  };
  // Column positions are looked up once by name, so the row loops below work with plain indexes.
  const auto col = [](const tmpl::Table& t, const char* name) { return t.find(name).value_or(0); };
  const std::size_t s_id = col(sites, "id"), s_lat = col(sites, "lat"), s_lon = col(sites, "lon"),
                    s_nazwa = col(sites, "nazwa");
  // Runs parallel to the rows: info[i] describes row i of sites, and by_id leads from a site id to
  // that same i. Skipping a row in the loop would shift every later site.
  std::vector<Site> info;
  info.reserve(sites.size());
  std::unordered_map<std::int64_t, std::size_t> by_id;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    Site site{wspolrzedna(sites.at(i, s_lat)), wspolrzedna(sites.at(i, s_lon)), _tekst(sites.at(i, s_nazwa)),
              false};
    // The latitude alone decides: null and 0 both mean that the site has no position, whatever its
    // longitude says.
    site.gps = site.lat.is_number() && site.lat.get<double>() != 0.0;
    by_id.emplace(sites.at(i, s_id).get<std::int64_t>(), i);
    info.push_back(std::move(site));
  }

  JsonWriter w;
  // A size estimate made up front to save regrowing: 10 sites and 5 links ask for 2560 + 800 +
  // 1024 = 4384 bytes.
  w.reserve(256 * sites.size() + 160 * links.size() + 1024);
  const std::size_t s_typ = col(sites, "typ"), s_n = col(sites, "n"), s_awarii = col(sites, "n_awarii"),
                    s_potw = col(sites, "potwierdzona"), s_infra = col(sites, "infrastruktura_id"),
                    s_typy = col(sites, "typy");
  // Shared by both site lists, so their entries have the same shape. It appends to w, so an array
  // must be open when it is called.
  const auto site_entry = [&](std::size_t i) {
    const ojson& awarii = sites.at(i, s_awarii);
    w.begin_object()
        .member("id", sites.at(i, s_id))
        .key("nazwa")
        .string(info[i].nazwa)
        .member("typ", sites.at(i, s_typ))
        .member("lat", info[i].lat)
        .member("lon", info[i].lon)
        .member("n", sites.at(i, s_n))
        .member("n_awarii", awarii.is_null() ? ojson(0) : awarii)
        .member("potwierdzona", sites.at(i, s_potw))
        .member("infra", sites.at(i, s_infra))
        .member("typy", typy_z(sites.at(i, s_typy)))
        .end_object();
  };
  // The writer only moves forward, so the rows are walked twice, once for each array. Every site
  // lands in exactly one of them, in id order.
  w.begin_object().key("lokalizacje").begin_array();
  for (std::size_t i = 0; i < sites.size(); ++i)
    if (info[i].gps) site_entry(i);
  w.end_array().key("bez_gps").begin_array();
  for (std::size_t i = 0; i < sites.size(); ++i)
    if (!info[i].gps) site_entry(i);
  w.end_array();

  // Active links between two different sites: drawn when both have a latitude, listed as hidden
  // otherwise. Hidden ones are written after the drawn ones, so they wait as positions.
  const std::size_t p_id = col(links, "id"), p_typ = col(links, "typ"), p_par = col(links, "parametry_json"),
                    p_al = col(links, "al"), p_bl = col(links, "bl"), p_an = col(links, "an"),
                    p_bn = col(links, "bn");
  std::vector<std::array<std::size_t, 3>> ukryte;  // link, site a, site b
  w.key("linie").begin_array();
  for (std::size_t k = 0; k < links.size(); ++k) {
    const ojson& al = links.at(k, p_al);
    const ojson& bl = links.at(k, p_bl);
    // A device without a site leaves its end null; such a link is neither drawn nor listed as
    // hidden.
    if (!al.is_number_integer() || !bl.is_number_integer()) continue;
    const auto a = by_id.find(al.get<std::int64_t>());
    const auto b = by_id.find(bl.get<std::int64_t>());
    // An end is not found when its site is marked as deleted, because the site query leaves those
    // out. Equal iterators mean that both devices stand at the same site, so there is no line to
    // draw.
    if (a == by_id.end() || b == by_id.end() || a == b) continue;
    const Site& sa = info[a->second];
    const Site& sb = info[b->second];
    if (!sa.gps || !sb.gps) {
      ukryte.push_back({k, a->second, b->second});
      continue;
    }
    // Parsed only for links that are drawn. With mcs_dl 7 and no mcs_ul, the mcs text below
    // becomes "7/?".
    const ojson par = database::link_params(links.at(k, p_par));
    w.begin_object()
        .member("id", links.at(k, p_id))
        .member("typ", links.at(k, p_typ))
        .key("a")
        .begin_array()
        .value(sa.lat)
        .value(sa.lon)
        .end_array()
        .key("b")
        .begin_array()
        .value(sb.lat)
        .value(sb.lon)
        .end_array()
        .key("opis")
        .string(_tekst(links.at(k, p_an)) + " ↔ " + _tekst(links.at(k, p_bn)))
        .member("freq", freq_z(par))
        .key("mcs")
        .string(mcs_czesc(par, "mcs_dl") + "/" + mcs_czesc(par, "mcs_ul"))
        .end_object();
  }
  w.end_array().key("ukryte").begin_array();
  // Hidden links are labelled with the names of their sites, the drawn ones above with the names
  // of their devices.
  for (const auto& [k, a, b] : ukryte) {
    w.begin_object()
        .member("id", links.at(k, p_id))
        .member("typ", links.at(k, p_typ))
        .key("opis")
        .string(info[a].nazwa + " ↔ " + info[b].nazwa)
        .key("brak")
        .begin_array();
    // Names just the ends that lack a position. The list has one or two entries and cannot be
    // empty, since a link is put in ukryte only when at least one end has none.
    for (const std::size_t s : {a, b}) {
      if (info[s].gps) continue;
      w.begin_object().member("id", sites.at(s, s_id)).key("nazwa").string(info[s].nazwa).end_object();
    }
    w.end_array().end_object();
  }
  w.end_array().key("infrastruktury").begin_object();
  // An object keyed by id rather than an array, so the "infra" value of a site leads straight to
  // its name and colour. JSON keys are texts, hence value_text.
  for (const auto& i : infra) {
    w.key(value_text(i["id"]))
        .begin_object()
        .member("nazwa", i["nazwa"])
        .member("skrot", i["skrot"])
        .member("kolor", i["kolor"])
        .end_object();
  }
  w.end_object().end_object();
  return w.take();
}

web::Response mapa_json(web::Request&) {
  web::Response r;
  r.add_header("Content-Type", "application/json");
  r.body = database::db(DB_PATH(), [](Connection& conn) { return dane_mapy(conn); });
  return r;
}

web::Response lokalizacja_gps(web::Request& r) {
  // The right to edit is tested before the body is read.
  if (!_can_edit(r)) return blad_api("forbidden", 403);
  const std::int64_t lid = r.path_int("lid");
  // Valid JSON of another kind, such as an array or a bare number, is refused here too, because
  // the lookups below need an object.
  const std::optional<ojson> body = r.json();
  if (!body || !body->is_object()) return blad_api("bad", 400);
  const auto lat = wspolrzedna_gps(*body, "lat");
  const auto lon = wspolrzedna_gps(*body, "lon");
  // Both values must be present before anything is written. A latitude of 0 passes, and dane_mapy
  // then lists the site under bez_gps.
  if (!lat || !lon) return blad_api("bad", 400);
  const std::string login = _login(r);
  // Position and history entry share one block, so neither is kept without the other.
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
