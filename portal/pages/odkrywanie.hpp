// The discovery pages: the review page of found devices with the scan start and its status
// endpoint, and the four decisions on one found device (take it in, exclude, postpone, restore).
#pragma once

#include "lib/web/app.hpp"
#include "odkrywanie/zrodlo.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kolvarine::portal {

// GET /odkrywanie (query stan, "nowe" when absent; an empty value shows every state).
web::Response odkrywanie_page(web::Request& request);
// POST /odkrywanie/skanuj (form zrodlo, "siec" when absent; exactly "pliki" picks the dumps).
web::Response odkrywanie_skanuj(web::Request& request);
// GET /api/odkrywanie/stan: the discovery state as JSON.
web::Response odkrywanie_stan(web::Request& request);
// POST /odkryte/{oid}/dodaj (typ, nazwa, lokalizacja_id, pozycja, uwagi), .../wyklucz (powod),
// .../odloz, .../przywroc.
web::Response odkryte_dodaj(web::Request& request);
web::Response odkryte_wyklucz(web::Request& request);
web::Response odkryte_odloz(web::Request& request);
web::Response odkryte_przywroc(web::Request& request);

// Test seam: what the scan start hands the source and the signed-in login to. The default (also
// after set_starter_odkrywania_for_tests(nullptr)) is odkrywanie::uruchom_w_tle on the application's
// database. Set only by tests, never while requests run.
using StarterOdkrywania =
    std::function<bool(std::unique_ptr<odkrywanie::ZrodloOdkrywania> zrodlo, const std::string& login)>;
void set_starter_odkrywania_for_tests(StarterOdkrywania starter);

}  // namespace kolvarine::portal
