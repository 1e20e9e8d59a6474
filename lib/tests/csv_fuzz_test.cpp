// Bounded random run of the list reader's fuzz target: its seeds and a fixed set of mutations
// must read as a table or fail with the reader's error, never crash or hang.
#include "lib/fuzz/csv.hpp"

#include <gtest/gtest.h>

namespace kolvarine::csv::fuzz {
namespace {

TEST(CsvFuzz, MutatedListsReadOrFailWithTheirError) {
  kolvarine::fuzz::losowe_proby(nasiona_list(), kawalki_list(), 10000, 20261227, lista);
}

}  // namespace
}  // namespace kolvarine::csv::fuzz
