// The test e-mail of the settings page: one message to the alert address through the saved mail
// settings, sent while the request waits.
#include "portal/pages/test_mail.hpp"
#include "database/database.hpp"
#include "monitor/praca.hpp"
#include "portal/core/helpers.hpp"

#include <exception>
#include <string>

namespace kolvarine::portal {

web::Response ustawienia_test_mail(web::Request&) {
  constexpr const char* STRONA = "/ustawienia";
  const std::string odbiorca = database::get_setting("alert_email", "", DB_PATH());
  if (odbiorca.empty() || database::get_setting("smtp_host", "", DB_PATH()).empty())
    return _redirect(STRONA, "Uzupełnij serwer SMTP i adres alertów.", "warning");
  // The mailer's error text names the cause (connection, TLS, login or delivery refused, time-out)
  // and never a credential; it is shown as it is.
  try {
    monitor::wyslij_mail(odbiorca, "Kolvarine — test powiadomień",
                         "Jeśli to czytasz, powiadomienia e-mail działają.", DB_PATH());
  } catch (const std::exception& e) {
    return _redirect(STRONA, std::string("Wysyłka nie powiodła się: ") + e.what(), "danger");
  } catch (...) {
    return _redirect(STRONA, "Wysyłka nie powiodła się: nieznany błąd", "danger");
  }
  return _redirect(STRONA, "Wysłano testowy e-mail na " + odbiorca + ".");
}

}  // namespace kolvarine::portal
