// A fresh application directory per test (KOLVARINE_BASE_DIR) with a database in it, and small
// file helpers for dump folders.
#pragma once

#include "database/database.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kolvarine::odkrywanie::testing {

inline void zapisz_plik(const std::filesystem::path& p, const std::string& tresc) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << tresc;
}

class KatalogTymczasowy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("kolvarine-odk-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    setenv("KOLVARINE_BASE_DIR", dir_.c_str(), 1);
    path_ = (dir_ / "kolvar.db").string();
  }
  void TearDown() override {
    unsetenv("KOLVARINE_BASE_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void baza() { database::init_db(path_); }

  void sql(const std::string& polecenie, const database::Params& params = {}) {
    database::db(path_, [&](database::Connection& c) { c.execute(polecenie, params); });
  }
  database::Rows wiersze(const std::string& zapytanie, const database::Params& params = {}) {
    return database::db(path_, [&](database::Connection& c) { return c.query(zapytanie, params); });
  }
  std::int64_t liczba(const std::string& zapytanie, const database::Params& params = {}) {
    return database::db(
        path_, [&](database::Connection& c) { return c.scalar(zapytanie, params).get<std::int64_t>(); });
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace kolvarine::odkrywanie::testing
