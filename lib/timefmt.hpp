// Local-time text in the forms the system writes.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace kolvarine::timefmt {

inline constexpr const char* kDateTime = "%Y-%m-%d %H:%M:%S";
inline constexpr const char* kTime = "%H:%M:%S";
inline constexpr const char* kStamp = "%Y-%m-%d_%H%M%S";

// The moment `t` as local time in the strftime form `format`.
std::string local_text(std::time_t t, const char* format = kDateTime);

// The current local time in the strftime form `format`.
std::string now_text(const char* format = kDateTime);

// The same for a system-clock time point (sub-second part dropped).
std::string local_text(std::chrono::system_clock::time_point tp, const char* format = kDateTime);

}  // namespace kolvarine::timefmt
