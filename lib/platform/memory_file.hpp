// A file that lives only in the process's memory: a copy of some bytes that can be opened by path
// (by libraries that take a file name) while nothing outside the process can move, delete or
// change it.
#pragma once

#include <string>
#include <string_view>

namespace kolvarine::platform {

class MemoryFile {
 public:
  // Copies `bytes` into a new sealed in-memory file; `name` is only a label for diagnostics.
  // Throws std::runtime_error when the system offers no such file.
  MemoryFile(std::string_view name, std::string_view bytes);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  MemoryFile(MemoryFile&& other) noexcept;
  MemoryFile& operator=(MemoryFile&& other) noexcept;

  // A path that opens this file for reading, valid while the object lives.
  const std::string& path() const { return path_; }

 private:
  void close_fd();
  int fd_ = -1;
  std::string path_;
};

}  // namespace kolvarine::platform
