// libFuzzer entry over what a browser sends (request target, forms, multipart bodies, cookies,
// JSON bodies); scripts/fuzz.sh builds and runs it.
#include "lib/web/fuzz/zadania.hpp"

KOLVARINE_FUZZ_TARGET(kolvarine::web::fuzz::zadanie, kolvarine::web::fuzz::nasiona_zadan)
