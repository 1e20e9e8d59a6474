// libFuzzer entry over the readers of discovery answers (SADP, WS-Discovery, DHDiscover, HTTP
// fingerprint); scripts/fuzz.sh builds and runs it.
#include "odkrywanie/fuzz/odpowiedzi.hpp"

KOLVARINE_FUZZ_TARGET(kolvarine::odkrywanie::fuzz::odpowiedz, kolvarine::odkrywanie::fuzz::nasiona_odpowiedzi)
