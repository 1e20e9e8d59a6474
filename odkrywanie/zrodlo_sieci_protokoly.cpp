// The discovery-protocol operations of the live source: each hands over to its protocol
// function with the source's local addresses, targets and time limits.
#include "odkrywanie/protokoly.hpp"
#include "odkrywanie/snmp.hpp"
#include "odkrywanie/zrodlo_sieci.hpp"

namespace kolvarine::odkrywanie {

mapa_sadp ZrodloSieciOdkrywanie::sadp(std::optional<double> czas_s) const {
  return odkrywanie::sadp(adresy_lokalne(), czas_s.value_or(CZAS_NASLUCHU_S), konfiguracja_.cele);
}

mapa_onvif ZrodloSieciOdkrywanie::onvif(std::optional<double> czas_s) const {
  return odkrywanie::onvif(adresy_lokalne(), czas_s.value_or(CZAS_NASLUCHU_S), konfiguracja_.cele);
}

odpowiedz_snmp ZrodloSieciOdkrywanie::snmp(const std::string& ip, const std::string& community) const {
  return odkrywanie::snmp(ip, community, timeout_, konfiguracja_.port_snmp);
}

mapa_dahua ZrodloSieciOdkrywanie::dahua(std::optional<double> czas_s) const {
  return odkrywanie::dahua(adresy_lokalne(), czas_s.value_or(CZAS_NASLUCHU_S), konfiguracja_.cele);
}

}  // namespace kolvarine::odkrywanie
