// The live discovery source: probes the network itself. Liveness through `zyje`, the hardware
// address table and local addresses of the operating system, the HTTP fingerprint and TCP port
// probe of a host, and the multicast discovery protocols and SNMP (odkrywanie/protokoly.hpp,
// odkrywanie/snmp.hpp).
//
// Every destination (ports, multicast groups, command paths, the ARP table file) comes from a
// konfiguracja_sieci whose defaults are the production values, so tests can point the source at
// loopback fakes. The object only reads what its constructor stored: safe from many threads.
#pragma once

#include "odkrywanie/protokoly.hpp"
#include "odkrywanie/zrodlo.hpp"
#include "odkrywanie/zyje.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::odkrywanie {

// TCP ports of `porty`, tried in this order.
inline const std::vector<int> PORTY = {80, 443, 554, 8000, 8291, 22, 161};

struct konfiguracja_sieci {
  // Liveness (`ping`): the ping command and limits, and the fallback ports.
  ustawienia_zyje zyje;
  std::vector<int> porty_zyje = PORTY_ZYJE;
  // Linux: the kernel's ARP table (Windows runs "arp -a" instead).
  std::string plik_arp = "/proc/net/arp";
  // HTTP fingerprint: the ports of the two schemes and of the ISAPI probe; a body is read up to
  // limit_tresci bytes and one exchange (redirects included) lasts at most limit_wymiany.
  int port_http = 80;
  int port_https = 443;
  std::size_t limit_tresci = 2u << 20;
  std::chrono::milliseconds limit_wymiany{15000};
  // Port probe.
  std::vector<int> porty = PORTY;
  std::chrono::milliseconds limit_portu{500};
  // Discovery protocols: where the requests go, and the local addresses they are sent from
  // (nullopt: _lokalne_ipv4()).
  cele_protokolow cele;
  std::optional<std::vector<std::string>> lokalne_ipv4;
  std::uint16_t port_snmp = 161;
};

class ZrodloSieciOdkrywanie : public ZrodloOdkrywania {
 public:
  // Stores its arguments and does nothing else. `timeout` (seconds) bounds each wait of the
  // HTTP fingerprint requests and the SNMP query; `watki` is the scan's pool size.
  explicit ZrodloSieciOdkrywanie(double timeout = 1.2, int watki = 48, konfiguracja_sieci konfiguracja = {});

  std::string nazwa() const override { return "sieć"; }
  std::optional<int> watki() const override { return watki_; }
  double timeout() const { return timeout_; }
  const konfiguracja_sieci& konfiguracja() const { return konfiguracja_; }

  // zyje with the address alone (its default ports).
  bool ping(const std::string& ip) const override;

  // The operating system's hardware-address table; a failure is logged ("arp: ...") and gives
  // what was gathered. Never throws.
  tablica_arp arp() const override;

  // The machine's IPv4 addresses (host-name resolution and the interface list together),
  // without 127.*, each once, sorted as texts. Never throws.
  static std::vector<std::string> _lokalne_ipv4();

  // Listening time of the discovery protocols when the scan passes none.
  static constexpr double CZAS_NASLUCHU_S = 3.0;

  mapa_sadp sadp(std::optional<double> czas_s = std::nullopt) const override;
  bool ma_onvif() const override { return true; }
  mapa_onvif onvif(std::optional<double> czas_s = std::nullopt) const override;
  bool ma_snmp() const override { return true; }
  odpowiedz_snmp snmp(const std::string& ip,
                      const std::string& community = SNMP_COMMUNITY_DOMYSLNA) const override;
  bool ma_dahua() const override { return true; }
  mapa_dahua dahua(std::optional<double> czas_s = std::nullopt) const override;

  // The HTTP fingerprint: "/" over http and https, then the ISAPI device-information probe.
  odcisk_http http(const std::string& ip) const override;

  // The ports of konfiguracja().porty that accepted a TCP connection, in that order.
  lista_portow porty(const std::string& ip) const override;

 private:
  std::vector<std::string> adresy_lokalne() const;

  double timeout_;
  int watki_;
  konfiguracja_sieci konfiguracja_;
};

// The merge of _lokalne_ipv4: both lists together, 127.* dropped, each address once, sorted as
// texts ("10.0.0.10" before "10.0.0.9").
std::vector<std::string> _polacz_lokalne_ipv4(const std::vector<std::string>& z_nazwy,
                                              const std::vector<std::string>& z_interfejsow);

// The page text of a fingerprint: the first 60000 characters of the body, every tag ("<" ... ">")
// replaced by a blank, every run of white space by one blank, cut to 6000 characters.
std::string _tekst_strony(std::string_view tresc);

// The page title: the content of the first <title> element (tag names in any case, line breaks
// included) with white space collapsed, trimmed and cut to 80 characters; nullopt without one.
std::optional<std::string> _tytul_strony(std::string_view tresc);

}  // namespace kolvarine::odkrywanie
