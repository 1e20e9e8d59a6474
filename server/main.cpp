// kolvarine-server --host H --port P: loads the web application (its whole start-up runs first)
// and serves it over HTTP until the process is told to end (SIGINT/SIGTERM, Ctrl+C).
#include "lib/paths.hpp"
#include "lib/web/server.hpp"
#include "portal/core/app.hpp"

#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>
#include <Poco/Util/ServerApplication.h>

#include <charconv>
#include <iostream>

namespace {

class KolvarineServer : public Poco::Util::ServerApplication {
 protected:
  void defineOptions(Poco::Util::OptionSet& options) override {
    ServerApplication::defineOptions(options);
    options.addOption(
        Poco::Util::Option("host", "", "listening address (default 0.0.0.0)")
            .required(false)
            .repeatable(false)
            .argument("H")
            .callback(Poco::Util::OptionCallback<KolvarineServer>(this, &KolvarineServer::set_host)));
    options.addOption(
        Poco::Util::Option("port", "", "listening port (default 8018)")
            .required(false)
            .repeatable(false)
            .argument("P")
            .callback(Poco::Util::OptionCallback<KolvarineServer>(this, &KolvarineServer::set_port)));
    options.addOption(
        Poco::Util::Option("help", "h", "this text")
            .required(false)
            .callback(Poco::Util::OptionCallback<KolvarineServer>(this, &KolvarineServer::help)));
  }

  int main(const std::vector<std::string>& args) override {
    if (help_) return EXIT_OK;
    if (!args.empty() || port_ < 0) {
      std::cerr << "usage: kolvarine-server [--host H] [--port P]   (P: 1..65535)\n";
      return EXIT_USAGE;
    }
    const auto base = kolvarine::base_dir();
    kolvarine::web::App* app = nullptr;
    try {
      app = &kolvarine::portal::start_app(base);
    } catch (const std::exception& e) {
      std::cerr << "kolvarine-server: start-up failed: " << e.what() << "\n";
      return EXIT_SOFTWARE;
    }
    try {
      kolvarine::web::ServerOptions options;
      options.host = host_;
      options.port = static_cast<std::uint16_t>(port_);
      kolvarine::web::Server server(*app, options);
      server.start();
      std::cout << "kolvarine-server: http://" << host_ << ":" << server.port() << "/ (application directory "
                << base.string() << ")" << std::endl;
      waitForTerminationRequest();
      server.stop();
    } catch (const std::exception& e) {
      std::cerr << "kolvarine-server: cannot serve on " << host_ << ":" << port_ << ": " << e.what() << "\n";
      return EXIT_UNAVAILABLE;
    }
    return EXIT_OK;
  }

 private:
  void set_host(const std::string&, const std::string& value) { host_ = value; }
  void set_port(const std::string&, const std::string& value) {
    int port = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    port_ =
        (ec == std::errc() && end == value.data() + value.size() && port >= 1 && port <= 65535) ? port : -1;
  }
  void help(const std::string&, const std::string&) {
    Poco::Util::HelpFormatter formatter(options());
    formatter.setCommand(commandName());
    formatter.setUsage("[--host H] [--port P]");
    formatter.setHeader("Serves the Kolvarine web application.");
    formatter.format(std::cout);
    help_ = true;
    stopOptionsProcessing();
  }

  std::string host_ = "0.0.0.0";
  int port_ = 8018;
  bool help_ = false;
};

}  // namespace

POCO_SERVER_MAIN(KolvarineServer)
