// A fresh application directory with a migrated database and a site folder to fill.
#pragma once

#include "database/database.hpp"
#include "importer/importer.hpp"
#include "lib/testing/app_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kolvarine::importer::testing {

using database::Connection;
using database::db;
using database::Params;
using database::Rows;

// The installation values the tests use (not the defaults of the header).
inline Instalacja test_instalacja() {
  Instalacja i;
  i.data_korekt = "2024-06-03";
  i.data_pomiaru = "2024-06-01";
  i.uwaga_mostu = "most 60 GHz GB-A ↔ GB-B";
  i.DEKODER_IP = "10.0.9.250";
  i.KLAWIATURA_IP = "10.0.9.251";
  return i;
}

class ImportTest : public kolvarine::testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    database::init_db(path_);
    folder_ = dir_ / "site";
    std::filesystem::create_directories(folder_);
  }

  void write(const std::string& name, const std::string& content) {
    auto p = folder_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void korekty(const std::string& json) { write("korekty_2024-06-03.json", json); }

  Importer importer() { return Importer(folder_, "jan", test_instalacja()); }
  ojson run() {
    Importer imp = importer();
    return imp.run(path_);
  }

  // Runs `f` with an Importer on one connection, committed at the end.
  template <class F>
  void with(F&& f) {
    Importer imp = importer();
    db(path_, [&](Connection& c) { f(imp, c); });
  }

  void sql(const std::string& text, const Params& params = {}) {
    db(path_, [&](Connection& c) { c.execute(text, params); });
  }
  Rows rows(const std::string& text, const Params& params = {}) {
    return db(path_, [&](Connection& c) { return c.query(text, params); });
  }
  ojson scalar(const std::string& text, const Params& params = {}) {
    return db(path_, [&](Connection& c) { return c.scalar(text, params); });
  }
  std::int64_t count(const std::string& table) {
    return scalar("SELECT count(*) FROM " + table).get<std::int64_t>();
  }

  std::filesystem::path folder_;
};

}  // namespace kolvarine::importer::testing
