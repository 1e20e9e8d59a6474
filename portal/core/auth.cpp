#include "bramka/bramka.hpp"
#include "portal/core/core.hpp"
#include "portal/core/helpers.hpp"

namespace kolvarine::portal {

namespace {

bool starts_with_any(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

template <std::size_t N>
bool starts_with_any(std::string_view path, const std::array<std::string_view, N>& prefixes) {
  for (std::string_view p : prefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

web::Response refused() { return web::Response::redirect("/?err=brak_uprawnien"); }

// The session user checked against the stored account: nullptr when the account is gone,
// inactive, no longer read-only under a demo record, or the record has no integer id; otherwise the record
// with the stored role and the pending change as stored or as the session says; both are written into the
// session record when it says otherwise.
ojson checked_user(web::Request& request) {
  ojson user = _user(request);
  if (user.is_null()) return nullptr;
  const auto id = user.is_object() ? user.find("id") : user.end();
  if (!user.is_object() || id == user.end() || !id->is_number_integer()) return nullptr;
  const auto state = bramka::account_state(DB_PATH(), id->get<std::int64_t>());
  if (!state || !(*state)["aktywny"].get<bool>()) return nullptr;
  const auto mc = user.find("must_change");
  const bool session_says = mc != user.end() && mc->is_boolean() && mc->get<bool>();
  // The demo entry signs in without a password, so a pending change of the demo account's
  // password is not the visitor's to make.
  const bool demo = user.contains("demo") && user["demo"] == true;
  const ojson& rola = (*state)["rola"];
  // Nor may a role given to that account later reach a visitor who never gave a password.
  if (demo && rola != "podglad") return nullptr;
  const bool must_change = session_says || (!demo && (*state)["must_change"].get<bool>());
  // The record the handlers and templates read agrees with the account from now on.
  if (!user.contains("rola") || user["rola"] != rola || mc == user.end() || *mc != must_change) {
    user["rola"] = rola;
    user["must_change"] = must_change;
    request.session["user"] = user;
  }
  return user;
}

}  // namespace

web::Response auth_middleware(web::Request& request, const web::Next& call_next) {
  const std::string_view path = request.path;
  if (starts_with_any(path, PUBLIC_PATHS) || path == "/favicon.ico") return call_next(request);

  const ojson user = checked_user(request);
  if (user.is_null()) {
    // A record that no longer stands for an account signs its browser out.
    if (request.session.contains("user")) request.session = ojson::object();
    if (path.starts_with("/api/")) return blad_api("unauthorized", 401);
    // Percent-encoded, so "?", "&" or "#" in the decoded path cannot change the target.
    return web::Response::redirect("/login?next=" + quote(path));
  }
  if (user["must_change"].get<bool>() && !starts_with_any(path, {"/zmien-haslo", "/logout"})) {
    return web::Response::redirect("/zmien-haslo");
  }
  if (starts_with_any(path, ADMIN_PATHS) && user["rola"] != "admin") return refused();
  if (request.method != "GET" && user["rola"] == "podglad" &&
      !starts_with_any(path, {"/logout", "/zmien-haslo", "/szukaj"})) {
    return refused();
  }
  return call_next(request);
}

}  // namespace kolvarine::portal
