// Counts what decoding a hostile frame allocates. The global operator new is
// replaced in this executable alone (it forwards to malloc and free, which
// AddressSanitizer still watches), so the count works in every build and the
// module's main test executable keeps the sanitizer's new/delete checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "models/raw_touch_frame_codec.h"

namespace {

std::atomic<bool> recording{false};
std::atomic<std::size_t> allocatedBytes{0};
std::atomic<std::size_t> largestAllocation{0};

void* countedAllocation(std::size_t size) noexcept {
  if (recording) {
    allocatedBytes += size;
    if (size > largestAllocation) largestAllocation = size;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* memory = countedAllocation(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace tessaran {
namespace {

struct Allocations {
  std::size_t bytes = 0;
  std::size_t largest = 0;
};

template <class F>
Allocations allocationsDuring(F body) {
  allocatedBytes = 0;
  largestAllocation = 0;
  recording = true;
  body();
  recording = false;
  return {allocatedBytes, largestAllocation};
}

TEST(RawTouchFrameCodec, AHostileCountCostsNoMemory) {
  // The count itself, so that a replacement the linker dropped cannot pass.
  const auto probe = allocationsDuring([] { ::operator delete(::operator new(4096)); });
  ASSERT_GE(probe.largest, 4096u) << "allocations are not being counted";

  CommandEnvelope envelope{.v = 1, .ts = 0, .udid = "SENDER", .payload = CommandPayload::multiTouch({{}, 0})};
  auto frame = RawTouchFrameCodec::encode(envelope);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 25u);
  (*frame)[23] = 0xff;  // the record count: 65,535
  (*frame)[24] = 0xff;
  frame->resize(frame->size() + 16, 0);  // a little more than a header, far less than 65,535 records
  const std::string receiver = "RECEIVER";
  const auto decoding = allocationsDuring([&] { EXPECT_EQ(RawTouchFrameCodec::decode(*frame, receiver), std::nullopt); });
  EXPECT_LT(decoding.bytes, 1024u);
}

}  // namespace
}  // namespace tessaran
