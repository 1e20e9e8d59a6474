#include "odkrywanie/zrodlo_sieci.hpp"

#include "lib/log.hpp"
#include "lib/net/address.hpp"
#include "lib/net/http_client.hpp"
#include "lib/net/tcp.hpp"
#include "lib/platform/netinfo.hpp"
#include "lib/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>

namespace kolvarine::odkrywanie {

namespace {

// Cuts of the fingerprint texts, in characters.
constexpr std::size_t TRESC_DO_TEKSTU = 60000;
constexpr std::size_t DLUGOSC_TEKSTU = 6000;
constexpr std::size_t DLUGOSC_TYTULU = 80;

// Every run of white space (as a text's own white-space test counts it) as one blank.
std::string scal_biale(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  bool w_bialych = false;
  while (i < t.size()) {
    const std::size_t od = i;
    const char32_t cp = utf8::decode_at(t, i);
    if (utf8::is_space(cp)) {
      if (!w_bialych) out += ' ';
      w_bialych = true;
    } else {
      out.append(t.substr(od, i - od));
      w_bialych = false;
    }
  }
  return out;
}

// Every "<", one or more characters other than ">", then ">", replaced by one blank, leftmost
// first. Linear: once a "<" has no ">" after it, no later one has either.
std::string bez_znacznikow(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '<') {
      const std::size_t j = t.find('>', i + 1);
      if (j == std::string_view::npos) {
        out.append(t.substr(i));
        break;
      }
      if (j > i + 1) {
        out += ' ';
        i = j + 1;
        continue;
      }
    }
    out += t[i++];
  }
  return out;
}

