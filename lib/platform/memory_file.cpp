/*
 * On Linux, copies the bytes into an anonymous memory file, seals it and offers it under a path
 * built from the descriptor number. The constructor finishes all of this or throws; elsewhere it
 * only throws. The object owns the descriptor: moves pass it on, and destruction or assignment
 * over it closes it.
 */
#include "lib/platform/memory_file.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kolvarine::platform {

#if defined(__linux__)

MemoryFile::MemoryFile(std::string_view name, std::string_view bytes) {
  const std::string label(name);
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would be refused.
  fd_ = memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) throw std::runtime_error("memory file " + label + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // No destructor runs for a constructor that throws, so the descriptor is closed by hand,
      // after saving errno from being changed by close.
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("memory file " + label + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Sealed: from here on nobody, this process included, can change its contents or size.
  if (fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("memory file " + label + ": " + std::strerror(e));
  }
  // "self" is whichever process opens the path, so the string is of use in this process only.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void MemoryFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

#else

MemoryFile::MemoryFile(std::string_view name, std::string_view) {
  throw std::runtime_error("memory file " + std::string(name) + ": not available on this system");
}

void MemoryFile::close_fd() { fd_ = -1; }

#endif

MemoryFile::~MemoryFile() { close_fd(); }

MemoryFile::MemoryFile(MemoryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

}  // namespace kolvarine::platform
