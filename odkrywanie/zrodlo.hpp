// The discovery source interface: every probe of a discovery scan goes through one of these
// objects, the live network source (ZrodloSieciOdkrywanie) or the audit-dump source
// (ZrodloPlikowOdkrywanie). The scan owns the source for the length of one scan.
//
// Threads: ping, snmp, http and porty are called from up to watki() pool threads at once, for
// different addresses at the same moment; sadp, onvif, dahua and arp are called from the scan's
// own thread while no pool runs. An operation must not change shared state without its own lock.
//
// Errors: an unreachable host, a silent network or a missing dump is reported by the ordinary
// result (false, an empty map, an empty fingerprint, an empty list). An exception that an
// operation does throw ends the whole scan and nothing of that scan is stored.
#pragma once

#include "lib/json_text.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::odkrywanie {

using kolvarine::ojson;

// Worker threads of each of the scan's two pools when a source names no number of its own.
inline constexpr int WATKI_DOMYSLNE = 16;

// The conventional read community of SNMP agents; the scan passes the configured one.
inline constexpr const char* SNMP_COMMUNITY_DOMYSLNA = "public";

// IPv4 address text -> MAC text (six upper-case hexadecimal pairs joined by ":").
// An absent or empty entry means no MAC is known.
using tablica_arp = std::map<std::string, std::string>;

// One SADP answer, keys in this order, all texts, the first six always present:
//   ip, mac (upper case, "-" replaced by ":"), model, sn, fw, typ_sadp[, brama, maska]
// (brama and maska only from the live source).
using rekord_sadp = ojson;

// One WS-Discovery answer of an ONVIF device, keys in this order, all texts:
//   ip (first IPv4 address of the service addresses, else the sender), xaddr (first service
//   address or ""), name, hardware, location (from the ONVIF scopes, or ""), scopes (every scope
//   text joined by single spaces).
using rekord_onvif = ojson;

// One DHDiscover answer, keys in this order, all ten always present:
//   ip, mac (upper case, "-" replaced by ":"), model, sn, fw, nazwa, klasa ("IPC", "NVR" ...),
//   http (the web port as the answer gives it: number or text), brama, maska.
using rekord_dahua = ojson;

// HTTP fingerprint of one host, keys in this order:
//   tytul (text), server (text), https (bool), isapi (bool), airos (bool), routeros (bool),
//   realm (text), tekst (text)[, hostname, model, fw (texts, airOS radios of the file source)].
// A host that gave no HTTP answer yields nowy_odcisk_http().
using odcisk_http = ojson;

// Object identifier (dotted decimal text) -> value as text; empty when the host did not answer.
// The scan reads "1.3.6.1.2.1.1.1.0" (system description) and "1.3.6.1.2.1.1.5.0" (system name).
using odpowiedz_snmp = std::map<std::string, std::string>;

// Maps of discovery answers keyed by the record's ip (a dotted IPv4 address text).
using mapa_sadp = std::map<std::string, rekord_sadp>;
using mapa_onvif = std::map<std::string, rekord_onvif>;
using mapa_dahua = std::map<std::string, rekord_dahua>;

// TCP ports that accepted a connection, in the order they were tried.
using lista_portow = std::vector<int>;

// Records with every always-present field, empty, in their key order.
ojson nowy_rekord_sadp();
ojson nowy_rekord_onvif();
ojson nowy_rekord_dahua();
ojson nowy_odcisk_http();

// A hardware address from a discovery answer, a dump or the ARP table in the system's form:
// upper case, every "-" replaced by ":" (nothing else is changed).
std::string normalizuj_mac(std::string_view mac);

class ZrodloOdkrywania {
 public:
  virtual ~ZrodloOdkrywania() = default;

  // Display name: stored as `zrodlo` in the scan summary and written into its history line.
  virtual std::string nazwa() const = 0;

  // Size of each of the scan's two worker pools; nullopt (the default) means WATKI_DOMYSLNE.
  virtual std::optional<int> watki() const { return std::nullopt; }

  // Liveness of one host. Called from the first pool.
  virtual bool ping(const std::string& ip) const = 0;

  // Discovery protocol answers, each gathered once per scan. czas_s is the listening time in
  // seconds; the scan never passes it, so nullopt means the source's own listening time.
  virtual mapa_sadp sadp(std::optional<double> czas_s = std::nullopt) const = 0;

  // Optional operations: a source that offers one overrides both its ma_* test (true) and the
  // operation. The scan asks ma_* first and uses an empty result when the answer is false.
  virtual bool ma_onvif() const { return false; }
  virtual mapa_onvif onvif(std::optional<double> czas_s = std::nullopt) const {
    (void)czas_s;
    return {};
  }
  virtual bool ma_dahua() const { return false; }
  virtual mapa_dahua dahua(std::optional<double> czas_s = std::nullopt) const {
    (void)czas_s;
    return {};
  }

  // Hardware-address table. Called from the scan's thread.
  virtual tablica_arp arp() const = 0;

  // Per-host fingerprint operations, called from the second pool in this order for each
  // address: snmp (when offered), http, porty.
  virtual bool ma_snmp() const { return false; }
  virtual odpowiedz_snmp snmp(const std::string& ip,
                              const std::string& community = SNMP_COMMUNITY_DOMYSLNA) const {
    (void)ip;
    (void)community;
    return {};
  }
  virtual odcisk_http http(const std::string& ip) const = 0;
  virtual lista_portow porty(const std::string& ip) const = 0;
};

}  // namespace kolvarine::odkrywanie
