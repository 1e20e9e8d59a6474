// GET /: the dashboard. Reads only, in one connection.
#include "lib/json_read.hpp"
#include "monitor/monitor.hpp"
#include "portal/core/core.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

#include <cmath>

namespace kolvarine::portal {

namespace {

// One direction's modulation index: a missing value, null, the number 0 and the empty text count
// as 9 (unknown, not weak); the text "0" is a real 0. nullopt when the value does not convert.
std::optional<std::int64_t> mcs_of(const ojson& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return 9;
  const ojson& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? std::nullopt : std::optional<std::int64_t>(9);
  if (v.is_number() && v == 0) return 9;
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return 9;
  if ((v.is_array() || v.is_object()) && v.empty()) return 9;
  // A too large index reads as the largest one: the link stays "not weak", as an unreadable one.
  return json::whole_number_saturating(v);
}

// Weak links are those whose lower modulation index is at most this (fixed; independent of the
// monitoring threshold setting).
constexpr std::int64_t kSlabeMcs = 5;

ojson count_map(const database::Rows& rows, const char* key) {
  ojson m = ojson::object();
  for (const auto& r : rows) m[value_text(r.at(key))] = r.at("n");
  return m;
}

// The monitoring state as the worker publishes it: a copy taken under the state's short lock,
// which a running scan never holds while it polls or writes.
ojson mon_stan() { return monitor::stan_kopia(); }

}  // namespace

ojson pulpit_dane() {
  ojson d = ojson::object();
  database::db(DB_PATH(), [&](database::Connection& c) {
    d["wg_typu"] =
        lista_json(c.query("SELECT typ, COUNT(*) AS n FROM urzadzenia GROUP BY typ ORDER BY n DESC"));
    d["wg_statusu"] =
        count_map(c.query("SELECT status, COUNT(*) AS n FROM urzadzenia GROUP BY status"), "status");
    d["razem"] = 0;
    d["lok_n"] = c.scalar("SELECT COUNT(*) FROM lokalizacje WHERE usunieta=0");
    d["lok_niepotw"] = c.scalar("SELECT COUNT(*) FROM lokalizacje WHERE usunieta=0 AND potwierdzona=0");
    d["lok_bez_gps"] =
        c.scalar("SELECT COUNT(*) FROM lokalizacje WHERE usunieta=0 AND (lat IS NULL OR lon IS NULL)");
    d["problemy"] = lista_json(c.query(
        "SELECT u.id, u.nazwa, u.typ, u.ip, u.uwagi, u.status, l.nazwa AS lok FROM urzadzenia u "
        "LEFT JOIN lokalizacje l ON l.id=u.lokalizacja_id "
        "WHERE u.status IN ('uszkodzone','naprawa') OR (COALESCE(u.uwagi,'')<>'' AND u.status='aktywne') "
        "ORDER BY CAST(u.status AS TEXT), CAST(u.typ AS TEXT), CAST(u.ip AS TEXT) LIMIT 40"));
    ojson slabe = ojson::array();
    for (const auto& p : c.query("SELECT p.*, a.nazwa AS an, b.nazwa AS bn FROM polaczenia p "
                                 "JOIN urzadzenia a ON a.id=p.a_id JOIN urzadzenia b ON b.id=p.b_id "
                                 "WHERE p.typ='radio' AND p.stan='aktywne'")) {
      ojson params = ojson::object();
      const ojson& raw = p["parametry_json"];
      if (raw.is_string() && !raw.get_ref<const std::string&>().empty()) {
        auto parsed = try_parse_json(raw.get_ref<const std::string&>());
        // Stored parameters that are not an object count as none.
        if (parsed && parsed->is_object()) params = std::move(*parsed);
      }
      const auto dl = mcs_of(params, "mcs_dl");
      const auto ul = mcs_of(params, "mcs_ul");
      const std::int64_t mcs = dl && ul ? std::min(*dl, *ul) : 9;
      if (mcs > kSlabeMcs) continue;
      slabe.push_back(ojson{{"id", p["id"]},
                            {"an", p["an"]},
                            {"bn", p["bn"]},
                            {"mcs_dl", json::member(params, "mcs_dl")},
                            {"mcs_ul", json::member(params, "mcs_ul")},
                            {"sa", json::member(params, "sygnal_na_ap")},
                            {"ss", json::member(params, "sygnal_na_sta")},
                            {"freq", json::member(params, "freq")}});
    }
    d["slabe"] = std::move(slabe);
    d["hist"] = lista_json(
        c.query("SELECT h.*, u.nazwa AS un FROM historia h LEFT JOIN urzadzenia u ON u.id=h.urzadzenie_id "
                "ORDER BY h.id DESC LIMIT 12"));
    d["pol_n"] = c.scalar("SELECT COUNT(*) FROM polaczenia WHERE stan='aktywne'");
    // The open alerts are read from the partial indexes on open alerts (their condition: stan
    // 'otwarty' and waga not null, which waga always is). Alerts of one weight and time stamp come
    // by key, then id, as they came before from the index on state and key.
    d["alerty"] = lista_json(
        c.query("SELECT a.*, u.nazwa AS un FROM alerty a LEFT JOIN urzadzenia u ON u.id=a.urzadzenie_id "
                "WHERE a.stan='otwarty' AND a.waga IS NOT NULL "
                "ORDER BY CASE a.waga WHEN 'alarm' THEN 0 WHEN 'uwaga' THEN 1 ELSE 2 END, a.ostatni_ts DESC, "
                "a.klucz, a.id LIMIT 15"));
    d["alerty_n"] = count_map(
        c.query(
            "SELECT waga, COUNT(*) AS n FROM alerty WHERE stan='otwarty' AND waga IS NOT NULL GROUP BY waga"),
        "waga");
    const auto ost =
        c.query_one("SELECT ts, opis FROM historia WHERE typ='monitor' ORDER BY id DESC LIMIT 1");
    d["ost_mon"] = ost ? *ost : ojson();
    d["mon_stan"] = nullptr;
    d["odkryte_n"] = c.scalar("SELECT COUNT(*) FROM odkryte WHERE stan='nowe'");
    // Counted per weight and device from the index first, so each device is looked up once, not
    // once per alert.
    d["alerty_infra"] =
        lista_json(c.query("SELECT CASE WHEN u.id IS NULL THEN 1 ELSE u.infrastruktura_id END AS iid, "
                           "SUM(CASE WHEN a.waga='alarm' THEN a.n ELSE 0 END) AS alarmy, SUM(a.n) AS n "
                           "FROM (SELECT waga, urzadzenie_id, COUNT(*) AS n FROM alerty "
                           "WHERE stan='otwarty' AND waga IS NOT NULL GROUP BY waga, urzadzenie_id) a "
                           "LEFT JOIN urzadzenia u ON u.id=a.urzadzenie_id "
                           "GROUP BY CASE WHEN u.id IS NULL THEN 1 ELSE u.infrastruktura_id END"));
  });
  std::int64_t razem = 0;
  for (const auto& r : d["wg_typu"]) razem += r["n"].get<std::int64_t>();
  d["razem"] = razem;
  d["mon_stan"] = mon_stan();
  return d;
}

web::Response pulpit(web::Request& request) { return _tpl(request, "pulpit.html", pulpit_dane()); }

}  // namespace kolvarine::portal
