// A lock that only one program instance per user can hold: a named mutex on Windows, an flock()ed
// file on Linux. It is held as long as the InstanceLock object lives (normally until exit).
#pragma once

#include <string>

namespace kolvarine::platform {

class InstanceLock {
 public:
  enum class State {
    acquired,  // this instance holds the lock
    held,      // another instance holds it
    failed,    // the lock could not be made at all (see error())
  };

  // Windows: the mutex `name`. Linux: KOLVARINE_INSTANCE_LOCK when set, else `name`.lock in
  // $XDG_RUNTIME_DIR, else name-<uid>.lock in the temporary folder.
  static InstanceLock acquire(const std::string& name);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  State state() const { return state_; }
  const std::string& error() const { return error_; }

 private:
  InstanceLock() = default;
  State state_ = State::failed;
  std::string error_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace kolvarine::platform
