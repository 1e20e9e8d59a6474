// The console side of a program that may also run without one: text lines out, and the wait for
// Ctrl+C (SIGINT or SIGTERM on Linux).
#pragma once

#include <string>

namespace kolvarine::platform {

// Makes the console usable and starts catching the interrupt. Windows: attaches to the parent's
// console or opens one (a windowed program has none). Call once, before the first line.
void prepare_console();

// True once Ctrl+C (SIGINT, SIGTERM) has arrived after prepare_console().
bool interrupted();

// Sleeps one second, or less when the interrupt arrives.
void sleep_step();

// A line (UTF-8, without its end) to standard output or standard error.
void print_line(const std::string& text);
void print_error_line(const std::string& text);

// A message the user sees without a console: a message box on Windows, standard error elsewhere.
void show_error(const std::string& title, const std::string& text);

}  // namespace kolvarine::platform
