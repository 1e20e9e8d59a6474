/*
 * Implements SQLite's memory methods with per-thread lists of freed small blocks in front of
 * malloc. release puts a block on the list for its size and allocate takes it back from there,
 * without a lock since the lists are thread-local. The size in the header picks the list and tells
 * small blocks from large ones, so it must stay intact while a block is cached.
 */
#include "lib/sqlite/engine_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kolvarine::sqlite {

namespace {

constexpr std::size_t kHeader = 16;
constexpr std::size_t kGranule = 16;
constexpr std::size_t kSmallLimit = 4096;
constexpr std::size_t kClasses = kSmallLimit / kGranule;
constexpr std::size_t kThreadCacheBytes = 256 * 1024;

// The link lies in the block's own payload, leaving the header before it untouched.
struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so reaching it costs no guard, and in the initial-exec model (the library
// is loaded with the program, never opened later), so no lookup call either; `closed` once the
// thread's exit has emptied it (a block freed after that goes back to malloc).
struct ThreadCache {
  // Indexed by size / 16, from 1 to 256; slot 0 stays empty because the smallest block is 16
  // bytes.
  FreeBlock* lists[kClasses + 1];
  std::size_t bytes;
  bool registered;
  bool closed;
};
#if defined(__ELF__)
#define KOLVARINE_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#else
#define KOLVARINE_TLS_INITIAL_EXEC
#endif
constinit thread_local ThreadCache t_cache KOLVARINE_TLS_INITIAL_EXEC{};

void drain(ThreadCache& c) {
  for (FreeBlock*& head : c.lists) {
    while (head) {
      FreeBlock* b = head;
      head = b->next;
      std::free(reinterpret_cast<char*>(b) - kHeader);
    }
  }
  c.bytes = 0;
}

// Empties the thread's cache when the thread ends.
struct Drainer {
  ~Drainer() {
    drain(t_cache);
    t_cache.closed = true;
  }
};

std::size_t& size_of_block(void* p) {
  return *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - kHeader);
}

// 17 becomes 32 and 4097 becomes 4104, so a request above the limit never rounds into a small
// class.
std::size_t rounded(std::size_t n) {
  return n <= kSmallLimit ? (n + kGranule - 1) / kGranule * kGranule : (n + 7) / 8 * 8;
}

void* with_header(void* raw, std::size_t size) {
  if (!raw) return nullptr;
  *static_cast<std::size_t*>(raw) = size;
  return static_cast<char*>(raw) + kHeader;
}

void* allocate(int n) {
  const std::size_t size = rounded(static_cast<std::size_t>(n > 0 ? n : 1));
  if (size <= kSmallLimit) {
    FreeBlock*& head = t_cache.lists[size / kGranule];
    // A cached block still carries its size, so no header is written. After the thread's drain the
    // lists are empty and malloc serves the request.
    if (FreeBlock* b = head) {
      head = b->next;
      t_cache.bytes -= size;
      return b;
    }
  }
  return with_header(std::malloc(kHeader + size), size);
}

void release(void* p) {
  if (!p) return;
  const std::size_t size = size_of_block(p);
  ThreadCache& c = t_cache;
  if (size <= kSmallLimit && !c.closed && c.bytes + size <= kThreadCacheBytes) {
    // The first cached block constructs the Drainer, which registers its destructor for the
    // thread's exit.
    if (!c.registered) {
      c.registered = true;
      static thread_local Drainer drainer;
      (void)drainer;
    }
    auto* b = static_cast<FreeBlock*>(p);
    b->next = c.lists[size / kGranule];
    c.lists[size / kGranule] = b;
    c.bytes += size;
    return;
  }
  std::free(static_cast<char*>(p) - kHeader);
}

int block_size(void* p) { return p ? static_cast<int>(size_of_block(p)) : 0; }

// Requests of 20 and 30 bytes both round to 32, so such a change keeps the block. On failure the
// result is null and the old block stays valid, as with realloc.
void* reallocate(void* p, int n) {
  const std::size_t old_size = size_of_block(p);
  const std::size_t size = rounded(static_cast<std::size_t>(n > 0 ? n : 1));
  if (size == old_size) return p;
  if (old_size > kSmallLimit && size > kSmallLimit) {
    return with_header(std::realloc(static_cast<char*>(p) - kHeader, kHeader + size), size);
  }
  void* fresh = allocate(n);
  if (!fresh) return nullptr;
  std::memcpy(fresh, p, std::min(old_size, size));
  release(p);
  return fresh;
}

int roundup(int n) { return static_cast<int>(rounded(static_cast<std::size_t>(n > 0 ? n : 1))); }
int init(void*) { return SQLITE_OK; }
void shutdown(void*) {}

}  // namespace

const sqlite3_mem_methods& engine_memory_methods() {
  static const sqlite3_mem_methods methods{allocate, release, reallocate, block_size,
                                           roundup,  init,    shutdown,   nullptr};
  return methods;
}

}  // namespace kolvarine::sqlite
