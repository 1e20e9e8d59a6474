#pragma once

#include <filesystem>

namespace kolvarine::platform {

// Gives `to` the access and modification times of `from` (as a copy that keeps its times needs).
// Throws std::filesystem::filesystem_error when either file's times cannot be read or set.
void copy_file_times(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kolvarine::platform
