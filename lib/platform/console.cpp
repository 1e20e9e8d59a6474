/*
 * Writes text lines to the console or wherever the output was redirected, and turns an interrupt
 * into a flag for a waiting loop to poll. The handler that prepare_console() installs sets the one
 * shared atomic flag, interrupted() reads it, and sleep_step() checks it before it waits. Nothing
 * here clears the flag, so after the first interrupt each later sleep_step() returns at once.
 */
#include "lib/platform/console.hpp"

#include <atomic>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "lib/platform/wide.hpp"
#else
#include <signal.h>
#include <time.h>

#include <cstdio>
#endif

namespace kolvarine::platform {

namespace {
std::atomic<bool> g_interrupted{false};
// An atomic that used a lock could deadlock if the signal struck the thread holding that lock.
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt flag is set from a signal handler");
}  // namespace

bool interrupted() { return g_interrupted.load(); }

#ifndef _WIN32

namespace {
extern "C" void on_interrupt(int) { g_interrupted.store(true); }
}  // namespace

void prepare_console() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the sleep ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void sleep_step() {
  if (interrupted()) return;
  timespec one{1, 0};
  // A caught signal makes nanosleep return early, and the time left is dropped so the caller can
  // look at the flag.
  nanosleep(&one, nullptr);
}

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Output to a file or pipe is block-buffered, so without the flush a line could stay unseen for
  // long.
  std::fflush(stdout);
}

void print_error_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void show_error(const std::string& title, const std::string& text) { print_error_line(title + ": " + text); }

#else  // _WIN32

namespace {

using detail::widen;

// Windows calls this on a thread of its own. TRUE ends the handling, so the default handler
// doesn't end the process; other events, such as closing the console, pass on.
BOOL WINAPI on_control(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    g_interrupted.store(true);
    return TRUE;
  }
  return FALSE;
}

HANDLE stream(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h && h != INVALID_HANDLE_VALUE) return h;
  // A windowed program that attached to a console later has no standard handles of its own.
  static HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // Opened once and kept for the life of the process, even if the open failed, so callers must
  // test the result and must not close it.
  return console;
}

void write_line(DWORD which, const std::string& text) {
  HANDLE h = stream(which);
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // This call fails for a file or pipe, so it picks the branch: UTF-16 for a console, whatever its
  // code page, and the UTF-8 bytes unchanged for redirected output.
  if (GetConsoleMode(h, &mode)) {
    const std::wstring w = widen(text) + L"\r\n";
    DWORD written = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
  } else {
    const std::string line = text + "\r\n";
    DWORD written = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
}

}  // namespace

void prepare_console() {
  // Standard handles the parent gave (output redirected to a file or a pipe) stay in use; the
  // console is there for Ctrl+C and for a program started without any.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  // Attaching or allocating can replace the standard handles, which is why they are read before
  // this line and put back after it.
  if (!GetConsoleWindow() && !AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
  if (out && out != INVALID_HANDLE_VALUE) SetStdHandle(STD_OUTPUT_HANDLE, out);
  if (err && err != INVALID_HANDLE_VALUE) SetStdHandle(STD_ERROR_HANDLE, err);
  SetConsoleCtrlHandler(on_control, TRUE);
}

void sleep_step() {
  if (!interrupted()) Sleep(1000);
}

void print_line(const std::string& text) { write_line(STD_OUTPUT_HANDLE, text); }

void print_error_line(const std::string& text) { write_line(STD_ERROR_HANDLE, text); }

void show_error(const std::string& title, const std::string& text) {
  print_error_line(title + ": " + text);
  // The box blocks until the user closes it, so the line is printed first.
  MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR);
}

#endif

}  // namespace kolvarine::platform
