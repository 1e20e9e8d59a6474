#include "startownik/startownik.hpp"

#include "lib/paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

namespace kolvarine::startownik {

namespace {

using json = nlohmann::json;

// A decimal integer with optional sign and blanks around it; false when it does not fit 64 bits.
bool parse_decimal(const std::string& text, long long& out) {
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  const auto last = text.find_last_not_of(blanks);
  std::string s = text.substr(first, last - first + 1);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  unsigned long long v = 0;
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

bool is_empty_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return !v.get<bool>();
    case json::value_t::number_integer:
      return v.get<long long>() == 0;
    case json::value_t::number_unsigned:
      return v.get<unsigned long long>() == 0;
    case json::value_t::number_float:
      return v.get<double>() == 0.0;
    case json::value_t::string:
    case json::value_t::array:
    case json::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

bool to_port(const json& v, long long& out) {
  switch (v.type()) {
    case json::value_t::boolean:
      out = 1;  // only true gets here
      return true;
    case json::value_t::number_integer:
      out = v.get<long long>();
      return true;
    case json::value_t::number_unsigned: {
      const auto u = v.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
      out = static_cast<long long>(u);
      return true;
    }
    case json::value_t::number_float: {
      const double t = std::trunc(v.get<double>());
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!std::isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) return false;
      out = static_cast<long long>(t);
      return true;
    }
    case json::value_t::string:
      return parse_decimal(v.get<std::string>(), out);
    default:
      return false;
  }
}

std::string utf8(const std::filesystem::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

void append_quoted(std::string& line, const std::string& arg) {
  if (!line.empty()) line += ' ';
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: doubled there, and the quote escaped.
    line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, '\\');
  line += '"';
}

std::string join(Os os, const std::string& dir, const std::string& name) {
  const char sep = os == Os::windows ? '\\' : '/';
  if (dir.empty()) return name;
  if (dir.back() == sep || (os == Os::windows && dir.back() == '/')) return dir + name;
  return dir + sep + name;
}

}  // namespace

long long _read_port(const std::filesystem::path& base_dir) {
  try {
    std::ifstream in(base_dir / "config.json", std::ios::binary);
    if (!in) return kDefaultPort;
    std::ostringstream text;
    text << in.rdbuf();
    // A leading UTF-8 byte-order mark is skipped by the parser.
    const json cfg = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!cfg.is_object()) return kDefaultPort;
    const auto it = cfg.find("port");
    if (it == cfg.end() || is_empty_value(*it)) return kDefaultPort;
    long long port = 0;
    return to_port(*it, port) ? port : kDefaultPort;
  } catch (...) {
    return kDefaultPort;
  }
}

std::string local_url(long long port) { return "http://127.0.0.1:" + std::to_string(port); }

const char* start_script_name(Os os) { return os == Os::windows ? "start_server.bat" : "start_server.sh"; }

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) append_quoted(line, a);
  return line;
}

Command server_command(Os os, const std::string& base_dir, const std::string& system_folder, long long port,
                       const std::string& host, bool start_script) {
  Command c;
  if (start_script) {
    const std::string script = join(os, base_dir, start_script_name(os));
    if (os == Os::windows) {
      // cmd.exe by its full path (a search would look in the launcher's folder first). With /s
      // the outer quotes go and the inner ones keep a path with blanks or parentheses whole;
      // /d skips the AutoRun commands of the registry.
      c.program = join(os, system_folder, "cmd.exe");
      c.argv = {c.program, "/d", "/s", "/c", "\"" + script + "\""};
      c.command_line = windows_command_line({c.program}) + " /d /s /c \"\"" + script + "\"\"";
    } else {
      c.program = "/bin/sh";
      c.argv = {c.program, script};
    }
    return c;
  }
  c.program = join(os, base_dir, os == Os::windows ? "kolvarine-server.exe" : "kolvarine-server");
  c.argv = {c.program, "--host", host, "--port", std::to_string(port)};
  if (os == Os::windows) c.command_line = windows_command_line(c.argv);
  return c;
}

