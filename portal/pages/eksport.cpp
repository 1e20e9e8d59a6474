// The device CSV export: the whole register as one semicolon-separated UTF-8 file.
#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "lib/tmpl/table.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"
#include "portal/pages/raporty.hpp"

#include <string>
#include <string_view>

namespace kolvarine::portal {

namespace {

// The header names, in the order of the fields.
constexpr std::string_view NAGLOWEK =
    "id;typ;nazwa;producent;model;numer_seryjny;mac;ip;firmware;status;lokalizacja;pozycja;"
    "nr_inwentarzowy;data_zakupu;gwarancja_do;uwagi;ostatnio_widziano\r\n";

// The device columns written as they are, by field position (typ, status and the site name are
// written separately).
constexpr const char* SQL =
    "SELECT u.id, u.typ, u.nazwa, u.producent, u.model, u.numer_seryjny, u.mac, u.ip, u.firmware, u.status, "
    "l.nazwa AS lokalizacja, u.pozycja, u.nr_inwentarzowy, u.data_zakupu, u.gwarancja_do, u.uwagi, "
    "u.ostatnio_widziano FROM urzadzenia u LEFT JOIN lokalizacje l ON l.id = u.lokalizacja_id "
    "ORDER BY u.typ, u.ip";

bool cyfra(char c) { return c >= '0' && c <= '9'; }

// A plain number: a sign, digits with an optional decimal point or comma, an optional exponent.
bool wyglada_na_liczbe(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t cyfry = 0;
  while (i < t.size() && cyfra(t[i])) ++i, ++cyfry;
  if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
    ++i;
    while (i < t.size() && cyfra(t[i])) ++i, ++cyfry;
  }
  if (cyfry == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t wykladnik = 0;
    while (i < t.size() && cyfra(t[i])) ++i, ++wykladnik;
    if (wykladnik == 0) return false;
  }
  return i == t.size();
}

bool formula(std::string_view t) {
  if (t.empty()) return false;
  const char c = t.front();
  return (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') && !wyglada_na_liczbe(t);
}

void dopisz(std::string& out, std::string_view t) {
  const bool apostrof = formula(t);
  if (t.find_first_of(";\"\r\n") == std::string_view::npos) {
    if (apostrof) out += '\'';
    out += t;
    return;
  }
  out += '"';
  if (apostrof) out += '\'';
  for (char c : t) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void dopisz(std::string& out, const ojson& v) {
  if (v.is_null()) return;
  if (v.is_string()) {
    dopisz(out, std::string_view(v.get_ref<const std::string&>()));
  } else {
    dopisz(out, std::string_view(value_text(v)));
  }
}

}  // namespace

std::string pole_csv(const ojson& value) {
  std::string out;
  dopisz(out, value);
  return out;
}

std::string eksport_csv(database::Connection& conn) {
  std::string out = "\xEF\xBB\xBF";
  out += NAGLOWEK;
  const tmpl::Table rows = conn.query_table(SQL);
  out.reserve(out.size() + rows.size() * 160);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t i = 0; i < 17; ++i) {
      if (i) out += ';';
      const ojson& v = rows.at(r, i);
      if (i == 1 && !v.is_null()) {
        dopisz(out, database::label_of(database::ETYKIETY_TYPU, _tekst(v)));
      } else if (i == 9 && !v.is_null()) {
        dopisz(out, database::label_of(database::ETYKIETY_STATUSU, _tekst(v)));
      } else {
        dopisz(out, v);
      }
    }
    out += "\r\n";
  }
  return out;
}

web::Response raport_csv(web::Request&) {
  std::string body = database::db(DB_PATH(), [](database::Connection& conn) { return eksport_csv(conn); });
  web::Response r;
  r.add_header("Content-Type", "text/csv");
  // Set by hand: the fixed name goes out without quotes.
  r.add_header("Content-Disposition", "attachment; filename=kolvarine_urzadzenia.csv");
  r.body = std::move(body);
  return r;
}

}  // namespace kolvarine::portal
