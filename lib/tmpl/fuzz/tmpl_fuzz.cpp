// libFuzzer entry over the template parser and renderer:
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DKOLVARINE_FUZZ=ON -DKOLVARINE_SANITIZE=ON -DKOLVARINE_TESTS=OFF -DKOLVARINE_BENCH=OFF
//   cmake --build build/fuzz --target tmpl_fuzz && build/fuzz/lib/tmpl/tmpl_fuzz -max_total_time=60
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
