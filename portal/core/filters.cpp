// The application's template filters: sig_klasa, url_urz and z_json.
#include "portal/core/helpers.hpp"

#include "lib/json_read.hpp"
#include "lib/web/app.hpp"

#include <cmath>

namespace kolvarine::portal {

// Both bounds are inclusive: -60 gives "sig-ok", -61 and -70 give "sig-sredni", -71 gives
// "sig-zly". A value that does not read as a whole number gets no class.
std::string _sig_klasa(const ojson& sig) {
  const auto n = json::whole_number(sig);
  if (!n) return "";
  if (*n >= -60) return "sig-ok";
  if (*n >= -70) return "sig-sredni";
  return "sig-zly";
}

// Only the type "antena" gets an https link. An empty address gives "", so no link without a host
// is built.
std::string _url_urzadzenia(const ojson& d) {
  const std::string ip = json::member_text(d, "ip");
  if (ip.empty()) return "";
  return (json::member_text(d, "typ") == "antena" ? "https://" : "http://") + ip + "/";
}

ojson z_json(const ojson& s) {
  if (s.is_string()) {
    const std::string& t = s.get_ref<const std::string&>();
    if (t.empty()) return ojson::object();
    // A parsed text is returned whatever its JSON type, so "[1]" gives a list; a text that does
    // not parse gives {}.
    auto parsed = try_parse_json(t);
    return parsed ? std::move(*parsed) : ojson::object();
  }
  // Empty values outside strings also become {}: null, false, 0, [] and {}. Other values pass
  // through unchanged.
  if (s.is_null() || (s.is_boolean() && !s.get<bool>()) || (s.is_number() && s == 0) ||
      ((s.is_array() || s.is_object()) && s.empty())) {
    return ojson::object();
  }
  return s;
}

void register_filters(tmpl::Engine& engine) {
  engine.add_filter("sig_klasa",
                    [](const ojson& v, const std::vector<ojson>&) { return ojson(_sig_klasa(v)); });
  // url_urz reads only the address and the type of a device row.
  engine.add_filter("url_urz",
                    [](const ojson& v, const std::vector<ojson>&) { return ojson(_url_urzadzenia(v)); },
                    {{"ip", "typ"}});
  engine.add_filter("z_json", [](const ojson& v, const std::vector<ojson>&) { return z_json(v); });
}

}  // namespace kolvarine::portal
