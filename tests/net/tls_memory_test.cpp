#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "net/tls_memory.h"

namespace tessaran {
namespace {

using namespace tls_memory;

void fill(void* block, std::size_t size, std::uint8_t seed) {
  auto* bytes = static_cast<std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
}

bool holds(const void* block, std::size_t size, std::uint8_t seed) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// `count` blocks from this thread's cache, the i-th of `size + i * step` bytes.
std::vector<void*> allocateEach(std::size_t count, std::size_t size, std::size_t step = 0) {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(allocate(size + i * step));
  return blocks;
}

void releaseAll(const std::vector<void*>& blocks) {
  for (void* block : blocks) release(block);
}

// Every size is served whole and aligned as malloc's; a block of up to
// 64 KiB is kept once freed and serves the next block of its size class,
// a larger one goes back at once.
TEST(TLSMemory, BlocksAreKeptForTheNextOfTheirSize) {
  struct Case {
    std::size_t size;
    std::size_t sameClass;  // another size served by a kept block of `size`
    bool kept;
  };
  const Case cases[] = {
      {0, 16, true},         {1, 16, true},          {17, 20, true},         {21, 24, true},
      {1000, 1024, true},    {1025, 1200, true},     {16709, 18000, true},   {65536, 57345, true},
      {65537, 65537, false}, {300000, 300000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* block = allocate(c.size);
    ASSERT_NE(block, nullptr);
    const std::size_t blocks = cachedBlocks();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    fill(block, c.size, 3);
    EXPECT_TRUE(holds(block, c.size, 3));
    release(block);
    EXPECT_EQ(cachedBlocks(), blocks + (c.kept ? 1 : 0));
    void* again = allocate(c.sameClass);
    if (c.kept) {
      EXPECT_EQ(again, block);
    }
    EXPECT_EQ(cachedBlocks(), blocks);
    fill(again, c.sameClass, 5);
    release(again);
  }
}

// A resized block keeps its bytes, growing or shrinking, within its size
// class, across classes, and into and out of the sizes glibc serves alone.
TEST(TLSMemory, ResizingKeepsTheBytes) {
  const std::size_t steps[] = {5, 18, 19, 700, 70000, 200000, 1500, 64, 3};
  void* block = resize(nullptr, 1);
  ASSERT_NE(block, nullptr);
  fill(block, 1, 9);
  std::size_t size = 1;
  for (const std::size_t next : steps) {
    SCOPED_TRACE(next);
    block = resize(block, next);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(holds(block, std::min(size, next), 9));
    fill(block, next, 9);
    size = next;
  }
  EXPECT_EQ(resize(block, 0), nullptr);  // freed
}

// What one thread keeps is bounded: of one size, a quarter of its 1 MiB
// budget, and 1 MiB in all. A block freed on another thread joins that
// thread's blocks, which go back to glibc when it ends (a leak checker sees
// any that did not).
TEST(TLSMemory, WhatAThreadKeepsIsBoundedAndGoesWithIt) {
  constexpr std::size_t kBudget = 1024 * 1024;
  std::size_t keptLarge = 0;
  std::size_t keptBytes = 0;
  std::size_t keptSmallBytes = 0;
  std::thread large([&] {
    releaseAll(allocateEach(200, 60000));
    keptLarge = cachedBlocks();
    releaseAll(allocateEach(2000, 1000, 30));
    keptBytes = cachedBytes();
  });
  large.join();
  std::thread small([&] {
    releaseAll(allocateEach(8000, 48));
    keptSmallBytes = cachedBytes();
  });
  small.join();
  EXPECT_EQ(keptLarge, 4u);  // 64 KiB each
  EXPECT_LE(keptBytes, kBudget);
  EXPECT_LE(keptSmallBytes, kBudget / 4);
  EXPECT_GT(keptSmallBytes, kBudget / 4 - 48);

  std::vector<void*> handed;
  std::thread allocating([&] {
    for (int i = 0; i < 100; ++i) handed.push_back(allocate(48));
  });
  allocating.join();
  std::size_t keptThere = 0;
  std::size_t afterOne = 0;
  std::thread other([&] {
    for (void* block : handed) release(block);
    keptThere = cachedBlocks();
    // Its blocks serve its own next allocations.
    void* block = allocate(48);
    afterOne = cachedBlocks();
    release(block);
  });
  other.join();
  EXPECT_EQ(keptThere, 100u);
  EXPECT_EQ(afterOne, 99u);
}

// A loop's connections give back blocks of one size by the thousand at once
// (each TLS connection holds sixteen locks of 56 bytes) and the next ones
// take as many: all of them come from the thread's cache, none from glibc.
TEST(TLSMemory, WhatManyConnectionsGiveBackServesTheNext) {
  constexpr std::size_t kLocks = 16 * 128;
  std::size_t kept = 0;
  bool sameBlocks = false;
  std::thread loop([&] {
    auto first = allocateEach(kLocks, 56);
    releaseAll(first);
    kept = cachedBlocks();
    auto next = allocateEach(kLocks, 56);
    std::sort(first.begin(), first.end());
    std::sort(next.begin(), next.end());
    sameBlocks = next == first;
    releaseAll(next);
  });
  loop.join();
  EXPECT_EQ(kept, kLocks);
  EXPECT_TRUE(sameBlocks);
}

}  // namespace
}  // namespace tessaran
