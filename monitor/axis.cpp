// Axis VAPIX: one param.cgi request with Digest authentication; the ONVIF client answers when
// VAPIX gives no identity.
#include "lib/net/address.hpp"
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"

namespace kolvarine::monitor {

// Tries VAPIX first and returns its record if there is one, even when some fields in it are empty.
// An answer other than 200, or one without VAPIX keys, leads to the ONVIF client.
std::optional<ojson> ZrodloSieci::kamera_info_axis(const std::string& ip, const std::string& login,
                                                   const std::string& haslo, const std::string& xaddr) {
  auto rekord = wywolaj_klienta("VAPIX " + ip, [&]() -> std::optional<ojson> {
    // The address is checked before it becomes part of a URL.
    if (const auto zly = net::url_address_error(ip)) throw net::HttpError(*zly);
    net::HttpClient klient(
        opcje_zadania(timeout_, net::HttpAuth::digest, login.empty() ? "root" : login, haslo));
    const net::HttpResponse r = klient.get(
        "http://" + ip +
        "/axis-cgi/"
        "param.cgi?action=list&group=Brand,Properties.System.SerialNumber,Properties.Firmware.Version,"
        "Network.eth0.MACAddress");
    if (r.status != 200) return std::nullopt;
    return _z_vapix(r.text());
  });
  if (rekord) return rekord;
  // The caller's login as given: "root" is only VAPIX's default.
  return kamera_info_onvif(ip, login, haslo, xaddr);
}

// Turns the param.cgi text into a camera record, or nothing when no key starts with "root.". That
// prefix is what tells a VAPIX answer from other text returned with status 200.
std::optional<ojson> _z_vapix(std::optional<std::string_view> txt) {
  const mapa_kv kv = _dahua_kv(txt);
  bool vapix = false;
  for (const auto& [klucz, wartosc] : kv.pary()) {
    if (klucz.rfind("root.", 0) == 0) {
      vapix = true;
      break;
    }
  }
  if (!vapix) return std::nullopt;
  // Takes the first key unless it is missing or empty, then the second; a null second key means an
  // empty result.
  auto niepusta = [&](const char* a, const char* b) {
    const std::string* w = kv.znajdz(a);
    if (w && !w->empty()) return *w;
    return b ? kv.wartosc(b) : std::string();
  };
  ojson r = ojson::object();
  r["model"] = niepusta("root.Brand.ProdNbr", "root.Brand.ProdShortName");
  r["sn"] = kv.wartosc("root.Properties.System.SerialNumber");
  r["fw"] = kv.wartosc("root.Properties.Firmware.Version");
  r["mac"] = utf8::upper(kv.wartosc("root.Network.eth0.MACAddress"));
  r["nazwa"] = kv.wartosc("root.Brand.ProdFullName");
  const std::string marka = kv.wartosc("root.Brand.Brand");
  // An answer without a brand still names a producer: "Axis".
  r["producent"] = marka.empty() ? std::string("Axis") : marka;
  r["_api"] = "axis";
  return r;
}

}  // namespace kolvarine::monitor
