// Files that hold secrets (the session secret, the initial administrator password): created
// readable and writable by the owner only, from the first byte on.
#pragma once

#include <filesystem>
#include <string_view>

namespace kolvarine::bramka {

// Creates or replaces `path` with `content`, mode 0600, without following a symbolic link at
// the last component. Throws std::runtime_error naming the path and the cause.
void write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kolvarine::bramka
