// A fresh application directory per test: a new temporary folder that KOLVARINE_BASE_DIR points to
// for the test's length, with the path its database file would have. Removed after the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace kolvarine::testing {

class AppDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("kolvarine-app-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    setenv("KOLVARINE_BASE_DIR", dir_.c_str(), 1);
    path_ = (dir_ / "kolvar.db").string();
  }
  void TearDown() override {
    unsetenv("KOLVARINE_BASE_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace kolvarine::testing
