// Links between devices, the channel assignments page, the device record page and the routes
// of this folder.
#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "lib/utf8.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"
#include "portal/links_map/links_map.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kolvarine::portal {

using database::Connection;

namespace {

// For the optional device of a history entry: a column holding null or text gives no id, and the
// entry is written without a device instead of failing on the conversion.
std::optional<std::int64_t> id_lub_nic(const ojson& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string _parametry_json(std::string_view tekst) {
  std::string t(tekst);
  // Line ends become ";" first, so a single split handles both separators. "freq=5180;mcs_dl=7"
  // followed by a line "freq=5200" gives freq "5200", then mcs_dl "7".
  for (char& c : t)
    if (c == '\n') c = ';';
  ojson obj = ojson::object();
  std::size_t start = 0;
  // The last piece ends at the text's length, and start then becomes one more than that, which
  // ends the loop: for "a=1", end is 3 and start 4.
  while (start <= t.size()) {
    std::size_t end = t.find(';', start);
    if (end == std::string::npos) end = t.size();
    const std::string kawalek = utf8::trim(std::string_view(t).substr(start, end - start));
    // Advanced before the checks below, because their continue would otherwise repeat the same
    // piece forever.
    start = end + 1;
    // The first "=" splits the item, so "a=b=c" gives key "a" with value "b=c". An item without
    // any "=" is dropped.
    const std::size_t eq = kawalek.find('=');
    if (kawalek.empty() || eq == std::string::npos) continue;
    // operator[] on an ordered object replaces the value of a repeated key in its first place.
    obj[utf8::trim(std::string_view(kawalek).substr(0, eq))] =
        utf8::trim(std::string_view(kawalek).substr(eq + 1));
  }
  return to_json_text(obj);
}

web::Response polaczenia(web::Request& r) {
  const std::string& typ = r.arg("typ");
  const std::string& stan = r.arg("stan");
  // Declared outside the block because the row lists and the template still read them after it has
  // ended.
  tmpl::Table rows, urz;
  database::db(DB_PATH(), [&](Connection& conn) {
    // The devices are inner joined, the sites left joined: a link whose device has no site stays
    // in the list, with empty site columns. "WHERE 1=1" lets each filter below be added as a plain
    // AND.
    std::string sql =
        "SELECT p.*, ua.nazwa an, ua.ip aip, ua.typ atyp, ub.nazwa bn, ub.ip bip, ub.typ btyp, la.nazwa aln, "
        "lb.nazwa bln, la.id alid, lb.id blid FROM polaczenia p JOIN urzadzenia ua ON ua.id=p.a_id JOIN "
        "urzadzenia ub ON ub.id=p.b_id LEFT JOIN lokalizacje la ON la.id=ua.lokalizacja_id LEFT JOIN "
        "lokalizacje lb ON lb.id=ub.lokalizacja_id WHERE 1=1";
    database::Params params;
    // The filter value is bound, not pasted into the SQL. Each "?" must be added together with its
    // parameter, in the same order; an empty filter adds neither and leaves the list unrestricted.
    if (!typ.empty()) {
      sql += " AND p.typ=?";
      params.emplace_back(typ);
    }
    if (!stan.empty()) {
      sql += " AND p.stan=?";
      params.emplace_back(stan);
    }
    sql += " ORDER BY p.typ, ua.nazwa";
    rows = conn.query_table(sql, params);
    // Read from the pickers' index ix_urz_wybor (its condition includes "nazwa IS NOT NULL");
    // equal type and name by id, as the scan and sort gave them.
    urz = conn.query_table(
        "SELECT id, nazwa, typ, ip FROM urzadzenia WHERE status<>'zlikwidowane' AND nazwa IS NOT NULL "
        "ORDER BY typ, nazwa, id");
  });
  // Gives every row its parameters already parsed, so the template can read single values from
  // "par".
  rows.add_computed_column("par", [](const tmpl::Table& t, std::size_t i) {
    return database::link_params(t.get(i, "parametry_json"));
  });
  // Handed to _tpl by address, so they have to stay alive until it returns.
  const tmpl::RowList lista(rows), lista_urz(urz);
  return _tpl(r, "polaczenia.html", {{"typ", typ}, {"stan", stan}, {"can_edit", _can_edit(r)}},
              {{"rows", &lista}, {"urz", &lista_urz}});
}

// Stores the link and writes it to the history of both devices in one block, so a failure in any
// of the three writes leaves nothing behind.
web::Response polaczenie_dodaj(web::Request& r) {
  const std::string login = _login(r);
  const std::string back = lokalna_sciezka(r.arg("back"), "/polaczenia");
  const std::int64_t a_id = r.arg_int("a_id");
  const std::int64_t b_id = r.arg_int("b_id");
  // Refused before anything is written.
  if (a_id == b_id) return _redirect(back, "Urządzenie nie może być połączone samo ze sobą.", "warning");
  const std::string& typ = r.arg("typ");
  const std::string& uwagi = r.arg("uwagi");
  const std::string par = _parametry_json(r.arg("parametry"));
  database::db(DB_PATH(), [&](Connection& conn) {
    conn.execute(
        "INSERT INTO polaczenia(a_id, a_port, b_id, b_port, typ, parametry_json, uwagi, zrodlo) "
        "VALUES(?,?,?,?,?,?,?,'reczne')",
        {a_id, utf8::trim(r.arg("a_port")), b_id, utf8::trim(r.arg("b_port")),
         database::contains(database::TYPY_POLACZEN, typ) ? typ : std::string("utp"), par,
         utf8::trim(uwagi)});
    // An unknown type is stored as utp but named here as it was sent.
    const std::string opis = "Dodano połączenie " +
                             std::string(database::label_of(database::ETYKIETY_POLACZEN, typ)) + " (" +
                             uwagi + ")";
    // One entry for each end, because protokol picks history by device; with a single entry the
    // link would be missing from the other device's sheet.
    database::log_history(conn, "polaczenie", opis, login, {.urzadzenie_id = a_id});
    database::log_history(conn, "polaczenie", opis, login, {.urzadzenie_id = b_id});
  });
  return _redirect(back, "Połączenie dodane.");
}

// Any text other than "aktywne" is stored as "nieaktywne", while the history quotes the text as it
// was sent.
web::Response polaczenie_stan(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t pid = r.path_int("pid");
  const std::string& stan = r.arg("stan");
  const std::string back = lokalna_sciezka(r.arg("back"), "/polaczenia");
  database::db(DB_PATH(), [&](Connection& conn) {
    // Read first for two reasons: the history entry needs a_id, and a link that does not exist
    // must not leave an entry. The return below leaves only the block, so the user gets the same
    // redirect either way.
    auto p = conn.query_one("SELECT * FROM polaczenia WHERE id=?", {pid});
    if (!p) return;
    conn.execute("UPDATE polaczenia SET stan=?, zmodyfikowano=datetime('now','localtime') WHERE id=?",
                 {stan == "aktywne" ? "aktywne" : "nieaktywne", pid});
    database::log_history(conn, "polaczenie", "Połączenie " + std::to_string(pid) + ": stan → " + stan, login,
                          {.urzadzenie_id = id_lub_nic((*p)["a_id"])});
  });
  return _redirect(back, "Zapisano.");
}

web::Response polaczenie_usun(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t pid = r.path_int("pid");
  const std::string back = lokalna_sciezka(r.arg("back"), "/polaczenia");
  database::db(DB_PATH(), [&](Connection& conn) {
    // Has to be read before the DELETE: the history entry quotes its notes and keeps the entire
    // row as the earlier state, the one place here where the removed link can still be looked up.
    auto p = conn.query_one("SELECT * FROM polaczenia WHERE id=?", {pid});
    if (!p) return;
    conn.execute("DELETE FROM polaczenia WHERE id=?", {pid});
    database::log_history(conn, "polaczenie",
                          "Usunięto połączenie " + std::to_string(pid) + " (" + _tekst((*p)["uwagi"]) + ")",
                          login, {.urzadzenie_id = id_lub_nic((*p)["a_id"]), .przed = *p});
  });
  return _redirect(back, "Połączenie usunięte.");
}

// ---------------------------------------------------------------------------------------------
// Channel assignments

web::Response kanaly(web::Request& r) {
  // One query finds the hosts, then one query for each host reads its channels. Starting from
  // przypisania leaves out devices without any assignment, and DISTINCT folds a host's many
  // assignments into one row. Camera and site are left joined, so a channel with no camera still
  // shows.
  tmpl::Table hosty;
  std::deque<tmpl::Table> wiersze;  // one per host, in the hosts' order
  database::db(DB_PATH(), [&](Connection& conn) {
    // Hosts by type code descending (nvr, klawiatura, dekoder), then by address as text.
    hosty = conn.query_table(
        "SELECT DISTINCT h.id, h.nazwa, h.typ, h.ip, h.model FROM przypisania p JOIN urzadzenia h ON "
        "h.id=p.host_id ORDER BY h.typ DESC, h.ip");
    const std::size_t c_id = hosty.find("id").value_or(0);
    // Each host's assignments from ix_prz_host_numer: by channel, equal channels by id (the order
    // the host index and the sort gave them).
    for (std::size_t i = 0; i < hosty.size(); ++i)
      wiersze.push_back(conn.query_table(
          "SELECT p.*, k.nazwa kam_nazwa, k.status kam_status, k.model kam_model, l.nazwa lok, "
          "l.id lok_id FROM "
          "przypisania p LEFT JOIN urzadzenia k ON k.id=p.kamera_id LEFT JOIN lokalizacje l ON "
          "l.id=k.lokalizacja_id WHERE p.host_id=? ORDER BY p.numer, p.id",
          {hosty.at(i, c_id)}));
  });
  // List i belongs to row i of hosty, so both must keep the same order and length; the loop above
  // adds exactly one table per host, even an empty one.
  std::vector<tmpl::RowList> listy;
  listy.reserve(wiersze.size());
  for (const auto& w : wiersze) listy.emplace_back(w);
  hosty.add_list_column("wiersze", std::move(listy));
  const tmpl::RowList lista(hosty);
  return _tpl(r, "kanaly.html", ojson::object(), {{"hosty", &lista}});
}

// The note is stored trimmed, while the history entry quotes it as sent. An unknown id changes
// nothing and still redirects.
web::Response przypisanie_uwagi(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t pid = r.path_int("pid");
  const std::string& uwagi = r.arg("uwagi");
  const std::string back = lokalna_sciezka(r.arg("back"), "/kanaly");
  database::db(DB_PATH(), [&](Connection& conn) {
    auto p = conn.query_one("SELECT * FROM przypisania WHERE id=?", {pid});
    if (!p) return;
    // Marked as entered by hand, so a later import keeps the note.
    conn.execute(
        "UPDATE przypisania SET uwagi=?, zrodlo='reczne', zmodyfikowano=datetime('now','localtime') WHERE "
        "id=?",
        {utf8::trim(uwagi), pid});
    // Filed under the camera, not the host. A channel without a camera gives an entry with no
    // device.
    database::log_history(conn, "przypisanie",
                          "Uwaga do " + _tekst((*p)["typ"]) + " #" + _tekst((*p)["numer"]) + ": " + uwagi,
                          login, {.urzadzenie_id = id_lub_nic((*p)["kamera_id"])});
  });
  return _redirect(back, "Zapisano.");
}

// ---------------------------------------------------------------------------------------------
// The device record page

web::Response protokol(web::Request& r) {
  const std::int64_t uid = r.path_int("uid");
  // An empty result stands for an unknown device, so the redirect is chosen after the database
  // block has ended. The device and its 20 newest history entries are read over the same
  // connection.
  auto page = database::db(DB_PATH(), [&](Connection& conn) -> std::optional<ojson> {
    auto d = _urzadzenie(conn, uid);
    if (!d) return std::nullopt;
    return ojson{
        {"d", std::move(*d)},
        {"hist", lista_json(conn.query(
                     "SELECT * FROM historia WHERE urzadzenie_id=? ORDER BY id DESC LIMIT 20", {uid}))}};
  });
  if (!page) return _redirect("/urzadzenia", "Nie ma takiego urządzenia.", "warning");
  return _tpl(r, "protokol.html", std::move(*page));
}

}  // namespace kolvarine::portal
