/*
 * Tries for the lock once, without waiting, and reports the outcome as a state. acquire starts
 * with an object in the failed state and changes it to acquired or held as the system answers. The
 * open handle or descriptor is what keeps the lock, so a move hands it over and the destructor
 * gives it up by closing it.
 */
#include "lib/platform/instance_lock.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "lib/platform/wide.hpp"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#endif

namespace kolvarine::platform {

// The source keeps its state_ but loses the handle, so its destructor closes nothing and the lock
// stays with the new object.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : state_(other.state_), error_(std::move(other.error_)) {
#ifdef _WIN32
  handle_ = other.handle_;
  other.handle_ = nullptr;
#else
  fd_ = other.fd_;
  other.fd_ = -1;
#endif
}

#ifdef _WIN32

using detail::widen;

InstanceLock InstanceLock::acquire(const std::string& name) {
  InstanceLock lock;
  // No security attributes, not owned: only the name's existence matters.
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateMutexW(nullptr, FALSE, widen(name).c_str());
  // CreateMutexW returns a handle for an existing name too; only the last error tells the cases
  // apart, so it is read before any other call.
  const DWORD err = GetLastError();
  if (h && err == ERROR_ALREADY_EXISTS) {
    // Keeping this second handle would keep the name alive after the real holder exits.
    CloseHandle(h);
    lock.state_ = State::held;
  } else if (h) {
    lock.handle_ = h;
    lock.state_ = State::acquired;
  } else if (err == ERROR_ACCESS_DENIED) {
    // The name exists, made by another user's instance with rights we lack.
    lock.state_ = State::held;
  } else {
    lock.error_ = "CreateMutexW: error " + std::to_string(err);
  }
  return lock;
}

InstanceLock::~InstanceLock() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

#else

namespace {

std::filesystem::path lock_path(const std::string& name) {
  if (const char* p = std::getenv("KOLVARINE_INSTANCE_LOCK"); p && *p) return p;
  // A relative value is passed over, as it would make the lock depend on the working directory.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    return std::filesystem::path(run) / (name + ".lock");
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The user id keeps the locks of different users apart in a shared folder.
  return tmp / (name + "-" + std::to_string(::getuid()) + ".lock");
}

}  // namespace

InstanceLock InstanceLock::acquire(const std::string& name) {
  InstanceLock lock;
  const auto path = lock_path(name);
  // No symbolic link is followed and the file is ours alone: in a shared temporary folder nobody
  // else can plant the lock or hold it for us.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    lock.error_ = path.string() + ": " + std::strerror(errno);
    return lock;
  }
  struct stat st {};
  // O_CREAT also opens a file that already exists, so type and owner are checked on the descriptor
  // that will be locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    lock.error_ = path.string() + ": not a file of this user";
    return lock;
  }
  // The lock belongs to this open file, not to the process, so a second acquire in the same
  // process is refused too. The kernel drops it when the process ends, so a leftover file blocks
  // nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      lock.state_ = State::held;
    } else {
      lock.error_ = path.string() + ": " + std::strerror(err);
    }
    return lock;
  }
  lock.fd_ = fd;
  lock.state_ = State::acquired;
  return lock;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

#endif

}  // namespace kolvarine::platform
