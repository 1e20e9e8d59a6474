// Uniview LAPI: GET requests with Digest authentication, JSON answers under Response.Data.
#include "lib/json_read.hpp"
#include "lib/net/address.hpp"
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"

#include <limits>

namespace kolvarine::monitor {

namespace {

// The object is allocated once and never freed, so references to it stay valid even while other
// statics are being destroyed at exit.
const ojson& pusty_obiekt() {
  static const ojson* o = new ojson(ojson::object());
  return *o;
}

// Response.Data of an answer.
const ojson& dane(const std::optional<ojson>& js) {
  // The result is a reference, either to the shared empty object or into js itself, so callers
  // must keep js alive while they use it.
  if (!js) return pusty_obiekt();
  return json::member_object(json::member_object(*js, "Response"), "Data");
}

}  // namespace

// Keeps two failures apart for its callers: nothing when no document was obtained, and {"_kod":
// status} when the device replied with a status other than 200. A 401 thus reaches
// nvr_status_uniview as {"_kod": 401}.
std::optional<ojson> ZrodloSieci::_lapi(const std::string& ip, const std::string& path,
                                        const std::string& login, const std::string& haslo) {
  return wywolaj_klienta("LAPI " + ip + path, [&]() -> std::optional<ojson> {
    // Tested before ip is joined into the URL, and thrown inside the callback so that it takes the
    // same path as a failed request.
    if (const auto zly = net::url_address_error(ip)) throw net::HttpError(*zly);
    net::HttpClient klient(opcje_zadania(timeout_, net::HttpAuth::digest, login, haslo));
    const net::HttpResponse r = klient.get("http://" + ip + path);
    if (r.status != 200) {
      ojson kod = ojson::object();
      kod["_kod"] = r.status;
      return kod;
    }
    return parse_json(r.text());
  });
}

std::optional<ojson> ZrodloSieci::nvr_status_uniview(const std::string& ip, const std::string& login,
                                                     const std::string& haslo) {
  const auto js = _lapi(ip, "/LAPI/V1.0/Channels/System/ChannelDetailInfos", login, haslo);
  if (!js) return std::nullopt;
  // A 200 object carrying _kod is refused the same way as another status.
  if (js->is_object() && js->contains("_kod")) return blad("LAPI " + value_text((*js)["_kod"]));
  return _z_uniview_kanaly(js);
}

std::optional<ojson> ZrodloSieci::kamera_info_uniview(const std::string& ip, const std::string& login,
                                                      const std::string& haslo, const std::string& xaddr) {
  const auto js = _lapi(ip, "/LAPI/V1.0/System/DeviceInfo", login, haslo);
  // An empty document or a _kod object is no reason to give up on a camera: both drop through to
  // the ONVIF query below, unlike the recorder path, which reports the code as an error.
  if (js && json::truthy(*js) && !(js->is_object() && js->contains("_kod"))) {
    if (auto r = _z_uniview_info(js); r && !r->empty()) return r;
  }
  return kamera_info_onvif(ip, login, haslo, xaddr);
}

// Builds the recorder record from the channel list. With nothing in js, or no DetailInfos array,
// the loop is skipped and the record carries no channels.
ojson _z_uniview_kanaly(const std::optional<ojson>& js) {
  ojson r = pusty_stan_rejestratora("uniview");

  obiekt_numerowany kanaly, zdalne;
  if (const ojson* lista = czlon(dane(js), "DetailInfos"); lista && lista->is_array()) {
    for (const ojson& e : *lista) {
      if (!e.is_object()) continue;
      const auto id = e.find("ID");
      // A missing ID counts as 0 and so lands on channel 1, while an ID that is present but
      // unreadable drops the entry.
      const auto n = id == e.end() ? std::optional<std::int64_t>(0) : wartosc_calkowita(*id);
      // The maximum is refused because adding 1 to it would overflow a signed integer, which is
      // undefined.
      if (!n || *n == std::numeric_limits<std::int64_t>::max()) continue;  // no usable channel number
      // IDs count from 0 here and channel keys from 1: ID 0 becomes channel 1, ID 7 channel 8.
      const std::int64_t kanal = *n + 1;
      // Starts at 0 so that an entry without Status is offline; only a value that reads as 1 sets
      // the flag.
      std::optional<std::int64_t> stan = 0;
      if (const ojson* s = czlon(e, "Status")) stan = wartosc_calkowita(*s);
      kanaly.ustaw(kanal, stan && *stan == 1);  // a Status that is no whole number is offline

      // The address directly on the entry wins; the one nested under Address is consulted only
      // when czlon finds none there.
      ojson adres = "";
      if (const ojson* a = czlon(e, "IPAddr")) {
        adres = *a;
      } else if (const ojson* a2 = czlon(json::member_object(e, "Address"), "IPAddr")) {
        adres = *a2;
      }
      // A named camera without an address is still listed, with "ip" left empty. An entry with
      // neither appears only among the online flags.
      if (json::truthy(adres) || czlon(e, "Name")) {
        ojson wpis = ojson::object();
        wpis["ip"] = adres;
        wpis["nazwa"] = e.value("Name", ojson(""));
        wpis["model"] = e.value("DeviceModel", ojson(""));
        wpis["sn"] = e.value("SerialNumber", ojson(""));
        zdalne.ustaw(kanal, std::move(wpis));
      }
    }
  }
  r["kanaly"] = kanaly.json();
  r["kamery_zdalne"] = zdalne.json();
  return r;
}

std::optional<ojson> _z_uniview_info(const std::optional<ojson>& js) {
  const ojson& d = dane(js);
  // Nothing, rather than a record of empty texts, is what makes kamera_info_uniview go on to
  // ONVIF.
  if (d.empty()) return std::nullopt;
  std::string mac;
  // The type test is needed because get<std::string> throws on a value that is not a string.
  if (const ojson* m = czlon(d, "MACAddress"); m && m->is_string()) mac = m->get<std::string>();
  ojson r = ojson::object();
  r["model"] = json::member_text(d, "DeviceModel");
  r["sn"] = json::member_text(d, "SerialNumber");
  r["fw"] = json::member_text(d, "FirmwareVersion");
  r["mac"] = utf8::upper(mac);
  r["nazwa"] = json::member_text(d, "DeviceName");
  // The default name applies only when the member is absent; one that is present goes through
  // member_text like the others.
  const ojson* producent = czlon(d, "Manufacturer");
  r["producent"] = producent ? json::member_text(d, "Manufacturer") : std::string("Uniview");
  r["_api"] = "uniview";
  return r;
}

}  // namespace kolvarine::monitor
