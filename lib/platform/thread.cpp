#include "lib/platform/thread.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kolvarine::platform {

void set_current_thread_name(const std::string& name) {
#ifdef _WIN32
  const std::wstring wide(name.begin(), name.end());  // thread names of the system are ASCII
  SetThreadDescription(GetCurrentThread(), wide.c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace kolvarine::platform
