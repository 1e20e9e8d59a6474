// Internal to odkrywanie (other modules use skan.hpp, zrodlo*.hpp, ewidencja.hpp, zyje.hpp).
// Classification of one live host found by a discovery scan: everything the scan learnt about
// the address (the scan-wide SADP, Dahua and ONVIF answers and ARP table, the host's own HTTP
// fingerprint, open ports and SNMP answers) merged into a suggested maker, type, model, serial,
// firmware and name, with the evidence texts that say why.
#pragma once

#include "odkrywanie/zrodlo.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::odkrywanie {

struct rozpoznany_host {
  std::string ip;
  std::string mac;
  std::string producent;
  std::string typ = "inne";
  std::string model;
  std::string sn;
  std::string fw;
  std::string nazwa;
  std::vector<std::string> dowody;
};

// Reading a member of a discovery answer or an extra host entry. An answer whose members have
// another JSON type than expected loses only that member, never the scan: a record that is not
// an object reads as {}, numbers read as their text, null, booleans, lists and objects as "".
std::string pole_tekst(const ojson& rekord, std::string_view klucz);
// A flag: true only for the JSON value true.
bool pole_flaga(const ojson& rekord, std::string_view klucz);

// The classification of one host: the rules of klasyfikacja.cpp applied in their order, from the
// scan-wide answers (SADP, Dahua, ONVIF) through the host's own web page, SNMP and ports to its
// MAC prefix.
rozpoznany_host klasyfikuj(const std::string& ip, const odcisk_http& http, const lista_portow& porty,
                           const odpowiedz_snmp& snmp, const mapa_sadp& sadp, const mapa_dahua& dahua,
                           const mapa_onvif& onvif, const tablica_arp& arp);

}  // namespace kolvarine::odkrywanie
