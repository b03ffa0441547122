/*
 * Stores each secret as one checksummed file whose name is derived from its service and account.
 * Writing runs through encodeItem() and an atomic replace; reading runs through checkFolder(), the
 * file read and decodeItem(), which accepts the bytes only if checksum, format and both names
 * match. Markers use the same encoding with empty data and sit beside the item under a suffixed
 * name. Whole-service operations cannot work from file names, which are hashes, so filesOf() opens
 * the files and compares the service inside. System errors from file access reach callers as
 * SecretStoreError.
 */
#include "platform/secrets/file_secret_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/crypto/crypto.h"
#include "platform/files/private_files.h"

namespace tessaran::secrets {
namespace {

constexpr std::string_view kMagic = "TSS1";
constexpr std::string_view kMarkerSuffix = ".in-secret-service";

// Four bytes, most significant first: 300 becomes 00 00 01 2c. A length must therefore be below
// 2^32. ItemReader::length() is the inverse, and itemPath() hashes these bytes too, so changing
// the form would also change the file names.
void appendLength(Bytes& out, std::size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((length >> shift) & 0xff));
}

void appendText(Bytes& out, std::string_view text) {
  appendLength(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Layout: magic, service, account, data, then the SHA-256 of everything before it, each field but
// the magic led by its length. Service "ab", account "c" and 3 data bytes give 4 + 6 + 5 + 7 + 32
// = 54 bytes. decodeItem() and serviceOf() rely on this order.
Bytes encodeItem(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) {
  Bytes out(kMagic.begin(), kMagic.end());
  appendText(out, service);
  appendText(out, account);
  appendLength(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  auto checksum = crypto::sha256(std::span<const std::uint8_t>(out));
  out.insert(out.end(), checksum.begin(), checksum.end());
  return out;
}

[[noreturn]] void corrupt(const std::string& why) {
  throw SecretStoreError(SecretStoreError::Case::corrupt, SecretStoreError::kStatusCorrupt, "secret file is corrupt: " + why);
}

// Reads the fields back in order; any short or inconsistent field is corruption.
class ItemReader {
 public:
  explicit ItemReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::span<const std::uint8_t> take(std::size_t count) {
    // offset_ never passes the size, so the subtraction cannot wrap; testing offset_ + count
    // instead could overflow for a huge count.
    if (bytes_.size() - offset_ < count) corrupt("truncated");
    auto part = bytes_.subspan(offset_, count);
    offset_ += count;
    return part;
  }
  std::size_t length() {
    auto raw = take(4);
    return (std::size_t{raw[0]} << 24) | (std::size_t{raw[1]} << 16) | (std::size_t{raw[2]} << 8) | raw[3];
  }
  // The view points into the bytes given to the reader and must not outlive them; serviceOf()
  // copies it for that reason.
  std::string_view text() {
    auto raw = take(length());
    return {reinterpret_cast<const char*>(raw.data()), raw.size()};
  }
  std::size_t offset() const { return offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

Bytes decodeItem(std::span<const std::uint8_t> bytes, std::string_view service, std::string_view account) {
  // The smallest size worth parsing is 4 + 32 = 36 bytes. Without this check, size() - 32 below
  // would wrap for a shorter file.
  if (bytes.size() < kMagic.size() + 32) corrupt("truncated");
  auto body = bytes.first(bytes.size() - 32);
  auto checksum = crypto::sha256(body);
  if (!crypto::constantTimeEquals(std::span<const std::uint8_t>(checksum), bytes.last(32))) corrupt("checksum mismatch");
  ItemReader reader(body);
  auto magic = reader.take(kMagic.size());
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) corrupt("unknown format");
  // Each text() call consumes a field, so service must be compared before account, as encodeItem()
  // wrote them.
  if (reader.text() != service || reader.text() != account) corrupt("item belongs to another name");
  auto data = reader.take(reader.length());
  // The fields must fill the body exactly; bytes left over mean the lengths do not describe this
  // file.
  if (reader.offset() != body.size()) corrupt("trailing bytes");
  return Bytes(data.begin(), data.end());
}

// The service an item or marker file names, whatever its account; nothing
// for a file that is no intact item (an empty marker of an older build).
std::optional<std::string> serviceOf(std::span<const std::uint8_t> bytes) {
  // Same checks as decodeItem(), but a failure gives nothing instead of throwing, so one damaged
  // file does not stop a scan of the whole folder.
  try {
    if (bytes.size() < kMagic.size() + 32) return std::nullopt;
    auto body = bytes.first(bytes.size() - 32);
    auto checksum = crypto::sha256(body);
    if (!crypto::constantTimeEquals(std::span<const std::uint8_t>(checksum), bytes.last(32))) return std::nullopt;
    ItemReader reader(body);
    auto magic = reader.take(kMagic.size());
    if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) return std::nullopt;
    return std::string(reader.text());
  } catch (const SecretStoreError&) {
    return std::nullopt;
  }
}

SecretStoreError unavailable(const std::system_error& error) {
  return SecretStoreError(SecretStoreError::Case::unavailable, error.code().value(), std::string("secret file store: ") + error.what());
}

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return {};
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileSecretStore::defaultFolder() {
  // A relative value is ignored, as the XDG base directory rules ask; otherwise the folder would
  // depend on the working directory.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return std::filesystem::path(data) / "tessaran-secrets";
  }
  return homeFolder() / ".local" / "share" / "tessaran-secrets";
}

std::filesystem::path FileSecretStore::itemPath(std::string_view service, std::string_view account) const {
  // Length-prefixed so that no two (service, account) pairs share a name.
  Bytes name;
  appendText(name, service);
  appendText(name, account);
  // The hash gives a fixed name of hex digits, whatever characters the names contain. The lengths
  // keep ("ab", "c") and ("a", "bc") apart, which plain joining would both turn into "abc".
  return folder_ / crypto::toHex(crypto::sha256(std::span<const std::uint8_t>(name)));
}

std::string FileSecretStore::itemLocation(std::string_view service, std::string_view account) const {
  return itemPath(service, account).string();
}

bool FileSecretStore::checkFolder() const {
  struct stat info {};
  // lstat does not follow links, so a symbolic link in place of the folder fails the S_ISDIR test
  // below even when it leads to a directory.
  if (::lstat(folder_.c_str(), &info) != 0) {
    // A missing folder means that nothing is stored yet: read() finds no item and the removals
    // have nothing to do.
    if (errno == ENOENT) return false;
    throw SecretStoreError(SecretStoreError::Case::unavailable, errno, "secret folder cannot be inspected");
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, EPERM, "secret folder is not a private folder of this user");
  }
  return true;
}

std::optional<Bytes> FileSecretStore::read(std::string_view service, std::string_view account) {
  if (!checkFolder()) return std::nullopt;
  std::optional<files::Bytes> bytes;
  try {
    bytes = files::readFile(itemPath(service, account));
  } catch (const std::system_error& error) {
    // A link where an item should be is no item of ours.
    if (error.code().value() == ELOOP) corrupt("not a regular file");
    throw unavailable(error);
  }
  if (!bytes) return std::nullopt;
  // Outside the try block, so corruption is reported as such and not as an unavailable store.
  return decodeItem(*bytes, service, account);
}

void FileSecretStore::write(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes) {
  try {
    files::ensurePrivateFolder(folder_);
    files::writeFileAtomically(itemPath(service, account), std::span<const std::uint8_t>(encodeItem(service, account, bytes)), 0600);
  } catch (const std::system_error& error) {
    throw unavailable(error);
  }
}

void FileSecretStore::remove(std::string_view service, std::string_view account) {
  if (!checkFolder()) return;
  try {
    files::removeFile(itemPath(service, account));
  } catch (const std::system_error& error) {
    throw unavailable(error);
  }
}

void FileSecretStore::removeAll(std::string_view service) {
  if (!checkFolder()) return;
  try {
    // filesOf() returns a finished list, so no file is deleted while the directory is still being
    // iterated. Markers are included and go together with the items.
    for (const auto& path : filesOf(service, true)) files::removeFile(path);
  } catch (const std::system_error& error) {
    throw unavailable(error);
  }
}

void FileSecretStore::checkAvailable() {
  // A missing folder passes, and access() is asked only about an existing one.
  if (checkFolder() && ::access(folder_.c_str(), R_OK | W_OK | X_OK) != 0) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, errno, "secret folder cannot be changed");
  }
}

