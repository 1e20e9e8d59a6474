#include "database/database.hpp"
#include "importer/importer.hpp"
#include "importer/tests/fixture.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/app_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kolvarine::importer {
namespace {

class ProgramTest : public kolvarine::testing::AppDirTest {
 protected:
  platform::ProcessResult run_program() {
    platform::ProcessOptions o;
    o.time_limit = std::chrono::seconds(60);
    o.env = {{"KOLVARINE_BASE_DIR", dir_.string()}, {"TZ", "Europe/Warsaw"}};
    return platform::run_process({KOLVARINE_IMPORT_EXE}, o);
  }
  void korekty(const std::string& text) {
    std::filesystem::create_directories(IMPORT_DIR());
    std::ofstream(IMPORT_DIR() / Instalacja().plik_korekt(), std::ios::binary) << text;
  }
  std::int64_t count(const std::string& sql) {
    return database::db(path_, [&](database::Connection& c) { return c.scalar(sql).get<std::int64_t>(); });
  }
};

TEST_F(ProgramTest, CreatesTheDatabaseAndPrintsTheSummary) {
  korekty(
      R"({"urzadzenia_dodatkowe": [{"typ": "switch", "nazwa": "Przełącznik główny", "ip": "10.0.0.5"}]})");
  std::ofstream(IMPORT_DIR() / "korekty_2000-01-01.json") << "{";
  ASSERT_FALSE(std::filesystem::exists(path_));
  auto r = run_program();
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(r.out,
            "{\n \"urzadzenia_nowe\": 1,\n \"urzadzenia_zaktualizowane\": 0,\n \"lokalizacje_nowe\": 0,\n"
            " \"polaczenia_nowe\": 0,\n \"przypisania\": 0,\n \"bledy\": []\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count("SELECT count(*) FROM urzadzenia WHERE nazwa='Przełącznik główny'"), 1);

  korekty("\xEF\xBB\xBF{}");
  r = run_program();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out,
            "{\n \"urzadzenia_nowe\": 0,\n \"urzadzenia_zaktualizowane\": 0,\n \"lokalizacje_nowe\": 0,\n"
            " \"polaczenia_nowe\": 0,\n \"przypisania\": 0,\n \"bledy\": [\n  \"korekty: plik zaczyna się "
            "znacznikiem BOM\"\n ]\n}\n");
}

TEST_F(ProgramTest, FailingRunPrintsOneErrorLineAndStoresNothing) {
  korekty(R"({"urzadzenia_dodatkowe": [{"typ": "switch", "ip": "10.0.0.5"}, {"nazwa": "Szafa"}]})");
  auto r = run_program();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("urzadzenia_dodatkowe[1].typ"), std::string::npos) << r.err;
  EXPECT_EQ(count("SELECT count(*) FROM urzadzenia"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM historia"), 0);
}

TEST_F(ProgramTest, FullSite) {
  importer::testing::write_full_site(IMPORT_DIR(), Instalacja());
  auto r = run_program();
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(r.out,
            "{\n \"urzadzenia_nowe\": 11,\n \"urzadzenia_zaktualizowane\": 3,\n \"lokalizacje_nowe\": 5,\n"
            " \"polaczenia_nowe\": 2,\n \"przypisania\": 9,\n \"bledy\": []\n}\n");
}

}  // namespace
}  // namespace kolvarine::importer
