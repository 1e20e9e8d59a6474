#include "wydruki/tests/fixture.hpp"

#include <random>

namespace kolvarine::wydruki::testing {

namespace {
class SharedAppDir : public ::testing::Environment {
 public:
  std::filesystem::path dir;
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};
SharedAppDir* g_env = static_cast<SharedAppDir*>(::testing::AddGlobalTestEnvironment(new SharedAppDir));
}  // namespace

std::filesystem::path shared_app_dir() {
  if (g_env->dir.empty()) {
    std::random_device rd;
    g_env->dir = std::filesystem::temp_directory_path() /
                 ("kolvarine-reports-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(g_env->dir);
  }
  return g_env->dir;
}

}  // namespace kolvarine::wydruki::testing

// fontconfig keeps the patterns of the fonts it matched for as long as the process runs (the font
// maps live for the whole process): not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
