// Device deletion with its cascade, and the exclusion test.
#include "database/database.hpp"

#include "database/detail.hpp"

namespace kolvarine::database {

namespace {

using detail::text_of;

// Removes one device with the rows that hang on it, and tests addresses against the exclusion list
// that such a removal can extend. The device row is read first, because its label, site and
// addresses are still needed after it is gone; dependent rows go before the device row, and the
// history entry comes last, when the counts are known. All of it runs on the caller's connection,
// so the caller's commit or rollback decides the whole cascade.
std::string first_non_empty(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

std::string device_label(const Row& dev) {
  std::string nazwa = text_of(dev.value("nazwa", ojson()));
  std::string model = text_of(dev.value("model", ojson()));
  std::string ip = text_of(dev.value("ip", ojson()));
  std::string mac = text_of(dev.value("mac", ojson()));
  std::string name_part = first_non_empty({nazwa, model, ip});
  std::string addr_part = first_non_empty({ip, mac});
  if (addr_part.empty()) addr_part = "bez adresu";
  return name_part + " (" + addr_part + ")";
}

// The device row as the history keeps it: every column, but a device password inside dane_json
// is masked, so that no password reaches the history in clear.
ojson row_for_history(const Row& dev) {
  ojson przed = dev;
  auto it = przed.find("dane_json");
  if (it == przed.end() || !it->is_string()) return przed;
  auto dane = try_parse_json(it->get_ref<const std::string&>());
  if (!dane || !dane->is_object() || !dane->contains("haslo")) return przed;
  // A reference into the parsed document: the mask lands in `dane`, which is then written back as
  // text into the copy. The caller's row keeps its value.
  ojson& haslo = (*dane)["haslo"];
  if (haslo.is_null() || (haslo.is_string() && haslo.get_ref<const std::string&>().empty())) return przed;
  haslo = "***";
  *it = to_json_text(*dane, false);
  return przed;
}

}  // namespace

std::optional<ojson> usun_urzadzenie(Connection& conn, std::int64_t uid, std::string_view user,
                                     std::string_view powod, bool wyklucz) {
  auto found = conn.query_one("SELECT * FROM urzadzenia WHERE id=?", {uid});
  // Leaves before the first write, so an unknown id opens no transaction.
  if (!found) return std::nullopt;
  const Row& dev = *found;
  const std::string label = device_label(dev);

  // Read before the zdjecia rows are deleted below. The names are only returned to the caller; no
  // file is touched here.
  ojson pliki = ojson::array();
  for (const Row& r : conn.query("SELECT plik FROM zdjecia WHERE urzadzenie_id=?", {uid})) {
    pliki.push_back(column(r, 0));
  }
  // A link may name the device at either end, hence the id is bound twice.
  conn.execute("DELETE FROM polaczenia WHERE a_id=? OR b_id=?", {uid, uid});
  // Must be read before the next statement, which replaces the count.
  const std::int64_t links = conn.changes();
  conn.execute("DELETE FROM przypisania WHERE host_id=?", {uid});
  const std::int64_t assignments = conn.changes();
  // Where the device is the camera, the assignment row stays with an empty camera and is not part
  // of the count.
  conn.execute("UPDATE przypisania SET kamera_id=NULL WHERE kamera_id=?", {uid});
  conn.execute("DELETE FROM zdjecia WHERE urzadzenie_id=?", {uid});
  conn.execute(
      "UPDATE historia SET urzadzenie_id=NULL, opis='[usunięte: ' || ? || '] ' || opis WHERE urzadzenie_id=?",
      {label, uid});
  conn.execute("DELETE FROM urzadzenia WHERE id=?", {uid});

  const ojson site = dev.value("lokalizacja_id", ojson());
  if (detail::is_set(site)) {
    // Has to follow the device's DELETE, or NOT EXISTS would still find this device and the site
    // would never count as empty.
    conn.execute(
        "UPDATE lokalizacje SET usunieta=1 WHERE id=? AND potwierdzona=0 AND NOT EXISTS "
        "(SELECT 1 FROM urzadzenia WHERE lokalizacja_id=lokalizacje.id)",
        {site});
  }

  const std::string ip = text_of(dev.value("ip", ojson()));
  const std::string mac = text_of(dev.value("mac", ojson()));
  // An exclusion without any address could match nothing in jest_wykluczone, so none is stored.
  if (wyklucz && (!ip.empty() || !mac.empty())) {
    std::string nazwa =
        first_non_empty({text_of(dev.value("nazwa", ojson())), text_of(dev.value("model", ojson()))});
    conn.execute("INSERT INTO wykluczenia(ip, mac, nazwa, powod, uzytkownik) VALUES(?,?,?,?,?)",
                 {ip, mac, nazwa, std::string(powod), std::string(user)});
  }

  std::string opis = "Usunięto z ewidencji: " + label;
  if (!powod.empty()) opis += " — " + std::string(powod);
  if (wyklucz) opis += " (wykluczone z importu)";
  opis += "; połączeń: " + std::to_string(links) + ", kanałów/pozycji: " + std::to_string(assignments);
  HistoryRefs refs;
  // Only the site is referenced; the device id stays unset because its row no longer exists.
  if (site.is_number_integer()) refs.lokalizacja_id = site.get<std::int64_t>();
  refs.przed = row_for_history(dev);
  log_history(conn, "usuniecie", opis, user, refs);

  ojson summary = ojson::object();
  summary["etykieta"] = label;
  summary["polaczenia"] = links;
  summary["przypisania"] = assignments;
  summary["pliki"] = std::move(pliki);
  return summary;
}

bool jest_wykluczone(Connection& conn, std::string_view ip, std::string_view mac) {
  std::string norm(mac);
  // Only ASCII letters change: "aa-bb-0c" is looked up as "AA:BB:0C".
  for (char& c : norm) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = ':';
  }
  if (!ip.empty() && conn.query_one("SELECT 1 FROM wykluczenia WHERE ip=? AND ip<>''", {std::string(ip)})) {
    return true;
  }
  if (norm.empty()) return false;
  return conn.query_one("SELECT 1 FROM wykluczenia WHERE mac=? AND mac<>''", {norm}).has_value();
}

}  // namespace kolvarine::database
