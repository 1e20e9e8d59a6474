// Infrastructures (list, add, edit), the bulk assignment of devices to one, and the exclusion
// list.
#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "lib/utf8.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"
#include "portal/links_map/links_map.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kolvarine::portal {

using database::Connection;

namespace {

// Used by both the add and the edit: a save that hits the unique name turns into a redirect with
// this warning.
const char* const ISTNIEJE = "Taka infrastruktura już istnieje.";

// Only the name's unique column makes a save a duplicate; any other database error fails the
// request instead of being reported as one.
bool duplikat(const database::Error& e) { return e.extended_code() == SQLITE_CONSTRAINT_UNIQUE; }

// The short label: trimmed, then its first 8 characters (never a split character).
std::string skrot(const std::string& s) { return utf8::cut(utf8::trim(s), 8); }

// Empty or blank text takes the caller's fallback, which differs: the add passes #6f42c1, the edit
// #0b2545. Any other text is kept, trimmed.
std::string kolor(const std::string& s, const char* domyslny) {
  std::string k = utf8::trim(s);
  return k.empty() ? std::string(domyslny) : k;
}

}  // namespace

// Both counts are subqueries, so an infrastructure with no devices or sites still gets its row,
// with 0. Devices count whatever their status, while sites marked as deleted are left out.
web::Response infrastruktury_page(web::Request& r) {
  ojson rows = database::db(DB_PATH(), [](Connection& conn) {
    return lista_json(conn.query(
        "SELECT i.*, (SELECT COUNT(*) FROM urzadzenia u WHERE u.infrastruktura_id=i.id) n_urz, (SELECT "
        "COUNT(*) FROM lokalizacje l WHERE l.infrastruktura_id=i.id AND l.usunieta=0) n_lok FROM "
        "infrastruktury i ORDER BY i.id"));
  });
  return _tpl(r, "infrastruktury.html", {{"rows", std::move(rows)}});
}

// A duplicate name leaves through the catch, so the audit entry and the success message are
// reached only after the insert has gone through.
web::Response infrastruktura_dodaj(web::Request& r) {
  const std::string login = _login(r);
  const std::string& nazwa = r.arg("nazwa");
  try {
    database::db(DB_PATH(), [&](Connection& conn) {
      conn.execute("INSERT INTO infrastruktury(nazwa, skrot, kolor, opis, kontakt) VALUES(?,?,?,?,?)",
                   {utf8::trim(nazwa), skrot(r.arg("skrot")), kolor(r.arg("kolor"), "#6f42c1"),
                    utf8::trim(r.arg("opis")), utf8::trim(r.arg("kontakt"))});
    });
  } catch (const database::Error& e) {
    if (!duplikat(e)) throw;
    return _redirect("/infrastruktury", ISTNIEJE, "warning");
  }
  // The audit entry and the message carry the name as it was sent; the row holds it trimmed.
  database::audit(login, "infrastruktura_dodana", nazwa, "", DB_PATH());
  return _redirect("/infrastruktury", "Dodano infrastrukturę „" + nazwa + "”.");
}

// Writes the whole row from the form, not just the changed fields: an emptied description, contact
// or alert address clears the stored one, while an emptied colour goes back to the fallback.
web::Response infrastruktura_edytuj(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t iid = r.path_int("iid");
  const std::string& nazwa = r.arg("nazwa");
  const std::string nazwa_trim = utf8::trim(nazwa);
  // Any text sent, "0" included, activates; infrastructure 1 is always active.
  const std::int64_t aktywna = (!r.arg("aktywna").empty() || iid == 1) ? 1 : 0;
  try {
    database::db(DB_PATH(), [&](Connection& conn) {
      conn.execute(
          "UPDATE infrastruktury SET nazwa=?, skrot=?, kolor=?, opis=?, kontakt=?, aktywna=?, alert_email=? "
          "WHERE id=?",
          {nazwa_trim, skrot(r.arg("skrot")), kolor(r.arg("kolor"), "#0b2545"), utf8::trim(r.arg("opis")),
           utf8::trim(r.arg("kontakt")), aktywna, utf8::trim(r.arg("alert_email")), iid});
    });
  } catch (const database::Error& e) {
    // The block has rolled back: nothing saved, no setting, no audit entry.
    if (!duplikat(e)) throw;
    return _redirect("/infrastruktury", ISTNIEJE, "warning");
  }
  // Written on a connection of its own, so only once the update has committed.
  if (iid == 1) database::set_setting("nazwa_klienta", nazwa_trim, DB_PATH());
  // The entry pairs the id with the name as sent: id 3 and the name Biuro give "3 Biuro".
  database::audit(login, "infrastruktura_edycja", std::to_string(iid) + " " + nazwa, "", DB_PATH());
  return _redirect("/infrastruktury", "Zapisano.");
}

