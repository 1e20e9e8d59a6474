// The read-only pages of the register and the administration: the change history, the search,
// the warehouse, the audit log and the user manual.
#pragma once

#include "lib/web/app.hpp"

namespace kolvarine::portal {

// GET /historia (typ, q, limit): history entries newest first, filtered by type and text.
web::Response historia(web::Request& request);
// GET /szukaj (q): devices, sites and channel assignments matching one text.
web::Response szukaj(web::Request& request);
// GET /magazyn: devices out of service and the free addresses of the configured ranges.
web::Response magazyn(web::Request& request);
// GET /audyt: the 500 newest audit log entries.
web::Response audyt(web::Request& request);
// GET /instrukcja: the user manual.
web::Response instrukcja(web::Request& request);

// The largest number of history entries one page shows, whatever `limit` asks for.
inline constexpr std::int64_t kHistoriaMax = 2000;
// The row limit bound for a requested `limit`: at most kHistoriaMax; a negative value (which
// the database would read as "no limit") also gives kHistoriaMax; 0 stays 0.
std::int64_t historia_limit(std::int64_t requested);

// The group of a free address on the warehouse page: "10.1.2.17" -> "10.1.2.x"; an IPv6
// address is cut after its last ":" ("fd00::1:5" -> "fd00::1:x").
std::string grupa_adresu(const std::string& ip);

}  // namespace kolvarine::portal
