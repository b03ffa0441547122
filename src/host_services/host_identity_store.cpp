/*
 * Keeps a host's JSON identity and its password-protected TLS bundle on disk, making either one
 * when its file is absent. A TLS load first makes sure the JSON identity exists, then tries the
 * stored bundle, and generates a new one only when that attempt returns nothing; an exception from
 * it stops the load with no replacement made. What a load ran into travels in trouble_, which the
 * stored-bundle step fills and the outer load hands to its caller. The mutex is recursive because
 * the public operations call one another while holding it.
 */
#include "host_services/host_identity_store.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/json/json_errors.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unicode/unicode.h"
#include "host_core/host_data_folder.h"
#include "host_core/process_output_sanitizer.h"
#include "host_core/reference_date.h"
#include "host_services/host_tls_bootstrapper.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

std::string trimmed(std::string_view text) { return std::string(unicode::trimmed(text)); }

// A password from stored bytes: UTF-8, trimmed, not empty.
std::optional<std::string> passwordText(std::span<const std::uint8_t> bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!unicode::isValidUtf8(raw)) return std::nullopt;
  // Trimming lets a password followed by a newline, as a text file often has, still open the
  // bundle. Bytes that are only white space give nothing, which loadStoredTLSIdentity counts as
  // damaged.
  auto password = trimmed(raw);
  if (password.empty()) return std::nullopt;
  return password;
}

std::string logSafe(const std::exception& error) { return ProcessOutputSanitizer::sanitizeError(error, 160, "unknown error"); }

// For cleanup whose failure must not replace the result or the exception already on its way to the
// caller. It swallows everything, so it also suits destructors and noexcept functions.
template <class Operation>
void ignoringFailure(Operation operation) noexcept {
  try {
    operation();
  } catch (...) {
  }
}

// Removes the scratch bundle on every path out of a generation.
class ScratchFile {
 public:
  explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy would remove the same path a second time, perhaps after another file had been put
  // there.
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    ignoringFailure([&] { files::removeFile(path_); });
  }

 private:
  std::filesystem::path path_;
};

bool isUsableAddress(const std::string& entry) {
  const std::string text = trimmed(entry);
  // A "%" marks a zone such as "fe80::1%eth0", which has meaning only on this machine.
  if (text.empty() || text.find('%') != std::string::npos || text == "0.0.0.0" || text == "::") return false;
  unsigned char v4[sizeof(in_addr)];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return true;
  unsigned char v6[sizeof(in6_addr)];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  // Tests for fe80::/10, so only the top two bits of the second byte count. For "febf::1" that
  // byte is 0xbf, and 0xbf & 0xc0 is 0x80: link-local. For "fec0::1" it is 0xc0, the mask leaves
  // 0xc0, and the address passes.
  const bool linkLocal = v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80;
  return !linkLocal;
}

// Keeps the order of first appearance. The comparison is by exact text, so two spellings of one
// IPv6 address both stay.
void appendUnique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::filesystem::path HostIdentityStore::defaultBaseDirectoryURL() { return hostBaseDirectory(); }

HostIdentityStore::HostIdentityStore(std::filesystem::path baseDirectory)
    : HostIdentityStore(std::move(baseDirectory), HostSecretDataStore::keychain(std::string(kTLSPasswordService)),
                        std::string(kTLSPasswordAccount)) {}

// The paths build on one another, and members are initialised in the order the class declares
// them. baseDirectory_ must stay declared before the paths, and tlsDirectoryURL_ before the two
// files inside it. The parameter has been moved from by then, so the later initialisers read the
// member.
HostIdentityStore::HostIdentityStore(std::filesystem::path baseDirectory, HostSecretDataStore tlsPasswordStore,
                                     std::string tlsPasswordAccount)
    : baseDirectory_(std::move(baseDirectory)),
      identityURL_(baseDirectory_ / "host-identity.json"),
      tlsDirectoryURL_(baseDirectory_ / "tls"),
      tlsP12URL_(tlsDirectoryURL_ / "identity.p12"),
      tlsPasswordURL_(tlsDirectoryURL_ / "identity-password.txt"),
      tlsPasswordStore_(std::move(tlsPasswordStore)),
      tlsPasswordAccount_(std::move(tlsPasswordAccount)) {}

