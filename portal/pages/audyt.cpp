// GET /audyt: the newest entries of the audit log (administrators only, by the access check).
#include "portal/core/helpers.hpp"
#include "portal/pages/strony.hpp"

#include <utility>

namespace kolvarine::portal {

web::Response audyt(web::Request& request) {
  ojson rows = ojson::array();
  database::db(DB_PATH(), [&](database::Connection& c) {
    for (auto& r : c.query("SELECT * FROM audyt ORDER BY id DESC LIMIT 500")) rows.push_back(std::move(r));
  });
  return _tpl(request, "audyt.html", {{"rows", std::move(rows)}});
}

}  // namespace kolvarine::portal
