// Links and channel assignments written by the import.
#include "importer/detail.hpp"

namespace kolvarine::importer {

using database::log_history;
using database::now_str;

// A link has no direction here: a row of the same type between the two devices matches whichever
// end is stored first, and the ports are not compared. With a row stored as 5 to 9, a call for 9
// to 5 updates that row and leaves its ends as they are.
void Importer::_polaczenie(Connection& conn, std::int64_t a_id, std::string_view a_port, std::int64_t b_id,
                           std::string_view b_port, std::string_view typ, const ojson& par,
                           std::string_view uwagi) {
  const std::string t(typ);
  const std::string parametry = to_json_text(par);
  ojson id = conn.scalar(
      "SELECT id FROM polaczenia WHERE typ=? AND ((a_id=? AND b_id=?) OR (a_id=? AND b_id=?)) LIMIT 1",
      {t, a_id, b_id, b_id, a_id});
  if (id.is_number_integer()) {
    // Only the parameters and the time change, so ports and notes edited since the first import
    // survive. The history entry and the counter below are for new links alone.
    conn.execute("UPDATE polaczenia SET parametry_json=?, zmodyfikowano=? WHERE id=?",
                 {parametry, now_str(), id});
    return;
  }
  conn.execute(
      "INSERT INTO polaczenia(a_id, a_port, b_id, b_port, typ, parametry_json, uwagi, zrodlo) "
      "VALUES(?,?,?,?,?,?,?,'import')",
      {a_id, std::string(a_port), b_id, std::string(b_port), t, parametry, std::string(uwagi)});
  log_history(conn, "polaczenie", "Łącze z importu: " + std::string(uwagi), user, {.urzadzenie_id = a_id});
  stat["polaczenia_nowe"] = stat["polaczenia_nowe"].get<std::int64_t>() + 1;
}

// Type, host and number identify an assignment, so a second call for the same slot overwrites the
// first. Without `kamera_id` the camera is stored as NULL and `kamera_ip` is what still tells
// which one was meant.
void Importer::_przypisanie(Connection& conn, std::string_view typ, std::optional<std::int64_t> kamera_id,
                            std::string_view kamera_ip, std::int64_t kanal, std::int64_t host_id,
                            std::int64_t numer, std::string_view nazwa, std::string_view strumien,
                            std::string_view online, std::string_view uwagi) {
  const std::string t(typ);
  ojson kamera = kamera_id ? ojson(*kamera_id) : ojson(nullptr);
  ojson id =
      conn.scalar("SELECT id FROM przypisania WHERE typ=? AND host_id=? AND numer=? ORDER BY id LIMIT 1",
                  {t, host_id, numer});
  if (id.is_number_integer()) {
    // The note is replaced just in rows the import made itself; in others it stays. zrodlo is not
    // touched, so that protection holds on the next run as well.
    conn.execute(
        "UPDATE przypisania SET kamera_id=?, kamera_ip=?, kanal_kamery=?, nazwa=?, strumien=?, online=?, "
        "uwagi=CASE WHEN zrodlo='import' THEN ? ELSE uwagi END, zmodyfikowano=? WHERE id=?",
        {kamera, std::string(kamera_ip), kanal, std::string(nazwa), std::string(strumien),
         std::string(online), std::string(uwagi), now_str(), id});
  } else {
    conn.execute(
        "INSERT INTO przypisania(typ, kamera_id, kamera_ip, kanal_kamery, host_id, numer, nazwa, strumien, "
        "online, "
        "uwagi, zrodlo) VALUES(?,?,?,?,?,?,?,?,?,?,'import')",
        {t, kamera, std::string(kamera_ip), kanal, host_id, numer, std::string(nazwa), std::string(strumien),
         std::string(online), std::string(uwagi)});
  }
  // Counts calls, not rows: two calls for one slot add 2 but leave one row.
  stat["przypisania"] = stat["przypisania"].get<std::int64_t>() + 1;
}

}  // namespace kolvarine::importer
