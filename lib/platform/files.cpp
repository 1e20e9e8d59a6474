/*
 * Writes whole files and copies file times through the system's own calls. On POSIX both writers
 * open the file themselves, with different flags, and hand the descriptor to one shared loop that
 * writes, closes and reports. On Windows the creating writer checks for the name and then calls
 * the replacing one. Failed writes surface as std::runtime_error, failed time copies as
 * filesystem_error.
 */
#include "lib/platform/files.hpp"

#ifdef _WIN32
#include <windows.h>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kolvarine::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail_write(const std::filesystem::path& path, const char* what, int err) {
  throw std::runtime_error("cannot write " + path.string() + ": " + what + ": " + std::strerror(err));
}

#ifndef _WIN32
// Writes all of `content` to `fd` and closes it; on failure removes `path` when `remove_on_error`.
void write_all_and_close(int fd, const std::filesystem::path& path, std::string_view content,
                         bool remove_on_error) {
  std::size_t done = 0;
  int err = 0;
  const char* what = "write";
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A signal that arrives before any byte is written gives EINTR; the same range is then tried
      // again.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // write may take fewer bytes than offered: if 4 of 10 go out, done becomes 4 and the next call
    // offers the remaining 6.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too; an earlier
  // write error is kept as the first cause.
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    what = "close";
  }
  if (err != 0) {
    // Set only by create_private_file, which has just made the file; a file being replaced stays,
    // possibly with part of the content.
    if (remove_on_error) ::unlink(path.c_str());
    fail_write(path, what, err);
  }
}
#endif

}  // namespace

#ifdef _WIN32

void write_private_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail_write(path, "open", errno);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) fail_write(path, "write", errno);
}

bool create_private_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as an
  // existing file.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
  write_private_file(path, content);
  return true;
}

#else

void write_private_file(const std::filesystem::path& path, std::string_view content) {
  // The mode is given at creation, so the secret is never readable by others, not even between
  // creating the file and changing its mode; an existing file gets the same mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail_write(path, "open", errno);
  // open applies its mode only to a file it creates, so an existing file with mode 0644 is
  // narrowed here, before any content goes in.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    fail_write(path, "chmod", err);
  }
  write_all_and_close(fd, path, content, /*remove_on_error=*/false);
}

bool create_private_file(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL makes the check and the creation one step: of two processes racing for the path, one
  // gets a descriptor and the other EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    fail_write(path, "create", errno);
  }
  write_all_and_close(fd, path, content, /*remove_on_error=*/true);
  return true;
}

#endif

void copy_file_times(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &data)) {
    fail("cannot read file times", from, static_cast<int>(GetLastError()));
  }
  HANDLE h = CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot set file times", to, static_cast<int>(GetLastError()));
  // The null creation time leaves that of the target unchanged.
  const BOOL ok = SetFileTime(h, nullptr, &data.ftLastAccessTime, &data.ftLastWriteTime);
  // Read before CloseHandle, which may replace the last error.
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
