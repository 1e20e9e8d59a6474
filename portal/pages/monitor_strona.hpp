// The monitoring page: the alert list with its filters, the last scans and the live scan state,
// the hand start of a scan, the status endpoint the page polls, and closing and accepting alerts.
#pragma once

#include "lib/web/app.hpp"
#include "monitor/zrodlo.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kolvarine::portal {

// GET /monitor (query stan = "otwarty", kategoria, infra).
web::Response monitor_page(web::Request& r);
// POST /monitor/sprawdz (form zrodlo = "siec"): "pliki" starts the dump source, anything else
// the live network source.
web::Response monitor_sprawdz(web::Request& r);
// GET /api/monitor/stan: one copy of the monitoring state, no database.
web::Response monitor_stan(web::Request& r);
// POST /alerty/{aid}/zamknij and /alerty/{aid}/akceptuj (form back = "/monitor").
web::Response alert_zamknij(web::Request& r);
web::Response alert_akceptuj(web::Request& r);

// What the hand start calls to run a scan in the background: takes the source and the user's
// login, answers false when a scan is already running. Process-wide; by default
// monitor::uruchom_w_tle on the application's database.
using StartSkanu = std::function<bool(std::unique_ptr<monitor::ZrodloMonitora>, const std::string& login)>;

// Test seam: replaces the starter (an empty function restores the default). Set only while no
// request runs.
void set_start_skanu_for_tests(StartSkanu start);

}  // namespace kolvarine::portal
