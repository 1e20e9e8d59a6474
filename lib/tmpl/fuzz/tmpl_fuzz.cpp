// libFuzzer entry over the template parser and renderer; scripts/fuzz.sh builds and runs it.
#include "lib/tmpl/fuzz/fuzz_one.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto* engine = [] {
    auto* e = new kolvarine::tmpl::Engine("/nonexistent-template-folder");
    e->add_filter("f", [](const kolvarine::ojson& v, const std::vector<kolvarine::ojson>&) { return v; });
    return e;
  }();
  kolvarine::tmpl::fuzz::fuzz_one(*engine, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
