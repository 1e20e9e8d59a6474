// The reports page and the five PDF downloads.
#include "portal/pages/raporty.hpp"

#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "lib/timefmt.hpp"
#include "lib/utf8.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"
#include "wydruki/wydruki.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kolvarine::portal {

using database::Connection;
using database::Params;
using database::Row;
using database::Rows;

namespace {

// Function-local static returned by reference, so the test setter replaces it in place and
// data_pliku reads the same object. It starts as an empty std::function, which stands for the
// system clock. Nothing locks it after initialisation, so replacing it while a request reads it
// would be a data race.
Zegar& zegar() {
  static Zegar z;
  return z;
}

// The same holder pattern as zegar(). Each bud_ function tests its own member on every call, so a
// test can fill in one builder and leave the other four real.
Drukarnia& drukarnia() {
  static Drukarnia d;
  return d;
}

// The local date of the file names, "%Y-%m-%d".
std::string data_pliku() {
  // The first zegar() call only fetches the holder, and the second pair of parentheses runs the
  // clock stored in it. The test before it matters because calling an empty std::function throws.
  const auto now = zegar() ? zegar()() : std::chrono::system_clock::now();
  return timefmt::local_text(now, "%Y-%m-%d");
}

std::string bud_wykaz(Connection& conn, const ojson& s, bool tylko_aktywne) {
  if (drukarnia().wykaz) return drukarnia().wykaz(conn, s, tylko_aktywne);
  return wydruki::wykaz_pdf(conn, s, tylko_aktywne);
}

std::string bud_urzadzenia(Connection& conn, const ojson& s, const std::string& typ,
                           const std::string& status, const std::string& lok, const std::string& q) {
  if (drukarnia().urzadzenia) return drukarnia().urzadzenia(conn, s, typ, status, lok, q);
  return wydruki::urzadzenia_pdf(conn, s, typ, status, lok, q);
}

std::string bud_alerty(Connection& conn, const ojson& s, std::optional<std::int64_t> infra_id) {
  if (drukarnia().alerty) return drukarnia().alerty(conn, s, infra_id);
  return wydruki::alerty_pdf(conn, s, infra_id);
}

std::string bud_protokol(const Row& d, const Rows& hist, const ojson& s) {
  if (drukarnia().protokol) return drukarnia().protokol(d, hist, s);
  return wydruki::protokol_pdf(d, hist, s);
}

std::string bud_karta(const Row& lok, const Rows& urz, const Rows& pol, const Rows& hist, const ojson& s) {
  if (drukarnia().karta) return drukarnia().karta(lok, urz, pol, hist, s);
  return wydruki::karta_lokalizacji_pdf(lok, urz, pol, hist, s);
}

// The handlers call this after their database block has returned, so a builder that throws leaves
// no entry for a document nobody received.
void audyt_raportu(const web::Request& r, const std::string& szczegoly) {
  database::audit(_login(r), "raport_pdf", szczegoly, "", DB_PATH());
}

}  // namespace

void set_zegar_raportow_for_tests(Zegar z) { zegar() = std::move(z); }
void set_drukarnia_for_tests(Drukarnia d) { drukarnia() = std::move(d); }

web::Response _pdf(std::string bytes, std::string_view name) {
  return web::Response::download(std::move(bytes), name, "application/pdf", web::Disposition::inline_);
}

