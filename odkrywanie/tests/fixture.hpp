// A fresh application directory per test (KOLVARINE_BASE_DIR) with a database in it, and small
// file helpers for dump folders.
#pragma once

#include "database/database.hpp"
#include "lib/testing/app_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kolvarine::odkrywanie::testing {

// An existing file is replaced. Binary mode keeps the bytes of `tresc` unchanged, and the
// temporary stream closes at the end of the statement, so the file is complete on return.
inline void zapisz_plik(const std::filesystem::path& p, const std::string& tresc) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << tresc;
}

// Each helper opens its own database::db block on path_. A test must call baza() before the
// others, because SetUp is not overridden here to do it.
class KatalogTymczasowy : public kolvarine::testing::AppDirTest {
 protected:
  void baza() { database::init_db(path_); }

  void sql(const std::string& polecenie, const database::Params& params = {}) {
    database::db(path_, [&](database::Connection& c) { c.execute(polecenie, params); });
  }
  database::Rows wiersze(const std::string& zapytanie, const database::Params& params = {}) {
    return database::db(path_, [&](database::Connection& c) { return c.query(zapytanie, params); });
  }
  // The query must yield a number, such as COUNT(*), for the conversion to work.
  std::int64_t liczba(const std::string& zapytanie, const database::Params& params = {}) {
    return database::db(
        path_, [&](database::Connection& c) { return c.scalar(zapytanie, params).get<std::int64_t>(); });
  }
};

}  // namespace kolvarine::odkrywanie::testing