std::string male_ascii(std::string_view t) {
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool zawiera(const std::string& tekst, std::string_view co) { return tekst.find(co) != std::string::npos; }

// The value of a response header as HTTP combines repeated lines of it: every non-empty value in
// order, joined by ", " (devices send one WWW-Authenticate line per scheme they offer, and the
// fingerprint keeps them all). "" when the header is absent.
std::string wartosc_naglowka(const net::HttpResponse& r, std::string_view nazwa) {
  std::string out;
  for (const auto& [k, v] : r.headers) {
    if (v.empty() || male_ascii(k) != male_ascii(nazwa)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::string url(const char* schemat, const std::string& ip, int port, int port_domyslny,
                const char* sciezka) {
  std::string u = std::string(schemat) + "://" + ip;
  if (port != port_domyslny) u += ":" + std::to_string(port);
  return u + sciezka;
}

// Steps of one scheme on the response to "/": each field keeps its first non-empty value.
void zapisz_odpowiedz(odcisk_http& o, const net::HttpResponse& r, bool https) {
  if (o["server"].get_ref<const std::string&>().empty()) o["server"] = wartosc_naglowka(r, "Server");
  if (o["realm"].get_ref<const std::string&>().empty()) o["realm"] = wartosc_naglowka(r, "WWW-Authenticate");
  const std::string tresc = r.text();
  if (o["tekst"].get_ref<const std::string&>().empty()) o["tekst"] = _tekst_strony(tresc);
  if (const auto t = _tytul_strony(tresc); t && o["tytul"].get_ref<const std::string&>().empty())
    o["tytul"] = *t;
  if (https) o["https"] = true;

  const std::string tresc_male = utf8::lower(tresc);
  const std::string tytul = o["tytul"].get<std::string>();
  const std::string tytul_male = utf8::lower(tytul);
  const std::string tytul_goly = utf8::trim(tytul_male);
  if (zawiera(tresc_male, "airos") || zawiera(tresc_male, "ubnt") || zawiera(tytul, "airOS") ||
      tytul_goly == "ubiquiti") {
    o["airos"] = true;
    // A bare product name says nothing about the device: the title is dropped.
    if (tytul_goly == "ubiquiti" || tytul_goly == "airos") o["tytul"] = "";
  }
  if (zawiera(tresc, "RouterOS") || zawiera(tytul_male, "routeros") || zawiera(tresc_male, "mikrotik")) {
    o["routeros"] = true;
  }
}

}  // namespace

std::string _tekst_strony(std::string_view tresc) {
  return utf8::cut(scal_biale(bez_znacznikow(utf8::cut(tresc, TRESC_DO_TEKSTU))), DLUGOSC_TEKSTU);
}

std::optional<std::string> _tytul_strony(std::string_view tresc) {
  // The shortest content between the first opening tag and the next closing one; when that
  // first tag has no closing tag after it, no later one has.
  const std::string male = male_ascii(tresc);
  const std::size_t od = male.find("<title>");
  if (od == std::string::npos) return std::nullopt;
  const std::size_t do_ = male.find("</title>", od + 7);
  if (do_ == std::string::npos) return std::nullopt;
  return utf8::cut(utf8::trim(scal_biale(tresc.substr(od + 7, do_ - od - 7))), DLUGOSC_TYTULU);
}

ZrodloSieciOdkrywanie::ZrodloSieciOdkrywanie(double timeout, int watki, konfiguracja_sieci konfiguracja)
    : timeout_(timeout), watki_(watki), konfiguracja_(std::move(konfiguracja)) {}

bool ZrodloSieciOdkrywanie::ping(const std::string& ip) const {
  return zyje(ip, konfiguracja_.porty_zyje, konfiguracja_.zyje);
}

tablica_arp ZrodloSieciOdkrywanie::arp() const {
  try {
    platform::HardwareTableResult r = platform::read_hardware_table(konfiguracja_.plik_arp);
    if (!r.error.empty()) log::get("odkrywanie").info("arp: {}", r.error);
    return tablica_arp(r.table.begin(), r.table.end());
  } catch (const std::exception& e) {
    log::get("odkrywanie").info("arp: {}", e.what());
  }
  return {};
}

std::vector<std::string> _polacz_lokalne_ipv4(const std::vector<std::string>& z_nazwy,
                                              const std::vector<std::string>& z_interfejsow) {
  std::set<std::string> adresy;
  for (const auto* lista : {&z_nazwy, &z_interfejsow})
    for (const auto& a : *lista)
      if (a.rfind("127.", 0) != 0) adresy.insert(a);
  return {adresy.begin(), adresy.end()};
}

std::vector<std::string> ZrodloSieciOdkrywanie::_lokalne_ipv4() {
  try {
    return _polacz_lokalne_ipv4(platform::host_name_ipv4_addresses(), platform::interface_ipv4_addresses());
  } catch (...) {
    return {};
  }
}

std::vector<std::string> ZrodloSieciOdkrywanie::adresy_lokalne() const {
  return konfiguracja_.lokalne_ipv4 ? *konfiguracja_.lokalne_ipv4 : _lokalne_ipv4();
}

odcisk_http ZrodloSieciOdkrywanie::http(const std::string& ip) const {
  odcisk_http o = nowy_odcisk_http();
  // Addresses come from device answers: one that could send the request elsewhere is not asked.
  if (!net::is_url_host(ip)) return o;
  net::HttpOptions opcje;
  opcje.timeout = std::chrono::milliseconds(static_cast<long long>(std::max(timeout_, 0.001) * 1000));
  opcje.total_timeout = konfiguracja_.limit_wymiany;
  opcje.max_body = konfiguracja_.limit_tresci;
  opcje.follow_redirects = true;
  opcje.verify_tls = false;  // devices present self-signed and expired certificates
  const struct {
    const char* schemat;
    int port;
    int domyslny;
  } schematy[] = {{"http", konfiguracja_.port_http, 80}, {"https", konfiguracja_.port_https, 443}};
  for (const auto& s : schematy) {
    try {
      net::HttpClient klient(opcje);
      zapisz_odpowiedz(o, klient.get(url(s.schemat, ip, s.port, s.domyslny, "/")),
                       std::string_view(s.schemat) == "https");
    } catch (...) {
      // No answer over this scheme: what was gathered stays, the next scheme follows.
    }
  }
  try {
    net::HttpOptions isapi;
    isapi.timeout = opcje.timeout;
    isapi.total_timeout = opcje.total_timeout;
    isapi.max_body = opcje.max_body;
    net::HttpClient klient(isapi);
    const net::HttpResponse r =
        klient.get(url("http", ip, konfiguracja_.port_http, 80, "/ISAPI/System/deviceInfo"));
    // 401: the resource exists behind a login, which is answer enough.
    if (r.status == 401 || (r.status == 200 && zawiera(r.text(), "<DeviceInfo"))) o["isapi"] = true;
  } catch (...) {
  }
  return o;
}

lista_portow ZrodloSieciOdkrywanie::porty(const std::string& ip) const {
  lista_portow otwarte;
  for (int port : konfiguracja_.porty) {
    try {
      if (net::tcp_port_open(ip, port, konfiguracja_.limit_portu)) otwarte.push_back(port);
    } catch (...) {
    }
  }
  return otwarte;
}

}  // namespace kolvarine::odkrywanie
