// The liveness test of one host: one echo request through the system's ping command, then, when
// that brings no proper reply, a TCP connect to each of a few ports in turn. Used by the live
// discovery source and by device monitoring. Stateless; safe from many threads at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kolvarine::odkrywanie {

// Ports of the fallback test, tried in this order.
inline const std::vector<int> PORTY_ZYJE = {80, 554, 8000, 443};

// What the test runs and how long it waits; the defaults are the production values.
struct ustawienia_zyje {
  // The ping program (looked up in PATH unless it holds a "/"); tests put a fake here.
  std::string ping;
  // The whole ping run, after which the child is killed.
  std::chrono::milliseconds limit_pingu{4000};
  // Each TCP connect of the fallback.
  std::chrono::milliseconds limit_portu{600};

  ustawienia_zyje();
};

// True when the host answered the echo request or accepted a TCP connection on one of `porty`.
// The address goes to the ping command only when it is an IPv4 literal or a plain host name not
// starting with "-" (it comes from device answers and user input); anything else is left to the
// port test. While the loopback guard is on, only 127.0.0.0/8 is probed. Never throws; logs
// nothing.
bool zyje(const std::string& ip, const std::vector<int>& porty = PORTY_ZYJE,
          const ustawienia_zyje& ustawienia = ustawienia_zyje());

}  // namespace kolvarine::odkrywanie
