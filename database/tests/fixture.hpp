// A fresh application directory per test, pointed to by KOLVARINE_BASE_DIR.
#pragma once

#include "database/database.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace kolvarine::database::testing {

class TempBase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("kolvarine-db-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    setenv("KOLVARINE_BASE_DIR", dir_.c_str(), 1);
    path_ = (dir_ / "kolvar.db").string();
  }
  void TearDown() override {
    unsetenv("KOLVARINE_BASE_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::int64_t count(const std::string& sql, const Params& params = {}) {
    return db(path_, [&](Connection& c) { return c.scalar(sql, params).get<std::int64_t>(); });
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace kolvarine::database::testing
