// Administration pages: user accounts, the settings form and the database backups. Every path here is an
// administrator prefix, so the access check has already made sure that an admin is signed in when a handler
// runs.
#pragma once

#include "lib/web/app.hpp"

namespace kolvarine::portal {

// Accounts: the list and the four form actions, each answering 303 to /uzytkownicy.
web::Response uzytkownicy(web::Request& r);
web::Response uzytkownik_dodaj(web::Request& r);  // form: login, haslo (required), rola
web::Response uzytkownik_usun(web::Request& r);   // path: uid
web::Response uzytkownik_haslo(web::Request& r);  // path: uid; form: haslo (required)
web::Response uzytkownik_rola(web::Request& r);   // path: uid; form: rola

// Settings and backups: the page, the save of the whole posted form, a backup now, and a fresh
// backup sent as a download.
web::Response ustawienia(web::Request& r);
web::Response ustawienia_zapisz(web::Request& r);
web::Response ustawienia_backup(web::Request& r);
web::Response api_backup(web::Request& r);

}  // namespace kolvarine::portal
