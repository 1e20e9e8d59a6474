// The settings page and its save, and the database backups: one made now, and a fresh one sent
// to the browser as a download.
#include "database/database.hpp"
#include "lib/utf8.hpp"
#include "maintenance/maintenance.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"
#include "portal/pages/admin.hpp"

#include <filesystem>
#include <string>

namespace kolvarine::portal {

namespace {

constexpr const char* STRONA = "/ustawienia";

ojson opis_kopii(const std::optional<maintenance::ostatnia_kopia>& k) {
  if (!k) return nullptr;
  return ojson{{"name", k->name}, {"time", k->time}, {"size_kb", k->size_kb}, {"count", k->count}};
}

}  // namespace

web::Response ustawienia(web::Request& r) {
  ojson s = database::all_settings(DB_PATH());
  // Stored passwords never reach the page; the form keeps a stored one when its field is left
  // empty.
  for (const auto key : database::PASSWORD_KEYS) {
    const auto it = s.find(std::string(key));
    if (it != s.end()) *it = "";
  }
  return _tpl(r, "ustawienia.html",
              {{"s", std::move(s)}, {"backup", opis_kopii(maintenance::last_backup_info(BASE_DIR))}});
}

web::Response ustawienia_zapisz(web::Request& r) {
  const web::Params& form = r.form();
  for (const auto& d : database::DEFAULT_SETTINGS) {
    // Only keys the form holds: a field sent empty is stored empty, a field not sent is kept.
    const auto posted = form.get(d.key);
    if (!posted) continue;
    const std::string value = utf8::trim(*posted);
    if (value.empty() && database::is_password_key(d.key)) continue;
    database::set_setting(d.key, value, DB_PATH());
  }
  database::audit(_login(r), "ustawienia_zapisane", "", "", DB_PATH());
  return _redirect(STRONA, "Ustawienia zapisane.");
}

web::Response ustawienia_backup(web::Request& r) {
  const std::filesystem::path kopia = maintenance::run_backup(BASE_DIR, DB_PATH());
  const std::string nazwa = kopia.filename().string();
  database::audit(_login(r), "backup", nazwa, "", DB_PATH());
  return _redirect(STRONA, "Kopia zapasowa: " + nazwa);
}

web::Response api_backup(web::Request&) {
  // Streamed from the new copy on disk; the copy stays in backup/ among the kept ones.
  const std::filesystem::path kopia = maintenance::run_backup(BASE_DIR, DB_PATH());
  return web::Response::send_file(kopia, "application/octet-stream", kopia.filename().string());
}

}  // namespace kolvarine::portal
