// The map: its page, the map data of sites and links, and the site position set from the map.
#pragma once

#include "database/database.hpp"
#include "lib/web/app.hpp"

namespace kolvarine::portal {

// GET /mapa: the map page with its start view and tile source from the settings.
web::Response mapa(web::Request& r);

// dane_mapy: {lokalizacje, bez_gps, linie, ukryte, infrastruktury} read in one connection, as
// JSON text written straight from the rows.
std::string dane_mapy(database::Connection& conn);

// GET /api/mapa.json.
web::Response mapa_json(web::Request& r);

// POST /api/lokalizacje/{lid}/gps with {"lat": ..., "lon": ...}: 403 for a user who may not edit,
// 400 for a body without two finite numbers, else the position and its history entry.
web::Response lokalizacja_gps(web::Request& r);

}  // namespace kolvarine::portal
