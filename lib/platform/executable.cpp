/*
 * Asks the system for the path of the running process's own image and drops the last component,
 * leaving the folder.
 */
#include "lib/platform/executable.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <vector>

namespace kolvarine::platform {

std::filesystem::path executable_dir() {
#ifdef _WIN32
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
#else
  std::vector<char> buf(4096);
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::filesystem::current_path();
  return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n))).parent_path();
#endif
}

}  // namespace kolvarine::platform
