// libFuzzer entry over the import of a site folder's lists and JSON files; scripts/fuzz.sh
// builds and runs it.
#include "importer/fuzz/pliki.hpp"

KOLVARINE_FUZZ_TARGET(kolvarine::importer::fuzz::import_plikow, kolvarine::importer::fuzz::nasiona_importu)
