// startownik: starts the Kolvarine server and opens its panel; "startownik --stop" stops it.
#include "startownik/system_platform.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  kolvarine::startownik::SystemPlatform platform;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kolvarine::startownik::run(platform, args);
}
