#include "host_core/host_pairing_persistence.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/crypto/aes_gcm.h"
#include "base/crypto/crypto.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "host_core/process_output_sanitizer.h"
#include "logging/log.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

constexpr std::string_view kMagic = "TSP1";
constexpr std::size_t kKeySize = 32;

using Bytes = std::vector<std::uint8_t>;

// A key that cannot be read for now; the load and save report it as unavailable.
struct KeyUnavailable {
  std::string description;
};

struct Context {
  std::filesystem::path url;
  std::string account;
  std::filesystem::path legacyKeyURL;
  HostSecretDataStore secretStore;
  HostPairingPersistence::ErrorReporter reportError;

  std::mutex mutex;
  // Set when a load found a file it could not use; the next save moves it aside.
  bool moveAsideBeforeSave = false;  // guarded by mutex

  void report(const std::string& message) const {
    if (reportError) reportError(message);
  }
};

template <class Operation>
void ignoringFailure(Operation operation) noexcept {
  try {
    operation();
  } catch (...) {
  }
}

// The key's bytes from the secret store, or nothing; a wrong-sized or corrupt
// item is logged, deleted and treated as missing.
std::optional<Bytes> loadSymmetricKeyData(Context& context) {
  std::optional<Bytes> bytes;
  try {
    bytes = context.secretStore.read(context.account);
  } catch (const HostKeychainError& error) {
    if (error.isUnavailable()) throw KeyUnavailable{error.what()};
    bytes = Bytes{};  // corrupt: the same as an invalid item
  }
  if (bytes && bytes->size() != kKeySize) {
    context.report("pairing keychain item invalid; regenerating encrypted pairing state");
    ignoringFailure([&] { context.secretStore.remove(context.account); });
    return std::nullopt;
  }
  return bytes;
}

std::optional<Bytes> loadLegacySymmetricKeyData(Context& context) {
  std::optional<Bytes> bytes;
  try {
    bytes = files::readFile(context.legacyKeyURL);
  } catch (const std::system_error& error) {
    throw KeyUnavailable{error.what()};
  }
  if (!bytes) return std::nullopt;
  if (bytes->size() != kKeySize) {
    context.report("pairing key file invalid; regenerating encrypted pairing state");
    ignoringFailure([&] { files::removeFile(context.legacyKeyURL); });
    return std::nullopt;
  }
  return bytes;
}

void storeKey(Context& context, const Bytes& key) {
  try {
    context.secretStore.write(key, context.account);
  } catch (const HostKeychainError& error) {
    throw KeyUnavailable{error.what()};
  }
}

Bytes loadOrCreateSymmetricKey(Context& context) {
  if (auto key = loadSymmetricKeyData(context)) {
    ignoringFailure([&] { files::removeFile(context.legacyKeyURL); });
    return *key;
  }
  if (auto legacy = loadLegacySymmetricKeyData(context)) {
    storeKey(context, *legacy);  // on failure the legacy file stays
    ignoringFailure([&] { files::removeFile(context.legacyKeyURL); });
    return *legacy;
  }
  auto fresh = crypto::randomBytes(kKeySize);
  if (!fresh) throw KeyUnavailable{"secure random bytes are unavailable"};
  storeKey(context, *fresh);
  ignoringFailure([&] { files::removeFile(context.legacyKeyURL); });
  return *fresh;
}

std::string logSafe(std::string_view description) { return ProcessOutputSanitizer::sanitize(description, 240, "unknown error"); }

using Outcome = HostPairingPersistence::LoadResult::Outcome;

