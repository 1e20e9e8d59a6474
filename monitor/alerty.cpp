// The alert store: one row of `alerty` per occurrence of a problem, found again by its key.
#include "monitor/detail.hpp"
#include "monitor/monitor.hpp"

namespace kolvarine::monitor {

namespace {

// The smallest text greater than every text that starts with `prefix` (bytewise, as SQLite's
// BINARY collation compares), or nothing when no such bound exists.
std::optional<std::string> koniec_zakresu(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

}  // namespace

bool _alert(database::Connection& conn, std::string_view klucz, std::optional<std::int64_t> urz_id,
            std::string_view kategoria, std::string_view waga, std::string_view opis, const ojson& bylo,
            const ojson& jest) {
  const std::string jest_t = value_text(jest);
  auto row = conn.query_one(
      "SELECT id, stan FROM alerty WHERE klucz = ? AND stan IN ('otwarty', 'zaakceptowany') ORDER BY id "
      "LIMIT 1",
      {std::string(klucz)});
  if (row) {
    conn.execute(
        "UPDATE alerty SET ostatni_ts = datetime('now', 'localtime'), wystapien = wystapien + 1, opis = ?, "
        "jest = ?, waga = ? WHERE id = ?",
        {std::string(opis), jest_t, std::string(waga), database::column(*row, 0)});
    return false;
  }
  conn.execute(
      "INSERT INTO alerty (klucz, urzadzenie_id, kategoria, waga, opis, bylo, jest) VALUES (?, ?, ?, ?, ?, "
      "?, ?)",
      {std::string(klucz), urz_id ? ojson(*urz_id) : ojson(nullptr), std::string(kategoria),
       std::string(waga), std::string(opis), value_text(bylo), jest_t});
  return true;
}

std::int64_t detail::zamknij_nieaktualne(database::Connection& conn,
                                         const std::set<std::string>& aktywne_klucze,
                                         const std::vector<std::string>& prefiksy) {
  std::int64_t zamkniete = 0;
  for (const std::string& prefiks : prefiksy) {
    // A key range instead of LIKE: the index on (klucz, stan) finds the device's rows directly,
    // where a pattern would read the whole table, which only grows.
    const auto gorna = koniec_zakresu(prefiks);
    const database::Rows rows =
        gorna ? conn.query("SELECT id, klucz FROM alerty WHERE klucz >= ? AND klucz < ? AND stan = 'otwarty'",
                           {prefiks, *gorna})
              : conn.query("SELECT id, klucz FROM alerty WHERE klucz >= ? AND stan = 'otwarty'", {prefiks});
    for (const auto& row : rows) {
      const ojson& klucz = database::column(row, 1);
      if (klucz.is_string() && aktywne_klucze.contains(klucz.get_ref<const std::string&>())) continue;
      conn.execute(
          "UPDATE alerty SET stan = 'zamkniety', zamknal = 'system', ostatni_ts = datetime('now', "
          "'localtime') "
          "WHERE id = ? AND stan = 'otwarty'",
          {database::column(row, 0)});
      zamkniete += conn.changes();
    }
  }
  return zamkniete;
}

void _zamknij_nieaktualne(database::Connection& conn, const std::set<std::string>& aktywne_klucze,
                          const std::vector<std::string>& prefiksy) {
  detail::zamknij_nieaktualne(conn, aktywne_klucze, prefiksy);
}

}  // namespace kolvarine::monitor
