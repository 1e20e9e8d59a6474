#pragma once

namespace kolvarine::platform {

// Lets the threads of the process share at most `count` malloc arenas (glibc; elsewhere nothing).
// Call it first thing in main(), before any thread starts. Without a bound, glibc gives each busy
// thread an arena of its own, and every arena keeps the size of the largest answer its thread
// built.
void limit_malloc_arenas(int count);

}  // namespace kolvarine::platform
