/*
 * Splits secrets between two stores: the Secret Service when service_ is set, the files otherwise.
 * The choice is made once, when defaultSecretStore() first builds the object, and holds for the
 * life of the process. With the service in use, the files are a fallback for reads and hold the
 * markers. Without it, throwIfKeptElsewhere() turns a marked item into an error.
 */
#include "platform/secrets/default_secret_store.h"

#include "platform/secrets/secret_service_store.h"

namespace tessaran::secrets {

SystemSecretStore::SystemSecretStore(std::unique_ptr<SecretStore> service, FileSecretStore files)
    : service_(std::move(service)), files_(std::move(files)) {}

void SystemSecretStore::throwIfKeptElsewhere(std::string_view service, std::string_view account) {
  if (files_.isMarkedElsewhere(service, account)) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusServiceUnreachable,
                           "secret is kept in the Secret Service, which is not reachable");
  }
}

std::optional<Bytes> SystemSecretStore::read(std::string_view service, std::string_view account) {
  if (service_) {
    if (auto bytes = service_->read(service, account)) return bytes;
    // Reached only when the service returned no item; an exception from it passes through and is
    // not hidden by a file copy.
    return files_.read(service, account);
  }
  if (auto bytes = files_.read(service, account)) return bytes;
  throwIfKeptElsewhere(service, account);
  return std::nullopt;
}

void SystemSecretStore::write(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes) {
  if (service_) {
    // The order keeps a value at each step: if this throws, file and marker are untouched; if
    // marking throws, the old file remains, but read() already prefers the service.
    service_->write(service, account, bytes);
    files_.markElsewhere(service, account);
    files_.remove(service, account);  // an older copy would only go stale
    return;
  }
  // Writing here while the real item sits in the unreachable service would
  // leave two different values; refuse until the service is back.
  throwIfKeptElsewhere(service, account);
  files_.write(service, account, bytes);
}

void SystemSecretStore::remove(std::string_view service, std::string_view account) {
  if (service_) {
    service_->remove(service, account);
    files_.remove(service, account);
    // The marker goes last: if a removal above throws, a later run without the service still
    // reports the item as unavailable.
    files_.clearMark(service, account);
    return;
  }
  throwIfKeptElsewhere(service, account);
  files_.remove(service, account);
}

void SystemSecretStore::removeAll(std::string_view service) {
  if (service_) {
    service_->removeAll(service);
    files_.removeAll(service);
    return;
  }
  // Items kept in the unreachable service would outlive a reported success.
  if (files_.hasMarksOf(service)) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusServiceUnreachable,
                           "secret kept in the Secret Service, which is not reachable");
  }
  files_.removeAll(service);
}

void SystemSecretStore::checkAvailable() {
  if (service_) service_->checkAvailable();
  // Needed even with the service, since write() also leaves a marker in the folder.
  files_.checkAvailable();
}

std::string SystemSecretStore::itemLocation(std::string_view service, std::string_view account) const {
  // An item carried over from a run without the service is still read from its file.
  std::error_code error;
  if (service_ && !std::filesystem::exists(files_.itemPath(service, account), error)) {
    return service_->itemLocation(service, account);
  }
  return files_.itemLocation(service, account);
}

SecretStore& defaultSecretStore() {
  static SystemSecretStore store = [] {
    std::unique_ptr<SecretStore> service;
    // Asked once per process, so a service that starts later is not used until the next run.
    if (SecretServiceStore::isReachable(std::chrono::seconds(2))) service = std::make_unique<SecretServiceStore>();
    return SystemSecretStore(std::move(service), FileSecretStore(FileSecretStore::defaultFolder()));
  }();
  return store;
}

}  // namespace tessaran::secrets