bool FileSecretStore::hasMarksOf(std::string_view service) {
  if (!checkFolder()) return false;
  try {
    for (const auto& path : filesOf(service, true)) {
      if (path.native().ends_with(kMarkerSuffix)) return true;
    }
  } catch (const std::system_error& error) {
    throw unavailable(error);
  }
  return false;
}

std::vector<std::filesystem::path> FileSecretStore::filesOf(std::string_view service, bool withMarkers) const {
  std::vector<std::filesystem::path> found;
  // Iteration errors are thrown as filesystem_error, a kind of system_error, which removeAll() and
  // hasMarksOf() convert.
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    const auto& path = entry.path();
    const bool marker = path.native().ends_with(kMarkerSuffix);
    if (marker && !withMarkers) continue;
    std::optional<files::Bytes> bytes;
    try {
      bytes = files::readFile(path);
    } catch (const std::system_error& error) {
      if (error.code().value() == ELOOP) continue;  // not ours: never followed, never removed
      throw;
    }
    // An empty optional never equals a name, not even an empty one, so files that are no intact
    // item are passed over.
    if (bytes && serviceOf(*bytes) == service) found.push_back(path);
  }
  return found;
}

bool FileSecretStore::isMarkedElsewhere(std::string_view service, std::string_view account) {
  if (!checkFolder()) return false;
  auto marker = itemPath(service, account);
  marker += kMarkerSuffix;
  // Existence alone decides and the contents are not read, so an empty marker counts here although
  // filesOf() cannot match it to a service.
  return files::pathExists(marker);
}

void FileSecretStore::markElsewhere(std::string_view service, std::string_view account) {
  auto marker = itemPath(service, account);
  // += appends to the file name without a separator, giving "<hash>.in-secret-service" beside the
  // item. Item names are pure hex, so none can end in this suffix.
  marker += kMarkerSuffix;
  try {
    files::ensurePrivateFolder(folder_);
    // The names only, no secret: removeAll() finds the marker by its service.
    files::writeFileAtomically(marker, std::span<const std::uint8_t>(encodeItem(service, account, {})), 0600);
  } catch (const std::system_error& error) {
    throw unavailable(error);
  }
}

void FileSecretStore::clearMark(std::string_view service, std::string_view account) {
  if (!checkFolder()) return;
  auto marker = itemPath(service, account);
  marker += kMarkerSuffix;
  try {
    files::removeFile(marker);
  } catch (const std::system_error& error) {
    throw unavailable(error);
  }
}

}  // namespace tessaran::secrets
