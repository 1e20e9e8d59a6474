// The route table in registration order. Routes are tried after the two mounts; the first whose
// path and method match handles the request, so a fixed segment registered before a parameter at
// the same place wins ("/urzadzenia/nowe" before "/urzadzenia/{uid}").
#include "portal/core/app.hpp"

namespace kolvarine::portal {

web::Response ping() { return web::Response::json(ojson{{"app", APP_TITLE}, {"version", APP_VERSION}}); }

void register_routes(web::App& app) {
  // HOOK (web core and the page issues): routes 1 to 80 are registered here, before ping.
  app.get("/api/ping", [](web::Request&) { return ping(); });
}

}  // namespace kolvarine::portal
