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

// The rules below run in this order, each on the result of the ones before it. A later rule
// overrides the type only while it is still open ("inne") unless it says otherwise, and fills
// only the fields still empty (wypelnij).

// The MAC address to start from: the ARP table's, else the SADP answer's.
void mac_startowy(rozpoznany_host& h, const ojson* s, const tablica_arp& arp) {
  h.mac = wpis(arp, h.ip);
  if (h.mac.empty() && s) {
    h.mac = pole_tekst(*s, "mac");
  }
}

// A SADP answer: a Hikvision-family device; its model gives the type, and a model outside the
// DS-/IDS- series is a rebranded one.
void z_sadp(rozpoznany_host& h, const ojson& s) {
  std::string mac = pole_tekst(s, "mac");
  if (!mac.empty()) {
    h.mac = mac;
  }
  h.model = pole_tekst(s, "model");
  h.sn = pole_tekst(s, "sn");
  h.fw = pole_tekst(s, "fw");
  h.typ = _typ_z_modelu(h.model);
  std::string wielkie = utf8::upper(h.model);
  h.producent =
      (wielkie.starts_with("DS-") || wielkie.starts_with("IDS-")) ? "Hikvision" : "OEM (Hikvision/HiWatch?)";
  h.dowody.push_back("SADP: " + h.model + " S/N " + h.sn);
}

// A Dahua discovery answer: always a Dahua device, typed by its device class and model.
void z_dahua(rozpoznany_host& h, const ojson& x) {
  std::string mac = pole_tekst(x, "mac");
  if (!mac.empty()) {
    h.mac = mac;
  }
  std::string model = pole_tekst(x, "model");
  std::string sn = pole_tekst(x, "sn");
  std::string klasa = pole_tekst(x, "klasa");
  wypelnij(h.model, model);
  wypelnij(h.sn, sn);
  wypelnij(h.fw, pole_tekst(x, "fw"));
  h.typ = _typ_dahua(klasa, model);
  h.producent = "Dahua";
  wypelnij(h.nazwa, pole_tekst(x, "nazwa"));
  h.dowody.push_back(zredukuj_podwojne_spacje("DHDiscover: " + klasa + " " + model + " S/N " + sn));
}

// An airOS web interface: a Ubiquiti antenna, named by its host name when it gives one.
void z_airos(rozpoznany_host& h, const odcisk_http& http) {
  if (!pole_flaga(http, "airos")) {
    return;
  }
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

// A RouterOS web interface: a MikroTik router, whatever came before.
void z_routeros(rozpoznany_host& h, const odcisk_http& http) {
  if (!pole_flaga(http, "routeros")) {
    return;
  }
  h.typ = "router";
  h.producent = "MikroTik";
  h.dowody.push_back("HTTP: RouterOS");
}

// An ISAPI interface on a host still untyped: a camera, Hikvision unless a maker is known.
void z_isapi(rozpoznany_host& h, const odcisk_http& http) {
  if (!pole_flaga(http, "isapi") || !otwarty(h)) {
    return;
  }
  h.typ = "kamera";
  wypelnij(h.producent, "Hikvision");
  h.dowody.push_back("HTTP: ISAPI (Hikvision)");
}

// An ONVIF answer: the maker recognised from its name, hardware and scopes; an untyped host
// becomes what its description says, a camera by default.
void z_onvif(rozpoznany_host& h, const ojson& o) {
  std::string name = pole_tekst(o, "name");
  std::string hardware = pole_tekst(o, "hardware");
  std::string xaddr = pole_tekst(o, "xaddr");
  std::string opis = name;
  if (!hardware.empty()) {
    opis += (opis.empty() ? "" : " ") + hardware;
  }
  std::string producent = rozpoznaj(opis + " " + pole_tekst(o, "scopes"), true).first;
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

// The web page (title, server header, realm, text), asked only while the maker or the type is
// still unknown.
void ze_strony_www(rozpoznany_host& h, const odcisk_http& http, const std::string& tytul) {
  if (!h.producent.empty() && !otwarty(h)) {
    return;
  }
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

// The SNMP system description and name: the maker, and for an untyped host the type (a switch
// when nothing better is known).
void z_snmp(rozpoznany_host& h, const odpowiedz_snmp& snmp) {
  std::string opis_snmp = wpis(snmp, "1.3.6.1.2.1.1.1.0");
  std::string nazwa_snmp = wpis(snmp, "1.3.6.1.2.1.1.5.0");
  if (opis_snmp.empty() && nazwa_snmp.empty()) {
    return;
  }
  auto [producent, typ] = rozpoznaj(opis_snmp + " " + nazwa_snmp);
  wypelnij(h.producent, producent);
  if (otwarty(h)) {
    h.typ = _typ_z_opisu(opis_snmp, typ.empty() ? "switch" : typ);
  }
  wypelnij(h.model, utf8::cut(opis_snmp, 80));
  wypelnij(h.nazwa, nazwa_snmp);
  h.dowody.push_back("SNMP: " + (opis_snmp.empty() ? nazwa_snmp : utf8::cut(opis_snmp, 100)));
}

// The page title as evidence and name, only when no earlier evidence came from HTTP or the
// web-page recognition.
void z_tytulu_strony(rozpoznany_host& h, const std::string& tytul) {
  if (tytul.empty()) {
    return;
  }
  bool z_www = std::any_of(h.dowody.begin(), h.dowody.end(), [](const std::string& d) {
    return d.starts_with("HTTP") || d.starts_with("WWW");
  });
  if (!z_www) {
    h.dowody.push_back("HTTP tytuł: " + tytul);
    wypelnij(h.nazwa, tytul);
  }
}

// The open ports as evidence; RTSP, Winbox and RDP type an untyped host, each test seeing the
// result of the one before.
void z_portow(rozpoznany_host& h, const lista_portow& porty) {
  if (porty.empty()) {
    return;
  }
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

// The maker from the MAC prefix when nothing else named one; an untyped host takes the type
// that the maker's name suggests (computers, printers and power supplies named in the table).
void z_prefiksu_mac(rozpoznany_host& h) {
  if (!h.producent.empty()) {
    return;
  }
  h.producent = producent_z_mac(h.mac);
  if (h.producent.empty()) {
    return;
  }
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

// Every host ends with at least one evidence text.
void dowod_zastepczy(rozpoznany_host& h) {
  if (h.dowody.empty()) {
    h.dowody.push_back("odpowiada na ping");
  }
}

}  // namespace

rozpoznany_host klasyfikuj(const std::string& ip, const odcisk_http& http, const lista_portow& porty,
                           const odpowiedz_snmp& snmp, const mapa_sadp& sadp, const mapa_dahua& dahua,
                           const mapa_onvif& onvif, const tablica_arp& arp) {
  rozpoznany_host h;
  h.ip = ip;
  const ojson* s = rekord_dla(sadp, ip);
  mac_startowy(h, s, arp);
  if (s) {
    z_sadp(h, *s);
  }
  if (const ojson* x = rekord_dla(dahua, ip)) {
    z_dahua(h, *x);
  }
  const std::string tytul = pole_tekst(http, "tytul");
  z_airos(h, http);
  z_routeros(h, http);
  z_isapi(h, http);
  if (const ojson* o = rekord_dla(onvif, ip)) {
    z_onvif(h, *o);
  }
  ze_strony_www(h, http, tytul);
  z_snmp(h, snmp);
  z_tytulu_strony(h, tytul);
  z_portow(h, porty);
  z_prefiksu_mac(h);
  dowod_zastepczy(h);
  return h;
}

}  // namespace kolvarine::odkrywanie
