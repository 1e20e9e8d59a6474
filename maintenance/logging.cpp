/*
 * Builds the process's log outputs and implements the rotating file behind one of them.
 * setup_logging looks through the sinks already attached to the shared sink from log::sinks() and
 * adds a RotatingLogFile or a stderr sink where that kind is absent, giving each its own record
 * formatter. A record reaching the file goes through sink_it_, which formats it, rolls the files
 * over if it would not fit, reopens a broken stream and writes. spdlog's base_sink calls sink_it_
 * and flush_ under its mutex, so file_ and size_ need no lock of their own.
 */
#include "lib/log.hpp"
#include "maintenance/log_file.hpp"
#include "maintenance/maintenance.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace kolvarine::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLogLimit = 5242880;  // 5 MiB
// Together with the current file this bounds the disk use to about 6 x 5 MiB = 30 MiB.
constexpr int kLogBackups = 5;

// The level names of the log's record form; spdlog's own ("info", "warning") are compiled into
// the shared library and cannot be renamed.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // A pattern_formatter clones its custom flags when it is itself cloned; the flag holds no state,
  // so a new object is an equal one.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

template <typename T>
bool is_a(const std::shared_ptr<spdlog::sinks::sink>& s) {
  // The cast also matches derived classes, but the _mt and _st variants are unrelated types, so
  // callers test for both.
  return std::dynamic_pointer_cast<T>(s) != nullptr;
}

bool is_rotating_file(const std::shared_ptr<spdlog::sinks::sink>& s) {
  return is_a<RotatingLogFile>(s) || is_a<spdlog::sinks::rotating_file_sink_mt>(s) ||
         is_a<spdlog::sinks::rotating_file_sink_st>(s);
}

// Outputs on a stream that is not a file: the console sinks and sinks over a C++ stream.
bool is_console_stream(const std::shared_ptr<spdlog::sinks::sink>& s) {
  using namespace spdlog::sinks;
  using spdlog::details::console_mutex;
  using spdlog::details::console_nullmutex;
  return is_a<stdout_sink_base<console_mutex>>(s) || is_a<stdout_sink_base<console_nullmutex>>(s) ||
         is_a<ansicolor_sink<console_mutex>>(s) || is_a<ansicolor_sink<console_nullmutex>>(s) ||
         is_a<ostream_sink_mt>(s) || is_a<ostream_sink_st>(s);
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_record_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag has to be registered before set_pattern, which compiles the pattern and looks up '*'
  // at that moment.
  f->add_flag<LevelNameFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
  return f;
}

// ---- RotatingLogFile -------------------------------------------------------------------------

RotatingLogFile::RotatingLogFile(fs::path path, std::uint64_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
  open_();
  if (!file_.is_open()) {
    throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_.string());
  }
}

void RotatingLogFile::open_() {
  file_.clear();
  file_.open(path_, std::ios::binary | std::ios::app);
  if (!file_.is_open()) return;
  std::error_code ec;
  // Counting starts from the length on disk, so what an earlier process wrote also counts towards
  // the limit.
  const auto n = fs::file_size(path_, ec);
  size_ = ec ? 0 : n;
}

void RotatingLogFile::sink_it_(const spdlog::details::log_msg& msg) {
  // Formatted first because the rollover decision needs the exact byte count: with a limit of 100
  // and 90 bytes in the file, a 10-byte record rolls over and a 9-byte one does not.
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // An empty file is never rolled over, not even for a record that alone reaches the limit: that
  // would only push the oldest log out in exchange for an empty one.
  if (max_bytes_ > 0 && size_ > 0 && size_ + buf.size() >= max_bytes_) roll_over_();
  if (!file_.is_open() || !file_.good()) {  // the last rollover, open or write failed: try again
    file_.close();
    open_();
    if (!file_.is_open()) return;
  }
  file_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  file_.flush();
  // A failed write is not counted; the next record finds the stream bad, and open_ reads the real
  // size again.
  if (file_.good()) size_ += buf.size();
}

void RotatingLogFile::flush_() {
  if (file_.is_open()) file_.flush();
}

void RotatingLogFile::roll_over_() {
  // Closed before the renames, since Windows refuses to rename a file that is open this way.
  file_.close();
  const auto numbered = [this](int i) {
    fs::path p = path_;
    p += "." + std::to_string(i);
    return p;
  };
  std::error_code ec;
  // Runs from the highest number down so that each target is vacated before it is filled: with 5
  // backups .4 becomes .5 first and .1 becomes .2 last, which frees .1 for the current file.
  for (int i = backups_ - 1; i >= 1; --i) {
    if (fs::exists(numbered(i), ec)) {
      fs::remove(numbered(i + 1), ec);
      fs::rename(numbered(i), numbered(i + 1), ec);
    }
  }
  if (backups_ > 0) {
    fs::remove(numbered(1), ec);
    fs::rename(path_, numbered(1), ec);
  }
  // If the rename failed, this goes on appending to the old file and takes over its size.
  open_();
}

// ---- setup_logging ---------------------------------------------------------------------------

spdlog::logger& logger() { return log::get("maintenance"); }

void setup_logging(const fs::path& base_dir) {
  const fs::path dir = base_dir / "logs";
  fs::create_directory(dir);  // throws when base_dir is missing: parents are not created

  auto dist = log::sinks();
  // Set on the shared sink, so it filters records for all attached outputs together.
  dist->set_level(spdlog::level::info);

  bool has_file = false;
  bool has_console = false;
  for (const auto& s : dist->sinks()) {
    has_file = has_file || is_rotating_file(s);
    has_console = has_console || is_console_stream(s);
  }
  if (!has_file) {
    // The constructor opens the file, so a failure throws here, before anything is added to the
    // shared sink.
    auto file = std::make_shared<RotatingLogFile>(dir / "kolvarine.log", kLogLimit, kLogBackups);
    file->set_formatter(make_record_formatter());
    dist->add_sink(file);
  }
  if (!has_console) {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(make_record_formatter());
    dist->add_sink(console);
  }
  for (const char* name : {"kolvarine", "monitor", "odkrywanie", "maintenance"}) log::get(name);
}

}  // namespace kolvarine::maintenance
