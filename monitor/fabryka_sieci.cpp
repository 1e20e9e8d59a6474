// The source that scheduled scans use: the live network source with its default time-out.
#include "monitor/detail.hpp"
#include "monitor/zrodlo_sieci.hpp"

namespace kolvarine::monitor {

FabrykaZrodla detail::fabryka_sieci() {
  return []() -> std::unique_ptr<ZrodloMonitora> { return std::make_unique<ZrodloSieci>(); };
}

}  // namespace kolvarine::monitor
