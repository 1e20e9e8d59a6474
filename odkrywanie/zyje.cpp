#include "odkrywanie/zyje.hpp"

#include "lib/net/guard.hpp"
#include "lib/net/tcp.hpp"
#include "lib/platform/netinfo.hpp"
#include "lib/platform/process.hpp"

namespace kolvarine::odkrywanie {

ustawienia_zyje::ustawienia_zyje() : ping(platform::default_ping_program()) {}

namespace {

bool odpowiada_na_ping(const std::string& ip, const ustawienia_zyje& u) {
  // With the guard on, only a loopback literal may be pinged: the command resolves names itself,
  // out of the guard's sight.
  if (!net::destination_allowed(ip)) return false;
  const std::vector<std::string> argv = platform::ping_argv(u.ping, ip);
  if (argv.empty()) return false;
  return platform::ping_answered(platform::run_process(argv, platform::ping_options(u.limit_pingu)));
}

}  // namespace

bool zyje(const std::string& ip, const std::vector<int>& porty, const ustawienia_zyje& ustawienia) {
  try {
    if (odpowiada_na_ping(ip, ustawienia)) return true;
    for (int port : porty) {
      if (net::tcp_port_open(ip, port, ustawienia.limit_portu)) return true;
    }
  } catch (...) {
    // Nothing of the test reaches the caller (allocation failures included): no answer.
  }
  return false;
}

}  // namespace kolvarine::odkrywanie
