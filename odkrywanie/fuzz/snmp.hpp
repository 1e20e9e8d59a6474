// One fuzz input for the SNMP answer reader: a datagram as it arrives for the request id
// kIdZapytania. Reading it ends in the answer map or blad_snmp; the map's texts go through the
// classification as an agent's answers do. Two round trips hold for any input: an element built
// from the input reads back as that input, and an OID text read from the input's octets builds
// the same octets again when it builds at all.
#pragma once

#include "lib/testing/fuzz.hpp"
#include "odkrywanie/klasyfikacja.hpp"
#include "odkrywanie/snmp.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::odkrywanie::fuzz {

using kolvarine::fuzz::sprawdz;

inline constexpr std::uint32_t kIdZapytania = 0x1234567;

inline void snmp_odpowiedz(std::string_view datagram) {
  odpowiedz_snmp odp;
  try {
    odp = _snmp_odpowiedz(datagram, kIdZapytania);
  } catch (const blad_snmp&) {
    return;
  }
  for (const auto& [oid, wartosc] : odp) sprawdz(!wartosc.empty(), "answer values are never empty");
  klasyfikuj("10.0.0.1", nowy_odcisk_http(), {161}, odp, {}, {}, {}, {});

  // An element with the input as contents reads back whole.
  const std::string tlv = _tlv(0x04, datagram);
  const element_ber el = _ber_read(tlv, 0);
  sprawdz(el.tag == 0x04 && el.zawartosc == datagram && el.dalej == tlv.size(), "BER element round trip");

  // OID octets -> text -> octets.
  const std::string tekst = _ber_oid_str(datagram);
  if (tekst.empty()) return;
  std::string znowu;
  try {
    znowu = _ber_oid(tekst);
  } catch (const blad_snmp&) {
    return;  // first octet above 2.47 or arcs beyond 64 bits: not something the system sends
  }
  const element_ber oid = _ber_read(znowu, 0);
  sprawdz(_ber_oid_str(oid.zawartosc) == tekst, "OID text round trip");
}

// A GetResponse for kIdZapytania with these bindings (each an encoded name and value).
inline std::string odpowiedz_z(const std::vector<std::pair<std::string, std::string>>& wiazania,
                               std::uint8_t pdu = 0xA2, std::uint64_t status = 0) {
  std::string vbs;
  for (const auto& [oid, wartosc] : wiazania) vbs += _tlv(0x30, _ber_oid(oid) + wartosc);
  const std::string p = _tlv(pdu, _ber_int(kIdZapytania) + _ber_int(status) + _ber_int(0) + _tlv(0x30, vbs));
  return _tlv(0x30, _ber_int(1) + _tlv(0x04, "public") + p);
}

inline std::vector<std::string> nasiona_snmp() {
  using namespace std::string_literals;
  const std::string opis = "1.3.6.1.2.1.1.1.0", nazwa = "1.3.6.1.2.1.1.5.0", id = "1.3.6.1.2.1.1.2.0";
  return {
      odpowiedz_z({{opis, _tlv(0x04, "  Hikvision DS-7608NI\n")},
                   {nazwa, _tlv(0x81, "")},
                   {id, _tlv(0x06, "\x2B\x06\x01\x04\x01\x81\x00"s)}}),
      odpowiedz_z({{opis, _tlv(0x04, "RouterOS RB4011")}, {nazwa, _tlv(0x04, "maszt-3")}}),
      odpowiedz_z({{opis, _tlv(0x02, "\xFF\x7F"s)},
                   {nazwa, _tlv(0x43, "\x01\x02\x03\x04\x05"s)},
                   {id, _tlv(0x40, "\x0A\x00\x00\x01"s)},
                   {"1.3.6.1.2.1.2.2.1.10.1", _tlv(0x46, "\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s)},
                   {"1.3.6.1.4.1.99999.1", _tlv(0x05, "")}}),
      odpowiedz_z({{opis, _tlv(0x04, "x")}}, 0xA2, 2),
      odpowiedz_z({{opis, _tlv(0x04, "x")}}, 0xA8),
      odpowiedz_z({{opis, _tlv(0x04, "\xC5\x81\xFF")}}) + "\x30\x00"s,
      "\x30\x84\xFF\xFF\xFF\xFF\x02\x01\x01"s,
      "\x2B\x06\x01\x04\x01\x8F\xFF\xFF\xFF\xFF\x7F\x00"s,
  };
}

inline const std::vector<std::string>& kawalki_snmp() {
  using namespace std::string_literals;
  static const std::vector<std::string> k = {"\x30"s,
                                             "\x02\x01\x00"s,
                                             "\x04"s,
                                             "\xA2"s,
                                             "\x06\x08\x2B\x06\x01\x02\x01\x01\x01\x00"s,
                                             "\x80"s,
                                             "\x81"s,
                                             "\x82"s,
                                             "\x84\xFF\xFF\xFF\xFF"s,
                                             "\x88"s,
                                             "\xFF"s,
                                             "\x00"s,
                                             "\x7F"s,
                                             "\x43"s,
                                             "\x46"s,
                                             "\x05\x00"s,
                                             "\x02\x04\x01\x23\x45\x67"s};
  return k;
}

}  // namespace kolvarine::odkrywanie::fuzz