void HostIdentityStore::setWarningHandler(WarningHandler handler) {
  std::lock_guard lock(mutex_);
  warningHandler_ = std::move(handler);
}

// Runs with mutex_ held by the load that calls it. The handler may call back into the store on the
// same thread, but must not wait for another thread that needs the store.
void HostIdentityStore::warn(std::string_view message) {
  log_.warning(message);
  if (warningHandler_) warningHandler_(message);
}

// The lock spans both the read and the write, so two threads sharing this store cannot each make a
// host ID.
HostIdentity HostIdentityStore::loadOrCreateIdentity() {
  std::lock_guard lock(mutex_);
  if (auto bytes = files::readFile(identityURL_)) {
    // An empty file is an error, not a first start: making a new identity here would silently
    // change the host ID that clients know.
    if (bytes->empty()) throw HostIdentityError::missingIdentityData();
    return json::decodeText<HostIdentity>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  HostIdentity identity{newHostID(), storableDate(std::chrono::system_clock::now())};
  writeIdentity(identity);
  return identity;
}

void HostIdentityStore::writeIdentity(const HostIdentity& identity) {
  std::lock_guard lock(mutex_);
  // Encoded before the disk is touched, so a failure to encode leaves any existing file as it was.
  const std::string text = json::encodeText(identity, {.indent = 2});
  files::ensurePrivateFolder(identityURL_.parent_path());
  files::writeFileAtomically(identityURL_, text, 0600);
}

HostIdentity HostIdentityStore::loadOrCreateIdentityForOwner() {
  try {
    return loadOrCreateIdentity();
  } catch (const HostIdentityError& error) {
    if (error.errorCase() != HostIdentityError::Case::missingIdentityData) throw;
    throw HostIdentityError::identityUnreadable(identityURL_, "it is empty");
  } catch (const json::DecodingError& error) {
    // A dataCorrupted error with an empty coding path concerns the document as a whole. Anything
    // else, such as a missing key, means the JSON was parsed but does not describe an identity, so
    // the decoder's own text is added.
    throw HostIdentityError::identityUnreadable(
        identityURL_, error.errorCase() == json::DecodingError::Case::dataCorrupted && error.codingPath().empty()
                          ? std::string("it is not valid JSON")
                          : "it is no host identity (" + logSafe(error) + ")");
  } catch (const std::system_error& error) {
    throw HostIdentityError::identityUnreadable(identityURL_, error.code());
  }
}

HostTLSIdentity HostIdentityStore::loadOrCreateTLSIdentity(const NetworkNamesProvider& networkNames) {
  return loadTLSIdentity(networkNames).identity;
}

HostTLSIdentityLoad HostIdentityStore::loadTLSIdentity(const NetworkNamesProvider& networkNames) {
  std::lock_guard lock(mutex_);
  // Called for its effect and its exceptions: an unreadable host identity ends the load before any
  // TLS file is looked at.
  loadOrCreateIdentity();
  // A load that threw leaves its trouble behind; without this reset it could be reported with a
  // later, successful one.
  trouble_.reset();
  if (auto stored = loadStoredTLSIdentity()) return {*stored, std::nullopt};
  // Nothing stored, or a damaged bundle just kept aside. The password item
  // stays as it is when it holds a usable password: whoever puts a copy of
  // the old bundle back gets the old identity.
  HostTLSIdentity made = makeNewTLSIdentity(networkNames, keptPassword());
  return {made, std::exchange(trouble_, std::nullopt)};
}

// Reads the store again because loadStoredTLSIdentity returns before asking it when there is no
// bundle file.
std::optional<std::string> HostIdentityStore::keptPassword() {
  try {
    if (auto bytes = tlsPasswordStore_.read(tlsPasswordAccount_)) return passwordText(*bytes);
  } catch (const std::exception&) {
    // Damaged or unreadable: a fresh password, whose write then says more.
  }
  return std::nullopt;
}

HostTLSIdentity HostIdentityStore::makeNewTLSIdentity(const NetworkNamesProvider& networkNames,
                                                      const std::optional<std::string>& keptPassword) {
  // Calling an empty std::function would throw. Without a provider the certificate names just
  // localhost and the loopback addresses.
  const CertificateNetworkNames names = networkNames ? networkNames() : CertificateNetworkNames{};
  const auto dnsNames = certificateDNSNames(names.tailscaleDNSName);
  const auto ipAddresses = certificateIPAddresses(names.lanAddresses, names.tailscaleAddresses);
  // Only what this attempt made goes when it fails: a kept password stays.
  auto discardMade = [&] {
    // With a kept password only the new bundle is removed. Otherwise the password item goes too,
    // since it may have been written for the bundle that failed.
    if (keptPassword) {
      ignoringFailure([&] { files::removeFile(tlsP12URL_); });
    } else {
      discardStoredTLSIdentity();
    }
  };
  std::optional<ScratchFile> scratch;
  try {
    // The scratch bundle goes wherever it is made; it is removed on every path.
    scratch.emplace(tlsDirectoryURL_ / "tessaran-host.p12");
    auto generated = HostTLSBootstrapper::generate(tlsDirectoryURL_, dnsNames, ipAddresses, keptPassword);
    auto bytes = files::readFile(generated.p12URL);
    if (!bytes) throw HostIdentityError::tlsBootstrapFailed("generated identity is missing");
    files::ensurePrivateFolder(tlsDirectoryURL_);
    files::writeFileAtomically(tlsP12URL_, std::span<const std::uint8_t>(*bytes), 0600);
    if (!keptPassword) storeTLSPassword(generated.password);
    scratch.reset();
    // Opening the bundle from the bytes in memory also proves that the password fits. It stays
    // inside the try so that a bundle that does not open is discarded and not left for the next
    // start.
    return HostTLSLoader::identity(*bytes, generated.password);
  } catch (const HostIdentityError&) {
    discardMade();
    throw;
  } catch (const std::exception& error) {
    discardMade();
    throw HostIdentityError::tlsBootstrapFailed(logSafe(error));
  }
}

// Turns a failed open into a warning and an empty result, so that the caller can go on to the next
// password source.
std::optional<HostTLSIdentity> HostIdentityStore::openStored(std::span<const std::uint8_t> data, std::string_view password,
                                                             std::string_view source) {
  try {
    return HostTLSLoader::identity(data, password);
  } catch (const std::exception& error) {
    warn("stored TLS identity failed to load using " + std::string(source) + " password: " + logSafe(error));
    return std::nullopt;
  }
}

HostTLSIdentityTrouble HostIdentityStore::trouble(HostTLSIdentityTrouble::Cause cause) const {
  return HostTLSIdentityTrouble{.cause = cause,
                                .bundleURL = tlsP12URL_,
                                .passwordService = std::string(kTLSPasswordService),
                                .passwordAccount = tlsPasswordAccount_,
                                .passwordLocation = tlsPasswordStore_.locationOf(tlsPasswordAccount_)};
}

// The three outcomes steer the caller: an identity is used, nothing permits making a new one, and
// an exception forbids it.
std::optional<HostTLSIdentity> HostIdentityStore::loadStoredTLSIdentity() {
  std::lock_guard lock(mutex_);
  using Cause = HostTLSIdentityTrouble::Cause;
  auto data = files::readFile(tlsP12URL_);
  if (!data) return std::nullopt;

  // The item first: a store that cannot answer now changes nothing, not even
  // a damaged bundle, which would be replaced under a password not yet read.
  std::optional<HostSecretDataStore::Bytes> stored;
  bool damaged = false;
  try {
    stored = tlsPasswordStore_.read(tlsPasswordAccount_);
  } catch (const HostKeychainError& error) {
    if (error.isUnavailable()) {
      // Locked or unreachable is a passing state: keep the identity (and every
      // paired client's pin) and let the caller try again.
      throw HostIdentityError::tlsPasswordUnavailable(error.what());
    }
    damaged = true;
  } catch (const std::exception& error) {
    // An unknown failure says nothing about the item itself, so it is treated as a passing state
    // and nothing is changed.
    throw HostIdentityError::tlsPasswordUnavailable(logSafe(error));
  }

  if (!HostTLSLoader::isBundle(*data)) {
    // No password opens it again. Kept aside, never overwritten: a copy of
    // it from a backup, put back, opens with the password that stays.
    auto aside = files::unreadableAsideURL(tlsP12URL_, std::chrono::system_clock::now());
    try {
      files::moveAside(tlsP12URL_, aside);
    } catch (const std::exception& error) {
      // Returning nothing here would let the new bundle overwrite the one that could not be moved.
      throw HostIdentityError::tlsBootstrapFailed("the damaged identity.p12 cannot be kept aside: " + logSafe(error));
    }
    warn("stored TLS identity is damaged; kept as " + aside.filename().string() + ", a new one is made");
    trouble_ = trouble(Cause::bundleDamaged);
    trouble_->keptAsURL = aside;
    return std::nullopt;
  }

  // Never true together with damaged: a read that threw leaves stored empty and skips this block,
  // and the branches below set one flag or the other.
  bool mismatch = false;
  if (stored) {
    if (auto password = passwordText(*stored)) {
      if (auto identity = openStored(*data, *password, "Keychain")) {
        ignoringFailure([&] { removeLegacyPasswordFile(); });
        return identity;
      }
      mismatch = true;
    } else {
      damaged = true;
    }
  }

  // Tried even when the item exists but is damaged or wrong; a legacy password that opens the
  // bundle then replaces the item.
  if (auto legacy = files::readFile(tlsPasswordURL_)) {
    if (auto password = passwordText(*legacy)) {
      if (auto identity = openStored(*data, *password, "legacy disk")) {
        // A failed write throws from here before the legacy file is deleted, so the working
        // password is not lost.
        storeTLSPassword(*password);
        ignoringFailure([&] { removeLegacyPasswordFile(); });
        return identity;
      }
    }
  }

  // The bundle is whole: restoring its password brings it back. Nothing is
  // changed, and nothing is made in its place, until the owner chooses.
  trouble_ = trouble(damaged ? Cause::passwordDamaged : mismatch ? Cause::passwordMismatch : Cause::passwordMissing);
  // The error takes its own copy of the trouble, so the next load may reset trouble_ freely.
  auto error = HostIdentityError::tlsPasswordUnreadable(*trouble_);
  warn("stored TLS identity kept: " + error.message());
  throw error;
}

void HostIdentityStore::storeTLSPassword(std::string_view password) {
  std::lock_guard lock(mutex_);
  const std::string text = trimmed(password);
  // Blank text must not replace a stored password, and the legacy file stays as well.
  if (text.empty()) return;
  tlsPasswordStore_.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), tlsPasswordAccount_);
  ignoringFailure([&] { removeLegacyPasswordFile(); });
}

