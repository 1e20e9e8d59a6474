#include "lib/platform/memory.hpp"

#include <cstdlib>  // on glibc systems, defines __GLIBC__

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kolvarine::platform {

void limit_malloc_arenas(int count) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, count);
#else
  (void)count;
#endif
}

}  // namespace kolvarine::platform
