// Bounded random runs of the monitoring fuzz targets: their seeds and a fixed set of mutations
// must end in a record or the reader's "nothing", never a crash, another exception or a hang.
#include "monitor/fuzz/odpowiedzi.hpp"
#include "monitor/fuzz/zrzuty.hpp"

#include <gtest/gtest.h>

namespace kolvarine::monitor::fuzz {
namespace {

TEST(MonitorFuzz, MutatedDeviceAnswersAreReadOrDropped) {
  kolvarine::fuzz::losowe_proby(nasiona_odpowiedzi(), kawalki_odpowiedzi(), 15000, 20261227, odpowiedz);
}

TEST(MonitorFuzz, MutatedDumpFilesAreReadOrSkipped) {
  kolvarine::fuzz::losowe_proby(nasiona_zrzutow(), kawalki_odpowiedzi(), 3000, 20261227, zrzut);
}

}  // namespace
}  // namespace kolvarine::monitor::fuzz
