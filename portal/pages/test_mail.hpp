// The test e-mail of the settings page: one message to the alert address through the saved mail
// settings. Its path is an administrator prefix (/ustawienia), so only an admin reaches it.
#pragma once

#include "lib/web/app.hpp"

namespace kolvarine::portal {

// POST /ustawienia/test-mail: sent while the request waits; the outcome (sent, missing settings,
// the mailer's refusal) comes back as a page message on /ustawienia.
web::Response ustawienia_test_mail(web::Request& r);

}  // namespace kolvarine::portal
