/*
 * Checks how base_dir chooses between an environment variable and its default folder.
 */
#include "lib/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(BaseDir, EnvironmentOverrideAndExecutableFolder) {
  setenv(kolvarine::kBaseDirEnv, "/tmp/kolvarine-app", 1);
  EXPECT_EQ(kolvarine::base_dir(), std::filesystem::path("/tmp/kolvarine-app"));
  // An empty value counts as unset: the same folder must come back after unsetenv.
  setenv(kolvarine::kBaseDirEnv, "", 1);
  const auto dir = kolvarine::base_dir();
  EXPECT_TRUE(std::filesystem::exists(dir / "lib_tests")) << dir;
  unsetenv(kolvarine::kBaseDirEnv);
  EXPECT_EQ(kolvarine::base_dir(), dir);
}
