// File operations the portable code cannot do itself: copying file times and writing files
// readable by their owner only.
#pragma once

#include <filesystem>
#include <string_view>

namespace kolvarine::platform {

// Gives `to` the access and modification times of `from` (as a copy that keeps its times needs).
// Throws std::filesystem::filesystem_error when either file's times cannot be read or set.
void copy_file_times(const std::filesystem::path& from, const std::filesystem::path& to);

// Files that hold secrets (session secret, settings key, initial password): created readable and
// writable by the owner only from the first byte on (mode 0600), never through a symbolic link at
// the last component.

// Creates or replaces `path` with `content`. Throws std::runtime_error naming the path and cause.
void write_private_file(const std::filesystem::path& path, std::string_view content);

// Creates `path` with `content` only when no file of that name exists: false when one does
// (nothing is written then). Throws std::runtime_error on any other failure, leaving no file.
bool create_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kolvarine::platform
