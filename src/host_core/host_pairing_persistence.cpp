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

using Outcome = HostPairingPersistence::LoadResult::Outcome;
using Trouble = HostPairingPersistence::LoadResult::Trouble;

// Sealed pairings are there, and the key item that opens them is missing or damaged.
struct KeyUnreadable {
  Outcome outcome;
  std::string description;
};

struct Context {
  std::filesystem::path url;
  std::string account;
  std::filesystem::path legacyKeyURL;
  HostSecretDataStore secretStore;
  HostPairingPersistence::ErrorReporter reportError;

  std::mutex mutex;
  // Set when a load found a file it could not use: where the next save
  // moves it before writing.
  std::optional<std::filesystem::path> setAsideURL;  // guarded by mutex

  void report(const std::string& message) const {
    if (reportError) reportError(message);
  }

  Trouble trouble(Outcome outcome, std::string reason) const {
    return Trouble{.outcome = outcome,
                   .reason = std::move(reason),
                   .stateURL = url,
                   .setAsideURL = setAsideURL,
                   .keyService = std::string(HostPairingPersistence::kKeyService),
                   .keyAccount = account,
                   .keyLocation = secretStore.locationOf(account)};
  }
};

template <class Operation>
void ignoringFailure(Operation operation) noexcept {
  try {
    operation();
  } catch (...) {
  }
}

std::string logSafe(std::string_view description) { return ProcessOutputSanitizer::sanitize(description, 240, "unknown error"); }

// What the secret store holds under the key's account.
struct StoredKey {
  std::optional<Bytes> key;
  // There, but no usable key: corrupt, or not 32 bytes.
  bool damaged = false;
  std::string why;
};

StoredKey readStoredKey(Context& context) {
  std::optional<Bytes> bytes;
  try {
    bytes = context.secretStore.read(context.account);
  } catch (const HostKeychainError& error) {
    if (error.isUnavailable()) throw KeyUnavailable{error.what()};
    return {.damaged = true, .why = error.what()};
  } catch (const std::exception& error) {
    throw KeyUnavailable{error.what()};
  }
  if (!bytes) return {};
  if (bytes->size() != kKeySize) {
    return {.damaged = true, .why = "the key item holds " + std::to_string(bytes->size()) + " bytes, not 32"};
  }
  return {.key = std::move(bytes)};
}

// The older key file beside the state file, the same way.
StoredKey readLegacyKey(Context& context) {
  std::optional<Bytes> bytes;
  try {
    bytes = files::readFile(context.legacyKeyURL);
  } catch (const std::system_error& error) {
    throw KeyUnavailable{error.what()};
  }
  if (!bytes) return {};
  if (bytes->size() != kKeySize) return {.damaged = true};
  return {.key = std::move(bytes)};
}

void storeKey(Context& context, const Bytes& key) {
  try {
    context.secretStore.write(key, context.account);
  } catch (const HostKeychainError& error) {
    throw KeyUnavailable{error.what()};
  }
}

