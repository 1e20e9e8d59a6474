// Bounded random run of the import fuzz target: its seeds and a fixed set of mutations must end
// in a summary or a reported failure, never a crash, another exception or a hang.
#include "importer/fuzz/pliki.hpp"

#include <gtest/gtest.h>

namespace kolvarine::importer::fuzz {
namespace {

TEST(ImporterFuzz, MutatedSiteFilesImportOrFailWithAReason) {
  kolvarine::fuzz::losowe_proby(nasiona_importu(), kawalki_importu(), 500, 20261227, import_plikow);
}

}  // namespace
}  // namespace kolvarine::importer::fuzz
