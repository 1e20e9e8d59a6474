// Device monitoring: the scan over the register, the alert store and the monitoring state.
//
// skanuj asks every active device for its state through a monitoring source (zrodlo.hpp), with
// no database connection open while it polls, then writes every measurement, alert, channel
// assignment, device update, its history line and the pruning of old measurements in one
// transaction: an error anywhere in the write phase rolls all of it back and propagates.
#pragma once

#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "monitor/zrodlo.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::monitor {

// ---------------------------------------------------------------------------------------------
// The scan

// One monitoring scan. Returns wynik_sprawdzenia with the members start, zrodlo, odpytane,
// odpowiedzialo, bez_odpowiedzi, pominiete, nowe_alerty, zamkniete, zmiany, otwarte, koniec in
// this order. `tylko_typy` given and not empty: only devices of those types take part. `path`
// empty: the default database file. Every error it does not handle itself propagates, with
// nothing of the scan written.
ojson skanuj(ZrodloMonitora& zrodlo, const std::string& user = "monitor",
             const std::optional<std::set<std::string>>& tylko_typy = std::nullopt,
             const std::string& path = "");

// The radio summary podsumowanie_anteny of an airOS status document (members and stations as
// described in zrodlo.hpp). Members of the wrong type read as absent: a "wireless", "host",
// "remote" or interface "status" that is no object counts as {}, "interfaces" and "sta" that are
// no lists as [], entries that are no objects are skipped, a non-text "mac" gives "", a
// non-numeric error counter counts 0.
ojson _z_airos(const ojson& d);

// The ONVIF device service address known for a device: the first "@ http(s)://..." address in
// the discovery evidence (dane.odkryte.dowody) that contains "onvif", else the stored
// dane.onvif_xaddr text, else "".
std::string onvif_xaddr_z_danych(const ojson& dane);

// ---------------------------------------------------------------------------------------------
// The alert store (on the caller's connection, inside its transaction)

// Raises key `klucz`: refreshes the first open or accepted row of that key (ostatni_ts,
// wystapien + 1, opis, jest, waga) and returns false, or inserts a new open row and returns true.
// `bylo` and `jest` are stored as their value_text; `urz_id` nothing stores NULL.
bool _alert(database::Connection& conn, std::string_view klucz, std::optional<std::int64_t> urz_id,
            std::string_view kategoria, std::string_view waga, std::string_view opis, const ojson& bylo = "",
            const ojson& jest = "");

// Closes (stan "zamkniety", zamknal "system", ostatni_ts now) every open row whose key starts
// with one of `prefiksy` (texts of digits followed by ":") and is not in `aktywne_klucze`.
// Accepted rows are never closed.
void _zamknij_nieaktualne(database::Connection& conn, const std::set<std::string>& aktywne_klucze,
                          const std::vector<std::string>& prefiksy);

// ---------------------------------------------------------------------------------------------
// The monitoring state

// One consistent copy of STAN: {trwa, start, koniec, postep, ostatni_wynik, blad} in this order
// (ostatni_wynik null until a scan has succeeded). Taken under a short lock that is never held
// while a scan polls or writes.
ojson stan_kopia();

// The exact number of rows in `pomiary` of the file at `path` (empty: the default file). Counted
// once, at the first call for that file; from then on moved by every scan that commits. Only the
// scan writes or prunes the table.
std::int64_t liczba_pomiarow(const std::string& path = "");

// Sets STAN's postep (the scan's progress text).
void _ustaw_postep(const std::string& postep);

// Test seam: called with every new postep value, after it is stored (empty function: none).
void set_obserwator_postepu_for_tests(std::function<void(const std::string&)> obserwator);

}  // namespace kolvarine::monitor
