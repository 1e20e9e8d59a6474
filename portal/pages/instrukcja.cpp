// GET /instrukcja: the user manual; the whole text is the template.
#include "portal/core/helpers.hpp"
#include "portal/pages/strony.hpp"

namespace kolvarine::portal {

web::Response instrukcja(web::Request& request) { return _tpl(request, "instrukcja.html", {}); }

void register_instrukcja_route(web::App& app) { app.get("/instrukcja", instrukcja); }

}  // namespace kolvarine::portal
