// kolvarine-server --host H --port P: binds the port, loads the web application (its whole
// start-up runs first) and serves it over HTTP until the process is told to end (SIGINT/SIGTERM,
// Ctrl+C).
#include "lib/paths.hpp"
#include "lib/platform/memory.hpp"
#include "lib/web/server.hpp"
#include "portal/core/app.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <iostream>
#include <optional>
#include <string_view>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

constexpr std::string_view kUsage = "usage: kolvarine-server [--host H] [--port P]   (P: 1..65535)\n";
constexpr std::string_view kHelp =
    "Serves the Kolvarine web application.\n"
    "usage: kolvarine-server [--host H] [--port P]\n"
    "  --host H   listening address (default 0.0.0.0)\n"
    "  --port P   listening port (default 8018)\n"
    "  --help     this text\n";

struct Options {
  std::string host = "0.0.0.0";
  int port = 8018;
  bool help = false;
};

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// --host H, --port P (also --host=H, --port=P) and --help; nullopt for anything else.
std::optional<Options> parse_args(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--host" && name != "--port") return std::nullopt;
    if (!value) {
      if (i + 1 >= argc) return std::nullopt;
      value = argv[++i];
    }
    if (name == "--host") {
      if (value->empty()) return std::nullopt;
      options.host = std::string(*value);
    } else {
      const auto port = parse_port(*value);
      if (!port) return std::nullopt;
      options.port = *port;
    }
  }
  return options;
}

// Files and folders the server creates (the database and its journal files, backups, logs,
// photos) are for its own account only: they hold password hashes and device passwords. Room for
// many connections: the soft limit of open files is raised to the hard one.
void prepare_process() {
#ifndef _WIN32
  ::umask(077);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

}  // namespace

// The request threads share this many malloc arenas. Measured over a whole run of the pages at
// 10,000 devices: an arena per thread grows the server past 800 MB and keeps it; two arenas hold it
// under 200 MB at no measurable cost in time (the per-thread caches of small blocks stay).
constexpr int kMallocArenas = 2;

int main(int argc, char** argv) {
  kolvarine::platform::limit_malloc_arenas(kMallocArenas);  // before any thread starts
  const auto options = parse_args(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  if (options->help) {
    std::cout << kHelp;
    return kExitOk;
  }
  prepare_process();

  // The port first: a port in use ends the program before the application touches the database.
  std::optional<kolvarine::web::Listener> listener;
  try {
    listener.emplace(options->host, static_cast<std::uint16_t>(options->port));
  } catch (const kolvarine::web::PortInUse& e) {
    std::cerr << e.what() << "\n";
    return kExitFailed;
  } catch (const std::exception& e) {
    std::cerr << "kolvarine-server: cannot serve on " << options->host << ":" << options->port << ": "
              << e.what() << "\n";
    return kExitFailed;
  }

  const auto base = kolvarine::base_dir();
  kolvarine::web::App* app = nullptr;
  try {
    app = &kolvarine::portal::start_app(base);
  } catch (const std::exception& e) {
    std::cerr << "kolvarine-server: start-up failed: " << e.what() << "\n";
    return kExitFailed;
  }

  try {
    boost::asio::io_context signals_context;
    boost::asio::signal_set signals(signals_context, SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code&, int) {});

    kolvarine::web::Server server(*app, kolvarine::web::ServerOptions{}, std::move(*listener));
    server.start();
    std::cout << "kolvarine-server: http://" << options->host << ":" << server.port()
              << "/ (application directory " << base.string() << ")" << std::endl;
    signals_context.run();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "kolvarine-server: cannot serve on " << options->host << ":" << options->port << ": "
              << e.what() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}
