// The five PDF reports. Each builds its whole document in memory and returns its bytes; nothing is
// written anywhere and nothing is caught: a database error, a missing report font, a missing key of
// a record or a bad filter passes to the caller, and no document comes back.
//
// The three that read the database use only the caller's connection (SELECTs with bound parameters,
// no transaction of their own; the connection is left open). `s` is the settings mapping of
// database::all_settings(); the client and town names in the heading and footer come from it.
#pragma once

#include "database/database.hpp"
#include "lib/json_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::wydruki {

// "Wykaz sprzętu wg lokalizacji": every site that is not deleted and lists a device, by name, with
// its devices; totals and signature lines. `tylko_aktywne` leaves out liquidated devices.
std::string wykaz_pdf(database::Connection& conn, const ojson& s, bool tylko_aktywne = true);

// "Lista urządzeń" (A4 landscape), narrowed by type code, status code, site id and a search text;
// an empty value means no filter. Throws std::invalid_argument before any query when `lok` is not
// a whole number.
std::string urzadzenia_pdf(database::Connection& conn, const ojson& s, std::string_view typ = "",
                           std::string_view status = "", std::string_view lok = "", std::string_view q = "");

// The protocol of one device (disposal, hand-over to the store or for repair, or its state, by its
// status): `d` is its urzadzenia row plus the optional `lokalizacja_nazwa`; `hist` its history,
// newest first (the first 20 are printed).
std::string protokol_pdf(const database::Row& d, const database::Rows& hist, const ojson& s);

// The card of one site: `lok` its lokalizacje row, `urz` its devices, `pol` the links touching them
// (with `an`, `bn`, `aln`, `bln` and the parsed parameters `par`), `hist` the history with `un`,
// newest first (the first 30 are printed).
std::string karta_lokalizacji_pdf(const database::Row& lok, const database::Rows& urz,
                                  const database::Rows& pol, const database::Rows& hist, const ojson& s);

// "Otwarte alerty monitora" (A4 landscape): the open alerts, heaviest and newest first; with an
// infrastructure id other than 0 only those of its devices.
std::string alerty_pdf(database::Connection& conn, const ojson& s,
                       std::optional<std::int64_t> infra_id = std::nullopt);

}  // namespace kolvarine::wydruki
