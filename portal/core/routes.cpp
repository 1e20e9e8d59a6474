// The route table in registration order. Routes are tried after the two mounts; the first whose
// path and method match handles the request, so a fixed segment registered before a parameter at
// the same place wins ("/urzadzenia/nowe" before "/urzadzenia/{uid}").
#include "portal/core/app.hpp"
#include "portal/core/core.hpp"
#include "portal/links_map/links_map.hpp"
#include "portal/links_map/mapa.hpp"
#include "portal/pages/admin.hpp"
#include "portal/pages/monitor_strona.hpp"
#include "portal/pages/odkrywanie.hpp"
#include "portal/pages/raporty.hpp"
#include "portal/pages/strony.hpp"
#include "portal/sites_devices/sites_devices.hpp"

namespace kolvarine::portal {

web::Response ping() {
  // Fixed for the life of the process: the text is made once.
  static const std::string body = to_json_text(ojson{{"app", APP_TITLE}, {"version", APP_VERSION}});
  web::Response r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  return r;
}

void register_routes(web::App& app) {
  using web::form;
  using web::query;
  // Sign-in, sign-out, the demo entry, the own password change and the dashboard.
  app.get("/login", login_form);
  app.post("/login", login, {form("login"), form("password"), form("next", "/")});
  app.get("/demo", demo_wejscie, {query("dalej", "/")});
  app.get("/logout", logout);
  app.get("/zmien-haslo", zmien_haslo_form);
  app.post("/zmien-haslo", zmien_haslo, {form("stare"), form("nowe"), form("nowe2")});
  app.get("/", pulpit);

  // The page issues register their routes below, each group at its place in this order.
  // Sites and devices: /lokalizacje ..., /urzadzenia ..., /zdjecia/{zid}/usun.
  register_lokalizacje_routes(app);
  register_urzadzenia_routes(app);

  // Infrastructures, exclusions, device records, links, channels and the map.
  register_links_routes(app);
  register_mapa_routes(app);

  // Monitoring, alerts, discovery, history, search, warehouse, reports, users, settings,
  // backups, audit, import and the manual.
  register_monitor_routes(app);   // GET /monitor ... POST /alerty/{aid}/akceptuj
  register_test_mail_route(app);  // POST /ustawienia/test-mail
  register_odkrywanie_routes(app);
  // (history, search and warehouse go here, then the reports:)
  register_raporty_routes(app);  // GET /raporty ... GET /raporty/urzadzenia.csv
  // (then users, settings and backups:)
  register_admin_routes(app);  // GET /uzytkownicy ... GET /api/backup

  register_historia_routes(app);

  register_audyt_route(app);

  register_import_routes(app);  // GET and POST /import

  register_instrukcja_route(app);

  // A fixed text: answered on the transport's I/O thread.
  app.get("/api/ping", [](web::Request&) { return ping(); }).never_blocks();
}

}  // namespace kolvarine::portal
