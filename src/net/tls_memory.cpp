#include "net/tls_memory.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tessaran {

namespace tls_memory {

namespace {

// Before each block: its size class. 16 bytes keep the block as aligned as
// malloc's own.
struct Header {
  std::uint32_t sizeClass;
  std::uint32_t unused;
  std::uint64_t reserved;
};
static_assert(sizeof(Header) == 16);

constexpr std::size_t kLargest = 64 * 1024;           // larger blocks are glibc's alone
constexpr std::size_t kClasses = 49;                   // 16 bytes, then four sizes per power of two up to kLargest
constexpr std::uint32_t kUncached = 0xffffffff;
constexpr std::size_t kBudget = 1024 * 1024;           // bytes one thread keeps at most

// The class of a block of `size` bytes: 0 up to 16, then the quarter steps
// 20, 24, 28, 32, 40, 48, 56, 64, 80, ... 65,536.
std::uint32_t classOf(std::size_t size) {
  if (size <= 16) return 0;
  const std::size_t last = size - 1;
  const int octave = std::bit_width(last) - 1;     // 4 and up
  const std::size_t step = last >> (octave - 2);   // 4 to 7
  return static_cast<std::uint32_t>((octave - 4) * 4 + (step - 4) + 1);
}

constexpr std::size_t capacityFormula(std::uint32_t sizeClass) {
  if (sizeClass == 0) return 16;
  const std::size_t octave = (sizeClass - 1) / 4 + 4;
  const std::size_t step = (sizeClass - 1) % 4 + 4;
  return (step + 1) << (octave - 2);
}

// Of one class, how many blocks a thread keeps: up to a quarter of the
// budget, so that no one size takes it all. Fewer fall short under many
// connections: a loop finishes and starts connections by the dozen, and each
// holds blocks of one size by the dozen while it lasts (sixteen locks of
// 56 bytes a TLS connection), so what it gives back at once is what the next
// ones take. With 64 of a small size kept, a third of those locks went to
// glibc at 128 connections a thread.
constexpr std::size_t keptOf(std::size_t capacity) { return kBudget / 4 / capacity; }
static_assert(kBudget / 4 / 16 <= 0xffff, "a class's count fits its counter");

// Each class's capacity and how many of it are kept, looked up: every release
// asks both, and working the count out took a 64-bit division each time.
struct ClassTable {
  std::uint32_t capacity[kClasses];
  std::uint16_t kept[kClasses];
};
constexpr ClassTable kClassTable = [] {
  ClassTable table{};
  for (std::uint32_t sizeClass = 0; sizeClass < kClasses; ++sizeClass) {
    table.capacity[sizeClass] = static_cast<std::uint32_t>(capacityFormula(sizeClass));
    table.kept[sizeClass] = static_cast<std::uint16_t>(keptOf(capacityFormula(sizeClass)));
  }
  return table;
}();
static_assert(kClassTable.capacity[kClasses - 1] == kLargest, "the last class holds the largest block kept");

std::size_t capacityOf(std::uint32_t sizeClass) { return kClassTable.capacity[sizeClass]; }

struct FreeBlock {
  FreeBlock* next;
};

// Trivial, so that it needs no guard on each use; what a thread kept goes
// back to glibc when the thread ends (Drain), and a block freed on it after
// that goes there at once.
struct Cache {
  FreeBlock* heads[kClasses];
  std::uint16_t counts[kClasses];  // at most keptOf(16)
  std::size_t bytes;
  bool draining;  // registered to give its blocks back at the thread's end
  bool closed;    // the thread is ending: nothing is kept any more
};
thread_local Cache cache{};

Header* headerOf(void* block) { return reinterpret_cast<Header*>(static_cast<char*>(block) - sizeof(Header)); }
void* blockOf(Header* header) { return reinterpret_cast<char*>(header) + sizeof(Header); }

void drain(Cache& kept) {
  for (std::size_t sizeClass = 0; sizeClass < kClasses; ++sizeClass) {
    while (FreeBlock* block = kept.heads[sizeClass]) {
      kept.heads[sizeClass] = block->next;
      std::free(headerOf(block));
    }
    kept.counts[sizeClass] = 0;
  }
  kept.bytes = 0;
}

struct Drain {
  ~Drain() {
    drain(cache);
    cache.closed = true;
  }
};

void drainAtThreadEnd() {
  static thread_local Drain atEnd;
  (void)atEnd;
}

void* fresh(std::uint32_t sizeClass, std::size_t size) {
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) return nullptr;
  header->sizeClass = sizeClass;
  return blockOf(header);
}

std::size_t usableSize(Header* header) {
  if (header->sizeClass != kUncached) return capacityOf(header->sizeClass);
  return ::malloc_usable_size(header) - sizeof(Header);
}

}  // namespace

void* allocate(std::size_t size) {
  if (size > kLargest) return fresh(kUncached, size);
  const std::uint32_t sizeClass = classOf(size);
  Cache& kept = cache;
  if (FreeBlock* block = kept.heads[sizeClass]) {
    // Reading the head's link is where the time goes: a block kept since
    // its connection ended is rarely still in the CPU's cache. The next head
    // is fetched now, for the next block of this size, which a handshake
    // usually asks for soon after (for writing, as its caller will).
    FreeBlock* next = block->next;
    kept.heads[sizeClass] = next;
    if (next != nullptr) __builtin_prefetch(next, 1);
    --kept.counts[sizeClass];
    kept.bytes -= capacityOf(sizeClass);
    return block;
  }
  return fresh(sizeClass, capacityOf(sizeClass));
}

void release(void* block) {
  if (block == nullptr) return;
  Header* header = headerOf(block);
  const std::uint32_t sizeClass = header->sizeClass;
  Cache& kept = cache;
  if (sizeClass == kUncached || kept.closed) {
    std::free(header);
    return;
  }
  const std::size_t capacity = capacityOf(sizeClass);
  if (kept.counts[sizeClass] >= kClassTable.kept[sizeClass] || kept.bytes + capacity > kBudget) {
    std::free(header);
    return;
  }
  if (!kept.draining) {
    kept.draining = true;
    drainAtThreadEnd();
  }
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = kept.heads[sizeClass];
  kept.heads[sizeClass] = freed;
  ++kept.counts[sizeClass];
  kept.bytes += capacity;
}

void* resize(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  if (size == 0) {
    release(block);
    return nullptr;
  }
  Header* header = headerOf(block);
  if (header->sizeClass == kUncached && size > kLargest) {
    auto* moved = static_cast<Header*>(std::realloc(header, sizeof(Header) + size));
    return moved != nullptr ? blockOf(moved) : nullptr;
  }
  if (header->sizeClass != kUncached && size <= kLargest && classOf(size) == header->sizeClass) return block;
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;  // the old block stays, as realloc leaves it
  std::memcpy(moved, block, std::min(size, usableSize(header)));
  release(block);
  return moved;
}

std::size_t cachedBlocks() {
  std::size_t blocks = 0;
  for (const auto count : cache.counts) blocks += count;
  return blocks;
}
std::size_t cachedBytes() { return cache.bytes; }

}  // namespace tls_memory

bool installTLSMemory() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return CRYPTO_set_mem_functions([](std::size_t size, const char*, int) { return tls_memory::allocate(size); },
                                  [](void* block, std::size_t size, const char*, int) {
                                    return tls_memory::resize(block, size);
                                  },
                                  [](void* block, const char*, int) { tls_memory::release(block); }) == 1;
#endif
}

}  // namespace tessaran
