#include "odkrywanie/klasyfikacja.hpp"

#include "lib/utf8.hpp"
#include "odkrywanie/rozpoznanie.hpp"

#include <algorithm>

namespace kolvarine::odkrywanie {

std::string pole_tekst(const ojson& rekord, std::string_view klucz) {
  if (!rekord.is_object()) {
    return "";
  }
  auto it = rekord.find(klucz);
  if (it == rekord.end()) {
    return "";
  }
  if (it->is_string()) {
    return it->get<std::string>();
  }
  if (it->is_number()) {
    return value_text(*it);
  }
  return "";
}

bool pole_flaga(const ojson& rekord, std::string_view klucz) {
  if (!rekord.is_object()) {
    return false;
  }
  auto it = rekord.find(klucz);
  return it != rekord.end() && it->is_boolean() && it->get<bool>();
}

namespace {

void wypelnij(std::string& pole, const std::string& wartosc) {
  if (pole.empty()) {
    pole = wartosc;
  }
}

bool otwarty(const rozpoznany_host& h) { return h.typ == "inne"; }

// Every "  " replaced by " " in one pass from the left, as a plain replace-all does (three
// spaces become two).
std::string zredukuj_podwojne_spacje(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    out += t[i];
    if (t[i] == ' ' && i + 1 < t.size() && t[i + 1] == ' ') {
      ++i;
    }
  }
  return out;
}

template <class Mapa>
const ojson* rekord_dla(const Mapa& mapa, const std::string& ip) {
  auto it = mapa.find(ip);
  return it == mapa.end() ? nullptr : &it->second;
}

std::string wpis(const std::map<std::string, std::string>& mapa, const std::string& klucz) {
  auto it = mapa.find(klucz);
  return it == mapa.end() ? std::string() : it->second;
}

bool zawiera(const std::string& t, std::string_view co) { return t.find(co) != std::string::npos; }

}  // namespace