std::vector<long long> select_port_listeners(const std::vector<platform::TcpSocketRow>& rows,
                                             long long port) {
  std::vector<long long> pids;
  for (const auto& r : rows) {
    if (r.listening && r.local_port == port && r.pid > 0 &&
        std::find(pids.begin(), pids.end(), r.pid) == pids.end())
      pids.push_back(r.pid);
  }
  return pids;
}

namespace {

// A path in the form the folder test compares: Windows: "\\" separators, ASCII lower case, no
// "\\?\" prefix; both systems: no trailing separator.
std::string comparable_path(Os os, std::string p) {
  if (os == Os::windows) {
    std::replace(p.begin(), p.end(), '/', '\\');
    if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
    for (char& c : p)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const char sep = os == Os::windows ? '\\' : '/';
  while (p.size() > 1 && p.back() == sep) p.pop_back();
  return p;
}

}  // namespace

bool inside_folder(Os os, const std::string& folder, const std::string& path) {
  if (folder.empty() || path.empty()) return false;
  const std::string f = comparable_path(os, folder);
  const std::string p = comparable_path(os, path);
  const char sep = os == Os::windows ? '\\' : '/';
  if (p == f) return true;
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f.back() == sep || p[f.size()] == sep);
}

bool _own_server(Startownik& s, long long pid) {
  if (pid <= 0) return false;
  for (const auto& c : s._procs)
    if (c.pid == pid) return true;
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(s.BASE_DIR, ec);
  const std::string folder = utf8(ec ? s.BASE_DIR : canonical);
  const Os os = s.os.os();
  // Up the chain of parents: the listener by its program or working directory, the processes
  // that started it by their program only (a shell whose working directory happens to be the
  // application folder does not make everything it starts ours). The depth bounds a chain that
  // reused process ids could make circular.
  long long p = pid;
  for (int depth = 0; depth < 32 && p > 1; ++depth) {
    const platform::ProcessOrigin o = s.os.process_origin(p);
    if (inside_folder(os, folder, o.program)) return true;
    if (depth == 0 && inside_folder(os, folder, o.cwd)) return true;
    for (const auto& c : s._procs)
      if (c.pid == o.parent) return true;
    p = o.parent;
  }
  return false;
}

std::string held_by_other_program(long long port, long long pid) {
  const std::string who = pid > 0 ? "PID " + std::to_string(pid) : "PID nieznany";
  return "startownik: port " + std::to_string(port) + " zajmuje inny program (" + who +
         "), nie serwer Kolvarine; pozostawiono go";
}

std::vector<std::uint8_t> kolva_image() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kImageSize) * kImageSize * 4);
  for (int y = 0; y < kImageSize; ++y) {
    for (int x = 0; x < kImageSize; ++x) {
      // The disc inscribed in (18, 18)-(46, 46), both corners included: centre 32, radius 14.5.
      const double dx = x - 32, dy = y - 32;
      const bool disc = dx * dx + dy * dy <= 14.5 * 14.5;
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kImageSize + x) * 4];
      p[0] = disc ? 78 : 11;
      p[1] = disc ? 161 : 37;
      p[2] = disc ? 255 : 69;
      p[3] = 255;
    }
  }
  return px;
}

void start(Startownik& s) {
  s.BASE_DIR = base_dir();
  s.PORT = _read_port(s.BASE_DIR);
  s.LOCAL_URL = local_url(s.PORT);
  std::error_code ec;
  std::filesystem::current_path(s.BASE_DIR, ec);
  s.TRAY_OK = s.os.tray_available();
}

bool _start_server(Startownik& s, std::string& error) {
  const Os os = s.os.os();
  std::error_code ec;
  const bool script = std::filesystem::exists(s.BASE_DIR / start_script_name(os), ec);
  const char* host = std::getenv("KOLVARINE_HOST");
  Command c = server_command(os, utf8(s.BASE_DIR), os == Os::windows ? s.os.system_folder() : std::string(),
                             s.PORT, host && *host ? host : "0.0.0.0", script);
  // In console mode the server's own errors (a port in use, a failed start-up) reach the console.
  c.keep_errors = !s.TRAY_OK;
  auto child = s.os.start(c, s.BASE_DIR, error);
  if (!child) return false;
  s._procs.push_back(*child);
  return true;
}

