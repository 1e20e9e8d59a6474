/*
 * Turns form text, session fields and query results into the values page handlers work with. The
 * number readers return nothing for input they refuse, so the handler decides what a bad field
 * means. Only the infrastructure readers use the database, on the caller's connection.
 */
#include "portal/core/formularze.hpp"

#include "lib/decimal.hpp"
#include "lib/json_read.hpp"
#include "lib/json_text.hpp"
#include "lib/utf8.hpp"
#include "lib/web/app.hpp"
#include "portal/core/helpers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kolvarine::portal {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> _f(std::string_view s) {
  std::string t = utf8::trim(s);
  if (t.empty()) return std::nullopt;
  // strtod in the "C" locale stops at a comma and would read "1,5" as 1, so the comma becomes a
  // point first.
  for (char& c : t)
    if (c == ',') c = '.';
  if (!decimal_notation(t)) return std::nullopt;
  // The text is checked above, so strtod reads all of it; the process keeps the "C" locale.
  errno = 0;
  double v = std::strtod(t.c_str(), nullptr);
  // "1e999" passes as notation but overflows to infinity, and is refused here.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> _cyfry(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The digit check comes first because the whole-number parser also accepts a sign.
  for (char c : s)
    if (!digit(c)) return std::nullopt;
  return web::parse_whole_number(s);
}

std::optional<std::int64_t> _infra_id_lub_nic(database::Connection& conn, std::string_view s) {
  auto n = web::parse_whole_number(utf8::trim(s));
  if (!n) return std::nullopt;
  if (!conn.query_one("SELECT 1 FROM infrastruktury WHERE id=?", {*n})) return std::nullopt;
  return n;
}

// The default is returned as given, without checking that such an infrastructure exists.
std::int64_t _infra_id(database::Connection& conn, std::string_view s, std::int64_t def) {
  return _infra_id_lub_nic(conn, s).value_or(def);
}

std::string _tekst(const ojson& v) { return json::text(v); }

std::string _login(const web::Request& r) {
  const ojson user = _user(r);
  if (!user.is_object()) return "";
  const auto it = user.find("login");
  return it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ojson lista_json(database::Rows rows) {
  ojson out = ojson::array();
  for (auto& row : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace kolvarine::portal
