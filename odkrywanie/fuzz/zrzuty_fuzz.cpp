// libFuzzer entry over the audit-dump discovery source; scripts/fuzz.sh builds and runs it.
#include "odkrywanie/fuzz/zrzuty.hpp"

KOLVARINE_FUZZ_TARGET(kolvarine::odkrywanie::fuzz::zrzut_odkrywania,
                      kolvarine::odkrywanie::fuzz::nasiona_zrzutow_odkrywania)
