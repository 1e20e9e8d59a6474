// The source that scheduled scans use.
#include "monitor/detail.hpp"

namespace kolvarine::monitor {

FabrykaZrodla detail::fabryka_sieci() { return {}; }

}  // namespace kolvarine::monitor
