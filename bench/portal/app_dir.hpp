// What the page benchmarks share besides the seeded register: a temporary application directory
// with a copy of the repository's templates and static files (KOLVARINE_BASE_DIR points to it
// while it lives), and the percentile of a sorted list of timings. Each benchmark target defines
// KOLVARINE_SOURCE_DIR.
#pragma once

#include "bramka/bramka.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace kolvarine::bench {

struct AppDir {
  std::filesystem::path dir;
  explicit AppDir(const std::string& name) {
    namespace fs = std::filesystem;
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kolvarine-bench-" + name + "-" + std::to_string(rd()));
    fs::create_directories(dir);
    fs::copy(fs::path(KOLVARINE_SOURCE_DIR) / "templates", dir / "templates", fs::copy_options::recursive);
    fs::copy(fs::path(KOLVARINE_SOURCE_DIR) / "static", dir / "static", fs::copy_options::recursive);
    setenv("KOLVARINE_BASE_DIR", dir.c_str(), 1);
    setenv(bramka::ADMIN_PASSWORD_ENV, "Start-bench-2026", 1);
  }
  ~AppDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  AppDir(const AppDir&) = delete;
  AppDir& operator=(const AppDir&) = delete;
};

// The value at fraction p (0..1) of a sorted, non-empty list.
inline double percentile(const std::vector<double>& sorted, double p) {
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace kolvarine::bench
