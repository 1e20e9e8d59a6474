/*
 * Moves one discovery candidate from odkryte into the device register in a single pass on the
 * caller's connection. The candidate row supplies the technical columns, the arguments supply what
 * the operator chose, and empty choices are filled from the row or from the catch-all site. The
 * order matters: the site id must exist before the device insert, and the new device id before the
 * history entry that refers to it.
 */
#include "odkrywanie/ewidencja.hpp"

#include "lib/json_read.hpp"
#include "lib/json_text.hpp"
#include "lib/utf8.hpp"

#include <stdexcept>

namespace kolvarine::odkrywanie {

namespace {

namespace dbm = kolvarine::database;

// Serves as both the lookup key and the name of the inserted site, so changing it makes the next
// intake create a second catch-all site.
const char* const kNieprzypisane = "Nieprzypisane";
const char* const kOpisNieprzypisanych = "Urządzenia bez znanego miejsca — przenieś je na właściwy obiekt.";

// Matches by name among sites not marked deleted, so a deleted catch-all site is left alone and a
// new one inserted.
std::int64_t lokalizacja_zbiorcza(dbm::Connection& conn) {
  if (auto r = conn.query_one("SELECT id FROM lokalizacje WHERE nazwa=? AND usunieta=0", {kNieprzypisane})) {
    return dbm::column(*r, 0).get<std::int64_t>();
  }
  conn.execute("INSERT INTO lokalizacje(nazwa, typ, opis, potwierdzona) VALUES(?,'inne',?,0)",
               {kNieprzypisane, kOpisNieprzypisanych});
  return conn.last_insert_rowid();
}

}  // namespace

std::optional<std::int64_t> dodaj_do_ewidencji(dbm::Connection& conn, std::int64_t oid,
                                               const std::string& user, const std::string& typ,
                                               const std::string& nazwa,
                                               std::optional<std::int64_t> lokalizacja_id,
                                               const std::string& pozycja, const std::string& uwagi) {
  std::optional<dbm::Row> r = conn.query_one("SELECT * FROM odkryte WHERE id=?", {oid});
  if (!r) {
    return std::nullopt;
  }
  // Runs after the candidate check, so an unknown id never creates the catch-all site.
  const std::int64_t lok = lokalizacja_id ? *lokalizacja_id : lokalizacja_zbiorcza(conn);

  // Evidence list: an empty or NULL column is an empty list.
  std::string tekst_dowodow = json::member_string(*r, "dowody_json");
  ojson dowody = tekst_dowodow.empty() ? ojson::array() : parse_json(tekst_dowodow);
  if (dowody.is_null()) {
    dowody = ojson::array();
  }
  // The catch-all site may already be inserted at this point, so the caller's rollback has to
  // cover this throw too.
  if (!dowody.is_array()) {
    throw std::runtime_error("odkryte " + std::to_string(oid) + ": dowody_json nie jest listą");
  }
  ojson dane = ojson::object();
  dane["odkryte"] = ojson{{"dowody", dowody}, {"pierwszy_raz", json::member(*r, "pierwszy_ts")}};

  std::string nazwa_urz = nazwa;
  // The first non-empty text wins: with no name given, no suggestion and a model, the model
  // becomes the name. If all three columns are empty, the name stays empty.
  for (const char* zapas : {"nazwa_sugestia", "model", "ip"}) {
    if (!nazwa_urz.empty()) {
      break;
    }
    nazwa_urz = json::member_string(*r, zapas);
  }

  conn.execute(
      "INSERT INTO urzadzenia(typ, nazwa, producent, model, numer_seryjny, mac, ip, firmware, "
      "lokalizacja_id, "
      "pozycja, uwagi, dane_json, zrodlo, ostatnio_widziano) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'odkryte',datetime('now','localtime'))",
      {typ, nazwa_urz, json::member(*r, "producent"), json::member(*r, "model"), json::member(*r, "numer_seryjny"),
       json::member(*r, "mac"), json::member(*r, "ip"), json::member(*r, "firmware"), lok, pozycja, uwagi,
       to_json_text(dane)});
  // Read straight after the device insert, because a later insert on this connection would replace
  // the value.
  const std::int64_t uid = conn.last_insert_rowid();
  conn.execute("UPDATE odkryte SET stan='dodane' WHERE id=?", {oid});

  std::string polaczone;
  for (std::size_t i = 0; i < dowody.size(); ++i) {
    polaczone +=
        (i ? "; " : "") + (dowody[i].is_string() ? dowody[i].get<std::string>() : value_text(dowody[i]));
  }
  dbm::HistoryRefs refs;
  refs.urzadzenie_id = uid;
  refs.lokalizacja_id = lok;
  dbm::log_history(
      conn, "utworzenie",
      "Dodano z odkrywania sieci: " + json::member_string(*r, "ip") + " (" + utf8::cut(polaczone, 200) + ")",
      user, refs);
  return uid;
}

}  // namespace kolvarine::odkrywanie
