/*
 * Formats moments as local time; the other overloads convert to time_t and end in the first one.
 */
#include "lib/timefmt.hpp"

namespace kolvarine::timefmt {

std::string local_text(std::time_t t, const char* format) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, which gives an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string now_text(const char* format) { return local_text(std::time(nullptr), format); }

std::string local_text(std::chrono::system_clock::time_point tp, const char* format) {
  return local_text(std::chrono::system_clock::to_time_t(tp), format);
}

}  // namespace kolvarine::timefmt
