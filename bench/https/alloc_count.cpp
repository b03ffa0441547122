// alloc_count.cpp: an LD_PRELOAD library that counts a process's heap
// allocations, for scripts/bench-https (BENCH_ALLOCATIONS=1) to compare what
// one request costs in the host and in the reference server.
//
// The counts live in a shared file mapping named by TESSARAN_ALLOC_COUNTS, so
// that processes forked after start-up (a server's workers) add to the same
// counts and a reader (tessaran_https_load --alloc-counts FILE) takes them at
// any moment. The file holds kAllocCountFields little-endian 64-bit counters:
// allocations (malloc, calloc, realloc, memalign and their kin), frees of a
// block, and the bytes asked for.
//
//   TESSARAN_ALLOC_COUNTS=/tmp/counts LD_PRELOAD=.../libtessaran_alloc_count.so server ...
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::size_t kAllocCountFields = 3;

std::uint64_t* counts;  // null until the mapping is made, and when there is none

}  // namespace

extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);

__attribute__((constructor)) static void openCounts() {
  const char* path = std::getenv("TESSARAN_ALLOC_COUNTS");
  if (path == nullptr) return;
  const int descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  const std::size_t size = kAllocCountFields * sizeof(std::uint64_t);
  if (ftruncate(descriptor, static_cast<off_t>(size)) == 0) {
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped != MAP_FAILED) counts = static_cast<std::uint64_t*>(mapped);
  }
  close(descriptor);
}

static void countAllocation(std::size_t size) {
  std::uint64_t* const into = counts;
  if (into == nullptr) return;
  __atomic_fetch_add(&into[0], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&into[2], size, __ATOMIC_RELAXED);
}

static void countFree(void* block) {
  std::uint64_t* const into = counts;
  if (into == nullptr || block == nullptr) return;
  __atomic_fetch_add(&into[1], 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) noexcept {
  countAllocation(size);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  countAllocation(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept {
  // A realloc is a new block for the allocator's purposes; growing in place
  // still costs the call.
  countAllocation(size);
  return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
  countAllocation(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

void free(void* block) noexcept {
  countFree(block);
  __libc_free(block);
}

}  // extern "C"
