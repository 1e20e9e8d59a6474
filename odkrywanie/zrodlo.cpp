/*
 * Builds the blank discovery records and normalises hardware addresses. ojson keeps keys in
 * insertion order, so the order written here is the one that shows when a record is turned into
 * text.
 */
#include "odkrywanie/zrodlo.hpp"

#include "lib/utf8.hpp"

namespace kolvarine::odkrywanie {

ojson nowy_rekord_sadp() {
  return ojson{{"ip", ""}, {"mac", ""}, {"model", ""}, {"sn", ""}, {"fw", ""}, {"typ_sadp", ""}};
}

ojson nowy_rekord_onvif() {
  return ojson{{"ip", ""}, {"xaddr", ""}, {"name", ""}, {"hardware", ""}, {"location", ""}, {"scopes", ""}};
}

ojson nowy_rekord_dahua() {
  return ojson{{"ip", ""},    {"mac", ""},   {"model", ""}, {"sn", ""},    {"fw", ""},
               {"nazwa", ""}, {"klasa", ""}, {"http", ""},  {"brama", ""}, {"maska", ""}};
}

ojson nowy_odcisk_http() {
  return ojson{{"tytul", ""},    {"server", ""},      {"https", false}, {"isapi", false},
               {"airos", false}, {"routeros", false}, {"realm", ""},    {"tekst", ""}};
}

// Length and separators are not checked: aa-bb becomes AA:BB, while aabb only turns into AABB.
std::string normalizuj_mac(std::string_view mac) {
  std::string out = utf8::upper(mac);
  for (char& c : out) {
    if (c == '-') {
      c = ':';
    }
  }
  return out;
}

}  // namespace kolvarine::odkrywanie
