// Where the running program lives: the folder of its executable file.
#pragma once

#include <filesystem>

namespace kolvarine::platform {

// The folder holding the running program's executable file.
std::filesystem::path executable_dir();

}  // namespace kolvarine::platform
