// Child processes with an argument list (never a command shell), no console window, standard
// output and standard error captured, and a hard time limit after which the child and everything
// it started (its process group; a job object on Windows) are killed and reaped.
//
// Safe to call from many threads at once: every descriptor the runner opens is close-on-exec, so
// a child started by one thread never inherits the pipes of another thread's child.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kolvarine::platform {

struct ProcessOptions {
  // Wall-clock limit of the whole run, from the start to the reaping of the child.
  std::chrono::milliseconds time_limit{5000};
  // At most this many bytes of each stream are kept; the rest is read and dropped, so a
  // chatty child never blocks on a full pipe.
  std::size_t output_cap = 1 << 20;
  // Variables set (or replaced) in the child's environment, e.g. {"LC_ALL", "C"}.
  std::vector<std::pair<std::string, std::string>> env;
};

struct ProcessResult {
  bool started = false;    // the program was found and started
  bool timed_out = false;  // the time limit expired and the child was killed
  bool exited = false;     // the child ended by itself with exit_code
  int exit_code = -1;
  std::string out;    // standard output, raw bytes
  std::string err;    // standard error, raw bytes
  std::string error;  // why the program could not be started or run, else empty

  // The run ended by itself, in time, with exit code 0.
  bool ok() const { return started && exited && !timed_out && exit_code == 0; }
};

// Runs argv[0] (looked up in PATH unless it holds a "/") with argv as its arguments.
// Never throws for anything the child does; a start failure is reported in `error`.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace kolvarine::platform
