#include "odkrywanie/zrodlo_sieci.hpp"

#include "lib/log.hpp"
#include "lib/net/http_client.hpp"
#include "lib/net/tcp.hpp"
#include "lib/platform/netinfo.hpp"
#include "lib/utf8.hpp"

#include <arpa/inet.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <set>

namespace kolvarine::odkrywanie {

namespace {

// Cuts of the fingerprint texts, in characters.
constexpr std::size_t TRESC_DO_TEKSTU = 60000;
constexpr std::size_t DLUGOSC_TEKSTU = 6000;
constexpr std::size_t DLUGOSC_TYTULU = 80;

// Compiled once and never destroyed: the scan's worker threads use them to the end of the
// process. A compiled pattern may serve many matchers at once.
struct Wzorce {
  std::unique_ptr<icu::RegexPattern> znacznik;  // a tag
  std::unique_ptr<icu::RegexPattern> biale;     // a run of white space
  std::unique_ptr<icu::RegexPattern> tytul;     // the first title element

  static std::unique_ptr<icu::RegexPattern> kompiluj(const char* wzorzec, uint32_t flagi = 0) {
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(wzorzec), flagi, st));
    if (U_FAILURE(st)) p.reset();
    return p;
  }
  Wzorce()
      : znacznik(kompiluj("<[^>]+>")),
        // ICU's \s lacks a few of the characters a text's own white-space test counts.
        biale(kompiluj("[\\s\\x{0B}\\x{1C}-\\x{1F}\\x{85}]+")),
        tytul(kompiluj("<title>(.*?)</title>", UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL)) {}
};

const Wzorce& wzorce() {
  static const Wzorce* w = new Wzorce();
  return *w;
}

std::string zamien_wszystkie(const icu::RegexPattern* p, const std::string& tekst, const char* na) {
  if (!p) return tekst;
  UErrorCode st = U_ZERO_ERROR;
  const icu::UnicodeString wejscie = icu::UnicodeString::fromUTF8(tekst);
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(wejscie, st));
  if (U_FAILURE(st)) return tekst;
  const icu::UnicodeString wynik = m->replaceAll(icu::UnicodeString::fromUTF8(na), st);
  if (U_FAILURE(st)) return tekst;
  std::string out;
  wynik.toUTF8String(out);
  return out;
}

std::optional<std::string> pierwszy_tytul(const std::string& tekst) {
  const icu::RegexPattern* p = wzorce().tytul.get();
  if (!p) return std::nullopt;
  UErrorCode st = U_ZERO_ERROR;
  const icu::UnicodeString wejscie = icu::UnicodeString::fromUTF8(tekst);
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(wejscie, st));
  if (U_FAILURE(st) || !m->find(st) || U_FAILURE(st)) return std::nullopt;
  std::string out;
  m->group(1, st).toUTF8String(out);
  if (U_FAILURE(st)) return std::nullopt;
  return out;
}

bool zawiera(const std::string& tekst, std::string_view co) { return tekst.find(co) != std::string::npos; }

// An address that can stand alone as the host part of a URL: an IPv4 literal or a plain host
// name. Addresses come from device answers; anything else (a "/", "@" or ":" in it) could send
// the request somewhere else.
bool adres_do_url(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) == 1) return true;
  if (ip.empty() || ip.size() > 253 || ip.front() == '-' || ip.front() == '.') return false;
  return std::all_of(ip.begin(), ip.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

std::string url(const char* schemat, const std::string& ip, int port, int port_domyslny,
                const char* sciezka) {
  std::string u = std::string(schemat) + "://" + ip;
  if (port != port_domyslny) u += ":" + std::to_string(port);
  return u + sciezka;
}

// Steps of one scheme on the response to "/": each field keeps its first non-empty value.
void zapisz_odpowiedz(odcisk_http& o, const net::HttpResponse& r, bool https) {
  if (o["server"].get_ref<const std::string&>().empty()) o["server"] = r.header("Server");
  if (o["realm"].get_ref<const std::string&>().empty()) o["realm"] = r.header("WWW-Authenticate");
  const std::string tresc = r.text();
  if (o["tekst"].get_ref<const std::string&>().empty()) {
    std::string t = utf8::cut(tresc, TRESC_DO_TEKSTU);
    t = zamien_wszystkie(wzorce().znacznik.get(), t, " ");
    t = zamien_wszystkie(wzorce().biale.get(), t, " ");
    o["tekst"] = utf8::cut(t, DLUGOSC_TEKSTU);
  }
  if (const auto t = pierwszy_tytul(tresc); t && o["tytul"].get_ref<const std::string&>().empty()) {
    o["tytul"] = utf8::cut(utf8::trim(zamien_wszystkie(wzorce().biale.get(), *t, " ")), DLUGOSC_TYTULU);
  }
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
  if (!adres_do_url(ip)) return o;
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
