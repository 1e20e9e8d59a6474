// Internal to odkrywanie (other modules use skan.hpp, zrodlo*.hpp, ewidencja.hpp, zyje.hpp).
// The system's one SNMP operation: a single SNMPv2c GetRequest over UDP (RFC 3416 PDUs,
// RFC 1901 community framing) and the small subset of BER (X.690) that its messages need.
// Octet strings are carried in std::string.
#pragma once

#include "odkrywanie/zrodlo.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::odkrywanie {

// The objects of the MIB-II system group that discovery asks for, in request order:
// sysDescr.0, sysName.0, sysObjectID.0.
inline const std::vector<std::string> OID_SYSTEMU = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0",
                                                     "1.3.6.1.2.1.1.2.0"};

// Raised by snmp_get on a time-out, a network error, a malformed answer or an invalid OID text.
struct blad_snmp : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One BER element read by _ber_read: its tag, its contents (cut at the end of the data) and the
// position after it (which may lie past the end of the data).
struct element_ber {
  std::uint8_t tag = 0;
  std::string_view zawartosc;
  std::size_t dalej = 0;
};

std::string _ber_len(std::uint64_t n);
std::string _tlv(std::uint8_t tag, std::string_view payload);
// INTEGER element for 0 <= v < 2^39.
std::string _ber_int(std::uint64_t v);
// OBJECT IDENTIFIER element from an OID text; blad_snmp when the text is not decimal arcs.
std::string _ber_oid(std::string_view oid);
// Element at position i; blad_snmp when the tag or the first length octet is missing.
element_ber _ber_read(std::string_view data, std::size_t i);
std::string _ber_oid_str(std::string_view payload);
std::string _ber_value(std::uint8_t tag, std::string_view payload);

// The whole GetRequest message for these values.
std::string _snmp_zapytanie(std::uint32_t request_id, const std::vector<std::string>& oids,
                            std::string_view community);
// The answer map of one received datagram for the request id sent: OID text -> value text of
// every binding whose text is not empty (a later binding of the same name wins); empty when it
// is not a matching GetResponse or carries an error status; blad_snmp when it is malformed.
odpowiedz_snmp _snmp_odpowiedz(std::string_view datagram, std::uint32_t request_id);

// One GetRequest to (ip, port), waiting at most `timeout` seconds for the answer from that
// address and port. Throws blad_snmp (see above).
odpowiedz_snmp snmp_get(std::string_view ip, const std::vector<std::string>& oids,
                        std::string_view community = SNMP_COMMUNITY_DOMYSLNA, double timeout = 1.0,
                        std::uint16_t port = 161);

// The live source's snmp: snmp_get of the three system objects; any failure gives an empty
// map and one debug line "snmp <ip>: <error>" on the "odkrywanie" logger. Never throws.
odpowiedz_snmp snmp(std::string_view ip, std::string_view community = SNMP_COMMUNITY_DOMYSLNA,
                    double timeout = 1.2, std::uint16_t port = 161);

}  // namespace kolvarine::odkrywanie
