// The route table in registration order. Routes are tried after the two mounts; the first whose
// path and method match handles the request, so a fixed segment registered before a parameter at
// the same place wins ("/urzadzenia/nowe" before "/urzadzenia/{uid}").
#include "portal/core/app.hpp"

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
  // HOOK (web core and the page issues): routes 1 to 80 are registered here, before ping.
  app.get("/api/ping", [](web::Request&) { return ping(); });
}

}  // namespace kolvarine::portal
