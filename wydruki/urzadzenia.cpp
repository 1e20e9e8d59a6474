// Device list.
#include "wydruki/base.hpp"
#include "wydruki/rows.hpp"
#include "wydruki/wydruki.hpp"

#include <charconv>
#include <stdexcept>

namespace kolvarine::wydruki {

using namespace detail;

namespace {

// A site id: white space around it, an optional sign and decimal digits, within 64 bits.
std::int64_t site_id(std::string_view lok) {
  // The view `v` below points into this string, so the trimmed text must stay alive until parsing
  // ends.
  const std::string t = utf8::trim(lok);
  std::string_view v = t;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  // Digits are checked separately, after at most one sign is removed: a lone "-" leaves nothing
  // and "+-5" leaves "-5", and both are refused.
  bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  // The negative range reaches one further than the positive: magnitude 9223372036854775808 is
  // accepted after "-" and refused without it.
  const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  // The `ec` test catches numbers too long for 64 unsigned bits: from_chars then leaves
  // `magnitude` at 0, which would pass the limit check.
  if (!digits || ec != std::errc() || p != v.data() + v.size() || magnitude > limit)
    throw std::invalid_argument("not a whole number: lok=" + std::string(lok));
  // Negating while still unsigned avoids signed overflow at the lowest value. For "-5", 0 - 5
  // wraps to 2^64 - 5, which converts to -5.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

// Collects the filters into one parameterised query, turns the result into table rows and lays out
// the story in a single build at the end. An empty filter adds neither a condition nor a
// parameter.
std::string urzadzenia_pdf(database::Connection& conn, const ojson& s, std::string_view typ,
                           std::string_view status, std::string_view lok, std::string_view q) {
  const std::string tytul = "Lista urządzeń";
  Styles st = _style();
  std::string buf;
  auto [doc, footer] = _doc(buf, s, tytul, landscape(A4));
  Story story;

  std::string podtytul;
  // Puts ", " before every part except the first, so a type and a search for "abc" read "typ: ...,
  // szukaj: abc".
  auto part = [&podtytul](const std::string& p) { podtytul += (podtytul.empty() ? "" : ", ") + p; };
  if (!typ.empty()) part("typ: " + std::string(database::label_of(database::ETYKIETY_TYPU, typ)));
  if (!status.empty()) part("status: " + std::string(database::label_of(database::ETYKIETY_STATUSU, status)));
  if (!q.empty()) part("szukaj: " + std::string(q));
  if (podtytul.empty()) podtytul = "wszystkie";
  _naglowek(story, st, s, tytul, podtytul);

  // The constant condition lets each filter append its own " AND ...". The left join keeps devices
  // that have no matching site; their `ln` is then NULL.
  std::string sql =
      "SELECT u.*, l.nazwa AS ln FROM urzadzenia u LEFT JOIN lokalizacje l ON l.id = u.lokalizacja_id WHERE "
      "1=1";
  // Values are bound by position, so each filter must add its placeholder and its value in the
  // same order.
  database::Params params;
  if (!typ.empty()) {
    sql += " AND u.typ = ?";
    params.emplace_back(std::string(typ));
  }
  if (!status.empty()) {
    sql += " AND u.status = ?";
    params.emplace_back(std::string(status));
  }
  if (!lok.empty()) {
    sql += " AND u.lokalizacja_id = ?";
    // A bad id throws here, before the query is run.
    params.emplace_back(site_id(lok));
  }
  if (!q.empty()) {
    // The search text is used as typed: "%" and "_" in it stay wildcards.
    sql += " AND (u.nazwa LIKE ? OR u.ip LIKE ? OR u.mac LIKE ? OR u.model LIKE ? OR l.nazwa LIKE ?)";
    const std::string pattern = "%" + std::string(q) + "%";
    // One copy for each of the five LIKE placeholders; adding a searched column means raising this
    // count too.
    for (int i = 0; i < 5; ++i) params.emplace_back(pattern);
  }
  sql += " ORDER BY u.typ, u.ip";

  const auto& cell = st.at("cell");
  const auto& cellb = st.at("cellb");
  std::vector<std::vector<Cell>> rows;
  rows.push_back({P("Typ", cellb), P("Nazwa", cellb), P("Producent / model", cellb), P("IP", cellb),
                  P("MAC", cellb), P("Nr seryjny", cellb), P("Nr inwent.", cellb), P("Lokalizacja", cellb),
                  P("Status", cellb), P("Uwagi", cellb)});
  std::size_t count = 0;
  // The rows as a result table: only the columns printed become values.
  tmpl::Table devices = conn.query_table(sql, params);
  // Column positions are looked up once by name, before the loop, and reused for every row.
  const std::size_t c_typ = column(devices, "typ"), c_nazwa = column(devices, "nazwa"),
                    c_producent = column(devices, "producent"), c_model = column(devices, "model"),
                    c_ip = column(devices, "ip"), c_mac = column(devices, "mac"),
                    c_serial = column(devices, "numer_seryjny"), c_inv = column(devices, "nr_inwentarzowy"),
                    c_ln = column(devices, "ln"), c_status = column(devices, "status"),
                    c_uwagi = column(devices, "uwagi");
  // One extra place for the header row already in `rows`.
  rows.reserve(devices.size() + 1);
  for (std::size_t r = 0; r < devices.size(); ++r) {
    auto d = [&devices, r](std::size_t c) -> const ojson& { return devices.at(r, c); };
    ++count;
    // Cells moved into place (a braced list would copy every paragraph).
    std::vector<Cell>& row = rows.emplace_back();
    // Ten cells, in the order of the header and of the widths passed to _tabela; a new column has
    // to be added in all three places.
    row.reserve(10);
    row.emplace_back(P(label(database::ETYKIETY_TYPU, d(c_typ)), cell));
    row.emplace_back(P(d(c_nazwa), cell));
    row.emplace_back(P(producer_model(d(c_producent), d(c_model)), cell));
    for (std::size_t c : {c_ip, c_mac, c_serial, c_inv}) row.emplace_back(P(d(c), cell));
    row.emplace_back(P(text(d(c_ln)), cell));
    row.emplace_back(P(label(database::ETYKIETY_STATUSU, d(c_status)), cell));
    // Notes are shortened with a limit of 120, so one long remark can't blow up its row.
    row.emplace_back(P(utf8::cut(text(d(c_uwagi)), 120), cell));
  }
  // Declared 308 mm wide: the layout fits the table to the landscape frame in proportion.
  story.push_back(_tabela(
      std::move(rows),
      {22 * MM, 44 * MM, 40 * MM, 24 * MM, 28 * MM, 30 * MM, 18 * MM, 36 * MM, 18 * MM, 48 * MM}, st));
  story.push_back(Spacer{1, 3 * MM});
  story.push_back(P("Razem: " + std::to_string(count) + " pozycji.", st.at("p")));
  doc.build(story, footer, footer);
  return buf;
}

}  // namespace kolvarine::wydruki
