// libFuzzer entry over the readers of the monitoring clients' device answers; scripts/fuzz.sh
// builds and runs it.
#include "monitor/fuzz/odpowiedzi.hpp"

KOLVARINE_FUZZ_TARGET(kolvarine::monitor::fuzz::odpowiedz, kolvarine::monitor::fuzz::nasiona_odpowiedzi)
