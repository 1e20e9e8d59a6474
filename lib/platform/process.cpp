/*
 * Runs a child in a fixed sequence: make the pipes, start the program, drop the parent's copies of
 * the write ends, drain both streams, then collect the exit code or kill on timeout. The POSIX
 * branch drains both pipes from one poll loop, while the Windows branch gives each pipe a thread.
 * Both pass what they read through keep(), which applies the output cap, and both hold descriptors
 * or handles in scope guards, so that early returns release them. A failure before the start
 * leaves started false and puts the reason in error.
 */
#include "lib/platform/process.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "lib/platform/wide.hpp"

#include <cwchar>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

#include <algorithm>

namespace kolvarine::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Appends only what still fits under cap and drops the rest, so the caller can go on draining the
// pipe. With a cap of 10 and 8 bytes held, a chunk of 5 adds 2.
void keep(std::string& into, const char* data, std::size_t n, std::size_t cap) {
  if (into.size() < cap) into.append(data, std::min(n, cap - into.size()));
}

}  // namespace

#ifndef _WIN32

namespace {

// Descriptor closed when the scope ends.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // Two owners would close the same number twice, and the second close could hit a descriptor
  // another thread had just been given.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Can be called repeatedly. The -1 it leaves also tells the read loop in run_process that this
  // stream has ended.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A spawn takes a complete environment, not a list of changes, so the parent's is copied without
// the overridden names and the overrides are appended. With {"LC_ALL", "C"}, an inherited
// "LC_ALL=pl" is dropped and "LC_ALL=C" added.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // An entry without "=" gives npos, so the whole entry serves as its key.
    const std::string key = entry.substr(0, eq);
    const bool replaced =
        std::any_of(options.env.begin(), options.env.end(), [&](const auto& kv) { return kv.first == key; });
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// Returns the raw wait status, -1 while the child still runs (only with WNOHANG), or -2 when
// waiting fails. Interrupted waits are retried.
int wait_child(pid_t pid, int flags) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, flags);
    if (r == pid) return status;
    if (r == 0) return -1;  // still running (WNOHANG)
    if (errno != EINTR) return -2;
  }
}

// A child ended by a signal, or a negative value from wait_child, leaves exited false and
// exit_code at -1.
void fill_exit(ProcessResult& result, int status) {
  if (status >= 0 && WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  }
}

// The child leads its own process group, so one signal reaches everything it started.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "empty command";
    return result;
  }
  // Fixed before the pipes and the spawn, so the time they take counts too. The steady clock
  // ignores changes of the system time.
  const auto deadline = Clock::now() + options.time_limit;

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  // Owned at once, so that a failure of the second pipe closes both ends of the first.
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnAttr sp;
  // dup2 onto 1 and 2 clears close-on-exec on the copies only; every original closes at exec.
  posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&sp.actions, err_w.fd, 2);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so without this reset a parent that ignores SIGPIPE
  // would pass that on to the child.
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill_group
  // signal -pid.
  posix_spawnattr_setpgroup(&sp.attr, 0);
  // The mask, default signals and group set above take effect only when their flags are given
  // here.
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (!options.env.empty()) {
    env_text = child_environment(options);
    // Pointers are taken only once env_text is complete, since a growing vector moves its strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &sp.actions, &sp.attr, args.data(),
                                options.env.empty() ? environ : envp.data());
  // posix_spawnp returns the error number itself, so the message comes from rc and not from errno.
  if (rc != 0) {
    result.error = argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  // While the parent holds a write end, read would never report the end of the stream.
  out_w.reset();
  err_w.reset();

  // Read both streams until both close or the time runs out.
  char buf[8192];
  bool timed_out = false;
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates, so less than a full millisecond counts as expired.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    // Waits at most a second per round, which also keeps the cast to int in range. With 2500 ms
    // left and a silent child, the rounds last about 1000, 1000 and 500 ms.
    const int pr =
        ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n && pr > 0; ++i) {
      // A hang-up may arrive without POLLIN. It still has to be read, because the read returning 0
      // is what closes the stream and ends the loop.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& which = fds[i].fd == out_r.fd ? out_r : err_r;
      std::string& into = fds[i].fd == out_r.fd ? result.out : result.err;
      // One read per report from poll: the pipes are blocking, and a second read on an emptied
      // pipe could hang past the deadline.
      const ssize_t got = ::read(which.fd, buf, sizeof buf);
      if (got > 0) {
        keep(into, buf, static_cast<std::size_t>(got), options.output_cap);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        which.reset();
      }
    }
  }

  // Both streams closed: give the child the rest of the time to exit.
  int status = -1;
  // A child may close its outputs and keep running. waitpid has no time limit, so it is asked
  // without blocking every 2 ms until the deadline.
  while (!timed_out) {
    status = wait_child(pid, WNOHANG);
    if (status != -1) break;
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (timed_out) {
    kill_group(pid);
    // This wait may block, since SIGKILL cannot be caught, and it reaps the child so that no
    // zombie remains.
    status = wait_child(pid, 0);
    result.timed_out = true;
    result.error = "time limit expired";
  }
  fill_exit(result, status);
  // The child may have ended normally just before the kill; the timeout still decides the result.
  if (timed_out) result.exited = false;
  return result;
}

