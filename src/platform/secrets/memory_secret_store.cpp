/*
 * Keeps secrets in a map and fails on demand. The operations that read or change items lock the
 * mutex, then call throwIfUnavailable(), and only then touch the maps, so a refused call changes
 * nothing. The test controls and counters lock too but skip that check, so they still work while
 * the store is set unavailable.
 */
#include "platform/secrets/memory_secret_store.h"

namespace tessaran::secrets {

// The caller must already hold mutex_; it is not recursive, so locking it again here would be an
// error.
void MemorySecretStore::throwIfUnavailable() const {
  if (unavailable_) throw SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusLocked, "secret store is locked");
}

std::optional<Bytes> MemorySecretStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  throwIfUnavailable();
  Key key{std::string(service), std::string(account)};
  // Checked before the lookup, so a marked item reads as corrupt even if it was never written.
  if (corrupt_.contains(key)) throw SecretStoreError(SecretStoreError::Case::corrupt, SecretStoreError::kStatusCorrupt, "secret item is corrupt");
  auto found = items_.find(key);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void MemorySecretStore::write(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  throwIfUnavailable();
  Key key{std::string(service), std::string(account)};
  corrupt_.erase(key);
  items_[key] = Bytes(bytes.begin(), bytes.end());
  // Counts successful writes, overwrites included: writing one item twice gives writeCount() 2 and
  // itemCount() 1.
  ++writes_;
}

void MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  throwIfUnavailable();
  Key key{std::string(service), std::string(account)};
  corrupt_.erase(key);
  items_.erase(key);
}

void MemorySecretStore::removeAll(std::string_view service) {
  std::lock_guard lock(mutex_);
  throwIfUnavailable();
  // item.first is the key, and its own first is the service.
  std::erase_if(items_, [&](const auto& item) { return item.first.first == service; });
  std::erase_if(corrupt_, [&](const auto& item) { return item.first.first == service; });
}

void MemorySecretStore::checkAvailable() {
  std::lock_guard lock(mutex_);
  throwIfUnavailable();
}

std::string MemorySecretStore::itemLocation(std::string_view, std::string_view) const { return "the test's memory"; }

void MemorySecretStore::setUnavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void MemorySecretStore::markCorrupt(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // Only the key's presence matters; the stored bytes stay in items_ and still count in
  // itemCount().
  corrupt_[Key{std::string(service), std::string(account)}] = true;
}

std::size_t MemorySecretStore::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t MemorySecretStore::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace tessaran::secrets
