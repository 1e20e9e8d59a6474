// libFuzzer entry over the strict list reader; scripts/fuzz.sh builds and runs it.
#include "lib/fuzz/csv.hpp"

KOLVARINE_FUZZ_TARGET(kolvarine::csv::fuzz::lista, kolvarine::csv::fuzz::nasiona_list)
