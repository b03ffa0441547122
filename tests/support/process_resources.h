// process_resources.h: what this test process holds right now (open
// descriptors, threads, live heap bytes), for tests that check a session or
// connection gives back everything it took.
//
// Threads that thread pools keep idle come and go on their own: settle()
// waits until the thread count stays put before a baseline is taken, and
// returnedTo() waits (bounded) until descriptors and threads are back, and
// the heap too when given a slack: a session's last thread ends a moment
// before the objects it was tearing down are freed.
//
//   const auto before = ProcessResources::settle();
//   ... open and close sessions ...
//   const auto after = ProcessResources::returnedTo(before, kHeapSlack);
//   EXPECT_LE(after.descriptors, before.descriptors);
//   EXPECT_LT(after.heapBytes, before.heapBytes + kHeapSlack);
#pragma once

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>

// Live heap bytes under AddressSanitizer (freed blocks in its quarantine do not count).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace tessaran::testing {

struct ProcessResources {
  int descriptors = 0;
  int threads = 0;
  std::size_t heapBytes = 0;

  static int entriesOf(const char* folder) {
    int count = 0;
    if (DIR* directory = opendir(folder)) {
      while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
      }
      closedir(directory);
    }
    return count;
  }

  static std::size_t liveHeapBytes() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
  }

  // The descriptor list's own descriptor is not counted.
  static ProcessResources now() {
    return {entriesOf("/proc/self/fd") - 1, entriesOf("/proc/self/task"), liveHeapBytes()};
  }

  // Once the thread count has not changed for `quiet`, at most `limit`.
  static ProcessResources settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(1000),
                                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto last = now();
    auto stableSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto current = now();
      if (current.threads != last.threads || current.descriptors != last.descriptors) {
        stableSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - stableSince >= quiet) {
        return current;
      }
      last = current;
    }
    return now();
  }

  // Once descriptors and threads are no more than `baseline`'s (and, given
  // `heapSlack`, the heap under the baseline's plus that), at most `limit`.
  static ProcessResources returnedTo(const ProcessResources& baseline, std::optional<std::size_t> heapSlack = {},
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto current = now();
      const bool heapBack = !heapSlack || current.heapBytes < baseline.heapBytes + *heapSlack;
      if ((current.descriptors <= baseline.descriptors && current.threads <= baseline.threads && heapBack) ||
          std::chrono::steady_clock::now() >= end) {
        return current;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

}  // namespace tessaran::testing