HostPairingPersistence::LoadResult loadState(Context& context) {
  std::lock_guard lock(context.mutex);
  std::optional<Bytes> payload;
  try {
    payload = files::readFile(context.url);
  } catch (const std::system_error& error) {
    context.report("file load failed: " + logSafe(error.what()));
    return {Outcome::unavailable, std::nullopt};
  }
  if (!payload) return {Outcome::noFile, std::nullopt};

  Bytes key;
  try {
    key = loadOrCreateSymmetricKey(context);
  } catch (const KeyUnavailable& error) {
    context.report("file load failed: " + logSafe(error.description));
    return {Outcome::unavailable, std::nullopt};
  }
  try {
    if (auto state = HostPairingPersistence::decryptedState(*payload, key)) return {Outcome::loaded, std::move(state)};
    context.report("file load failed: unreadable pairing persistence format");
  } catch (const std::exception& error) {
    context.report("file load failed: " + logSafe(error.what()));
  }
  context.moveAsideBeforeSave = true;
  return {Outcome::unreadable, std::nullopt};
}

bool saveState(Context& context, const PairingState& state) {
  std::lock_guard lock(context.mutex);
  try {
    Bytes key = loadOrCreateSymmetricKey(context);
    Bytes payload = HostPairingPersistence::encryptedPayload(state, key);
    files::ensurePrivateFolder(context.url.parent_path());
    if (context.moveAsideBeforeSave) {
      // Keep what could not be read; someone may still recover it.
      auto aside = context.url;
      aside += ".unreadable-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
      std::error_code error;
      std::filesystem::rename(context.url, aside, error);
      if (error && error != std::errc::no_such_file_or_directory) throw std::system_error(error, "move unreadable state aside");
      context.moveAsideBeforeSave = false;
    }
    files::writeFileAtomically(context.url, std::span<const std::uint8_t>(payload), 0600);
    return true;
  } catch (const KeyUnavailable& error) {
    context.report("file save failed: " + logSafe(error.description));
  } catch (const std::exception& error) {
    context.report("file save failed: " + logSafe(error.what()));
  }
  return false;
}

}  // namespace

std::string HostPairingPersistence::hostIDDigest(std::string_view hostID) { return crypto::toHex(crypto::sha256(hostID)); }

std::string HostPairingPersistence::keyAccount(std::string_view hostID) { return "pairing-state-key-" + hostIDDigest(hostID); }

std::filesystem::path HostPairingPersistence::legacyKeyURL(const std::filesystem::path& url, std::string_view hostID) {
  return url.parent_path() / (url.stem().string() + "-" + hostIDDigest(hostID) + ".key");
}

std::vector<std::uint8_t> HostPairingPersistence::encryptedPayload(const PairingState& state, std::span<const std::uint8_t> key) {
  const std::string json = json::encodeText(state);
  auto sealed = crypto::aesGcmSeal(key, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  // Sized once and filled: GCC 12's optimiser misreads an insert that grows
  // the four-byte magic (-Warray-bounds) in the release build.
  Bytes payload(kMagic.size() + sealed.size());
  const auto afterMagic = std::copy(kMagic.begin(), kMagic.end(), payload.begin());
  std::copy(sealed.begin(), sealed.end(), afterMagic);
  return payload;
}

std::optional<PairingState> HostPairingPersistence::decryptedState(std::span<const std::uint8_t> payload,
                                                                   std::span<const std::uint8_t> key) {
  if (payload.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), payload.begin())) return std::nullopt;
  auto plaintext = crypto::aesGcmOpen(key, payload.subspan(kMagic.size()));
  return json::decodeText<PairingState>(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
}

HostPairingPersistence HostPairingPersistence::file(std::filesystem::path url, std::string_view hostID,
                                                    HostSecretDataStore secretStore, ErrorReporter reportError) {
  auto context = std::make_shared<Context>();
  context->account = keyAccount(hostID);
  context->legacyKeyURL = legacyKeyURL(url, hostID);
  context->url = std::move(url);
  context->secretStore = std::move(secretStore);
  context->reportError = reportError ? std::move(reportError) : [log = Log("pairing")](std::string_view line) { log.error(line); };
  return {
      .load = [context] { return loadState(*context); },
      .save = [context](const PairingState& state) { return saveState(*context, state); },
  };
}

}  // namespace tessaran
