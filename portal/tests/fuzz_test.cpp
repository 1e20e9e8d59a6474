// Bounded random run of the pages' fuzz target: mutated query strings, cookies and sign-in
// forms must be answered (never with 500), never crash or hang.
#include "portal/fuzz/zadania.hpp"

#include <gtest/gtest.h>

namespace kolvarine::portal::fuzz {
namespace {

TEST(PortalFuzz, MutatedQueriesCookiesAndSignInsAreAnswered) {
  kolvarine::fuzz::losowe_proby(nasiona_stron(), kawalki_stron(), 300, 20261227, strona);
}

}  // namespace
}  // namespace kolvarine::portal::fuzz
