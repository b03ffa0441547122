// default_secret_store.h: the process's secret store, choosing between the
// Secret Service and the file store.
//
// When the Secret Service answered at start, items go there, and the file
// store keeps a marker (no secret) for each. A later run without a reachable
// service then reads such an item as unavailable instead of as missing, so no
// caller mistakes "the keyring is not running" for "there is no secret" and
// regenerates what depends on it. Items found only in the file store are
// still read, which carries secrets over from a run without the service.
#pragma once

#include <memory>

#include "platform/secrets/file_secret_store.h"
#include "platform/secrets/secret_store.h"

namespace tessaran::secrets {

class SystemSecretStore final : public SecretStore {
 public:
  // `service` is null when no Secret Service answered.
  SystemSecretStore(std::unique_ptr<SecretStore> service, FileSecretStore files);

  std::optional<Bytes> read(std::string_view service, std::string_view account) override;
  void write(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes) override;
  void remove(std::string_view service, std::string_view account) override;
  void removeAll(std::string_view service) override;
  void checkAvailable() override;
  // The Secret Service's item, unless the item is a file of the file store.
  std::string itemLocation(std::string_view service, std::string_view account) const override;

  bool usesSecretService() const { return service_ != nullptr; }

 private:
  void throwIfKeptElsewhere(std::string_view service, std::string_view account);

  std::unique_ptr<SecretStore> service_;
  FileSecretStore files_;
};

}  // namespace tessaran::secrets
