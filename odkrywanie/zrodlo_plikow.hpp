// The audit-dump discovery source: answers a discovery scan from files saved during a site
// audit instead of the network. Everything is read in the constructor (in the web request that
// starts the scan), so the scan itself touches no file and the operations only read state that
// never changes afterwards.
//
// Site folder (default <application directory>/import/velno), names matched and ordered without
// regard to letter case:
//   sadp_*.csv        the SADP tool's export; only the first name in order is read. UTF-8 with or
//                     without a byte-order mark, comma-separated, double-quote quoting, the
//                     first row names the columns ip, mac, model, sn, fw (required) and type.
//   airos/air_*.json  one airOS status document per radio, keyed by the file name without its
//                     extension and with "air_" removed (air_10.0.0.5.json -> 10.0.0.5).
#pragma once

#include "odkrywanie/zrodlo.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace kolvarine::odkrywanie {

class ZrodloPlikowOdkrywanie : public ZrodloOdkrywania {
 public:
  // Extra hosts given by the caller: address -> entry with optional keys mac, tytul, server,
  // realm, tekst, isapi, routeros, onvif (record), dahua (record), snmp (OID -> text), porty.
  using Dodatkowe = std::map<std::string, ojson>;

  // Reads the site folder (`folder`, or <application directory>/import/velno when empty).
  // Throws std::runtime_error when the SADP export cannot be read, is not valid UTF-8 or lacks
  // one of its required columns. A radio document that fails in any way is skipped.
  explicit ZrodloPlikowOdkrywanie(const std::filesystem::path& folder = {}, Dodatkowe dodatkowe = {});

  std::string nazwa() const override { return "pliki (zrzuty z audytu)"; }

  const std::filesystem::path& folder() const { return folder_; }
  const Dodatkowe& dodatkowe() const { return dodatkowe_; }

  // Addresses known to the SADP export, the radio documents or the extra hosts.
  std::set<std::string> zywe() const;

  bool ping(const std::string& ip) const override;
  tablica_arp arp() const override;
  mapa_sadp sadp(std::optional<double> czas_s = std::nullopt) const override;
  bool ma_onvif() const override { return true; }
  mapa_onvif onvif(std::optional<double> czas_s = std::nullopt) const override;
  bool ma_dahua() const override { return true; }
  mapa_dahua dahua(std::optional<double> czas_s = std::nullopt) const override;
  odcisk_http http(const std::string& ip) const override;
  bool ma_snmp() const override { return true; }
  odpowiedz_snmp snmp(const std::string& ip,
                      const std::string& community = SNMP_COMMUNITY_DOMYSLNA) const override;
  lista_portow porty(const std::string& ip) const override;

 private:
  struct Radio {
    std::string mac;
    std::string hostname;
    std::string model;
    std::string fw;
  };

  const ojson* wpis(const std::string& ip) const;

  std::filesystem::path folder_;
  Dodatkowe dodatkowe_;
  mapa_sadp sadp_;
  std::map<std::string, Radio> air_;
};

}  // namespace kolvarine::odkrywanie
