// The ONVIF, Reolink, Uniview and Axis clients are not built yet: their operations give no
// answer, so the dispatch already routes those families.
#include "monitor/zrodlo_sieci.hpp"

namespace kolvarine::monitor {

// Gives every operation defined here the same immediate result, an empty optional: no argument is
// read, no request goes out and no member of the object changes. Control goes straight back to the
// caller, so none of these calls depends on another having run first. The empty result stands for
// "no answer", which is not the same as an optional that holds an empty string or an empty object.
std::optional<std::string> ZrodloSieci::onvif_post(const std::string&, const std::string&) {
  return std::nullopt;
}
std::optional<ojson> ZrodloSieci::kamera_info_onvif(const std::string&, const std::string&,
                                                    const std::string&, const std::string&) {
  return std::nullopt;
}
std::optional<std::string> ZrodloSieci::_reolink_login(const std::string&, const std::string&,
                                                       const std::string&) {
  return std::nullopt;
}
// The ojson argument is left unread as well, so null, an empty object and a full command all give
// the same result.
std::optional<ojson> ZrodloSieci::_reolink_cmd(const std::string&, const std::string&, const std::string&,
                                               const ojson&) {
  return std::nullopt;
}
// A caller has to test the optional before dereferencing it, because reading through an empty one
// is undefined behaviour.
std::optional<ojson> ZrodloSieci::nvr_status_reolink(const std::string&, const std::string&,
                                                     const std::string&) {
  return std::nullopt;
}
std::optional<ojson> ZrodloSieci::kamera_info_reolink(const std::string&, const std::string&,
                                                      const std::string&) {
  return std::nullopt;
}
std::optional<ojson> ZrodloSieci::_lapi(const std::string&, const std::string&, const std::string&,
                                        const std::string&) {
  return std::nullopt;
}
std::optional<ojson> ZrodloSieci::nvr_status_uniview(const std::string&, const std::string&,
                                                     const std::string&) {
  return std::nullopt;
}
std::optional<ojson> ZrodloSieci::kamera_info_uniview(const std::string&, const std::string&,
                                                      const std::string&, const std::string&) {
  return std::nullopt;
}
std::optional<ojson> ZrodloSieci::kamera_info_axis(const std::string&, const std::string&, const std::string&,
                                                   const std::string&) {
  return std::nullopt;
}

}  // namespace kolvarine::monitor
