/*
 * Answers a request in two stages: the path text is checked segment by segment and rebuilt as a
 * relative path, then that path is resolved on disk and compared with the resolved folder. The
 * first stage refuses names that must not be served even if they exist; the second catches
 * symlinks that lead outside. Both refuse with the same 404, so the answer does not tell which
 * check failed.
 */
#include "lib/web/static_files.hpp"

#include <system_error>

namespace kolvarine::web {

namespace {

Response not_found() {
  Response r = Response::text("Nie znaleziono\n", 404);
  r.add_header("X-Content-Type-Options", "nosniff");
  return r;
}

// Whether `inner` is `root` itself or below it (both canonical).
bool is_below(const std::filesystem::path& root, const std::filesystem::path& inner) {
  // Whole components are compared, not text: with root /srv/media, /srv/media2/a fails at "media2"
  // although its text begins the same.
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

}  // namespace

StaticFiles::StaticFiles(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::string StaticFiles::path_in_mount(const Request& request) {
  std::string path = request.path;
  if (!request.mount_root.empty() && path.starts_with(request.mount_root)) {
    path.erase(0, request.mount_root.size());
  }
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

Response StaticFiles::operator()(Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = Response::text("Niedozwolona metoda\n", 405);
    r.add_header("Allow", "GET, HEAD");
    return r;
  }
  const std::string inner = path_in_mount(request);
  std::filesystem::path relative;
  std::size_t pos = 1;
  // "<=" lets a trailing slash yield one last empty segment, so "/" and "/a/" are refused, while
  // "/a" ends after one round.
  while (pos <= inner.size()) {
    std::size_t end = inner.find('/', pos);
    if (end == std::string::npos) end = inner.size();
    const std::string_view seg = std::string_view(inner).substr(pos, end - pos);
    // A segment beginning with "." (".", "..", ".secret_key", ".git") is never served.
    if (seg.empty() || seg.front() == '.' || seg.find('\\') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos) {
      return not_found();
    }
    relative /= std::string(seg);
    pos = end + 1;
  }

  std::error_code ec;
  const auto root = std::filesystem::canonical(directory_, ec);
  if (ec) return not_found();
  const auto target = std::filesystem::canonical(root / relative, ec);
  if (ec || !is_below(root, target) || !std::filesystem::is_regular_file(target, ec)) return not_found();

  try {
    Response r = Response::send_file(target, media_type_for(target));
    r.add_header("X-Content-Type-Options", "nosniff");
    return r;
  } catch (const HttpError&) {
    return not_found();
  }
}

}  // namespace kolvarine::web
