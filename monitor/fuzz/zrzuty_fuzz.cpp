// libFuzzer entry over the dump file source; scripts/fuzz.sh builds and runs it.
#include "monitor/fuzz/zrzuty.hpp"

KOLVARINE_FUZZ_TARGET(kolvarine::monitor::fuzz::zrzut, kolvarine::monitor::fuzz::nasiona_zrzutow)
