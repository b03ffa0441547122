/*
 * Picks the per-user folders for the client's files and carries out the reading, replacing,
 * deleting and setting aside of one store file. Folder choice goes from an absolute environment
 * variable through the home folder to a per-user temporary folder. The load and write templates of
 * ClientStoreFile call readText, writeText and the report methods here, which turn exceptions into
 * log lines. A failed read, decode or version check ends in setAside, so the rename is tried
 * before a later write can replace the file.
 */
#include "client/client_store_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "client/domain_error.h"
#include "logging/log.h"
#include "models/reference_date.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

// The password database comes last, so a process started without HOME still finds its folder.
// Relative values are skipped because they would depend on the working directory:
// XDG_DATA_HOME=data falls through to HOME. An empty result sends clientStoreFolder to the
// temporary folder.
std::filesystem::path userDataFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') return data;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir == '/') {
    return std::filesystem::path(entry->pw_dir) / ".local" / "share";
  }
  return {};
}

// Without a home folder: a per-user folder directly in the temporary
// folder, never the shared temporary folder itself.
std::filesystem::path temporaryBase() {
  return std::filesystem::temp_directory_path() / ("tessaran-" + std::to_string(::getuid()));
}

// Creates the folder 0700 and refuses one that is a link or belongs to
// someone else; in the temporary folder, its per-user parent is checked first.
void preparePrivateFolder(const std::filesystem::path& folder) {
  // For uid 1000 the fallback store is tessaran-1000/tessaran, so both levels need the check; a
  // store under a home folder has only its own level checked.
  if (folder.parent_path() == temporaryBase()) files::ensurePrivateFolder(folder.parent_path());
  files::ensurePrivateFolder(folder);
}

}  // namespace

std::filesystem::path clientCacheFolder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') return cache;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return std::filesystem::path(home) / ".cache";
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir == '/') {
    return std::filesystem::path(entry->pw_dir) / ".cache";
  }
  return temporaryBase();
}

void prepareClientFolder(const std::filesystem::path& folder) { preparePrivateFolder(folder); }

std::filesystem::path clientStoreFolder() {
  const auto data = userDataFolder();
  if (!data.empty()) return data / "tessaran";
  return temporaryBase() / "tessaran";
}

std::filesystem::path storeFileURL(std::string_view name) { return storeFileURL(name, clientStoreFolder()); }

std::filesystem::path storeFileURL(std::string_view name, const std::filesystem::path& folder) {
  try {
    preparePrivateFolder(folder);
  } catch (const std::exception&) {
    // Every write prepares the folder again and reports what fails then.
  }
  return folder / name;
}

const Log& connectionLog() {
  static const Log log(LogSystem::defaultSubsystem(), "connection", LogContext{});
  return log;
}

double storedDate(Date date) { return secondsSinceReferenceDate(date); }

// The negated comparison also catches NaN, which compares false with everything and so reads as
// never. value_or covers numbers the conversion turns down.
Date dateFromStored(double seconds) {
  // Whatever lies before our "never" (other writers use year 1) means never.
  if (!(seconds > storedDate(kDistantPast))) return kDistantPast;
  return dateFromReferenceSeconds(seconds).value_or(kDistantPast);
}

ClientStoreFile::ClientStoreFile(std::filesystem::path file, std::string logPrefix, char separator)
    : file_(std::move(file)), logPrefix_(std::move(logPrefix)), separator_(separator) {}

std::optional<std::string> ClientStoreFile::readText() const {
  try {
    auto bytes = files::readFile(file_);
    // No bytes and no exception means a missing file, which is neither logged nor set aside.
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  } catch (const std::exception& error) {
    connectionLog().warning([&] {
      return logPrefix_ + " load read_failed file=" + file_.filename().string() + " error=" + errorText(error);
    });
    setAside();
    return std::nullopt;
  }
}

void ClientStoreFile::writeText(const std::string& text) const {
  try {
    // Prepared again before each write, because storeFileURL swallows its own failure and the
    // folder may have gone since.
    preparePrivateFolder(file_.parent_path());
    files::writeFileAtomically(file_, text);
  } catch (const std::exception& error) {
    reportWriteFailure(error);
  }
}

void ClientStoreFile::remove() const {
  try {
    files::removeFile(file_);
  } catch (const std::exception&) {
    // Forgetting happens in memory all the same.
  }
}

void ClientStoreFile::reportUndecodable(const std::exception& error) const {
  connectionLog().warning([&] {
    return logPrefix_ + " load decode_failed file=" + file_.filename().string() + " error=" + errorText(error);
  });
  setAside();
}

void ClientStoreFile::reportUnsupportedVersion(std::int64_t version) const {
  connectionLog().warning([&] {
    return logPrefix_ + " load unsupported_version file=" + file_.filename().string() +
           " version=" + std::to_string(version) + " expected=1";
  });
  setAside();
}

// Does not call setAside: the failure concerns the new text, not the file already there.
void ClientStoreFile::reportWriteFailure(const std::exception& error) const {
  connectionLog().warning([&] {
    return logPrefix_ + " persist write_failed file=" + file_.filename().string() + " error=" + errorText(error);
  });
}

void ClientStoreFile::setAside() const {
  auto aside = file_;
  // Appends to the whole name and keeps the extension: a.json becomes a.json.unreadable.
  aside += ".unreadable";
  // The error_code overload keeps a failed rename from throwing out of the load; the file then
  // stays where it is.
  std::error_code error;
  std::filesystem::rename(file_, aside, error);
  if (!error) {
    connectionLog().info([&] {
      return logPrefix_ + " load kept_aside file=" + file_.filename().string() + " as=" + aside.filename().string();
    });
  }
}

// JSON errors get fixed domains, and decoding cases are shifted up by one: case value 0 with
// separator '#' reads tessaran.json.decoding#1. Other exceptions take domain and code from
// DomainError.
std::string ClientStoreFile::errorText(const std::exception& error) const {
  std::string domain;
  std::int64_t code = 0;
  if (const auto* decoding = dynamic_cast<const json::DecodingError*>(&error)) {
    domain = "tessaran.json.decoding";
    code = static_cast<std::int64_t>(decoding->errorCase()) + 1;
  } else if (dynamic_cast<const json::EncodingError*>(&error) != nullptr) {
    domain = "tessaran.json.encoding";
    code = 1;
  } else {
    const DomainError converted = DomainError::from(error);
    domain = converted.domain();
    code = converted.code();
  }
  return domain + separator_ + std::to_string(code);
}

}  // namespace tessaran