// Moves the chosen devices in one database block, so an error part way through undoes the earlier
// moves, their history and the site changes together. The audit entry comes after the block and
// reports what was really moved.
web::Response urzadzenia_przenies_infra(web::Request& r) {
  const std::string login = _login(r);
  const web::Params& form = r.form();
  std::vector<std::int64_t> ids;
  // A value that _cyfry gives nothing for is passed over, so one odd entry does not stop the rest
  // of the selection.
  for (const auto& v : form.get_all("ids"))
    if (auto id = _cyfry(v)) ids.push_back(*id);
  const std::string wybor = form.get_or("infrastruktura_id", "");
  // Carries the count and the target's name out of the block, for the audit entry and the message
  // written after it.
  struct Wynik {
    std::int64_t n = 0;
    std::string nazwa;
  };
  const Wynik w = database::db(DB_PATH(), [&](Connection& conn) {
    Wynik out;
    const std::int64_t iid = _infra_id(conn, wybor, 1);
    out.nazwa = _tekst(conn.scalar("SELECT nazwa FROM infrastruktury WHERE id=?", {iid}));
    for (std::int64_t id : ids) {
      auto d = conn.query_one(
          "SELECT id, nazwa, infrastruktura_id, lokalizacja_id FROM urzadzenia WHERE id=?", {id});
      // An id without a row, such as a device removed since the page was shown, is skipped and not
      // counted.
      if (!d) continue;
      // Kept as raw JSON so that a null can go into the history as the earlier value.
      const ojson stara = (*d)["infrastruktura_id"];
      // A device already in the target gets no update, no history and no count. This also absorbs
      // an id sent twice, because the row is read afresh on each pass: for ids 4, 4 and 9, with 9
      // already there, only the first 4 counts and n ends at 1. A null is not an integer, so it
      // counts as a move.
      if (stara.is_number_integer() && stara.get<std::int64_t>() == iid) continue;
      conn.execute(
          "UPDATE urzadzenia SET infrastruktura_id=?, zmodyfikowano=datetime('now','localtime') WHERE id=?",
          {iid, id});
      // Logged on the same connection as the update, so the two are kept or undone together.
      database::log_history(conn, "edycja", "Przypisano do infrastruktury „" + out.nazwa + "”", login,
                            {.urzadzenie_id = id,
                             .przed = ojson{{"infrastruktura_id", stara}},
                             .po = ojson{{"infrastruktura_id", iid}}});
      ++out.n;
      // The site follows once none of its devices (liquidated ones included) is elsewhere; the
      // test sees this request's earlier updates.
      const ojson lok = (*d)["lokalizacja_id"];
      // A device without a site, stored as null or as empty text, has no site to bring along.
      if (lok.is_null() || (lok.is_string() && lok.get<std::string>().empty())) continue;
      // With devices 4 and 9 of one site moving from 1 to 2, device 9 still holds the site back
      // after the first pass; after the second nothing is left in 1 and the site moves too. A
      // device whose infrastruktura_id is NULL does not hold it back, since comparing NULL with <>
      // is not true in SQL.
      if (!conn.query_one("SELECT 1 FROM urzadzenia WHERE lokalizacja_id=? AND infrastruktura_id<>?",
                          {lok, iid}))
        conn.execute("UPDATE lokalizacje SET infrastruktura_id=? WHERE id=?", {iid, lok});
    }
    return out;
  });
  // Written even when nothing had to move; the count is then 0.
  database::audit(login, "infrastruktura_przypisanie", std::to_string(w.n) + " → " + w.nazwa, "", DB_PATH());
  return _redirect("/urzadzenia", "Przypisano " + std::to_string(w.n) + " urządzeń do „" + w.nazwa + "”.");
}

// ---------------------------------------------------------------------------------------------
// The exclusion list: no history, no audit.

web::Response wykluczenia(web::Request& r) {
  ojson rows = database::db(DB_PATH(), [](Connection& conn) {
    return lista_json(conn.query("SELECT * FROM wykluczenia ORDER BY id DESC"));
  });
  return _tpl(r, "wykluczenia.html", {{"rows", std::move(rows)}});
}

web::Response wykluczenie_dodaj(web::Request& r) {
  const std::string ip = utf8::trim(r.arg("ip"));
  // The form the exclusion test compares with: ASCII upper case, ":" for "-".
  std::string mac = utf8::trim(r.arg("mac"));
  // Plain ASCII ranges keep the result independent of the locale: "aa-bb-0c" becomes "AA:BB:0C".
  for (char& c : mac) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = ':';
  }
  // Tested after trimming, so a field of spaces counts as empty. One of the two is enough; the
  // other is stored as empty text.
  if (ip.empty() && mac.empty()) return _redirect("/wykluczenia", "Podaj IP albo MAC.", "warning");
  const std::string login = _login(r);
  database::db(DB_PATH(), [&](Connection& conn) {
    conn.execute("INSERT INTO wykluczenia(ip, mac, nazwa, powod, uzytkownik) VALUES(?,?,?,?,?)",
                 {ip, mac, utf8::trim(r.arg("nazwa")), utf8::trim(r.arg("powod")), login});
  });
  return _redirect("/wykluczenia", "Dodano wykluczenie.");
}

// Deleting an id that is already gone matches no row and ends in the same message, so sending the
// form twice does no harm.
web::Response wykluczenie_usun(web::Request& r) {
  const std::int64_t wid = r.path_int("wid");
  database::db(DB_PATH(),
               [&](Connection& conn) { conn.execute("DELETE FROM wykluczenia WHERE id=?", {wid}); });
  return _redirect("/wykluczenia", "Wykluczenie zdjęte — przy następnym imporcie urządzenie wróci.");
}

}  // namespace kolvarine::portal
