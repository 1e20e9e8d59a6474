// The log file output and the record form of the system's log, used by setup_logging; separate so
// that tests can drive the rollover with a small limit.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

namespace kolvarine::maintenance {

// "%(asctime)s [%(levelname)s] %(name)s: %(message)s" with local time "2026-12-21 11:22:33,123" and
// the level names DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::unique_ptr<spdlog::formatter> make_record_formatter();

// A log file that rolls over before a record would bring it to `max_bytes` or more: the file becomes
// <name>.1, the old files move up by one up to <name>.<backups>, the oldest is deleted, and writing
// goes on in a new empty file. The file is opened for appending when the sink is made (throws when
// it cannot be); afterwards a failure to write or roll over loses at most that record, never throws.
class RotatingLogFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogFile(std::filesystem::path path, std::uint64_t max_bytes, int backups);
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  int backups() const { return backups_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open_();
  void roll_over_();

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  int backups_;
  std::ofstream file_;
  std::uint64_t size_ = 0;
};

}  // namespace kolvarine::maintenance
