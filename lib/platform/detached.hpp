// Programs started to run on beside this one: not waited for, their output not read, no console
// window; and the user's default browser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kolvarine::platform {

struct DetachedCommand {
  std::string program;            // full path (UTF-8); never searched for
  std::vector<std::string> argv;  // Linux: the argument list, argv[0] included
  std::string command_line;       // Windows: the whole command line, as the program will parse it
  // The child's error messages reach this program's console: Linux: its standard error is this
  // program's; Windows: it shares this program's console instead of running without one.
  bool keep_errors = false;
};

struct Child {
  long long pid = 0;
  void* handle = nullptr;  // Windows: the process handle, kept so the id cannot be reused
  bool ended = false;      // Linux: reaped
};

// Starts the command in `cwd`. Linux: in a session of its own, standard streams on /dev/null
// (standard error kept with keep_errors).
// Windows: without a console window. On failure returns nothing and says why in `error`.
std::optional<Child> start_detached(const DetachedCommand& command, const std::filesystem::path& cwd,
                                    std::string& error);

// Collects a child that has ended, without waiting (Linux; nothing to do on Windows).
void reap(Child& child);

// Asks the child (Linux: its process group) to end; an already ended child is no error.
void terminate(Child& child);

// Releases what the child record holds (the Windows handle).
void release(Child& child);

// Opens the URL in the user's default browser. Linux: xdg-open, or the program named by
// KOLVARINE_BROWSER, with the URL as its only argument. False when it could not be started.
bool open_url(const std::string& url);

// The Windows system folder (GetSystemDirectoryW) as UTF-8; empty on other systems.
std::string system_folder();

}  // namespace kolvarine::platform
