// The change history (inside the caller's transaction) and the audit log (own connection).
#include "database/database.hpp"

#include "database/detail.hpp"

namespace kolvarine::database {

namespace {

ojson id_or_null(const std::optional<std::int64_t>& id) { return id ? ojson(*id) : ojson(nullptr); }

// Absent (or null) records no state; anything else is stored in the system's JSON text form,
// non-ASCII letters as they are.
std::string state_text(const std::optional<ojson>& state) {
  if (!state || state->is_null()) return "";
  return to_json_text(*state, false);
}

}  // namespace

void log_history(Connection& conn, std::string_view typ, std::string_view opis, std::string_view user,
                 const HistoryRefs& refs) {
  conn.execute(
      "INSERT INTO historia(uzytkownik, urzadzenie_id, lokalizacja_id, typ, opis, przed_json, po_json) "
      "VALUES(?,?,?,?,?,?,?)",
      {std::string(user), id_or_null(refs.urzadzenie_id), id_or_null(refs.lokalizacja_id), std::string(typ),
       std::string(opis), state_text(refs.przed), state_text(refs.po)});
}

void audit(std::string_view user, std::string_view akcja, std::string_view szczegoly, std::string_view ip,
           const std::string& path) {
  const std::string file = resolve_path(path);
  detail::check_no_open_write(file, "audit");
  db(file, [&](Connection& conn) {
    conn.execute("INSERT INTO audyt(uzytkownik, akcja, szczegoly, ip) VALUES(?,?,?,?)",
                 {std::string(user), std::string(akcja), std::string(szczegoly), std::string(ip)});
  });
}

}  // namespace kolvarine::database
