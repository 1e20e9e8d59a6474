#include "lib/platform/files.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <system_error>

namespace kolvarine::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

}  // namespace

void copy_file_times(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &data)) {
    fail("cannot read file times", from, static_cast<int>(GetLastError()));
  }
  HANDLE h = CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot set file times", to, static_cast<int>(GetLastError()));
  const BOOL ok = SetFileTime(h, nullptr, &data.ftLastAccessTime, &data.ftLastWriteTime);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) fail("cannot set file times", to, static_cast<int>(err));
#else
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) fail("cannot read file times", from, errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) fail("cannot set file times", to, errno);
#endif
}

}  // namespace kolvarine::platform
