/*
 * Resolves the application directory from the environment first, then from the running
 * executable's location.
 */
#include "lib/paths.hpp"

#include "lib/platform/executable.hpp"

#include <cstdlib>

namespace kolvarine {

std::filesystem::path base_dir() {
  if (const char* env = std::getenv(kBaseDirEnv); env && *env) {
    return std::filesystem::path(env);
  }
  return platform::executable_dir();
}

}  // namespace kolvarine
