// The web core's own middleware and handlers: the access check, sign-in, sign-out, the demo
// entry, the own password change and the dashboard.
#pragma once

#include "lib/web/app.hpp"

namespace kolvarine::portal {

// The access check of every request, in this order: public paths pass; without a signed-in
// user, /api/ paths answer 401 {"error": "unauthorized"} and the rest 303 to
// /login?next=<path>; a pending password change sends everything but /zmien-haslo and /logout
// to /zmien-haslo; ADMIN_PATHS are refused to every role but admin; podglad may only GET (and
// use /logout, /zmien-haslo, /szukaj). Refusals are 303 to /?err=brak_uprawnien.
// The account is re-read by id on every request past the public paths: a missing or inactive
// account is signed out; the stored role is the one that counts (and is written into the session
// record when it differs); the change is pending when the stored flag or the session says so.
web::Response auth_middleware(web::Request& request, const web::Next& call_next);

// GET /login, POST /login (login, password, next), GET /demo (dalej), GET /logout,
// GET /zmien-haslo, POST /zmien-haslo (stare, nowe, nowe2).
web::Response login_form(web::Request& request);
web::Response login(web::Request& request);
web::Response demo_wejscie(web::Request& request);
web::Response logout(web::Request& request);
web::Response zmien_haslo_form(web::Request& request);
web::Response zmien_haslo(web::Request& request);

// What made a request fail, as far as its answer tells the user: the database held by another
// writer (busy or locked), the disk full (SQLite's SQLITE_FULL, an I/O error while the disk has no
// room, or a file write refused for lack of space), or anything else.
enum class Przyczyna { zajeta, pelny_dysk, inna };
Przyczyna przyczyna_bledu(const std::exception& e);

// The web layer's answer to an uncaught error: for a busy database or a full disk a 500 page in
// the site's layout (blad.html) naming the cause, with Retry-After for the busy database, and the
// log text with SQLite's code; nullopt for other errors (the plain 500 answer).
std::optional<web::ErrorAnswer> strona_bledu(const std::exception& e, const web::Request& request);

// GET /: the dashboard.
web::Response pulpit(web::Request& request);

// The dashboard's keys (everything pulpit passes to pulpit.html beyond the common context).
ojson pulpit_dane();

}  // namespace kolvarine::portal
