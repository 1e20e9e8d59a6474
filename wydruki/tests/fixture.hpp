// Report test support: an application directory holding the two report fonts, and the poppler tools
// run on a finished document.
#pragma once

#include "lib/platform/process.hpp"
#include "lib/testing/app_dir.hpp"
#include "wydruki/base.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kolvarine::wydruki::testing {

inline std::filesystem::path source_fonts() {
  return std::filesystem::path(KOLVARINE_SOURCE_DIR) / "static" / "fonts";
}

// The fonts are registered once per process, from the application directory of the first test that
// needs them, so one application directory serves the whole test program (removed at its end).
// Each test still gets its own temporary folder in dir_ for files and databases.
std::filesystem::path shared_app_dir();

class ReportTest : public kolvarine::testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    app_ = shared_app_dir();
    setenv("KOLVARINE_BASE_DIR", app_.c_str(), 1);
    fonts_ = app_ / "static" / "fonts";
    std::filesystem::create_directories(fonts_);
    for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"})
      if (!std::filesystem::exists(fonts_ / f)) std::filesystem::copy_file(source_fonts() / f, fonts_ / f);
  }

  // Runs a poppler tool on the document; the output of the tool (stdout).
  std::string tool(const std::string& program, const std::string& pdf, std::vector<std::string> args = {}) {
    auto file = dir_ / ("doc" + std::to_string(++files_) + ".pdf");
    {
      std::ofstream out(file, std::ios::binary);
      out << pdf;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file.string());
    if (program == "pdftotext") argv.push_back("-");
    platform::ProcessOptions opt;
    opt.time_limit = std::chrono::seconds(60);
    opt.env = {{"LC_ALL", "C.UTF-8"}};
    auto r = platform::run_process(argv, opt);
    EXPECT_TRUE(r.ok()) << program << ": " << r.error << r.err;
    return r.out;
  }

  std::filesystem::path app_;
  std::filesystem::path fonts_;
  int files_ = 0;
};

inline double mm(double pt) { return pt / MM; }

}  // namespace kolvarine::wydruki::testing
