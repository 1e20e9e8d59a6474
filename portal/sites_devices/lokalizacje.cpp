// Sites: the list and the site page, creation, editing, confirmation, removal, merge and the
// cable link between two sites.
#include "portal/sites_devices/sites_devices.hpp"

#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "lib/utf8.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

#include <string>
#include <vector>

namespace kolvarine::portal {

using database::Connection;
using database::Params;

namespace {

// Keeps a missing coordinate distinct from 0: an absent number becomes JSON null, the state that
// the "bezgps" filter and the bez_mapy flag look for.
ojson liczba_lub_null(const std::optional<double>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Any type outside TYPY_LOKALIZACJI becomes "inne", so a posted form can't bring a new type into
// the table; "abc" is stored as "inne".
std::string typ_lokalizacji(const std::string& typ) {
  return database::contains(database::TYPY_LOKALIZACJI, typ) ? typ : "inne";
}

// The site page's path, where the form handlers below send the browser back; strona(7) gives
// "/lokalizacje/7".
std::string strona(std::int64_t lid) { return "/lokalizacje/" + std::to_string(lid); }

const char* const BRAK_LOKALIZACJI = "Nie ma takiej lokalizacji.";

}  // namespace

// Builds one SELECT piece by piece. Each filter appends its SQL text and its values together, so
// the order of the "?" marks matches the order in params; a new filter has to do the same.
web::Response lokalizacje(web::Request& r) {
  const std::string& q = r.arg("q");
  const std::string& tylko = r.arg("tylko");
  const std::string& infra = r.arg("infra");
  tmpl::Table rows;
  database::db(DB_PATH(), [&](Connection& conn) {
    // The LEFT JOIN keeps sites without devices. Such a site has one joined row with null device
    // columns, so COUNT(u.id) gives 0 and the ELSE branch makes n_akt 0 instead of null. n counts
    // devices of every status, n_akt just the active ones.
    std::string sql =
        "SELECT l.*, COUNT(u.id) n, SUM(CASE WHEN u.status='aktywne' THEN 1 ELSE 0 END) n_akt, "
        "GROUP_CONCAT(DISTINCT u.typ) typy FROM lokalizacje l LEFT JOIN urzadzenia u ON "
        "u.lokalizacja_id=l.id WHERE l.usunieta=0";
    Params params;
    // When _cyfry yields no id the filter is left out and sites of every infrastructure are
    // listed; the text still goes back to the page as typed.
    if (auto id = _cyfry(utf8::trim(infra))) {
      sql += " AND l.infrastruktura_id=?";
      params.emplace_back(*id);
    }
    if (!q.empty()) {
      // Not escaped: "%" and "_" typed into the search keep their wildcard meaning.
      sql += " AND (l.nazwa LIKE ? OR l.adres LIKE ? OR l.opis LIKE ?)";
      // The same pattern is bound once for each of the three LIKE marks above, so searching "las"
      // binds "%las%" three times.
      const std::string pattern = "%" + q + "%";
      for (int i = 0; i < 3; ++i) params.emplace_back(pattern);
    }
    // The form's value only selects one of two fixed conditions and is never joined into the SQL;
    // any other value adds no condition.
    if (tylko == "niepotwierdzone")
      sql += " AND l.potwierdzona=0";
    else if (tylko == "bezgps")
      sql += " AND (l.lat IS NULL OR l.lon IS NULL)";
    // Grouping by site brings the joined device rows back to one row a site. Confirmed sites come
    // first, then names regardless of letter case.
    sql += " GROUP BY l.id ORDER BY l.potwierdzona DESC, l.nazwa COLLATE NOCASE";
    rows = conn.query_table(sql, params);
  });
  const tmpl::RowList lista(rows);
  return _tpl(r, "lokalizacje.html",
              {{"q", q}, {"tylko", tylko}, {"infra", infra}, {"can_edit", _can_edit(r)}}, {{"rows", &lista}});
}

// Collects the whole page in one database call and returns it as a single JSON object. An empty
// result means that the site has no row or is soft-deleted, and it becomes a redirect to the list.
web::Response lokalizacja(web::Request& r) {
  const std::int64_t lid = r.path_int("lid");
  std::optional<ojson> page = database::db(DB_PATH(), [&](Connection& conn) -> std::optional<ojson> {
    auto lok = conn.query_one("SELECT * FROM lokalizacje WHERE id=? AND usunieta=0", {lid});
    if (!lok) return std::nullopt;
    ojson urz = ojson::array();
    std::vector<std::int64_t> ids;
    // Besides filling the page's device list, this loop gathers the device ids that the connection
    // and history queries below search by.
    for (auto& d : conn.query("SELECT * FROM urzadzenia WHERE lokalizacja_id=? ORDER BY typ, ip", {lid})) {
      ids.push_back(d["id"].get<std::int64_t>());
      d["dane"] = database::device_json(d);
      urz.push_back(std::move(d));
    }
    // Keeps at least one mark in the IN lists below when the site has no devices. 0 is the id that
    // the device form uses for a device not stored yet.
    if (ids.empty()) ids.push_back(0);

    // The mark list appears twice in the query, so the ids must be bound twice. The second call is
    // made for what it appends to link_params, and its text is dropped: devices 4 and 9 give the
    // values 4, 9, 4, 9.
    Params link_params;
    const std::string ph = znaki_zapytania(ids, link_params);
    znaki_zapytania(ids, link_params);
    ojson pol = ojson::array();
    // The plain joins require both end devices to exist, while the LEFT JOINs keep a connection
    // whose device has no site. A cable between two devices of this site meets both IN conditions
    // but is still returned once.
    for (auto& p : conn.query(
             "SELECT p.*, ua.nazwa an, ua.lokalizacja_id al, ub.nazwa bn, ub.lokalizacja_id bl, la.nazwa "
             "aln, "
             "lb.nazwa bln, la.lat alat, lb.lat blat FROM polaczenia p JOIN urzadzenia ua ON ua.id=p.a_id "
             "JOIN urzadzenia ub ON ub.id=p.b_id LEFT JOIN lokalizacje la ON la.id=ua.lokalizacja_id "
             "LEFT JOIN lokalizacje lb ON lb.id=ub.lokalizacja_id WHERE p.a_id IN (" +
                 ph + ") OR p.b_id IN (" + ph + ")",
             link_params)) {
      p["par"] = database::link_params(p["parametry_json"]);
      // Only the latitudes decide: a latitude of 0 counts as present.
      p["bez_mapy"] = p["alat"].is_null() || p["blat"].is_null();
      pol.push_back(std::move(p));
    }

    // Starts with the site id because the first mark in the history query is h.lokalizacja_id; the
    // device ids must follow it.
    Params hist_params{lid};
    const std::string hph = znaki_zapytania(ids, hist_params);
    ojson hist = ojson::array();
    // Takes entries filed under the site and entries of the devices that are here now, including
    // those from before they moved in. The LEFT JOIN keeps entries without a matching device, and
    // the limit leaves the newest 50.
    for (auto& h :
         conn.query("SELECT h.*, u.nazwa un FROM historia h LEFT JOIN urzadzenia u ON u.id=h.urzadzenie_id "
                    "WHERE h.lokalizacja_id=? OR h.urzadzenie_id IN (" +
                        hph + ") ORDER BY h.id DESC LIMIT 50",
                    hist_params))
      hist.push_back(std::move(h));

    ojson zdj = ojson::array();
    for (auto& z : conn.query("SELECT * FROM zdjecia WHERE lokalizacja_id=? ORDER BY id DESC", {lid}))
      zdj.push_back(std::move(z));
    // The other sites that are not soft-deleted, which are the ones lokalizacja_scal and
    // lokalizacja_polacz accept as a target.
    ojson inne = ojson::array();
    for (auto& o : conn.query(
             "SELECT id, nazwa FROM lokalizacje WHERE usunieta=0 AND id<>? ORDER BY nazwa COLLATE NOCASE",
             {lid}))
      inne.push_back(std::move(o));
    return ojson{{"lok", std::move(*lok)},  {"urz", std::move(urz)}, {"pol", std::move(pol)},
                 {"hist", std::move(hist)}, {"zdj", std::move(zdj)}, {"inne", std::move(inne)}};
  });
  if (!page) return _redirect("/lokalizacje", BRAK_LOKALIZACJI, "warning");
  (*page)["can_edit"] = _can_edit(r);
  (*page)["mapa_lat"] = database::get_setting("mapa_lat", "", DB_PATH());
  (*page)["mapa_lon"] = database::get_setting("mapa_lon", "", DB_PATH());
  (*page)["kafelki"] = database::get_setting("mapa_kafelki", "", DB_PATH());
  return _tpl(r, "lokalizacja.html", std::move(*page));
}

// The insert and its history entry share one database call, which returns the new id for the
// redirect. The audit record follows only when that call has returned without an exception.
web::Response lokalizacja_dodaj(web::Request& r) {
  const std::string login = _login(r);
  const std::string& nazwa = r.arg("nazwa");
  const std::int64_t lid = database::db(DB_PATH(), [&](Connection& conn) {
    // The literal 1 is for potwierdzona: a site entered by hand counts as confirmed from the start
    // and needs no visit to lokalizacja_potwierdz.
    conn.execute(
        "INSERT INTO lokalizacje(nazwa, typ, adres, lat, lon, opis, dostep, potwierdzona, infrastruktura_id) "
        "VALUES(?,?,?,?,?,?,?,1,?)",
        {utf8::trim(nazwa), typ_lokalizacji(r.arg("typ")), r.arg("adres"), liczba_lub_null(_f(r.arg("lat"))),
         liczba_lub_null(_f(r.arg("lon"))), r.arg("opis"), r.arg("dostep"),
         _infra_id(conn, r.arg("infrastruktura_id"), 1)});
    // Has to be read right after the insert, because another insert on the same connection would
    // replace the value.
    const std::int64_t id = conn.last_insert_rowid();
    database::log_history(conn, "utworzenie", "Nowa lokalizacja: " + nazwa, login, {.lokalizacja_id = id});
    return id;
  });
  database::audit(login, "lokalizacja_dodana", nazwa, "", DB_PATH());
  return _redirect(strona(lid), "Lokalizacja dodana.");
}

// Reads the stored row before writing, since it supplies the values to keep, the infrastructure to
// compare with and the "before" half of the history entry.
web::Response lokalizacja_edytuj(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t lid = r.path_int("lid");
  const std::string& nazwa = r.arg("nazwa");
  const std::string& typ = r.arg("typ");
  const bool found = database::db(DB_PATH(), [&](Connection& conn) {
    auto stored = conn.query_one("SELECT * FROM lokalizacje WHERE id=?", {lid});
    if (!stored) return false;
    const ojson& row = *stored;
    // An empty, unreadable or unknown infrastructure keeps the site's own.
    ojson infra = row["infrastruktura_id"];
    if (auto chosen = _infra_id_lub_nic(conn, r.arg("infrastruktura_id"))) infra = *chosen;
    // A coordinate for which _f gives no number becomes null and overwrites the stored one, so
    // clearing the field clears the position. The infrastructure above behaves the other way and
    // keeps its old value.
    const ojson lat = liczba_lub_null(_f(r.arg("lat")));
    const ojson lon = liczba_lub_null(_f(r.arg("lon")));
    // A filled field confirms the site and an empty one keeps the stored flag, so saving this form
    // can't withdraw a confirmation.
    const ojson potwierdzona = r.arg("potwierdzona").empty() ? row["potwierdzona"] : ojson(1);
    conn.execute(
        "UPDATE lokalizacje SET nazwa=?, typ=?, adres=?, lat=?, lon=?, opis=?, dostep=?, potwierdzona=?, "
        "infrastruktura_id=?, zmodyfikowano=datetime('now','localtime') WHERE id=?",
        {utf8::trim(nazwa), typ_lokalizacji(typ), r.arg("adres"), lat, lon, r.arg("opis"), r.arg("dostep"),
         potwierdzona, infra, lid});
    // Devices hold an infrastructure id of their own, which the device list filters by, so a
    // change at the site is copied to its devices. Without a change they are left alone, and a
    // device set differently keeps its value.
    if (infra != row["infrastruktura_id"])
      conn.execute("UPDATE urzadzenia SET infrastruktura_id=? WHERE lokalizacja_id=?", {infra, lid});
    // Uses the row read before the UPDATE, so these are the old values even though the table
    // already holds the new ones.
    const ojson przed{{"nazwa", row["nazwa"]},
                      {"typ", row["typ"]},
                      {"adres", row["adres"]},
                      {"lat", row["lat"]},
                      {"lon", row["lon"]}};
    const ojson po{{"nazwa", nazwa}, {"typ", typ}, {"adres", r.arg("adres")}, {"lat", lat}, {"lon", lon}};
    database::log_history(conn, "edycja", "Edycja lokalizacji " + nazwa, login,
                          {.lokalizacja_id = lid, .przed = przed, .po = po});
    return true;
  });
  if (!found) return _redirect("/lokalizacje", BRAK_LOKALIZACJI, "warning");
  return _redirect(strona(lid), "Zapisano.");
}

// Touches only the flag and the change time. Repeating it leaves the flag at 1 but adds one more
// history entry.
web::Response lokalizacja_potwierdz(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t lid = r.path_int("lid");
  database::db(DB_PATH(), [&](Connection& conn) {
    conn.execute(
        "UPDATE lokalizacje SET potwierdzona=1, zmodyfikowano=datetime('now','localtime') WHERE id=?", {lid});
    database::log_history(conn, "edycja", "Lokalizacja potwierdzona", login, {.lokalizacja_id = lid});
  });
  return _redirect(strona(lid), "Lokalizacja potwierdzona.");
}

// The callback's number doubles as the outcome: 0 means the site was marked deleted, anything else
// is the count of devices that prevented it and goes into the message.
web::Response lokalizacja_usun(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t lid = r.path_int("lid");
  const std::int64_t n = database::db(DB_PATH(), [&](Connection& conn) -> std::int64_t {
    // Status is not considered, so even a liquidated device keeps its site from being removed.
    const std::int64_t count =
        conn.scalar("SELECT COUNT(*) FROM urzadzenia WHERE lokalizacja_id=?", {lid}).get<std::int64_t>();
    if (count != 0) return count;
    // The row stays in the table. The list and the page leave it out by their usunieta=0
    // condition, while names joined by site id can still be found.
    conn.execute("UPDATE lokalizacje SET usunieta=1 WHERE id=?", {lid});
    database::log_history(conn, "edycja", "Lokalizacja usunięta (pusta)", login, {.lokalizacja_id = lid});
    return 0;
  });
  if (n != 0)
    return _redirect(
        strona(lid),
        "Lokalizacja ma " + std::to_string(n) + " urządzeń — najpierw je przenieś albo scal lokalizację.",
        "warning");
  return _redirect("/lokalizacje", "Lokalizacja usunięta.");
}

// Moves devices and photos from site lid to site cel, passes on coordinates if the target lacks
// them and soft-deletes the source, all in one database call. History entries already filed under
// the source keep its id.
web::Response lokalizacja_scal(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t lid = r.path_int("lid");
  const std::int64_t cel = r.arg_int("cel_id");
  // Must come first: a merge with itself would hand the devices back to the same site and then
  // mark that site deleted.
  if (cel == lid) return _redirect(strona(lid), "Nie można scalić lokalizacji z nią samą.", "warning");
  // Carries the names and the device count out of the callback for the audit record and the
  // message; ok stays false unless both sites were found.
  struct Wynik {
    bool ok = false;
    std::string zrodlo, cel;
    std::int64_t n = 0;
  };
  const Wynik w = database::db(DB_PATH(), [&](Connection& conn) {
    Wynik out;
    auto src = conn.query_one("SELECT * FROM lokalizacje WHERE id=? AND usunieta=0", {lid});
    auto dst = conn.query_one("SELECT * FROM lokalizacje WHERE id=? AND usunieta=0", {cel});
    // Both sites are checked before the first write, so a wrong id on either side changes nothing.
    if (!src || !dst) return out;
    out.ok = true;
    out.zrodlo = _tekst((*src)["nazwa"]);
    out.cel = _tekst((*dst)["nazwa"]);
    const std::string opis = "Scalenie lokalizacji: " + out.zrodlo + " → " + out.cel;
    // Devices are moved one by one instead of by a single UPDATE because each gets its own history
    // entry, and the loop also yields the count for the messages.
    for (const auto& d : conn.query("SELECT id, nazwa FROM urzadzenia WHERE lokalizacja_id=?", {lid})) {
      const std::int64_t uid = d["id"].get<std::int64_t>();
      conn.execute(
          "UPDATE urzadzenia SET lokalizacja_id=?, zmodyfikowano=datetime('now','localtime') WHERE id=?",
          {cel, uid});
      // Filed under both the device and the target, so the move shows in the history of either
      // page.
      database::log_history(conn, "przeniesienie", opis, login,
                            {.urzadzenie_id = uid,
                             .lokalizacja_id = cel,
                             .przed = ojson{{"lokalizacja", out.zrodlo}},
                             .po = ojson{{"lokalizacja", out.cel}}});
      ++out.n;
    }
    // The source's page stops opening after the merge, so photos left under its id would no longer
    // appear on a site page.
    conn.execute("UPDATE zdjecia SET lokalizacja_id=? WHERE lokalizacja_id=?", {cel, lid});
    // The target takes the source's coordinates only when it has no latitude (null or 0).
    auto set = [](const ojson& v) { return !v.is_null() && !(v.is_number() && v.get<double>() == 0.0); };
    // Latitude and longitude are written as a pair so that they come from the same site. A target
    // with null takes 52.1 and 21.0 from the source; a target at 50.2 keeps its own pair.
    if (!set((*dst)["lat"]) && set((*src)["lat"]))
      conn.execute("UPDATE lokalizacje SET lat=?, lon=? WHERE id=?", {(*src)["lat"], (*src)["lon"], cel});
    conn.execute("UPDATE lokalizacje SET usunieta=1, zmodyfikowano=datetime('now','localtime') WHERE id=?",
                 {lid});
    // The summary goes under the target, as the source no longer has a page to show it on.
    database::log_history(conn, "edycja",
                          "Scalono lokalizację „" + out.zrodlo + "” (" + std::to_string(out.n) +
                              " urządzeń) do „" + out.cel + "”",
                          login, {.lokalizacja_id = cel});
    return out;
  });
  if (!w.ok) return _redirect("/lokalizacje", BRAK_LOKALIZACJI, "warning");
  database::audit(login, "lokalizacja_scalona", w.zrodlo + " → " + w.cel + " (" + std::to_string(w.n) + ")",
                  "", DB_PATH());
  return _redirect(strona(cel),
                   "Scalono: " + std::to_string(w.n) + " urządzeń przeniesiono do „" + w.cel + "”.");
}

// Taking the smallest id makes the choice repeatable: linking the same two sites again finds the
// same switches, which the duplicate test in lokalizacja_polacz depends on.
std::int64_t _zakonczenie_lacza(Connection& conn, std::int64_t lid, const std::string& login) {
  if (auto sw = conn.query_one(
          "SELECT id FROM urzadzenia WHERE lokalizacja_id=? AND typ='switch' AND status<>'zlikwidowane' "
          "ORDER BY id LIMIT 1",
          {lid}))
    return (*sw)["id"].get<std::int64_t>();
  const ojson nazwa = conn.scalar("SELECT nazwa FROM lokalizacje WHERE id=?", {lid});
  conn.execute(
      "INSERT INTO urzadzenia(typ, nazwa, lokalizacja_id, zrodlo, uwagi) VALUES('switch', ?, ?, 'reczne', ?)",
      {"Przełącznik / zakończenie łącza — " + _tekst(nazwa), lid,
       "Utworzony automatycznie przy dodawaniu łącza kablowego między lokalizacjami. Uzupełnij model i IP, "
       "jeśli to realny switch."});
  // Read before the history entry is written, as a later insert on this connection could change
  // it.
  const std::int64_t id = conn.last_insert_rowid();
  database::log_history(conn, "utworzenie", "Zakończenie łącza kablowego (automatycznie)", login,
                        {.urzadzenie_id = id, .lokalizacja_id = lid});
  return id;
}

// Connections join devices, not sites, so each site is represented by the switch that
// _zakonczenie_lacza finds or creates, and the cable is stored between those two.
web::Response lokalizacja_polacz(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t lid = r.path_int("lid");
  const std::int64_t cel = r.arg_int("cel_id");
  // The same site would supply the same switch for both ends and connect a device to itself.
  if (cel == lid) return _redirect(strona(lid), "Wybierz inną lokalizację.", "warning");
  const std::string& typ_form = r.arg("typ");
  // Only the two cable types are accepted; an empty or different value is treated as "swiatlowod".
  const std::string typ = (typ_form == "swiatlowod" || typ_form == "utp") ? typ_form : "swiatlowod";
  const std::string& uwagi = r.arg("uwagi");
  const std::string etykieta(database::label_of(database::ETYKIETY_POLACZEN, typ));

  enum class Stan { brak_zrodla, brak_celu, duplikat, dodane };
  struct Wynik {
    // The default matches the first check in the callback, which can therefore return without
    // setting a state.
    Stan stan = Stan::brak_celu;
    std::string zrodlo, cel;
  };
  const Wynik w = database::db(DB_PATH(), [&](Connection& conn) {
    Wynik out;
    if (!conn.query_one("SELECT 1 FROM lokalizacje WHERE id=? AND usunieta=0", {cel})) return out;
    // A source id without any row: refused before anything is written (a soft-deleted source is
    // accepted).
    if (!conn.query_one("SELECT 1 FROM lokalizacje WHERE id=?", {lid})) {
      out.stan = Stan::brak_zrodla;
      return out;
    }
    // These calls may insert a switch, which is why both sites are checked above them.
    const std::int64_t a = _zakonczenie_lacza(conn, lid, login);
    const std::int64_t b = _zakonczenie_lacza(conn, cel, login);
    // A blank field adds no key, so a form without details stores an empty object. Values stay
    // text as typed: a length of 120 is kept as "120".
    ojson par = ojson::object();
    if (auto d = utf8::trim(r.arg("dlugosc_m")); !d.empty()) par["dlugosc_m"] = d;
    if (auto f = utf8::trim(r.arg("wlokna")); !f.empty()) par["wlokna"] = f;
    out.zrodlo = _tekst(conn.scalar("SELECT nazwa FROM lokalizacje WHERE id=?", {lid}));
    out.cel = _tekst(conn.scalar("SELECT nazwa FROM lokalizacje WHERE id=?", {cel}));
    // A cable has no direction, so both orders are tested: with a=4 and b=9 a stored row 9, 4
    // counts as the same link. The type is compared too, so a fibre and a copper cable may join
    // the same pair.
    if (conn.query_one(
            "SELECT 1 FROM polaczenia WHERE typ=? AND ((a_id=? AND b_id=?) OR (a_id=? AND b_id=?))",
            {typ, a, b, b, a})) {
      out.stan = Stan::duplikat;
      return out;
    }
    // A connection always gets a note: a blank one is replaced by the two site names.
    std::string note = utf8::trim(uwagi);
    if (note.empty()) note = out.zrodlo + " ↔ " + out.cel;
    conn.execute(
        "INSERT INTO polaczenia(a_id, b_id, typ, parametry_json, uwagi, zrodlo) VALUES(?,?,?,?,?,'reczne')",
        {a, b, typ, to_json_text(par), note});
    std::string opis = etykieta + ": " + out.zrodlo + " ↔ " + out.cel;
    if (!uwagi.empty()) opis += " (" + uwagi + ")";
    // One entry for each end, so the new link appears in the history of both sites and both
    // switches.
    database::log_history(conn, "polaczenie", opis, login, {.urzadzenie_id = a, .lokalizacja_id = lid});
    database::log_history(conn, "polaczenie", opis, login, {.urzadzenie_id = b, .lokalizacja_id = cel});
    out.stan = Stan::dodane;
    return out;
  });
  // A missing source has no page to return to, so that case goes to the list, while the other
  // refusals go back to the source. Only a stored link gets past the switch to the audit record.
  switch (w.stan) {
    case Stan::brak_zrodla:
      return _redirect("/lokalizacje", BRAK_LOKALIZACJI, "warning");
    case Stan::brak_celu:
      return _redirect(strona(lid), BRAK_LOKALIZACJI, "warning");
    case Stan::duplikat:
      return _redirect(strona(lid), "Takie łącze już jest.", "warning");
    case Stan::dodane:
      break;
  }
  database::audit(login, "polaczenie_lokalizacji", typ + ": " + w.zrodlo + " ↔ " + w.cel, "", DB_PATH());
  return _redirect(strona(lid), "Dodano " + utf8::lower(etykieta) + ": " + w.zrodlo + " ↔ " + w.cel + ".");
}

}  // namespace kolvarine::portal
