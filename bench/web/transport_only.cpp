// bench_web_transport PORT: our transport (web::Server with its default options) over an App
// holding only GET /api/ping with the same answer, so the transport's own cost shows apart from
// the application's session layer, middleware and route table.
#include "lib/web/server.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_web_transport PORT\n";
    return 2;
  }
  using namespace kolvarine;
  web::App app;
  app.get("/api/ping",
          [](web::Request&) {
            return web::Response::json(ojson{{"app", "Kolvarine"}, {"version", "1.0"}});
          })
      .never_blocks();
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  web::Server server(app, options);
  server.start();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
