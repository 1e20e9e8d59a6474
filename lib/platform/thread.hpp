// Naming the calling thread for the system's tools.
#pragma once

#include <string>

namespace kolvarine::platform {

// Names the calling thread as the system's tools show it (at most 15 bytes on Linux, longer
// names are cut). Best effort: a refusal is ignored.
void set_current_thread_name(const std::string& name);

}  // namespace kolvarine::platform
