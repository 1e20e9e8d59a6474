// kolvarine-server --host H --port P: the host program of the web application.
#include "lib/paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string host = "0.0.0.0";
  int port = 8018;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
      host = argv[++i];
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kolvarine-server [--host H] [--port P]\n");
      return 2;
    }
  }
  std::printf("kolvarine-server: application directory %s, %s:%d (the web layer is not built yet)\n",
              kolvarine::base_dir().string().c_str(), host.c_str(), port);
  return 0;
}
