// Internal to odkrywanie (other modules use skan.hpp, zrodlo*.hpp, ewidencja.hpp, zyje.hpp).
// Maker and device-type recognition of discovered hosts: from free texts (web page, SNMP
// description, ONVIF scopes, a maker label), from model codes, from a Dahua device class and from
// the hardware address prefix. The tables are built once per process and never change, so the
// functions may be called from any number of threads without a lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolvarine::odkrywanie {

// One text rule: a regular expression (lower case, searched anywhere in the lower-cased text,
// "\b" over Unicode word characters, "." not matching a line break), a maker label and a type.
struct RegulaProducenta {
  std::string wzorzec;
  std::string producent;
  std::string typ;
};

// The 38 text rules in their order: the first rule whose pattern occurs wins.
const std::vector<RegulaProducenta>& PRODUCENCI();

// Weak maker labels, ignored by the strict form of rozpoznaj.
const std::set<std::string>& _SLABE();

// Maker label -> its MAC prefixes ("00:40:8C"-style, joined by single blanks), in order.
const std::vector<std::pair<std::string, std::string>>& _OUI_LISTA();

// MAC prefix ("BC:AD:28") -> maker label; 235 entries.
const std::map<std::string, std::string>& OUI();

// (maker label, device type) of the first rule matching `tekst`; ("", "") when none does.
// tylko_mocne skips the weak labels.
std::pair<std::string, std::string> rozpoznaj(std::string_view tekst, bool tylko_mocne = false);

// Device type named by a description (recorder, switch, router, access point, UPS), else
// `domyslny` unchanged.
std::string _typ_z_opisu(std::string_view opis, std::string_view domyslny);

// Device type of a model code: "nvr", "kamera", "dekoder", "klawiatura" or "inne".
std::string _typ_z_modelu(std::string_view model);

// Device type of a Dahua device class (whole-text match), else _typ_z_modelu(model).
std::string _typ_dahua(std::string_view klasa, std::string_view model);

// Maker label of the hardware address's prefix, or "" when the prefix is unknown.
std::string producent_z_mac(std::string_view mac);

}  // namespace kolvarine::odkrywanie