#else  // _WIN32

namespace {

using detail::widen;

// Quoting of one argument by the rules the C runtime uses to split a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument needs quotes as well, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are special only before a quote, so each run is counted first and written once the
  // next character is known. The argument a"b becomes "a\"b".
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      // The closing quote follows, so the run is doubled to keep that quote from being escaped.
      line.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, others as null; mapping both to null
  // leaves one test for callers.
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

std::string last_error_text() { return "Windows error " + std::to_string(GetLastError()); }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "empty command";
    return result;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h_out_r, h_out_w, h_err_r, h_err_w;
  if (!CreatePipe(&h_out_r, &h_out_w, &inherit, 0)) {
    result.error = last_error_text();
    return result;
  }
  Handle out_r(h_out_r), out_w(h_out_w);
  if (!CreatePipe(&h_err_r, &h_err_w, &inherit, 0)) {
    result.error = last_error_text();
    return result;
  }
  Handle err_r(h_err_r), err_w(h_err_w);
  SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                         nullptr));
  if (!nul.h) {
    result.error = last_error_text();
    return result;
  }

  // Only these three handles are inherited, so parallel starts never leak pipes to each other.
  HANDLE inherited[3] = {nul.h, out_w.h, err_w.h};
  // The first call only reports the size needed. The list keeps a pointer to inherited, which must
  // therefore outlive it.
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                 nullptr, nullptr)) {
    result.error = last_error_text();
    return result;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = out_w.h;
  si.StartupInfo.hStdError = err_w.h;
  si.lpAttributeList = attrs;

  std::wstring line;
  for (const auto& a : argv) append_quoted(line, widen(a));
  std::wstring env_block;
  if (!options.env.empty()) {
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* p = current; p && *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      // The search starts at 1 because hidden entries such as "=C:=C:\dir" begin with "="; the key
      // here is "=C:".
      const std::wstring key = entry.substr(0, entry.find(L'=', 1));
      bool replaced = false;
      // Variable names ignore case on Windows, so an override "PATH" replaces an inherited "Path".
      for (const auto& kv : options.env)
        replaced = replaced || _wcsicmp(widen(kv.first).c_str(), key.c_str()) == 0;
      if (!replaced) env_block += entry + L'\0';
    }
    if (current) FreeEnvironmentStringsW(current);
    for (const auto& kv : options.env) env_block += widen(kv.first) + L"=" + widen(kv.second) + L'\0';
    env_block += L'\0';
  }

  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the job handle ends whatever still runs in the job.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job.h) SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  PROCESS_INFORMATION pi{};
  // Started suspended so that the child joins the job before it can start processes outside it.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                      (env_block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
  const BOOL ok =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                     env_block.empty() ? nullptr : env_block.data(), nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    result.error = argv[0] + ": " + last_error_text();
    return result;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (job.h) AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  result.started = true;
  out_w.reset();
  err_w.reset();

  // ReadFile on these pipes blocks without a time limit, so each stream gets its own thread. Each
  // thread writes only its own string, which needs no lock before the joins.
  auto reader = [&options](HANDLE h, std::string* into) {
    char buf[8192];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) keep(*into, buf, got, options.output_cap);
  };
  std::thread t_out(reader, out_r.h, &result.out);
  std::thread t_err(reader, err_r.h, &result.err);
  const DWORD wait = WaitForSingleObject(process.h, static_cast<DWORD>(options.time_limit.count()));
  if (wait != WAIT_OBJECT_0) {
    if (job.h) TerminateJobObject(job.h, 1);
    TerminateProcess(process.h, 1);
    // Termination is asynchronous, so the end is awaited here.
    WaitForSingleObject(process.h, INFINITE);
    result.timed_out = true;
    result.error = "time limit expired";
  } else if (job.h) {
    // Grandchildren holding the pipes open would keep the readers waiting.
    TerminateJobObject(job.h, 0);
  }
  t_out.join();
  t_err.join();
  DWORD code = 0;
  if (!result.timed_out && GetExitCodeProcess(process.h, &code)) {
    result.exited = true;
    // Large codes turn negative: 0xC0000005 becomes -1073741819.
    result.exit_code = static_cast<int>(code);
  }
  return result;
}

#endif

}  // namespace kolvarine::platform
