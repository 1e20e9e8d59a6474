// GET /instrukcja: the user manual; the whole text is the template.
#include "portal/core/helpers.hpp"
#include "portal/pages/strony.hpp"

namespace kolvarine::portal {

web::Response instrukcja(web::Request& request) { return _tpl(request, "instrukcja.html", {}); }

}  // namespace kolvarine::portal
