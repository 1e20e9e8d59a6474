// User administration: the account list, adding and deleting accounts, an administrator's
// password reset (which forces the account to choose its own password next) and role changes.
// The account rules themselves (trimming, roles, the last administrator) belong to bramka; these
// handlers turn its result codes into page messages and write the audit log.
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/utf8.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"
#include "portal/pages/admin.hpp"

#include <string>

namespace kolvarine::portal {

namespace {

constexpr const char* STRONA = "/uzytkownicy";

std::int64_t id_admina(const web::Request& r) {
  const ojson user = _user(r);
  const auto it = user.is_object() ? user.find("id") : user.end();
  return it != user.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

const std::string& min_dlugosc() {
  static const std::string text = std::to_string(bramka::MIN_PASSWORD_LEN);
  return text;
}

}  // namespace

web::Response uzytkownicy(web::Request& r) {
  return _tpl(r, "uzytkownicy.html", {{"users", bramka::list_users(DB_PATH())}});
}

web::Response uzytkownik_dodaj(web::Request& r) {
  // The message and the audit entry carry the values as posted: the login before bramka trims
  // it, the role before bramka replaces an unknown one by podglad.
  const std::string& login = r.arg("login");
  const std::string& rola = r.arg("rola");
  const std::string kod = bramka::add_user(DB_PATH(), login, r.arg("haslo"), rola);
  if (kod == "short")
    return _redirect(STRONA, "Login pusty albo hasło krótsze niż " + min_dlugosc() + " znaków.", "warning");
  if (kod == "exists") return _redirect(STRONA, "Taki login już istnieje.", "warning");
  if (!kod.empty()) return _redirect(STRONA, kod, "warning");
  database::audit(_login(r), "uzytkownik_dodany", login + " (" + rola + ")", "", DB_PATH());
  return _redirect(STRONA, "Dodano użytkownika " + login + ".");
}

web::Response uzytkownik_usun(web::Request& r) {
  const std::int64_t uid = r.path_int("uid");
  const std::string kod = bramka::delete_user(DB_PATH(), uid, id_admina(r));
  if (kod == "self") return _redirect(STRONA, "Nie możesz usunąć siebie.", "warning");
  if (kod == "last_admin") return _redirect(STRONA, "To ostatni administrator.", "warning");
  if (!kod.empty()) return _redirect(STRONA, kod, "warning");
  database::audit(_login(r), "uzytkownik_usuniety", std::to_string(uid), "", DB_PATH());
  return _redirect(STRONA, "Użytkownik usunięty.");
}

web::Response uzytkownik_haslo(web::Request& r) {
  const std::int64_t uid = r.path_int("uid");
  const std::string& haslo = r.arg("haslo");
  // Characters, not bytes: "zażółćgę" is eight.
  if (utf8::length(haslo) < bramka::MIN_PASSWORD_LEN)
    return _redirect(STRONA, "Hasło musi mieć co najmniej " + min_dlugosc() + " znaków.", "warning");
  bramka::set_password(DB_PATH(), uid, haslo);
  // set_password clears the forced change; after a reset by an administrator the account must
  // choose its own password at the next request.
  database::db(DB_PATH(), [&](database::Connection& c) {
    c.execute("UPDATE uzytkownicy SET must_change=1 WHERE id=?", {uid});
  });
  database::audit(_login(r), "reset_hasla", std::to_string(uid), "", DB_PATH());
  return _redirect(STRONA, "Hasło ustawione — użytkownik zmieni je przy logowaniu.");
}

web::Response uzytkownik_rola(web::Request& r) {
  const std::int64_t uid = r.path_int("uid");
  const std::string& rola = r.arg("rola");
  bramka::set_role(DB_PATH(), uid, rola);
  database::audit(_login(r), "zmiana_roli", std::to_string(uid) + " → " + rola, "", DB_PATH());
  return _redirect(STRONA, "Rola zmieniona.");
}

}  // namespace kolvarine::portal
