// Administration pages: user accounts, the settings form, the test e-mail and the database
// backups. Every path here is an administrator prefix, so the access check has already made sure
// that an admin is signed in when a handler runs.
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

// One test message to the alert address through the saved mail settings, sent while the request
// waits; the outcome (sent, missing settings, the mailer's refusal) comes back as a page message.
web::Response ustawienia_test_mail(web::Request& r);

// POST /ustawienia/test-mail, registered among the monitoring routes.
void register_test_mail_route(web::App& app);

// GET /uzytkownicy to GET /api/backup, in the table's order.
void register_admin_routes(web::App& app);

}  // namespace kolvarine::portal
