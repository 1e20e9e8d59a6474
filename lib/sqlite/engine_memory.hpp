// The engine's memory. A connection reads and parses the whole schema when it first runs a
// statement and frees it all when it closes: about a thousand small blocks for each db block, and
// the engine as built here has no per-connection lookaside memory to take them from. So small
// blocks (up to 4 KB, in 16-byte steps) come from a cache of freed blocks of the calling thread
// (at most 256 KB a thread, emptied when the thread ends), the rest from malloc. A block freed on
// another thread goes to that thread's cache. Each block carries its size in a 16-byte header,
// which keeps malloc's alignment.
#pragma once

#include <sqlite3.h>

namespace kolvarine::sqlite {

// The allocator for sqlite3_config(SQLITE_CONFIG_MALLOC, ...), set once before the engine starts.
const sqlite3_mem_methods& engine_memory_methods();

}  // namespace kolvarine::sqlite
