#include "base/crypto/keystream_random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tessaran::crypto {

namespace {

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kIVLength = 16;  // ChaCha20's block counter and nonce
// Keystream made at once: one cipher call serves 128 four-byte keys.
constexpr std::size_t kBlockLength = 512;

}  // namespace

struct KeystreamRandom::State {
  SeedSource seedSource;
  EVP_CIPHER_CTX* cipher = nullptr;
  std::array<std::uint8_t, kBlockLength> block{};
  std::size_t position = kBlockLength;  // bytes of `block` already given out
  std::size_t sinceSeed = 0;            // keystream bytes made from the current seed
  std::uint64_t seeds = 0;

  ~State() {
    OPENSSL_cleanse(block.data(), block.size());
    EVP_CIPHER_CTX_free(cipher);
  }

  bool reseed() {
    auto seed = seedSource ? seedSource(kKeyLength + kIVLength) : randomBytes(kKeyLength + kIVLength);
    if (!seed || seed->size() != kKeyLength + kIVLength) return false;
    if (cipher == nullptr) cipher = EVP_CIPHER_CTX_new();
    const bool keyed = cipher != nullptr &&
                       EVP_EncryptInit_ex(cipher, EVP_chacha20(), nullptr, seed->data(), seed->data() + kKeyLength) == 1;
    OPENSSL_cleanse(seed->data(), seed->size());
    if (!keyed) return false;
    sinceSeed = 0;
    ++seeds;
    return true;
  }

  bool refill() {
    if (seeds == 0 || sinceSeed >= kBytesPerSeed) {
      if (!reseed()) return false;
    }
    // The keystream is the encryption of zeros.
    std::array<std::uint8_t, kBlockLength> zeros{};
    int length = 0;
    if (EVP_EncryptUpdate(cipher, block.data(), &length, zeros.data(), static_cast<int>(zeros.size())) != 1 ||
        length != static_cast<int>(kBlockLength)) {
      seeds = 0;  // start over from a fresh seed next time
      return false;
    }
    sinceSeed += kBlockLength;
    position = 0;
    return true;
  }
};

KeystreamRandom::KeystreamRandom(SeedSource seedSource) : state_(std::make_unique<State>()) {
  state_->seedSource = std::move(seedSource);
}

KeystreamRandom::~KeystreamRandom() = default;
KeystreamRandom::KeystreamRandom(KeystreamRandom&&) noexcept = default;
KeystreamRandom& KeystreamRandom::operator=(KeystreamRandom&&) noexcept = default;

bool KeystreamRandom::fill(std::span<std::uint8_t> out) {
  State& state = *state_;
  std::size_t written = 0;
  while (written < out.size()) {
    if (state.position == kBlockLength && !state.refill()) {
      // Nothing half-written reaches the caller.
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return false;
    }
    const std::size_t count = std::min(out.size() - written, kBlockLength - state.position);
    std::memcpy(out.data() + written, state.block.data() + state.position, count);
    // Given-out keystream is not kept.
    std::memset(state.block.data() + state.position, 0, count);
    state.position += count;
    written += count;
  }
  return true;
}

std::uint64_t KeystreamRandom::seedCount() const noexcept { return state_->seeds; }

}  // namespace tessaran::crypto
