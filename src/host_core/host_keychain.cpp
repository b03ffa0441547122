/*
 * Keeps secret bytes by account under one service name, passing each call to a
 * secrets::SecretStore and turning that store's errors into HostKeychainError. HostSecretDataStore
 * offers the same operations as closures over a HostKeychain, so its users depend on neither
 * class. The store is held by pointer and not owned: it must outlive each keychain and closure
 * made from it.
 */
#include "host_core/host_keychain.h"

#include "platform/secrets/secret_store.h"

namespace tessaran {
namespace {

std::string errorText(HostKeychainError::Case errorCase, std::int32_t status) {
  switch (errorCase) {
    case HostKeychainError::Case::readFailed: return "Keychain read failed: " + std::to_string(status);
    case HostKeychainError::Case::writeFailed: return "Keychain write failed: " + std::to_string(status);
    case HostKeychainError::Case::deleteFailed: return "Keychain delete failed: " + std::to_string(status);
  }
  return {};
}

// Keeps the store's status and notes whether the store itself was unavailable, which the message
// text does not say.
HostKeychainError translated(HostKeychainError::Case errorCase, const secrets::SecretStoreError& error) {
  return HostKeychainError(errorCase, error.status(), error.errorCase() == secrets::SecretStoreError::Case::unavailable);
}

}  // namespace

HostKeychainError::HostKeychainError(Case errorCase, std::int32_t status, bool unavailable)
    : TypedError(errorCase, errorText(errorCase, status)), status_(status), unavailable_(unavailable) {}

HostKeychain::HostKeychain(std::string service) : HostKeychain(std::move(service), secrets::defaultSecretStore()) {}

HostKeychain::HostKeychain(std::string service, secrets::SecretStore& store) : service_(std::move(service)), store_(&store) {}

// Only SecretStoreError is translated, here and in write() and remove(); other exceptions pass
// through unchanged.
std::optional<HostKeychain::Bytes> HostKeychain::read(std::string_view account) const {
  try {
    return store_->read(service_, account);
  } catch (const secrets::SecretStoreError& error) {
    throw translated(HostKeychainError::Case::readFailed, error);
  }
}

void HostKeychain::write(std::span<const std::uint8_t> bytes, std::string_view account) const {
  try {
    store_->write(service_, account, bytes);
  } catch (const secrets::SecretStoreError& error) {
    throw translated(HostKeychainError::Case::writeFailed, error);
  }
}

void HostKeychain::remove(std::string_view account) const {
  try {
    store_->remove(service_, account);
  } catch (const secrets::SecretStoreError& error) {
    throw translated(HostKeychainError::Case::deleteFailed, error);
  }
}

// Unlike the operations above, this does not translate the store's errors.
std::string HostKeychain::location(std::string_view account) const { return store_->itemLocation(service_, account); }

// Gives the generic name both when no location closure is set and when the closure throws a
// standard exception, so callers need no handling of their own.
std::string HostSecretDataStore::locationOf(std::string_view account) const noexcept {
  try {
    if (location) return location(account);
  } catch (const std::exception&) {
    // The generic name then.
  }
  return "the secret store";
}

HostSecretDataStore HostSecretDataStore::keychain(std::string service) {
  return keychain(std::move(service), secrets::defaultSecretStore());
}

HostSecretDataStore HostSecretDataStore::keychain(std::string service, secrets::SecretStore& store) {
  // Each closure keeps its own copy of the service.
  HostKeychain keychain(std::move(service), store);
  // The copies share one store through the pointer, so a write through one closure reaches the
  // store that the others use.
  return HostSecretDataStore{
      .read = [keychain](std::string_view account) { return keychain.read(account); },
      .write = [keychain](std::span<const std::uint8_t> bytes, std::string_view account) { keychain.write(bytes, account); },
      .remove = [keychain](std::string_view account) { keychain.remove(account); },
      .location = [keychain](std::string_view account) { return keychain.location(account); },
  };
}

}  // namespace tessaran
