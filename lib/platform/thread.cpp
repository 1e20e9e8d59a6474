#include "lib/platform/thread.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kolvarine::platform {

void set_current_thread_name(const std::string& name) {
#ifdef _WIN32
  // SetThreadDescription exists from Windows 10 1607 on: looked up at run time, so older
  // systems simply keep unnamed threads.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  const std::wstring wide(name.begin(), name.end());  // thread names of the system are ASCII
  if (set_description) set_description(GetCurrentThread(), wide.c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace kolvarine::platform