namespace {

// The listeners on PORT: this application's servers to end, and a console line for each other
// program (a listener whose owner the system does not show, such as another user's, included).
std::vector<long long> own_listeners_naming_others(Startownik& s) {
  const auto rows = s.os.tcp_sockets();
  std::vector<long long> own;
  for (const long long pid : select_port_listeners(rows, s.PORT)) {
    if (_own_server(s, pid)) {
      own.push_back(pid);
    } else {
      s.os.print_error(held_by_other_program(s.PORT, pid));
    }
  }
  if (std::any_of(rows.begin(), rows.end(),
                  [&](const auto& r) { return r.listening && r.local_port == s.PORT && r.pid <= 0; }))
    s.os.print_error(held_by_other_program(s.PORT, 0));
  return own;
}

// Before the server starts: a port already held by another program is named on the console (the
// server's own "in use" error follows).
void report_foreign_listener(Startownik& s) noexcept {
  try {
    own_listeners_naming_others(s);
  } catch (...) {
  }
}

}  // namespace

void _kill_port_listener(Startownik& s) noexcept {
  try {
    for (const long long pid : own_listeners_naming_others(s)) s.os.kill_tree(pid);
  } catch (...) {
    // Stopping never fails: whatever could not be listed or ended stays as it is.
  }
}

void _quit(Startownik& s) {
  _kill_port_listener(s);
  for (auto& child : s._procs) {
    try {
      s.os.terminate(child);
    } catch (...) {
    }
  }
  if (s._icon_obj) {
    s._icon_obj = false;
    s.os.stop_tray();
  }
}

std::vector<MenuItem> _make_menu(Startownik& s) {
  auto page = [&s](std::string path) { return [&s, path] { s.os.open_browser(s.LOCAL_URL + path); }; };
  return {
      {"Otwórz Kolvarine", true, false, page("")},
      {"Mapa", false, false, page("/mapa")},
      {"Urządzenia", false, false, page("/urzadzenia")},
      {"Monitor", false, false, page("/monitor")},
      {"Skan sieci", false, false, page("/odkrywanie")},
      {"Instrukcja", false, false, page("/instrukcja")},
      {"", false, true, nullptr},
      {"Zatrzymaj i wyjdź", false, false, [&s] { _quit(s); }},
  };
}

Icon _load_ico(Startownik& s) {
  const auto file = s.BASE_DIR / "static" / "kolva.ico";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    if (Icon icon = s.os.load_icon(file)) return icon;
    s.os.print_error("startownik: " + utf8(file) + " nie jest czytelną ikoną; użyto obrazka zastępczego");
  }
  return s.os.make_icon(kolva_image(), kImageSize);
}

int main(Startownik& s, const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--stop") != args.end()) {
    _kill_port_listener(s);
    return 0;
  }
  std::string error;
  const LockResult lock = s.os.acquire_instance_lock(error);
  if (lock == LockResult::held) {
    // A launcher already runs: show its panel, start nothing.
    s.os.open_browser(s.LOCAL_URL);
    return 0;
  }
  if (lock == LockResult::failed) {
    s.os.print_error("startownik: brak blokady jednej instancji (" + error + ")");
  }
  if (!s.TRAY_OK) {
    s.os.prepare_console();
    s.os.print(kConsoleMessage + s.LOCAL_URL);
    report_foreign_listener(s);
    if (!_start_server(s, error)) {
      s.os.print_error("startownik: nie można uruchomić serwera: " + error);
      return 1;
    }
    s.os.wait_for_interrupt(s._procs);
    _quit(s);
    return 0;
  }
  if (!_start_server(s, error)) {
    s.os.show_error("Nie można uruchomić serwera: " + error);
    return 1;
  }
  const Icon icon = _load_ico(s);
  const auto menu = _make_menu(s);
  s._icon_obj = true;
  if (!s.os.run_tray("Kolvarine — " + s.LOCAL_URL, icon, menu, error)) {
    s._icon_obj = false;
    _quit(s);
    s.os.show_error("Nie można pokazać ikony w zasobniku: " + error);
    return 1;
  }
  return 0;
}

int run(Platform& platform, const std::vector<std::string>& args) {
  Startownik s(platform);
  start(s);
  return main(s, args);
}

}  // namespace kolvarine::startownik
