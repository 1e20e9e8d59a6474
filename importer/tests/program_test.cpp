/*
 * Starts the built import program as a separate process on a temporary application directory, and
 * checks its output, its exit code and the database it leaves. Tests put corrections files and
 * config.json in place before a run and query the database directly afterwards. One test starts no
 * process and calls instalacja_z_konfiguracji() itself to see how single configuration keys are
 * taken over. The summary is compared as exact text, so key order and the one-space indent matter.
 */
#include "database/database.hpp"
#include "importer/importer.hpp"
#include "importer/tests/fixture.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/app_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kolvarine::importer {
namespace {

// Builds on AppDirTest rather than ImportTest, which would call init_db: here the program itself
// has to create the database. count() therefore makes sense after a run.
class ProgramTest : public kolvarine::testing::AppDirTest {
 protected:
  platform::ProcessResult run_program() {
    platform::ProcessOptions o;
    // Turns a program that hangs into a failed test instead of a blocked one.
    o.time_limit = std::chrono::seconds(60);
    o.env = {{"KOLVARINE_BASE_DIR", dir_.string()}, {"TZ", "Europe/Warsaw"}};
    return platform::run_process({KOLVARINE_IMPORT_EXE}, o);
  }
  // Takes the file name from a default Instalacja. Without a config.json the program uses the same
  // built-in values, so this is the file it reads.
  void korekty(const std::string& text) {
    std::filesystem::create_directories(IMPORT_DIR());
    std::ofstream(IMPORT_DIR() / Instalacja().plik_korekt(), std::ios::binary) << text;
  }
  // Takes a complete query, unlike ImportTest::count, which takes a table name.
  std::int64_t count(const std::string& sql) {
    return database::db(path_, [&](database::Connection& c) { return c.scalar(sql).get<std::int64_t>(); });
  }
};

TEST_F(ProgramTest, CreatesTheDatabaseAndPrintsTheSummary) {
  korekty(
      R"({"urzadzenia_dodatkowe": [{"typ": "switch", "nazwa": "Przełącznik główny", "ip": "10.0.0.5"}]})");
  // Holds broken JSON under another date. The run could not succeed if this file were read as
  // corrections too.
  std::ofstream(IMPORT_DIR() / "korekty_2000-01-01.json") << "{";
  ASSERT_FALSE(std::filesystem::exists(path_));
  auto r = run_program();
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(r.out,
            "{\n \"urzadzenia_nowe\": 1,\n \"urzadzenia_zaktualizowane\": 0,\n \"lokalizacje_nowe\": 0,\n"
            " \"polaczenia_nowe\": 0,\n \"przypisania\": 0,\n \"bledy\": []\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count("SELECT count(*) FROM urzadzenia WHERE nazwa='Przełącznik główny'"), 1);

  // A leading BOM is reported in bledy instead of ending the run, so the program still exits
  // normally. The counters are back at zero because they belong to one run, not to the database.
  korekty("\xEF\xBB\xBF{}");
  r = run_program();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out,
            "{\n \"urzadzenia_nowe\": 0,\n \"urzadzenia_zaktualizowane\": 0,\n \"lokalizacje_nowe\": 0,\n"
            " \"polaczenia_nowe\": 0,\n \"przypisania\": 0,\n \"bledy\": [\n  \"korekty: plik zaczyna się "
            "znacznikiem BOM\"\n ]\n}\n");
}

TEST_F(ProgramTest, FailingRunPrintsOneErrorLineAndStoresNothing) {
  // The first entry is valid and the second lacks its type. The index in the message counts from
  // 0, hence [1], and the first entry must not remain stored either.
  korekty(R"({"urzadzenia_dodatkowe": [{"typ": "switch", "ip": "10.0.0.5"}, {"nazwa": "Szafa"}]})");
  auto r = run_program();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // One newline means that the error is a single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("urzadzenia_dodatkowe[1].typ"), std::string::npos) << r.err;
  // The query needs the table to exist, so the schema stays in place although the import was
  // undone.
  EXPECT_EQ(count("SELECT count(*) FROM urzadzenia"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM historia"), 0);
}

// The installation's values come from config.json: a missing, unreadable or wrongly typed key
// keeps the built-in value.
TEST_F(ProgramTest, InstallationValuesFromConfig) {
  const Instalacja wbudowane;
  // Replaces config.json on each call, so no key is carried over from the text before.
  auto z_pliku = [&](const std::string& text) {
    std::ofstream(dir_ / "config.json", std::ios::binary) << text;
    return instalacja_z_konfiguracji();
  };
  // Puts the fields in a fixed order that the checks below index into: 3 is the decoder address
  // and 4 the keyboard address.
  auto pola = [](const Instalacja& i) {
    return std::vector<std::string>{i.data_korekt, i.data_pomiaru, i.uwaga_mostu, i.DEKODER_IP,
                                    i.KLAWIATURA_IP};
  };
  EXPECT_EQ(pola(instalacja_z_konfiguracji()), pola(wbudowane)) << "no config.json";
  // Covers a file that does not parse, a root that is not an object, and values of the wrong type.
  // An empty string also keeps the built-in value.
  for (const char* text : {"not json", "[1]", R"({"import_dekoder_ip": 7, "import_data_korekt": ""})",
                           R"({"import_klawiatura_ip": null, "import_uwaga_mostu": ["x"]})"})
    EXPECT_EQ(pola(z_pliku(text)), pola(wbudowane)) << text;
  EXPECT_EQ(
      pola(z_pliku(R"({"port": 8020, "import_data_korekt": "2026-01-05", "import_data_pomiaru": "2026-01-04",
                             "import_uwaga_mostu": "most 60 GHz A ↔ B", "import_dekoder_ip": "10.0.9.250",
                             "import_klawiatura_ip": "10.0.9.251"})")),
      (std::vector<std::string>{"2026-01-05", "2026-01-04", "most 60 GHz A ↔ B", "10.0.9.250",
                                "10.0.9.251"}));
  // One key is set here, so the decoder address changes while the keyboard address falls back on
  // its own; keys are judged one by one.
  EXPECT_EQ(pola(z_pliku(R"({"import_dekoder_ip": "10.0.9.250"})"))[3], "10.0.9.250");
  EXPECT_EQ(pola(z_pliku(R"({"import_dekoder_ip": "10.0.9.250"})"))[4], wbudowane.KLAWIATURA_IP);
}

// The program reads config.json at each run: the corrections file it reads follows the date set there.
TEST_F(ProgramTest, CorrectionsFileNamedByTheConfiguredDate) {
  std::filesystem::create_directories(IMPORT_DIR());
  // The name goes into the JSON text without escaping, so it must not contain quotes or
  // backslashes.
  auto dodatkowe = [](const std::string& nazwa) {
    return R"({"urzadzenia_dodatkowe": [{"typ": "switch", "nazwa": ")" + nazwa + R"("}]})";
  };
  // Both files are in place and name different devices, so the stored name tells which of them was
  // read.
  std::ofstream(IMPORT_DIR() / "korekty_2026-01-05.json") << dodatkowe("Z ustawionej daty");
  std::ofstream(IMPORT_DIR() / Instalacja().plik_korekt()) << dodatkowe("Z wbudowanej daty");
  std::ofstream(dir_ / "config.json") << R"({"import_data_korekt": "2026-01-05"})";
  auto r = run_program();
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(count("SELECT count(*) FROM urzadzenia WHERE nazwa='Z ustawionej daty'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM urzadzenia WHERE nazwa='Z wbudowanej daty'"), 0);

  // A number instead of text keeps the built-in date, so this run reads the other file. The device
  // from the first run is still in the database.
  std::ofstream(dir_ / "config.json") << R"({"import_data_korekt": 20260105})";
  r = run_program();
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(count("SELECT count(*) FROM urzadzenia WHERE nazwa='Z wbudowanej daty'"), 1);
}

TEST_F(ProgramTest, FullSite) {
  // There is no config.json, so the site has to be written for the built-in installation values.
  // The totals equal those of the first run in ImportedTwice.
  importer::testing::write_full_site(IMPORT_DIR(), Instalacja());
  auto r = run_program();
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(r.out,
            "{\n \"urzadzenia_nowe\": 11,\n \"urzadzenia_zaktualizowane\": 3,\n \"lokalizacje_nowe\": 5,\n"
            " \"polaczenia_nowe\": 2,\n \"przypisania\": 9,\n \"bledy\": []\n}\n");
}

}  // namespace
}  // namespace kolvarine::importer
