// The protected static-file mount: a static-file mount that refuses anonymous requests for its
// protected paths with 401 {"error": "unauthorized"} before it looks at the file system.
#pragma once

#include "lib/web/static_files.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kolvarine::bramka {

// A static-file mount bound to its protection settings. Everything it does besides the guard
// (file lookup, methods, not-found answers) is the plain mount's behaviour.
class _AuthStaticFiles : public web::StaticFiles {
 public:
  struct Settings {
    std::vector<std::string> protect_prefixes;  // a path inside the mount that starts with one is protected
    bool protect_all = false;                   // every path is protected
  };

  _AuthStaticFiles(Settings settings, std::filesystem::path directory);

  web::Response operator()(web::Request& request) const override;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

// What make_auth_static returns: the mount type bound to its settings; calling it with the folder
// to serve makes one instance.
struct AuthStaticType {
  _AuthStaticFiles::Settings settings;
  std::shared_ptr<_AuthStaticFiles> operator()(std::filesystem::path directory) const;
};

AuthStaticType make_auth_static(std::vector<std::string> protect_prefixes = {}, bool protect_all = false);

}  // namespace kolvarine::bramka
