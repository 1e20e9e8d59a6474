// The register of sites and devices: page and form handlers, and the routes they answer.
#pragma once

#include "database/database.hpp"
#include "lib/web/app.hpp"

#include <cstdint>
#include <string>

namespace kolvarine::portal {

// Sites.
web::Response lokalizacje(web::Request& r);
web::Response lokalizacja(web::Request& r);
web::Response lokalizacja_dodaj(web::Request& r);
web::Response lokalizacja_edytuj(web::Request& r);
web::Response lokalizacja_potwierdz(web::Request& r);
web::Response lokalizacja_usun(web::Request& r);
web::Response lokalizacja_scal(web::Request& r);
web::Response lokalizacja_polacz(web::Request& r);

// The cable-end switch of a site (its not liquidated switch with the smallest id); a placeholder
// switch with its history entry is created inside the caller's transaction when it has none.
std::int64_t _zakonczenie_lacza(database::Connection& conn, std::int64_t lid, const std::string& login);

// The site routes, GET /lokalizacje to POST /lokalizacje/{lid}/usun, in the table's order.
void register_lokalizacje_routes(web::App& app);

}  // namespace kolvarine::portal
