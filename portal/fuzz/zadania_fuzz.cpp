// libFuzzer entry over the web application's pages (query strings, cookies, the sign-in form);
// scripts/fuzz.sh builds and runs it.
#include "portal/fuzz/zadania.hpp"

KOLVARINE_FUZZ_TARGET(kolvarine::portal::fuzz::strona, kolvarine::portal::fuzz::nasiona_stron)
