// keystream_random.h: many small unpredictable values from one seed. A
// ChaCha20 keystream keyed from the system's generator (randomBytes), keyed
// afresh after every kBytesPerSeed bytes. For values that must be
// unpredictable to anyone watching but are too small and too many to cost a
// call into the system's generator each, such as WebSocket masking keys.
//
// Not thread-safe: one owner (a connection, a thread) per generator.
//
//   crypto::KeystreamRandom random;
//   std::array<std::uint8_t, 4> key;
//   if (!random.fill(key)) ...  // the system's generator failed while seeding
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/crypto/crypto.h"

namespace tessaran::crypto {

class KeystreamRandom {
 public:
  // Gives `count` seed bytes, or nothing when the source fails.
  using SeedSource = std::function<std::optional<Bytes>(std::size_t count)>;

  static constexpr std::size_t kBytesPerSeed = std::size_t{1} << 20;

  // Without a source, seeds come from randomBytes. Nothing is drawn before the first fill.
  explicit KeystreamRandom(SeedSource seedSource = {});
  ~KeystreamRandom();
  KeystreamRandom(KeystreamRandom&&) noexcept;
  KeystreamRandom& operator=(KeystreamRandom&&) noexcept;

  // Fills `out` with the next keystream bytes, seeding first when needed.
  // False, with `out` left alone, when the seed source fails; the next call tries again.
  bool fill(std::span<std::uint8_t> out);

  // How many seeds have been drawn.
  std::uint64_t seedCount() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaran::crypto
