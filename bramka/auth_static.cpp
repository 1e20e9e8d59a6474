#include "bramka/auth_static.hpp"

namespace kolvarine::bramka {

namespace {

// "Absent or empty" for a JSON value: null, false, zero, "", [] and {}.
bool is_empty_value(const ojson& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();
}

}  // namespace

_AuthStaticFiles::_AuthStaticFiles(Settings settings, std::filesystem::path directory)
    : web::StaticFiles(std::move(directory)), settings_(std::move(settings)) {}

web::Response _AuthStaticFiles::operator()(web::Request& request) const {
  // The path inside the mount: "/media/zdjecia/a.jpg" mounted at "/media" is tested as
  // "/zdjecia/a.jpg". A plain text-prefix test: "/priv" also covers "/privat".
  const std::string path = path_in_mount(request);
  bool protect = settings_.protect_all;
  for (const auto& prefix : settings_.protect_prefixes) {
    if (protect) break;
    protect = path.starts_with(prefix);
  }
  if (protect) {
    const bool anonymous = !request.session.is_object() || !request.session.contains("user") ||
                           is_empty_value(request.session.at("user"));
    if (anonymous) return web::Response::json(ojson{{"error", "unauthorized"}}, 401);
  }
  return web::StaticFiles::operator()(request);
}

std::shared_ptr<_AuthStaticFiles> AuthStaticType::operator()(std::filesystem::path directory) const {
  return std::make_shared<_AuthStaticFiles>(settings, std::move(directory));
}

AuthStaticType make_auth_static(std::vector<std::string> protect_prefixes, bool protect_all) {
  return AuthStaticType{{std::move(protect_prefixes), protect_all}};
}

}  // namespace kolvarine::bramka