rozpoznany_host klasyfikuj(const std::string& ip, const odcisk_http& http, const lista_portow& porty,
                           const odpowiedz_snmp& snmp, const mapa_sadp& sadp, const mapa_dahua& dahua,
                           const mapa_onvif& onvif, const tablica_arp& arp) {
  rozpoznany_host h;
  h.ip = ip;

  // 0. Start values.
  const ojson* s = rekord_dla(sadp, ip);
  h.mac = wpis(arp, ip);
  if (h.mac.empty() && s) {
    h.mac = pole_tekst(*s, "mac");
  }

  // 1. SADP.
  if (s) {
    std::string mac = pole_tekst(*s, "mac");
    if (!mac.empty()) {
      h.mac = mac;
    }
    h.model = pole_tekst(*s, "model");
    h.sn = pole_tekst(*s, "sn");
    h.fw = pole_tekst(*s, "fw");
    h.typ = _typ_z_modelu(h.model);
    std::string wielkie = utf8::upper(h.model);
    h.producent = (wielkie.starts_with("DS-") || wielkie.starts_with("IDS-")) ? "Hikvision"
                                                                              : "OEM (Hikvision/HiWatch?)";
    h.dowody.push_back("SADP: " + h.model + " S/N " + h.sn);
  }

  // 2. Dahua.
  if (const ojson* x = rekord_dla(dahua, ip)) {
    std::string mac = pole_tekst(*x, "mac");
    if (!mac.empty()) {
      h.mac = mac;
    }
    std::string model = pole_tekst(*x, "model");
    std::string sn = pole_tekst(*x, "sn");
    std::string klasa = pole_tekst(*x, "klasa");
    wypelnij(h.model, model);
    wypelnij(h.sn, sn);
    wypelnij(h.fw, pole_tekst(*x, "fw"));
    h.typ = _typ_dahua(klasa, model);
    h.producent = "Dahua";
    wypelnij(h.nazwa, pole_tekst(*x, "nazwa"));
    h.dowody.push_back(zredukuj_podwojne_spacje("DHDiscover: " + klasa + " " + model + " S/N " + sn));
  }

  const std::string tytul = pole_tekst(http, "tytul");

  // 3. airOS.
  if (pole_flaga(http, "airos")) {
    h.typ = "antena";
    h.producent = "Ubiquiti";
    std::string hostname = pole_tekst(http, "hostname");
    if (!hostname.empty()) {
      h.nazwa = hostname;
    }
    wypelnij(h.model, pole_tekst(http, "model"));
    wypelnij(h.fw, pole_tekst(http, "fw"));
    h.dowody.push_back(hostname.empty() ? "HTTPS: airOS" : "HTTPS: airOS (" + hostname + ")");
  }

  // 4. RouterOS.
  if (pole_flaga(http, "routeros")) {
    h.typ = "router";
    h.producent = "MikroTik";
    h.dowody.push_back("HTTP: RouterOS");
  }

  // 5. ISAPI.
  if (pole_flaga(http, "isapi") && otwarty(h)) {
    h.typ = "kamera";
    wypelnij(h.producent, "Hikvision");
    h.dowody.push_back("HTTP: ISAPI (Hikvision)");
  }

  // 6. ONVIF.
  if (const ojson* o = rekord_dla(onvif, ip)) {
    std::string name = pole_tekst(*o, "name");
    std::string hardware = pole_tekst(*o, "hardware");
    std::string xaddr = pole_tekst(*o, "xaddr");
    std::string opis = name;
    if (!hardware.empty()) {
      opis += (opis.empty() ? "" : " ") + hardware;
    }
    std::string producent = rozpoznaj(opis + " " + pole_tekst(*o, "scopes"), true).first;
    if (otwarty(h)) {
      h.typ = _typ_z_opisu(opis, "kamera");
    }
    wypelnij(h.producent, producent);
    wypelnij(h.model, hardware.empty() ? name : hardware);
    wypelnij(h.nazwa, name);
    std::string dowod = "ONVIF: " + (opis.empty() ? std::string("odpowiada") : opis);
    if (!xaddr.empty()) {
      dowod += " @ " + xaddr;
    }
    h.dowody.push_back(dowod);
  }

  // 7. Web page.
  if (h.producent.empty() || otwarty(h)) {
    auto [producent, typ] = rozpoznaj(tytul + " " + pole_tekst(http, "server") + " " +
                                          pole_tekst(http, "realm") + " " + pole_tekst(http, "tekst"),
                                      true);
    if (!producent.empty()) {
      wypelnij(h.producent, producent);
      if (otwarty(h)) {
        h.typ = typ;
      }
      h.dowody.push_back(tytul.empty() ? "WWW: " + producent : "WWW: " + producent + " (" + tytul + ")");
    }
  }

  // 8. SNMP.
  std::string opis_snmp = wpis(snmp, "1.3.6.1.2.1.1.1.0");
  std::string nazwa_snmp = wpis(snmp, "1.3.6.1.2.1.1.5.0");
  if (!opis_snmp.empty() || !nazwa_snmp.empty()) {
    auto [producent, typ] = rozpoznaj(opis_snmp + " " + nazwa_snmp);
    wypelnij(h.producent, producent);
    if (otwarty(h)) {
      h.typ = _typ_z_opisu(opis_snmp, typ.empty() ? "switch" : typ);
    }
    wypelnij(h.model, utf8::cut(opis_snmp, 80));
    wypelnij(h.nazwa, nazwa_snmp);
    h.dowody.push_back("SNMP: " + (opis_snmp.empty() ? nazwa_snmp : utf8::cut(opis_snmp, 100)));
  }

  // 9. Page title, only when no earlier evidence came from HTTP or the web-page recognition.
  if (!tytul.empty()) {
    bool z_www = std::any_of(h.dowody.begin(), h.dowody.end(), [](const std::string& d) {
      return d.starts_with("HTTP") || d.starts_with("WWW");
    });
    if (!z_www) {
      h.dowody.push_back("HTTP tytuł: " + tytul);
      wypelnij(h.nazwa, tytul);
    }
  }

  // 10. Ports; each test sees the result of the one before.
  if (!porty.empty()) {
    std::string lista;
    for (std::size_t i = 0; i < porty.size(); ++i) {
      lista += (i ? ", " : "") + std::to_string(porty[i]);
    }
    h.dowody.push_back("porty: " + lista);
    auto ma = [&](int p) { return std::find(porty.begin(), porty.end(), p) != porty.end(); };
    if (otwarty(h) && ma(554)) {
      h.typ = "kamera";
    }
    if (otwarty(h) && ma(8291)) {
      h.typ = "router";
      wypelnij(h.producent, "MikroTik");
    }
    if (otwarty(h) && ma(3389)) {
      h.typ = "komputer";
    }
  }

  // 11. MAC prefix.
  if (h.producent.empty()) {
    h.producent = producent_z_mac(h.mac);
    if (!h.producent.empty()) {
      h.dowody.push_back("OUI: " + h.producent);
      if (otwarty(h)) {
        std::string typ = rozpoznaj(h.producent).second;
        if (zawiera(h.producent, "(komputer") || zawiera(h.producent, "drukarka")) {
          typ = zawiera(h.producent, "komputer") ? "komputer" : "inne";
        }
        if (zawiera(h.producent, "UPS")) {
          typ = "zasilanie";
        }
        h.typ = typ.empty() ? "inne" : typ;
      }
    }
  }

  // 12. Fallback: every host ends with at least one evidence text.
  if (h.dowody.empty()) {
    h.dowody.push_back("odpowiada na ping");
  }
  return h;
}

}  // namespace kolvarine::odkrywanie