// Two queries are joined in memory instead of running one device query per site: devices are
// grouped by site id, then each site row gets its group as the list column "urz".
web::Response raporty(web::Request& r) {
  tmpl::Table sites, devices;
  database::db(DB_PATH(), [&](Connection& conn) {
    // The status test belongs in the ON clause: in WHERE it would drop sites that have no device
    // in service. COUNT(u.id) skips the NULL of an unmatched join, so such a site shows 0, where
    // COUNT(*) would give 1.
    sites = conn.query_table(
        "SELECT l.*, COUNT(u.id) AS n FROM lokalizacje l "
        "LEFT JOIN urzadzenia u ON u.lokalizacja_id = l.id AND u.status <> 'zlikwidowane' "
        "WHERE l.usunieta = 0 GROUP BY l.id ORDER BY l.nazwa COLLATE NOCASE, l.id");
    // The filters match those of the count above, so each list agrees with its n. The inner join
    // also drops devices without a site, so the grouping below never meets a null lokalizacja_id.
    devices = conn.query_table(
        "SELECT u.* FROM urzadzenia u JOIN lokalizacje l ON l.id = u.lokalizacja_id "
        "WHERE l.usunieta = 0 AND u.status <> 'zlikwidowane' ORDER BY u.typ, u.ip, u.id");
  });
  // Each site's devices, in the query's order: positions in the device table, not copies.
  std::map<std::int64_t, std::vector<std::uint32_t>> per_site;
  // Devices at rows 0, 1, 2 with sites 5, 7, 5 give {5: [0, 2], 7: [1]}.
  if (const auto c = devices.find("lokalizacja_id")) {
    for (std::size_t i = 0; i < devices.size(); ++i)
      per_site[devices.at(i, *c).get<std::int64_t>()].push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<tmpl::RowList> urz;
  urz.reserve(sites.size());
  const std::size_t c_id = sites.find("id").value_or(0);
  for (std::size_t i = 0; i < sites.size(); ++i) {
    // Moving the positions out is fine because GROUP BY l.id yields each site once, so no later
    // row looks up the same entry.
    auto it = per_site.find(sites.at(i, c_id).get<std::int64_t>());
    urz.emplace_back(devices, it == per_site.end() ? std::vector<std::uint32_t>() : std::move(it->second));
  }
  // Lists pair with sites by position, which is why the loop adds an entry even for a site without
  // devices.
  sites.add_list_column("urz", std::move(urz));
  const tmpl::RowList loks(sites);
  return _tpl(r, "raporty.html", ojson::object(), {{"loks", &loks}});
}

web::Response raport_wykaz_pdf(web::Request& r) {
  // Any non-empty value lifts the filter, even "0".
  const bool tylko_aktywne = r.arg("wszystkie").empty();
  std::string pdf = database::db(DB_PATH(), [&](Connection& conn) {
    const ojson s = database::all_settings(DB_PATH());
    return bud_wykaz(conn, s, tylko_aktywne);
  });
  audyt_raportu(r, "wykaz");
  return _pdf(std::move(pdf), "kolvarine_wykaz_" + data_pliku() + ".pdf");
}

web::Response raport_urzadzenia_pdf(web::Request& r) {
  const std::string& typ = r.arg("typ");
  const std::string& status = r.arg("status");
  const std::string& lok = r.arg("lok");
  const std::string& q = r.arg("q");
  std::string pdf = database::db(DB_PATH(), [&](Connection& conn) {
    const ojson s = database::all_settings(DB_PATH());
    return bud_urzadzenia(conn, s, typ, status, lok, q);
  });
  // Empty filters keep their separating spaces: typ "ap" alone is logged as "urzadzenia ap"
  // followed by two spaces.
  audyt_raportu(r, "urzadzenia " + typ + " " + status + " " + q);
  return _pdf(std::move(pdf), "kolvarine_urzadzenia_" + data_pliku() + ".pdf");
}

web::Response raport_alerty_pdf(web::Request& r) {
  // Digits only after the trim; anything else, or a number beyond 64 bits, covers every
  // infrastructure.
  const std::optional<std::int64_t> infra = _cyfry(utf8::trim(r.arg("infra")));
  std::string pdf = database::db(DB_PATH(), [&](Connection& conn) {
    const ojson s = database::all_settings(DB_PATH());
    return bud_alerty(conn, s, infra);
  });
  return _pdf(std::move(pdf), "kolvarine_alerty_" + data_pliku() + ".pdf");
}

web::Response protokol_pdf(web::Request& r) {
  const std::int64_t uid = r.path_int("uid");
  // The empty optional carries "no such device" out of the database block, so the redirect and the
  // audit entry are decided outside it. The lambda must spell out its return type, since nullopt
  // and a string would not deduce to one type.
  std::optional<std::string> pdf =
      database::db(DB_PATH(), [&](Connection& conn) -> std::optional<std::string> {
        const std::optional<ojson> d = _urzadzenie(conn, uid);
        if (!d) return std::nullopt;
        const Rows hist =
            conn.query("SELECT * FROM historia WHERE urzadzenie_id = ? ORDER BY id DESC LIMIT 20", {uid});
        const ojson s = database::all_settings(DB_PATH());
        return bud_protokol(*d, hist, s);
      });
  if (!pdf) return _redirect("/urzadzenia", "Nie ma takiego urządzenia.", "warning");
  audyt_raportu(r, "protokol " + std::to_string(uid));
  return _pdf(std::move(*pdf), "protokol_" + std::to_string(uid) + "_" + data_pliku() + ".pdf");
}

web::Response karta_lokalizacji_pdf(web::Request& r) {
  const std::int64_t lid = r.path_int("lid");
  std::optional<std::string> pdf =
      database::db(DB_PATH(), [&](Connection& conn) -> std::optional<std::string> {
        const std::optional<Row> lok =
            conn.query_one("SELECT * FROM lokalizacje WHERE id = ? AND usunieta = 0", {lid});
        if (!lok) return std::nullopt;
        // No status filter here, unlike the reports page: the card also lists decommissioned
        // devices.
        const Rows urz =
            conn.query("SELECT * FROM urzadzenia WHERE lokalizacja_id = ? ORDER BY typ, ip", {lid});
        std::vector<std::int64_t> ids;
        for (const auto& u : urz) ids.push_back(u["id"].get<std::int64_t>());
        // Standard SQL has no empty IN list, so a site without devices still needs one value to
        // bind. Its own history entries are then found through lokalizacja_id.
        if (ids.empty()) ids.push_back(0);  // no device has id 0

        Params p_pol;
        std::string sql_pol =
            "SELECT p.*, a.nazwa AS an, b.nazwa AS bn, la.nazwa AS aln, lb.nazwa AS bln FROM polaczenia p "
            "JOIN urzadzenia a ON a.id = p.a_id JOIN urzadzenia b ON b.id = p.b_id "
            "LEFT JOIN lokalizacje la ON la.id = a.lokalizacja_id LEFT JOIN lokalizacje lb ON lb.id = "
            "b.lokalizacja_id "
            "WHERE p.a_id IN (";
        // Each call also appends the ids to the parameters, and placeholders bind by position, so
        // the call is repeated for the second list: ids 4 and 9 bind as 4, 9, 4, 9. A link with
        // both ends on this site still comes back once, because OR tests a single row.
        sql_pol += znaki_zapytania(ids, p_pol) + ") OR p.b_id IN (";
        sql_pol += znaki_zapytania(ids, p_pol) + ")";
        Rows pol = conn.query(sql_pol, p_pol);
        for (auto& l : pol) l["par"] = database::link_params(l["parametry_json"]);

        // lid goes in first because its placeholder precedes the IN list: site 3 with devices 4
        // and 9 binds 3, 4, 9.
        Params p_hist{lid};
        // The OR combines entries recorded for this site, including those of devices since moved
        // away, with entries its present devices gathered elsewhere. The LEFT JOIN keeps entries
        // that have no matching device, with un null.
        std::string sql_hist =
            "SELECT h.*, u.nazwa AS un FROM historia h LEFT JOIN urzadzenia u ON u.id = h.urzadzenie_id "
            "WHERE h.lokalizacja_id = ? OR h.urzadzenie_id IN (";
        sql_hist += znaki_zapytania(ids, p_hist) + ") ORDER BY h.id DESC LIMIT 30";
        const Rows hist = conn.query(sql_hist, p_hist);

        const ojson s = database::all_settings(DB_PATH());
        return bud_karta(*lok, urz, pol, hist, s);
      });
  if (!pdf) return _redirect("/lokalizacje", "Nie ma takiej lokalizacji.", "warning");
  audyt_raportu(r, "karta lokalizacji " + std::to_string(lid));
  return _pdf(std::move(*pdf), "karta_" + std::to_string(lid) + "_" + data_pliku() + ".pdf");
}

}  // namespace kolvarine::portal
