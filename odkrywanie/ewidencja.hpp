// Intake of a discovery candidate (a row of `odkryte`) into the device register.
#pragma once

#include "database/database.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kolvarine::odkrywanie {

// Creates the device of candidate `oid` with the operator's type, name, location (nothing: the
// catch-all site "Nieprzypisane", created when missing), position and notes, keeps the evidence
// in its dane_json, marks the candidate 'dodane' and writes the "utworzenie" history line; all on
// the caller's connection and transaction, committing nothing. Returns the new device's id, or
// nullopt (nothing written) when no candidate has that id. Evidence that is not a JSON list and
// every database error throw; the caller's block then rolls everything back.
std::optional<std::int64_t> dodaj_do_ewidencji(database::Connection& conn, std::int64_t oid,
                                               const std::string& user, const std::string& typ,
                                               const std::string& nazwa,
                                               std::optional<std::int64_t> lokalizacja_id = std::nullopt,
                                               const std::string& pozycja = "",
                                               const std::string& uwagi = "");

}  // namespace kolvarine::odkrywanie