void HostIdentityStore::discardStoredTLSIdentity() noexcept {
  std::lock_guard lock(mutex_);
  // Each removal has its own guard, so one that fails does not keep the others from running.
  ignoringFailure([&] { files::removeFile(tlsP12URL_); });
  ignoringFailure([&] { files::removeFile(tlsPasswordURL_); });
  ignoringFailure([&] { tlsPasswordStore_.remove(tlsPasswordAccount_); });
}

void HostIdentityStore::removeLegacyPasswordFile() {
  std::lock_guard lock(mutex_);
  files::removeFile(tlsPasswordURL_);
}

std::vector<std::string> HostIdentityStore::certificateDNSNames(const std::optional<std::string>& tailscaleDNSName) {
  std::vector<std::string> names{"localhost"};
  // The name is reported by the Tailscale tool; only a plain DNS name may go
  // into the certificate's configuration.
  if (tailscaleDNSName && !tailscaleDNSName->empty() && HostTLSBootstrapper::isPlainDNSName(*tailscaleDNSName)) {
    appendUnique(names, *tailscaleDNSName);
  }
  return names;
}

std::vector<std::string> HostIdentityStore::certificateIPAddresses(const std::vector<std::string>& lan,
                                                                   const std::vector<std::string>& tailscale) {
  std::vector<std::string> candidates{"127.0.0.1", "::1"};
  for (const auto& address : lan) appendUnique(candidates, address);
  for (const auto& address : tailscale) appendUnique(candidates, address);
  std::vector<std::string> usable;
  for (const auto& address : candidates) {
    if (isUsableAddress(address)) usable.push_back(address);  // kept as it came
  }
  return usable;
}

}  // namespace tessaran
