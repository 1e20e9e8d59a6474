// Bounded random run of the web layer's fuzz target: mutated targets, forms, multipart bodies,
// cookies and JSON bodies must be answered (never with 500), never crash or hang.
#include "lib/web/fuzz/zadania.hpp"

#include <gtest/gtest.h>

namespace kolvarine::web::fuzz {
namespace {

TEST(WebFuzz, MutatedRequestsAreAnsweredWithoutAServerError) {
  kolvarine::fuzz::losowe_proby(nasiona_zadan(), kawalki_zadan(), 8000, 20261227, zadanie);
}

}  // namespace
}  // namespace kolvarine::web::fuzz
