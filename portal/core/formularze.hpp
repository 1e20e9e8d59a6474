// Value readers shared by the page handlers: numbers typed into form fields, infrastructure
// choices, the signed-in login, a stored value as text and query rows as a list.
#pragma once

#include "database/database.hpp"
#include "lib/web/http.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::portal {

// A number typed into a form: blanks around it ignored, a comma read as the decimal point,
// plain decimal notation (sign, fraction, exponent). Nothing for an empty text, anything else,
// or a value that is not finite ("nan", "inf", "1e999").
std::optional<double> _f(std::string_view s);

// A text of ASCII decimal digits only (at least one) read as a whole number; nothing for any
// other text (blanks, a sign, other scripts' digits) or a value beyond 64 bits.
std::optional<std::int64_t> _cyfry(std::string_view s);

// The id of an existing infrastructure typed into a form (blanks around it, an optional sign),
// or nothing when the text is no whole number (the database is then not read) or no
// infrastructure has that id. Inactive infrastructures count.
std::optional<std::int64_t> _infra_id_lub_nic(database::Connection& conn, std::string_view s);

// As above, with `def` in place of nothing.
std::int64_t _infra_id(database::Connection& conn, std::string_view s, std::int64_t def = 1);

// The signed-in user's login, for history and audit entries: the session record's `login` when
// it is a text, else "" (no user, no login, or a login of another JSON type).
std::string _login(const web::Request& r);

// A stored value as text: NULL reads as "" (never "None"), other values in the system's text form
// (json::text, under the name the page handlers use).
std::string _tekst(const ojson& v);

// Query rows as one JSON list, the rows moved in, in their order.
ojson lista_json(database::Rows rows);

}  // namespace kolvarine::portal
