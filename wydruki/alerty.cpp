// Open alerts.
#include "wydruki/base.hpp"
#include "wydruki/rows.hpp"
#include "wydruki/wydruki.hpp"

namespace kolvarine::wydruki {

using namespace detail;

// Collects the open alerts with one query, turns each into a table row and closes with their
// count. With no open alert the table holds just its header row and the last line starts with
// "Razem: 0".
std::string alerty_pdf(database::Connection& conn, const ojson& s, std::optional<std::int64_t> infra_id) {
  const std::string tytul = "Otwarte alerty monitora";
  Styles st = _style();
  std::string buf;
  // An id of 0 means the same as no id: neither the subtitle nor the query is narrowed.
  const bool filtered = infra_id && *infra_id != 0;
  std::string podtytul;
  if (filtered)
    if (auto row = conn.query_one("SELECT nazwa FROM infrastruktury WHERE id = ?", {*infra_id}))
      podtytul = field(*row, "nazwa");
  auto [doc, footer] = _doc(buf, s, tytul, landscape(A4));
  Story story;
  _naglowek(story, st, s, tytul, podtytul);

  const auto& cell = st.at("cell");
  const auto& cellb = st.at("cellb");
  std::vector<std::vector<Cell>> rows{{P("Waga", cellb), P("Kategoria", cellb), P("Urządzenie", cellb),
                                       P("IP", cellb), P("Opis", cellb), P("Było → jest", cellb),
                                       P("Od", cellb), P("Ostatnio", cellb), P("×", cellb)}};
  // The left join keeps alerts without a matching device; their un and uip are null and print as
  // empty cells. The filter added below compares a device column, so a filtered report drops those
  // alerts.
  std::string sql =
      "SELECT a.*, u.nazwa AS un, u.ip AS uip FROM alerty a LEFT JOIN urzadzenia u ON u.id = a.urzadzenie_id "
      "WHERE a.stan = 'otwarty'";
  database::Params params;
  if (filtered) {
    sql += " AND u.infrastruktura_id = ?";
    params.emplace_back(*infra_id);
  }
  // Rank goes before time: an alarm from yesterday stands above an uwaga from today, and within
  // one rank the latest ostatni_ts comes first.
  sql += " ORDER BY CASE a.waga WHEN 'alarm' THEN 0 WHEN 'uwaga' THEN 1 ELSE 2 END, a.ostatni_ts DESC";
  std::size_t count = 0;
  for (const auto& a : conn.query(sql, params)) {
    ++count;
    const std::string waga = field(a, "waga");
    // An empty bylo prints jest alone, without the arrow; "1" and "2" print as "1 → 2".
    const std::string bylo = field(a, "bylo");
    const std::string jest = field(a, "jest");
    rows.push_back({P(waga, waga == "alarm" ? cellb : cell), P(a.at("kategoria"), cell),
                    P(field(a, "un"), cell), P(field(a, "uip"), cell), P(a.at("opis"), cell),
                    P(bylo.empty() ? jest : bylo + " → " + jest, cell), P(minutes(a.at("pierwszy_ts")), cell),
                    P(minutes(a.at("ostatni_ts")), cell), P(field(a, "wystapien"), cell)});
  }
  // Declared 290 mm wide: the layout fits the table to the landscape frame in proportion.
  story.push_back(_tabela(
      std::move(rows), {16 * MM, 22 * MM, 40 * MM, 26 * MM, 96 * MM, 34 * MM, 24 * MM, 24 * MM, 8 * MM}, st));
  story.push_back(Spacer{1, 3 * MM});
  story.push_back(P("Razem: " + std::to_string(count) + " otwartych alertów.", st.at("p")));
  doc.build(story, footer, footer);
  return buf;
}

}  // namespace kolvarine::wydruki
