// secret_service_store.h: secrets in the desktop's Secret Service (GNOME
// Keyring, KWallet) through libsecret.
//
// Items carry the schema "com.tessaran.Secret" with the attributes "service"
// and "account". A read never unlocks a collection, so it never shows a
// prompt: a locked item reads as unavailable. Every call runs against a
// deadline and is cancelled when the service does not answer in time.
// libsecret's calls are thread-safe; so is this store.
#pragma once

#include <chrono>

#include "platform/secrets/secret_store.h"

namespace tessaran::secrets {

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout = std::chrono::seconds(3));

  // True when a session bus is configured and a secret service answers within
  // `timeout`. Never starts a bus of its own.
  static bool isReachable(std::chrono::milliseconds timeout);

  std::optional<Bytes> read(std::string_view service, std::string_view account) override;
  void write(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes) override;
  void remove(std::string_view service, std::string_view account) override;
  void removeAll(std::string_view service) override;
  void checkAvailable() override;
  std::string itemLocation(std::string_view service, std::string_view account) const override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tessaran::secrets
