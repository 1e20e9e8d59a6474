// airOS radios: sign in to the radio's web interface over HTTPS, then fetch its status document.
#include "lib/net/address.hpp"
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"

namespace kolvarine::monitor {

std::optional<ojson> ZrodloSieci::airos_status(const std::string& ip, const std::string& login,
                                               const std::string& haslo) {
  return wywolaj_klienta("airOS " + ip, [&]() -> std::optional<ojson> {
    if (const auto zly = net::url_address_error(ip)) throw net::HttpError(*zly);
    // One client for the three requests, so the cookies the radio sets go back with the later
    // ones. Radios present self-signed certificates and redirect their sign-in page.
    net::HttpOptions o = opcje_zadania(timeout_);
    o.follow_redirects = true;
    o.verify_tls = false;
    net::HttpClient klient(o);
    const std::string baza = "https://" + ip;
    klient.get(baza + "/");  // lets the radio set its session cookie; the answer is not read
    const net::HttpResponse logowanie =
        klient.post_form(baza + "/api/auth", {{"username", login}, {"password", haslo}});
    if (logowanie.status >= 400) return blad("auth " + std::to_string(logowanie.status));
    const net::HttpResponse status = klient.get(baza + "/status.cgi");
    const std::string tresc = status.text();
    if (status.status != 200 || utf8::trim(tresc).substr(0, 1) != "{")
      return blad("status " + std::to_string(status.status));
    return parse_json(tresc);
  });
}

}  // namespace kolvarine::monitor
