// Windows only, internal to lib/platform: UTF-8 text to the UTF-16 text of the wide Windows
// functions. Include it after <windows.h>.
#pragma once

#ifdef _WIN32

#include <string>

namespace kolvarine::platform::detail {

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace kolvarine::platform::detail

#endif
