// Dahua HTTP CGI: GET requests with Digest authentication (Basic after a refused Digest),
// answers in "key=value" lines.
#include "lib/net/address.hpp"
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"
#include "odkrywanie/zrodlo.hpp"

#include <cmath>
#include <limits>

namespace kolvarine::monitor {

namespace {

// An answer worth parsing: a non-empty text that is no error text.
bool uzyteczna(const std::optional<std::string>& odp) {
  // "_blad" is the prefix that _dahua_get puts on refused requests, such as "_blad:404".
  return odp && !odp->empty() && !odp->starts_with("_blad");
}

// A whole number field plus one (devices count channels from 0); nothing when the field is no
// whole number or the sum leaves 64 bits.
std::optional<std::int64_t> plus_jeden(const std::string& tekst) {
  // "0" gives 1. The largest 64-bit value is refused before the addition, which would overflow.
  const auto n = wartosc_calkowita(ojson(tekst));
  if (!n || *n == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return *n + 1;
}

// The returned pointer refers into kv, so it must not be used after the map is gone. A missing key
// and an empty value both give null.
const std::string* niepusta(const mapa_kv& kv, std::string_view klucz) {
  const std::string* w = kv.znajdz(klucz);
  return w && !w->empty() ? w : nullptr;
}

}  // namespace

// Builds the channel map from the "states" groups, numbered by each group's channel field and not
// by its index. A group with channel "0" and state "Connected" becomes channel 1, true.
ojson _z_dahua_stany(std::string_view txt) {
  obiekt_numerowany kanaly;
  for (const auto& [grupa, pola] : _dahua_grupy(_dahua_kv(txt), "states")) {
    const std::string* kanal = pola.znajdz("channel");
    if (!kanal) continue;
    const auto numer = plus_jeden(*kanal);
    if (!numer) continue;  // no whole number: the group says nothing usable
    const std::string* stan = pola.znajdz("connectionState");
    // A missing state counts as not connected; the comparison is case-sensitive.
    kanaly.ustaw(*numer, stan && *stan == "Connected");
  }
  return kanaly.json();
}

// Lists the cameras by channel number counted from 1. An entry needs a usable number and an
// address; a missing name, by contrast, just leaves that field empty.
ojson _z_dahua_kamery(std::string_view txt) {
  obiekt_numerowany zdalne;
  for (const auto& [grupa, pola] : _dahua_grupy(_dahua_kv(txt), "camera")) {
    const std::string* wlaczona = pola.znajdz("Enable");
    // A group without an Enable field is kept; just an explicit "false", in any letter case, drops
    // it.
    if (wlaczona && utf8::lower(*wlaczona) == "false") continue;
    std::optional<std::int64_t> numer;
    // UniqueChannel takes precedence over the group index. If it is present but no whole number,
    // the camera is skipped and not filed under the index, where it could land on another camera's
    // channel.
    if (const std::string* unikalny = pola.znajdz("UniqueChannel")) {
      numer = plus_jeden(*unikalny);
    } else if (grupa < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      numer = static_cast<std::int64_t>(grupa) + 1;
    }
    if (!numer) continue;
    const std::string* adres = niepusta(pola, "DeviceInfo.Address");
    if (!adres) continue;
    const std::string* nazwa = niepusta(pola, "DeviceInfo.Name");
    if (!nazwa) nazwa = niepusta(pola, "Name");
    ojson wpis = ojson::object();
    wpis["ip"] = *adres;
    wpis["nazwa"] = nazwa ? *nazwa : std::string();
    wpis["model"] = pola.wartosc("DeviceInfo.DeviceType");
    wpis["sn"] = pola.wartosc("DeviceInfo.SerialNo");
    zdalne.ustaw(*numer, std::move(wpis));
  }
  return zdalne.json();
}

// Adds up the total and used bytes over all matching keys and stores megabytes of 1048576 bytes.
// Totals of 2097152 and 1048576 with 1048576 used give 3 MB in all and 2 MB free. With no positive
// total, r stays untouched.
void _z_dahua_dyski(ojson& r, std::string_view txt) {
  double razem = 0, zajete = 0;
  const mapa_kv kv = _dahua_kv(txt);
  for (const auto& [klucz, wartosc] : kv.pary()) {
    const bool calosc = klucz.ends_with(".TotalBytes");
    if (!calosc && !klucz.ends_with(".UsedBytes")) continue;
    // Values that are not numbers are left out of the sums.
    if (const auto n = _num(ojson(wartosc))) (calosc ? razem : zajete) += *n;
  }
  // Sums of huge figures can leave the range of a double: such an answer gives no figures.
  if (razem > 0 && std::isfinite(razem) && std::isfinite(zajete)) {
    const double wolne = razem - zajete;
    r["calkowita_pamiec_mb"] = razem / 1048576.0;
    // Free space is held at zero when more is reported used than the total.
    r["wolna_pamiec_mb"] = (wolne > 0 ? wolne : 0.0) / 1048576.0;
  }
}

// Looks through the spellings of the uptime key in order. If the chosen value gives no whole
// number, uptime_s is left as it was.
void _z_dahua_czas_pracy(ojson& r, std::string_view txt) {
  const mapa_kv kv = _dahua_kv(txt);
  for (const char* klucz : {"info.TotalUpTime", "info.TotalUptime", "info.UpTime"}) {
    const std::string* w = niepusta(kv, klucz);
    if (!w) continue;
    // The first non-empty one decides, number or not.
    if (const auto n = _num(ojson(*w))) {
      if (const auto s = wartosc_calkowita(*n)) r["uptime_s"] = *s;
    }
    break;
  }
}

// Returns the first non-empty hardware address in the map's order, as written by the device, or an
// empty string. The caller normalizes it.
std::string _z_dahua_mac(std::string_view txt) {
  const mapa_kv kv = _dahua_kv(txt);
  for (const auto& [klucz, wartosc] : kv.pary()) {
    if (klucz.ends_with(".PhysicalAddress") && !wartosc.empty()) return wartosc;
  }
  return {};
}

// Returns the body on status 200, otherwise "_blad:" and the status, so callers can tell a refusal
// from no result at all. A 404 to Digest ends the request at once as "_blad:404"; a 401 to both
// methods gives "_blad:401".
std::optional<std::string> ZrodloSieci::_dahua_get(const std::string& ip, const std::string& path,
                                                   const std::string& login, const std::string& haslo) {
  return wywolaj_klienta("Dahua " + ip + path, [&]() -> std::optional<std::string> {
    if (const auto zly = net::url_address_error(ip)) throw net::HttpError(*zly);
    const std::string url = "http://" + ip + path;
    // A transport failure ends the request: Basic is tried only after a 401.
    for (const net::HttpAuth sposob : {net::HttpAuth::digest, net::HttpAuth::basic}) {
      // Each method gets a client of its own, since the authentication is part of the client's
      // options.
      net::HttpClient klient(opcje_zadania(timeout_, sposob, login, haslo));
      const net::HttpResponse r = klient.get(url);
      if (r.status == 200) return r.text();
      if (r.status != 401) return "_blad:" + std::to_string(r.status);
    }
    return "_blad:401";
  });
}

// The camera state request decides the outcome: no result gives nothing, and a refusal gives an
// error record. The later requests are optional, and a failed one leaves its fields as
// pusty_stan_rejestratora set them.
std::optional<ojson> ZrodloSieci::nvr_status_dahua(const std::string& ip, const std::string& login,
                                                   const std::string& haslo) {
  const auto stany =
      _dahua_get(ip, "/cgi-bin/LogicDeviceManager.cgi?action=getCameraState&uniqueChannels=-1", login, haslo);
  if (!stany) return std::nullopt;
  // An empty body passes here, unlike in uzyteczna, so the remaining requests are still made.
  if (stany->starts_with("_blad")) return blad(*stany);

  ojson r = pusty_stan_rejestratora("dahua");

  r["kanaly"] = _z_dahua_stany(*stany);
  if (const auto kamery = _dahua_get(ip, "/cgi-bin/LogicDeviceManager.cgi?action=getCameraAll", login, haslo);
      uzyteczna(kamery)) {
    r["kamery_zdalne"] = _z_dahua_kamery(*kamery);
  }
  if (const auto dyski = _dahua_get(ip, "/cgi-bin/storageDevice.cgi?action=getDeviceAllInfo", login, haslo);
      uzyteczna(dyski)) {
    _z_dahua_dyski(r, *dyski);
  }

  if (const auto zegar = _dahua_get(ip, "/cgi-bin/global.cgi?action=getCurrentTime", login, haslo);
      uzyteczna(zegar)) {
    r["czas"] = _dahua_kv(*zegar).wartosc("result");
  }

  if (const auto czas_pracy = _dahua_get(ip, "/cgi-bin/magicBox.cgi?action=getUpTime", login, haslo);
      uzyteczna(czas_pracy)) {
    _z_dahua_czas_pracy(r, *czas_pracy);
  }
  return r;
}

// Only the system information is required. If the version or network request fails, the record is
// still returned, with an empty version or with the normalized form of an empty address.
std::optional<ojson> ZrodloSieci::kamera_info_dahua(const std::string& ip, const std::string& login,
                                                    const std::string& haslo) {
  const auto system = _dahua_get(ip, "/cgi-bin/magicBox.cgi?action=getSystemInfo", login, haslo);
  if (!uzyteczna(system)) return std::nullopt;
  const mapa_kv info = _dahua_kv(*system);

  std::string fw;
  if (const auto wersja = _dahua_get(ip, "/cgi-bin/magicBox.cgi?action=getSoftwareVersion", login, haslo);
      uzyteczna(wersja)) {
    fw = _dahua_kv(*wersja).wartosc("version");
  }

  std::string mac;
  if (const auto siec =
          _dahua_get(ip, "/cgi-bin/configManager.cgi?action=getConfig&name=Network", login, haslo);
      uzyteczna(siec)) {
    mac = _z_dahua_mac(*siec);
  }

  ojson r = ojson::object();
  r["model"] = info.wartosc("deviceType");
  r["sn"] = info.wartosc("serialNumber");
  r["fw"] = fw;
  // The address goes through the discovery module's normalization, so its form need not match the
  // device's own spelling.
  r["mac"] = odkrywanie::normalizuj_mac(mac);
  r["_api"] = "dahua";
  return r;
}

}  // namespace kolvarine::monitor
