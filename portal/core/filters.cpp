// The application's template filters: sig_klasa, url_urz and z_json.
#include "portal/core/helpers.hpp"

#include "lib/web/app.hpp"

#include <cmath>

namespace kolvarine::portal {

namespace {

// A whole number from a number (cut toward zero) or a text holding a whole decimal number with
// optional sign and surrounding blanks; nullopt for anything else, NaN and infinities.
std::optional<std::int64_t> whole_number(const ojson& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string_view t = v.get_ref<const std::string&>();
    const auto blank = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return web::parse_whole_number(t);
  }
  return std::nullopt;
}

std::string text_member(const ojson& d, const char* key) {
  if (!d.is_object()) return {};
  const auto it = d.find(key);
  if (it == d.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return value_text(*it);
}

}  // namespace

std::string _sig_klasa(const ojson& sig) {
  const auto n = whole_number(sig);
  if (!n) return "";
  if (*n >= -60) return "sig-ok";
  if (*n >= -70) return "sig-sredni";
  return "sig-zly";
}

std::string _url_urzadzenia(const ojson& d) {
  const std::string ip = text_member(d, "ip");
  if (ip.empty()) return "";
  return (text_member(d, "typ") == "antena" ? "https://" : "http://") + ip + "/";
}

ojson z_json(const ojson& s) {
  if (s.is_string()) {
    const std::string& t = s.get_ref<const std::string&>();
    if (t.empty()) return ojson::object();
    auto parsed = try_parse_json(t);
    return parsed ? std::move(*parsed) : ojson::object();
  }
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
