/*
 * Starts a child program apart from the caller, checks on it, stops it, and hands URLs to the
 * desktop. start_detached() gives back a Child, which reap(), terminate() and release() then work
 * on. On POSIX the process id is what counts and reap() collects the exit status; on Windows the
 * Child owns a process handle that release() must close.
 */
#include "lib/platform/detached.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "lib/platform/wide.hpp"
// clang-format off
#include <objbase.h>
#include <shellapi.h>
// clang-format on
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;
#endif

namespace kolvarine::platform {

#ifndef _WIN32

namespace {

// Owns both spawn objects, so they are destroyed on early returns too. A copy would destroy the
// same objects twice, hence no copying.
struct Spawn {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  Spawn() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // A session of its own: the terminal's Ctrl+C and hang-up reach this program only, and one
    // signal to the group reaches everything the child starts.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, and the blocked mask is inherited as well. Without
    // this reset, a parent that ignores SIGPIPE would pass that on to the child.
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set take effect only when their flags are named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
};

// The result points into the strings of argv, so argv must outlive it unchanged. The closing null
// marks the end: two arguments give three entries.
std::vector<char*> pointers(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

std::optional<Child> start_detached(const DetachedCommand& command, const std::filesystem::path& cwd,
                                    std::string& error) {
  if (command.program.empty() || command.argv.empty()) {
    error = "empty command";
    return std::nullopt;
  }
  Spawn sp;
  posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&sp.actions, 1, "/dev/null", O_WRONLY, 0);
  if (!command.keep_errors) posix_spawn_file_actions_addopen(&sp.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&sp.actions, cwd.c_str());
  auto args = pointers(command.argv);
  pid_t pid = -1;
  // The program path is used as given, with no PATH search. The error code is the return value,
  // not errno, so strerror takes rc.
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &sp.actions, &sp.attr, args.data(), environ);
  if (rc != 0) {
    error = command.program + ": " + std::strerror(rc);
    return std::nullopt;
  }
  return Child{pid, nullptr, false};
}

// Polls without blocking: waitpid gives 0 while the child runs, and ended stays false. ECHILD
// means there is no such child left to collect, which also counts as ended. Once ended is set the
// id is not used again, since the system may give it to another process.
void reap(Child& child) {
  if (child.ended || child.pid <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == child.pid || (r < 0 && errno == ECHILD)) child.ended = true;
}

// Reaps first so that a finished child's id is not signalled. The negated id addresses the group
// the child leads through its own session: 4321 becomes -4321. Ids up to 1 are refused because 0
// would mean the caller's own group and -1 nearly every process. It doesn't wait, so a later
// reap() has to notice the end.
void terminate(Child& child) {
  reap(child);
  if (child.ended || child.pid <= 1) return;
  // Not yet reaped, so the id is still ours. ESRCH (the group is gone) is no error.
  ::kill(-static_cast<pid_t>(child.pid), SIGTERM);
  ::kill(static_cast<pid_t>(child.pid), SIGTERM);
}

void release(Child&) {}

bool open_url(const std::string& url) {
  const char* custom = std::getenv("KOLVARINE_BROWSER");
  // The variable's whole value is taken as one program name, not split into arguments; unset or
  // empty falls back to xdg-open.
  const std::string program = custom && *custom ? custom : "xdg-open";
  Spawn sp;
  posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  const std::vector<std::string> argv{program, url};
  auto args = pointers(argv);
  pid_t pid = -1;
  // Unlike start_detached(), this searches PATH. True means the program was started, not that the
  // page opened.
  return ::posix_spawnp(&pid, program.c_str(), &sp.actions, &sp.attr, args.data(), environ) == 0;
}

std::string system_folder() { return {}; }

#else  // _WIN32

namespace {

using detail::widen;

std::string narrow(const std::wstring& w) {
  // The conversion call treats a zero length as an error, so empty text returns early. Otherwise
  // the first call measures the bytes and the second fills them in.
  if (w.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

std::optional<Child> start_detached(const DetachedCommand& command, const std::filesystem::path& cwd,
                                    std::string& error) {
  if (command.program.empty() || command.command_line.empty()) {
    error = "empty command";
    return std::nullopt;
  }
  const std::wstring program = widen(command.program);
  // Not const, because CreateProcessW may write into the command line buffer.
  std::wstring line = widen(command.command_line);
  const std::wstring dir = cwd.wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The program by its full path (no search), no handles inherited; no console window unless it
  // shares this program's console.
  const DWORD flags = command.keep_errors ? 0 : CREATE_NO_WINDOW;
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, dir.c_str(), &si,
                      &pi)) {
    error = command.program + ": Windows error " + std::to_string(GetLastError());
    return std::nullopt;
  }
  CloseHandle(pi.hThread);
  // The process handle passes to the Child; while it is open, Windows doesn't reuse the process
  // id.
  return Child{static_cast<long long>(pi.dwProcessId), pi.hProcess, false};
}

void reap(Child&) {}

void terminate(Child& child) {
  // Ends this one process with exit code 1; programs it started are not reached.
  if (child.handle) TerminateProcess(static_cast<HANDLE>(child.handle), 1);
}

void release(Child& child) {
  if (child.handle) CloseHandle(static_cast<HANDLE>(child.handle));
  // With the handle null, a second release() or a later terminate() does nothing.
  child.handle = nullptr;
}

bool open_url(const std::string& url) {
  // Some URL handlers are COM objects; ShellExecute wants COM set up on the calling thread.
  static const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  (void)com;
  const auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32.
  return rc > 32;
}

std::string system_folder() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // On success n is the length without the terminator; if the buffer is too small it is the size
  // needed, so n >= MAX_PATH means nothing usable was written.
  if (n == 0 || n >= MAX_PATH) return {};
  return narrow(std::wstring(dir, n));
}

#endif

}  // namespace kolvarine::platform
