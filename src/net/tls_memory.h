// tls_memory.h: OpenSSL's heap memory, kept per thread for its next use.
//
// A TLS handshake allocates and frees a hundred or so blocks, a few dozen of
// one size in a row. glibc's per-thread cache keeps seven of a size and none
// larger than 1 KiB; the rest go to the arena under its lock, which a process
// of several threads takes for real. Blocks of up to 64 KiB are kept here
// instead, per thread, in sizes a quarter of a power of two apart (at most a
// quarter wasted), within a budget per thread; past it, and for larger
// blocks, glibc serves as before. A block freed on another thread than the
// one that allocated it joins that thread's cache. A thread that ends gives
// its blocks back.
//
//   installTLSMemory();  // first thing in main, before OpenSSL allocates anything
#pragma once

#include <cstddef>

namespace tessaran {

// OpenSSL allocates through the per-thread cache from here on. False when
// OpenSSL allocated already (its allocator can no longer change) or in a
// build with AddressSanitizer, which is to see every block OpenSSL uses.
bool installTLSMemory();

namespace tls_memory {

// The allocator's own operations, as OpenSSL calls them (a block from
// allocate() goes back through release() or resize(), on any thread).
void* allocate(std::size_t size);
void* resize(void* block, std::size_t size);
void release(void* block);
// Blocks this thread keeps for their next use, and their bytes.
std::size_t cachedBlocks();
std::size_t cachedBytes();

}  // namespace tls_memory

}  // namespace tessaran
