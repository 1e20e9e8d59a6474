#include "odkrywanie/protokoly.hpp"

namespace kolvarine::odkrywanie {

const std::string_view ONVIF_PROBE = "";

std::string _uuid4() { return {}; }
std::string _sadp_zapytanie(std::string_view) { return {}; }
std::string _onvif_zapytanie(std::string_view) { return {}; }
std::string _dahua_zapytanie() { return {}; }
wyniki_protokolu sadp(const std::vector<std::string>&, double, const cele_protokolow&) { return {}; }
std::optional<ojson> _parse_sadp(std::string_view) { return std::nullopt; }
wyniki_protokolu onvif(const std::vector<std::string>&, double, const cele_protokolow&) { return {}; }
std::optional<ojson> _parse_onvif(std::string_view, std::string_view,
                                  const std::function<std::string(std::string_view)>&) {
  return std::nullopt;
}
std::string _odkoduj_procenty(std::string_view t) { return std::string(t); }
wyniki_protokolu dahua(const std::vector<std::string>&, double, const cele_protokolow&) { return {}; }
std::optional<ojson> _parse_dahua(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace kolvarine::odkrywanie
