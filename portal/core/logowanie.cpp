// Sign-in, sign-out, the demo entry and the own password change.
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/utf8.hpp"
#include "portal/core/core.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

namespace kolvarine::portal {

namespace {

constexpr const char* kZaDuzoProb = "Za dużo nieudanych prób. Spróbuj za 10 minut.";
constexpr const char* kBlednyLogin = "Błędny login lub hasło.";
constexpr const char* kObecneBledne = "Obecne hasło jest błędne.";

// A missing address or header is passed on as nullopt rather than as empty text, so
// bramka::client_ip can tell absent from present.
std::string client_ip(const web::Request& request) {
  std::optional<std::string_view> peer;
  if (!request.peer_address.empty()) peer = request.peer_address;
  const auto xff = request.header("X-Forwarded-For");
  return bramka::client_ip(peer, xff ? std::optional<std::string_view>(*xff) : std::nullopt);
}

std::string haslo_error() {
  return "Hasła różnią się albo są krótsze niż " + std::to_string(bramka::MIN_PASSWORD_LEN) + " znaków.";
}

// Only a JSON true counts. A null user, a missing member or a number such as 1 gives false.
bool wymuszona(const ojson& user) {
  const auto it = user.is_object() ? user.find("must_change") : user.end();
  return it != user.end() && it->is_boolean() && it->get<bool>();
}

// Both the first display and a refused change end here, so the template gets the must_change state
// each time.
web::Response haslo_page(const web::Request& request, const std::string& error) {
  return _tpl(request, "zmien_haslo.html", {{"error", error}, {"wymuszona", wymuszona(_user(request))}});
}

}  // namespace

web::Response login_form(web::Request& request) {
  if (!_user(request).is_null()) return web::Response::redirect("/");
  return _tpl(request, "login.html", {{"error", ""}});
}

web::Response login(web::Request& request) {
  const std::string& typed = request.arg("login");
  const std::string& password = request.arg("password");
  const std::string ip = client_ip(request);
  // One throttle key for " jan " and "jan": the login is compared trimmed.
  const std::string trimmed = utf8::trim(typed);
  // The lock test, login_failed and login_ok take the same address and trimmed login; with
  // differing keys, failures would be counted under one and tested under another. Testing before
  // authenticate spares a locked pair the password check.
  if (bramka::login_locked(ip, trimmed)) {
    database::audit(typed, "login_zablokowany", "limit prób", ip, DB_PATH());
    return _tpl(request, "login.html", {{"error", kZaDuzoProb}});
  }
  const auto user = bramka::authenticate(DB_PATH(), trimmed, password);
  if (!user) {
    bramka::login_failed(ip, trimmed);
    database::audit(typed, "login_nieudany", "", ip, DB_PATH());
    return _tpl(request, "login.html", {{"error", kBlednyLogin}});
  }
  bramka::login_ok(ip, trimmed);
  // This entry is what _user and _can_edit read on later requests.
  request.session["user"] = *user;
  database::audit((*user)["login"].get<std::string>(), "login", "", ip, DB_PATH());
  // "/mapa" is followed as given, while "//evil" falls back to "/".
  return web::Response::redirect(lokalna_sciezka(request.arg("next"), "/"));
}

web::Response demo_wejscie(web::Request& request) {
  if (!DEMO) return web::Response::redirect("/login");
  const auto row = database::db(DB_PATH(), [](database::Connection& c) {
    // With active podglad accounts 4 and 7, the ordering picks 4 each time.
    return c.query_one(
        "SELECT id, login, rola FROM uzytkownicy WHERE rola='podglad' AND aktywny=1 ORDER BY id LIMIT 1");
  });
  if (!row) return web::Response::redirect("/login");
  request.session["user"] = ojson{{"id", (*row)["id"]},
                                  {"login", (*row)["login"]},
                                  {"rola", (*row)["rola"]},
                                  {"must_change", false},
                                  {"demo", true}};
  return web::Response::redirect(lokalna_sciezka(request.arg("dalej"), "/"));
}

web::Response logout(web::Request& request) {
  // Taken before the session is emptied, because the audit entry below still needs the user and
  // login.
  const ojson user = _user(request);
  const std::string login = _login(request);
  request.session = ojson::object();
  if (user.is_object() && user.contains("login")) {
    database::audit(login, "logout", "", "", DB_PATH());
  }
  return web::Response::redirect("/login");
}

web::Response zmien_haslo_form(web::Request& request) { return haslo_page(request, ""); }

web::Response zmien_haslo(web::Request& request) {
  ojson user = _user(request);
  const std::string& nowe = request.arg("nowe");
  // Length is counted in characters, not bytes: "żółw" is 4, although it takes 7 bytes in UTF-8.
  // Both tests come before any database work.
  if (nowe != request.arg("nowe2") || utf8::length(nowe) < bramka::MIN_PASSWORD_LEN) {
    return haslo_page(request, haslo_error());
  }
  // Needs a signed-in user: at() throws when the session gives null.
  const std::int64_t uid = user.at("id").get<std::int64_t>();
  if (!bramka::check_current_password(DB_PATH(), uid, request.arg("stare"))) {
    return haslo_page(request, kObecneBledne);
  }
  bramka::set_password(DB_PATH(), uid, nowe);
  // The session holds its own copy of the flag, so changing the stored password alone would leave
  // the page reporting a forced change. `user` is a copy too, hence the write back.
  user["must_change"] = false;
  request.session["user"] = user;
  database::audit(_login(request), "zmiana_hasla", "", "", DB_PATH());
  return _redirect("/", "Hasło zmienione.");
}

}  // namespace kolvarine::portal
