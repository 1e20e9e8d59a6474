// The answer to a request that failed on a busy database or a full disk: status 500 (the block's
// transaction is already rolled back), a short page in the site's layout that names the cause,
// and a log line with SQLite's code. Every other error keeps the plain answer.
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/log.hpp"
#include "portal/core/app.hpp"
#include "portal/core/core.hpp"
#include "portal/core/helpers.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace kolvarine::portal {

namespace {

// SQLite's primary and extended code of an engine error (the data store's and the accounts'
// alike); nothing for others.
std::optional<std::pair<int, int>> sqlite_codes(const std::exception& e) {
  if (const auto* d = dynamic_cast<const sqlite::Error*>(&e)) return std::pair{d->code(), d->extended_code()};
  return std::nullopt;
}

const char* sqlite_code_name(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
      return "SQLITE_BUSY";
    case SQLITE_LOCKED:
      return "SQLITE_LOCKED";
    case SQLITE_FULL:
      return "SQLITE_FULL";
    case SQLITE_IOERR:
      return "SQLITE_IOERR";
    case SQLITE_READONLY:
      return "SQLITE_READONLY";
    case SQLITE_CANTOPEN:
      return "SQLITE_CANTOPEN";
    default:
      return "SQLITE";
  }
}

// Whether the file system of the application directory has no room left for this process.
bool disk_full() {
  struct statvfs fs {};
  if (::statvfs(BASE_DIR.c_str(), &fs) != 0) return false;
  return fs.f_bavail == 0 || (fs.f_favail == 0 && fs.f_files != 0);
}

bool no_space(const std::error_code& ec) {
  return ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
}

}  // namespace

Przyczyna przyczyna_bledu(const std::exception& e) {
  if (const auto codes = sqlite_codes(e)) {
    const int primary = codes->first & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Przyczyna::zajeta;
    if (primary == SQLITE_FULL) return Przyczyna::pelny_dysk;
    // A write the system refused shows as an I/O error: the disk then says whether it is full.
    if (primary == SQLITE_IOERR && disk_full()) return Przyczyna::pelny_dysk;
    return Przyczyna::inna;
  }
  if (const auto* s = dynamic_cast<const std::system_error*>(&e); s && no_space(s->code()))
    return Przyczyna::pelny_dysk;
  return Przyczyna::inna;
}

std::optional<web::ErrorAnswer> strona_bledu(const std::exception& e, const web::Request& request) {
  const Przyczyna p = przyczyna_bledu(e);
  if (p == Przyczyna::inna) return std::nullopt;
  std::string log_text = e.what();
  if (const auto codes = sqlite_codes(e)) {
    log_text += " (" + std::string(sqlite_code_name(codes->first)) + ", kod SQLite " +
                std::to_string(codes->first) + "/" + std::to_string(codes->second) + ")";
  }
  const bool zajeta = p == Przyczyna::zajeta;
  const std::string powod = zajeta
                                ? "Baza danych jest teraz zajęta przez import albo skan. Nic nie zapisano — "
                                  "spróbuj ponownie za chwilę."
                                : "Dysk serwera jest pełny. Nic nie zapisano — zwolnij miejsce na dysku "
                                  "serwera i spróbuj ponownie.";
  // The page's context needs nothing of the database: the failing database may not even be read.
  ojson ctx = ojson::object();
  ctx["user"] = _user(request);
  ctx["app_version"] = APP_VERSION;
  ctx["rola_labels"] = ROLA_LABELS();
  ctx["request"] = ojson{{"path", request.path}};
  ctx["tytul"] = zajeta ? "Baza danych zajęta" : "Pełny dysk";
  ctx["powod"] = powod;
  web::Response page;
  try {
    page = web::Response::html(templates().render("blad.html", ctx), 500);
  } catch (const std::exception&) {
    page = web::Response::text(powod + "\n", 500);  // the template cannot be read: the cause in plain text
  }
  // The lock goes when the import or the scan commits; the disk needs a person.
  if (zajeta) page.add_header("Retry-After", "10");
  return web::ErrorAnswer{std::move(page), std::move(log_text)};
}

}  // namespace kolvarine::portal
