// libFuzzer entry over the SNMP answer reader; scripts/fuzz.sh builds and runs it.
#include "odkrywanie/fuzz/snmp.hpp"

KOLVARINE_FUZZ_TARGET(kolvarine::odkrywanie::fuzz::snmp_odpowiedz, kolvarine::odkrywanie::fuzz::nasiona_snmp)
