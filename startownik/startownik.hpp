// The launcher: starts the server program in the application directory, opens its pages in the
// browser and stops it again. A tray icon with a menu where the desktop has one (Windows), a
// console wait for Ctrl+C elsewhere. Everything the operating system does for it goes through
// Platform, so the whole flow runs against a fake in tests.
#pragma once

#include "lib/platform/detached.hpp"
#include "lib/platform/tcp_table.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kolvarine::startownik {

inline constexpr long long kDefaultPort = 8018;
inline constexpr const char* kMutexName = "KolvarineSingleInstance";
inline constexpr const char* kConsoleMessage = "Kolvarine startuje (tryb konsolowy)... Panel: ";
inline constexpr int kImageSize = 64;

enum class Os { linux, windows };

using Command = platform::DetachedCommand;
using Icon = std::shared_ptr<void>;

struct MenuItem {
  std::string label;
  bool is_default = false;
  bool separator = false;
  std::function<void()> action;
};

enum class LockResult { acquired, held, failed };

// What the launcher needs of the operating system.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual Os os() const = 0;
  virtual std::string system_folder() = 0;  // Windows only
  virtual bool tray_available() = 0;
  // Kept until the process ends. `error` says why on failed.
  virtual LockResult acquire_instance_lock(std::string& error) = 0;
  virtual void open_browser(const std::string& url) = 0;
  virtual std::optional<platform::Child> start(const Command& command, const std::filesystem::path& cwd,
                                               std::string& error) = 0;
  virtual void terminate(platform::Child& child) = 0;
  virtual std::vector<platform::TcpSocketRow> tcp_sockets() = 0;
  virtual void kill_tree(long long pid) = 0;
  virtual platform::ProcessOrigin process_origin(long long pid) = 0;
  virtual void prepare_console() = 0;
  virtual void print(const std::string& line) = 0;
  virtual void print_error(const std::string& line) = 0;
  virtual void show_error(const std::string& text) = 0;  // a message box in tray mode
  // Sleeps in one-second steps until Ctrl+C, collecting ended children on the way.
  virtual void wait_for_interrupt(std::vector<platform::Child>& children) = 0;
  virtual Icon load_icon(const std::filesystem::path& file) = 0;  // empty when unreadable
  virtual Icon make_icon(const std::vector<std::uint8_t>& rgba, int size) = 0;
  virtual bool run_tray(const std::string& tooltip, const Icon& icon, const std::vector<MenuItem>& menu,
                        std::string& error) = 0;
  virtual void stop_tray() = 0;
};

// The launcher's state, fixed at start in this order (see start()).
struct Startownik {
  explicit Startownik(Platform& platform) : os(platform) {}
  Platform& os;
  std::filesystem::path BASE_DIR;
  long long PORT = kDefaultPort;
  std::string LOCAL_URL;
  bool TRAY_OK = false;
  std::vector<platform::Child> _procs;
  bool _icon_obj = false;  // the tray icon is up
};

// config.json's "port": 8018 when the file, the JSON, the key or its value is missing or empty
// (null, false, 0, "", [], {}); a number is cut toward zero (true is 1); a text must be a decimal
// integer, blanks around it allowed. Anything else, or beyond 64 bits, gives 8018. No range check.
long long _read_port(const std::filesystem::path& base_dir);

// "http://127.0.0.1:PORT": the address, since "localhost" may mean ::1 and the server listens
// on IPv4.
std::string local_url(long long port);

// The command that starts the server: the start script of the installation when there is one
// (start_server.bat on Windows, start_server.sh on Linux), else the server program beside the
// launcher with "--host", `host`, "--port", PORT. Paths are UTF-8 text of the given system.
Command server_command(Os os, const std::string& base_dir, const std::string& system_folder, long long port,
                       const std::string& host, bool start_script);
const char* start_script_name(Os os);
// One Windows command line from arguments, quoted the way the C runtime splits it again.
std::string windows_command_line(const std::vector<std::string>& argv);

// The processes that listen on `port`, in table order, each once.
std::vector<long long> select_port_listeners(const std::vector<platform::TcpSocketRow>& rows, long long port);

// Whether `path` is `folder` itself or lies inside it; Windows paths compare without regard to
// ASCII case, "/" or "\\", a trailing separator or a "\\?\" prefix. An empty path is never inside.
bool inside_folder(Os os, const std::string& folder, const std::string& path);

// Whether the process `pid` is this application's server: one this launcher started, one whose
// program file or working directory lies in BASE_DIR (the server, or what start_server.bat/.sh
// runs there), or a process started by one whose program file lies there (the start script's
// children, a server started by another launcher).
bool _own_server(Startownik& s, long long pid);

// The console's line for a port held by a program that is not this application's server.
std::string held_by_other_program(long long port, long long pid);

// The generated tray image: 64 x 64 RGBA, dark blue with a light blue disc inscribed in the square
// (18, 18)-(46, 46).
std::vector<std::uint8_t> kolva_image();

// Fixes BASE_DIR, PORT, LOCAL_URL, makes BASE_DIR the working directory, then TRAY_OK.
void start(Startownik& s);

bool _start_server(Startownik& s, std::string& error);
// Ends this application's server listening on PORT, with its child processes; a listener of any
// other program is left alone and named on the console. Never fails.
void _kill_port_listener(Startownik& s) noexcept;
void _quit(Startownik& s);
std::vector<MenuItem> _make_menu(Startownik& s);
Icon _load_ico(Startownik& s);
// The entry point after start(): `args` without the program name. Returns the exit code.
int main(Startownik& s, const std::vector<std::string>& args);

// start() and main() on the real system.
int run(Platform& platform, const std::vector<std::string>& args);

}  // namespace kolvarine::startownik
