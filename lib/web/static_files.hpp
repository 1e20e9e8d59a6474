// A static-file mount: serves the regular files below one folder, for GET and HEAD.
//
// The request path is the one the transport decoded once; the part below the mount is refused
// (404) when a segment is empty or begins with "." (".", "..", hidden files such as .secret_key),
// or holds a backslash or NUL, and when the file, with
// every symlink resolved, lies outside the folder. Folders are never listed. Every answer carries a
// Content-Type by extension and X-Content-Type-Options: nosniff, so a browser never guesses a type
// (an uploaded "photo" that is really HTML is not run as a page).
#pragma once

#include "lib/web/http.hpp"

#include <filesystem>
#include <string>

namespace kolvarine::web {

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path directory);
  virtual ~StaticFiles() = default;

  // Answers one request that the mount received.
  virtual Response operator()(Request& request) const;

  const std::filesystem::path& directory() const { return directory_; }

 protected:
  // The request's path inside the mount: the mount prefix removed, always starting with "/".
  static std::string path_in_mount(const Request& request);

 private:
  std::filesystem::path directory_;
};

}  // namespace kolvarine::web
