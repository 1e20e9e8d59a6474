// GET /magazyn: devices in store, under repair or broken, the most recently liquidated ones, and
// the free addresses of the configured ranges grouped by network.
#include "portal/core/helpers.hpp"
#include "portal/pages/strony.hpp"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kolvarine::portal {

std::string grupa_adresu(const std::string& ip) {
  if (ip.find(':') != std::string::npos) return ip.substr(0, ip.rfind(':') + 1) + "x";
  const auto third = ip.rfind('.');
  return (third == std::string::npos ? ip : ip.substr(0, third)) + ".x";
}

web::Response magazyn(web::Request& request) {
  tmpl::Table mag, zlik;
  std::set<std::string, std::less<>> zajete;
  database::db(DB_PATH(), [&](database::Connection& c) {
    // A deleted site still gives its name: the join does not look at usunieta.
    mag = c.query_table(
        "SELECT u.*, l.nazwa AS lok_nazwa FROM urzadzenia u "
        "LEFT JOIN lokalizacje l ON l.id = u.lokalizacja_id "
        "WHERE u.status IN ('magazyn', 'naprawa', 'uszkodzone') ORDER BY u.status, u.typ");
    zlik = c.query_table(
        "SELECT * FROM urzadzenia WHERE status = 'zlikwidowane' "
        "ORDER BY zmodyfikowano DESC LIMIT 100");
    // Exact texts: " 10.0.0.5" or "10.0.0.05" does not take 10.0.0.5.
    for (const auto& r : c.query("SELECT DISTINCT ip FROM urzadzenia WHERE ip IS NOT NULL AND ip != '' "
                                 "AND status != 'zlikwidowane'")) {
      const ojson& ip = r.at("ip");
      zajete.insert(ip.is_string() ? ip.get<std::string>() : value_text(ip));
    }
  });

  // wolne_ip skips networks of more than 4096 addresses, which keeps a mistyped /8 from
  // building a page of millions of addresses.
  const std::vector<std::string> wolne = database::wolne_ip(database::get_setting("zakresy_ip"), zajete);
  std::vector<std::pair<std::string, ojson>> grupy;
  std::unordered_map<std::string, std::size_t> pozycja;
  for (const std::string& ip : wolne) {
    std::string klucz = grupa_adresu(ip);
    auto [it, nowa] = pozycja.try_emplace(klucz, grupy.size());
    if (nowa) grupy.emplace_back(std::move(klucz), ojson::array());
    grupy[it->second].second.push_back(ip);
  }
  ojson grupy_json = ojson::object();
  for (auto& [klucz, adresy] : grupy) grupy_json[klucz] = std::move(adresy);

  const auto zajete_n = static_cast<std::int64_t>(zajete.size());
  const tmpl::RowList l_mag(mag), l_zlik(zlik);
  return _tpl(request, "magazyn.html", {{"grupy", std::move(grupy_json)}, {"zajete_n", zajete_n}},
              {{"mag", &l_mag}, {"zlik", &l_zlik}});
}

}  // namespace kolvarine::portal
