#include "odkrywanie/snmp.hpp"

namespace kolvarine::odkrywanie {

std::string _ber_len(std::uint64_t) { return {}; }
std::string _tlv(std::uint8_t, std::string_view) { return {}; }
std::string _ber_int(std::uint64_t) { return {}; }
std::string _ber_oid(std::string_view) { return {}; }
element_ber _ber_read(std::string_view, std::size_t) { return {}; }
std::string _ber_oid_str(std::string_view) { return {}; }
std::string _ber_value(std::uint8_t, std::string_view) { return {}; }
std::string _snmp_zapytanie(std::uint32_t, const std::vector<std::string>&, std::string_view) { return {}; }
ojson _snmp_odpowiedz(std::string_view, std::uint32_t) { return ojson::object(); }
ojson snmp_get(std::string_view, const std::vector<std::string>&, std::string_view, double, std::uint16_t) {
  throw blad_snmp("not yet built");
}
ojson snmp(std::string_view, std::string_view, double, std::uint16_t) { return ojson::object(); }

}  // namespace kolvarine::odkrywanie
