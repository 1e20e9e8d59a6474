// GET /historia and GET /szukaj: read-only views of the change history and of the register.
//
// Text filters use SQLite's own LIKE with the text between two "%": "%" and "_" typed by the user
// stay wildcards and only ASCII letters match regardless of case. That is the documented
// behaviour of both pages, so the text is neither escaped nor folded here.
#include "lib/utf8.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"
#include "portal/pages/strony.hpp"

#include <utility>

namespace kolvarine::portal {

std::int64_t historia_limit(std::int64_t requested) {
  if (requested < 0 || requested > kHistoriaMax) return kHistoriaMax;
  return requested;
}

web::Response historia(web::Request& request) {
  const std::string& typ = request.arg("typ");
  const std::string& q = request.arg("q");
  const std::int64_t limit = request.arg_int("limit");

  std::string sql =
      "SELECT h.*, u.nazwa AS un, u.typ AS ut, l.nazwa AS ln FROM historia h "
      "LEFT JOIN urzadzenia u ON u.id = h.urzadzenie_id "
      "LEFT JOIN lokalizacje l ON l.id = h.lokalizacja_id WHERE 1=1";
  database::Params params;
  if (!typ.empty()) {
    sql += " AND h.typ = ?";
    params.emplace_back(typ);
  }
  if (!q.empty()) {
    sql += " AND (h.opis LIKE ? OR u.nazwa LIKE ? OR l.nazwa LIKE ? OR h.uzytkownik LIKE ?)";
    const std::string wzor = "%" + q + "%";
    for (int i = 0; i < 4; ++i) params.emplace_back(wzor);
  }
  sql += " ORDER BY h.id DESC LIMIT ?";
  params.emplace_back(historia_limit(limit));

  tmpl::Table rows;
  ojson typy = ojson::array();
  database::db(DB_PATH(), [&](database::Connection& c) {
    rows = c.query_table(sql, params);
    for (const auto& r : c.query("SELECT DISTINCT typ FROM historia ORDER BY typ"))
      typy.push_back(r.at("typ"));
  });
  const tmpl::RowList lista(rows);
  return _tpl(request, "historia.html", {{"typ", typ}, {"q", q}, {"typy", std::move(typy)}, {"limit", limit}},
              {{"rows", &lista}});
}

web::Response szukaj(web::Request& request) {
  const std::string q = utf8::trim(request.arg("q"));
  tmpl::Table urz, loks, prz;
  if (!q.empty()) {
    const std::string wzor = "%" + q + "%";
    database::db(DB_PATH(), [&](database::Connection& c) {
      urz = c.query_table(
          "SELECT u.*, l.nazwa AS lok_nazwa FROM urzadzenia u LEFT JOIN lokalizacje l ON l.id = "
          "u.lokalizacja_id "
          "WHERE u.nazwa LIKE ? OR u.ip LIKE ? OR u.mac LIKE ? OR u.model LIKE ? OR u.numer_seryjny LIKE ? "
          "OR u.uwagi LIKE ? OR u.nr_inwentarzowy LIKE ? OR u.dane_json LIKE ? "
          "ORDER BY u.typ, u.ip LIMIT 100",
          database::Params(8, wzor));
      // The OR group stays in parentheses: a deleted site must not match through adres or opis.
      loks = c.query_table(
          "SELECT * FROM lokalizacje WHERE usunieta = 0 AND (nazwa LIKE ? OR adres LIKE ? OR opis LIKE ?) "
          "ORDER BY nazwa LIMIT 50",
          database::Params(3, wzor));
      prz = c.query_table(
          "SELECT p.*, u.nazwa AS host_nazwa FROM przypisania p JOIN urzadzenia u ON u.id = p.host_id "
          "WHERE p.nazwa LIKE ? OR p.kamera_ip LIKE ? ORDER BY p.typ, p.numer LIMIT 50",
          database::Params(2, wzor));
    });
  }
  const tmpl::RowList l_urz(urz), l_loks(loks), l_prz(prz);
  return _tpl(request, "szukaj.html", {{"q", q}}, {{"urz", &l_urz}, {"loks", &l_loks}, {"prz", &l_prz}});
}

}  // namespace kolvarine::portal
