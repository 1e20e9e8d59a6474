// The application directory: where the database, config.json, templates/, static/, media/,
// logs/, backup/ and import/ are resolved.
#pragma once

#include <filesystem>

namespace kolvarine {

// The environment variable that overrides the application directory (tests, installs).
inline constexpr const char* kBaseDirEnv = "KOLVARINE_BASE_DIR";

// KOLVARINE_BASE_DIR when set and not empty, otherwise the folder of the running program.
// Computed on each call, so a test can point it elsewhere with setenv.
std::filesystem::path base_dir();

}  // namespace kolvarine