bool opens(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key) {
  try {
    return HostPairingPersistence::decryptedState(sealed, key).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// A file that may hold pairings sealed under some key: the magic and room
// for a nonce and a tag. Anything else is unreadable under every key.
bool looksSealed(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagic.size() + 28 && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

// The key, from the secret store, else from the older key file (moved into
// the store), else a new one. `sealedState` gives the state file's bytes when
// a sealed state is there: then no item is written unless its key opens it,
// so a missing or damaged item stays as it is for the owner to restore.
Bytes loadOrCreateSymmetricKey(Context& context, const std::function<std::optional<Bytes>()>& sealedState) {
  StoredKey stored = readStoredKey(context);
  if (stored.key) {
    ignoringFailure([&] { files::removeFile(context.legacyKeyURL); });
    return *stored.key;
  }
  StoredKey legacy = readLegacyKey(context);
  if (auto sealed = sealedState()) {
    if (legacy.key && opens(*sealed, *legacy.key)) {
      if (stored.damaged) context.report("pairing keychain item invalid; regenerating encrypted pairing state");
      storeKey(context, *legacy.key);  // on failure the legacy file stays
      ignoringFailure([&] { files::removeFile(context.legacyKeyURL); });
      return *legacy.key;
    }
    if (stored.damaged) throw KeyUnreadable{Outcome::keyDamaged, "the pairing key item is damaged: " + stored.why};
    throw KeyUnreadable{Outcome::keyMissing, "the pairing key item is missing"};
  }
  // Nothing is sealed under the item's key: it may be replaced.
  if (stored.damaged) context.report("pairing keychain item invalid; regenerating encrypted pairing state");
  if (legacy.key) {
    storeKey(context, *legacy.key);
    ignoringFailure([&] { files::removeFile(context.legacyKeyURL); });
    return *legacy.key;
  }
  if (legacy.damaged) {
    context.report("pairing key file invalid; regenerating encrypted pairing state");
    ignoringFailure([&] { files::removeFile(context.legacyKeyURL); });
  }
  auto fresh = crypto::randomBytes(kKeySize);
  if (!fresh) throw KeyUnavailable{"secure random bytes are unavailable"};
  storeKey(context, *fresh);
  return *fresh;
}

HostPairingPersistence::LoadResult failed(Context& context, Outcome outcome, const std::string& reason) {
  context.report("file load failed: " + reason);
  return {outcome, std::nullopt, context.trouble(outcome, reason)};
}

HostPairingPersistence::LoadResult loadState(Context& context) {
  std::lock_guard lock(context.mutex);
  std::optional<Bytes> payload;
  try {
    payload = files::readFile(context.url);
  } catch (const std::system_error& error) {
    return failed(context, Outcome::unavailable, logSafe(error.what()));
  }
  if (!payload) return {Outcome::noFile, std::nullopt, std::nullopt};

  Bytes key;
  try {
    key = loadOrCreateSymmetricKey(context, [&]() -> std::optional<Bytes> {
      if (!looksSealed(*payload)) return std::nullopt;
      return payload;
    });
  } catch (const KeyUnavailable& error) {
    return failed(context, Outcome::unavailable, logSafe(error.description));
  } catch (const KeyUnreadable& error) {
    return failed(context, error.outcome, logSafe(error.description));
  }
  std::string reason = "unreadable pairing persistence format";
  try {
    if (auto state = HostPairingPersistence::decryptedState(*payload, key)) return {Outcome::loaded, std::move(state), {}};
  } catch (const std::exception& error) {
    reason = logSafe(error.what());
  }
  context.setAsideURL = files::unreadableAsideURL(context.url, std::chrono::system_clock::now());
  return failed(context, Outcome::unreadable, reason);
}

bool saveState(Context& context, const PairingState& state) {
  std::lock_guard lock(context.mutex);
  try {
    Bytes key = loadOrCreateSymmetricKey(context, [&]() -> std::optional<Bytes> {
      // A file that goes aside first is no state this save replaces.
      if (context.setAsideURL) return std::nullopt;
      auto existing = files::readFile(context.url);
      if (!existing || !looksSealed(*existing)) return std::nullopt;
      return existing;
    });
    Bytes payload = HostPairingPersistence::encryptedPayload(state, key);
    files::ensurePrivateFolder(context.url.parent_path());
    if (context.setAsideURL) {
      // Keep what could not be read; someone may still recover it.
      try {
        files::moveAside(context.url, *context.setAsideURL);
      } catch (const std::system_error& error) {
        if (error.code() == std::errc::file_exists) {
          // Taken since the load named it: the next free name.
          files::moveAside(context.url, files::unreadableAsideURL(context.url, std::chrono::system_clock::now()));
        } else if (error.code() != std::errc::no_such_file_or_directory) {
          throw;
        }
      }
      context.setAsideURL.reset();
    }
    files::writeFileAtomically(context.url, std::span<const std::uint8_t>(payload), 0600);
    return true;
  } catch (const KeyUnavailable& error) {
    context.report("file save failed: " + logSafe(error.description));
  } catch (const KeyUnreadable& error) {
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
