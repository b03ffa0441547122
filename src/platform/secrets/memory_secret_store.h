// memory_secret_store.h: a SecretStore in memory, for tests. It can be told
// to fail the next operations as unavailable or to hand out a corrupt item,
// so callers' handling of each outcome can be checked.
// Built into platform_secrets_testing, which only tests link.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/secrets/secret_store.h"

namespace tessaran::secrets {

class MemorySecretStore final : public SecretStore {
 public:
  std::optional<Bytes> read(std::string_view service, std::string_view account) override;
  void write(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes) override;
  void remove(std::string_view service, std::string_view account) override;
  void removeAll(std::string_view service) override;
  void checkAvailable() override;
  std::string itemLocation(std::string_view service, std::string_view account) const override;

  // Every operation fails as unavailable (locked store) while set.
  void setUnavailable(bool unavailable);
  // Reads of this item fail as corrupt until it is written or removed.
  void markCorrupt(std::string_view service, std::string_view account);

  std::size_t itemCount() const;
  std::size_t writeCount() const;

 private:
  using Key = std::pair<std::string, std::string>;
  void throwIfUnavailable() const;

  mutable std::mutex mutex_;
  std::map<Key, Bytes> items_;  // guarded by mutex_
  std::map<Key, bool> corrupt_;  // guarded by mutex_
  bool unavailable_ = false;     // guarded by mutex_
  std::size_t writes_ = 0;       // guarded by mutex_
};

}  // namespace tessaran::secrets
