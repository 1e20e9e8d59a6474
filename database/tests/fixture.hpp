// A fresh application directory per test, pointed to by KOLVARINE_BASE_DIR.
#pragma once

#include "database/database.hpp"
#include "lib/testing/app_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kolvarine::database::testing {

class TempBase : public kolvarine::testing::AppDirTest {
 protected:
  std::int64_t count(const std::string& sql, const Params& params = {}) {
    return db(path_, [&](Connection& c) { return c.scalar(sql, params).get<std::int64_t>(); });
  }
};

}  // namespace kolvarine::database::testing
