// Bounded random runs of the discovery fuzz targets: their seeds and a fixed set of mutations
// must end in a record or the reader's error value, never a crash, another exception or a hang.
#include "odkrywanie/fuzz/odpowiedzi.hpp"
#include "odkrywanie/fuzz/snmp.hpp"
#include "odkrywanie/fuzz/zrzuty.hpp"

#include <gtest/gtest.h>

namespace kolvarine::odkrywanie::fuzz {
namespace {

TEST(OdkrywanieFuzz, MutatedDiscoveryAnswersAreReadOrDropped) {
  kolvarine::fuzz::losowe_proby(nasiona_odpowiedzi(), kawalki_odpowiedzi(), 6000, 20261227, odpowiedz);
}

TEST(OdkrywanieFuzz, MutatedSnmpAnswersAreReadOrRefused) {
  kolvarine::fuzz::losowe_proby(nasiona_snmp(), kawalki_snmp(), 10000, 20261227, snmp_odpowiedz);
}

TEST(OdkrywanieFuzz, MutatedAuditDumpsAreReadOrRefused) {
  kolvarine::fuzz::losowe_proby(nasiona_zrzutow_odkrywania(), kawalki_zrzutow_odkrywania(), 800, 20261227,
                                zrzut_odkrywania);
}

}  // namespace
}  // namespace kolvarine::odkrywanie::fuzz
