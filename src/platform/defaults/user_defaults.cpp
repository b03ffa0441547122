/*
 * Reads and changes typed settings in two layers, stored values over registered ones. The base
 * class handles the fallback and the observers, while the in-memory and file stores supply only
 * the lookup and the change itself. The file store keeps no copy between calls: a read parses the
 * whole file, and a change loads it, edits the map and writes it all back under one mutex.
 * Registrations, observers and stored values each have their own lock.
 */
#include "platform/defaults/user_defaults.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "platform/files/private_files.h"

namespace tessaran {

std::optional<DefaultsValue> UserDefaultsBacking::object(std::string_view key) const {
  if (auto stored = storedObject(key)) return stored;
  std::lock_guard lock(registrationMutex_);
  auto found = registered_.find(key);
  if (found == registered_.end()) return std::nullopt;
  return found->second;
}

void UserDefaultsBacking::set(std::optional<DefaultsValue> value, std::string_view key) {
  // False means a removal found nothing, so nobody is told. Storing a value equal to the old one
  // still returns true and notifies.
  if (!store(std::move(value), key)) return;
  std::vector<std::shared_ptr<const Observer>> observers;
  {
    // Only the pointers are copied under the lock, so an observer may itself add or remove
    // observers, or call set, without deadlock. One removed after this copy can still get this
    // call; the shared pointer keeps it alive until then.
    std::lock_guard lock(observerMutex_);
    for (const auto& [id, observer] : observers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) (*observer)(key);
}

void UserDefaultsBacking::registerDefaults(const std::map<std::string, DefaultsValue, std::less<>>& values) {
  std::lock_guard lock(registrationMutex_);
  for (const auto& [key, value] : values) registered_.insert_or_assign(key, value);
}

UserDefaultsBacking::ObserverID UserDefaultsBacking::addObserver(Observer observer) {
  std::lock_guard lock(observerMutex_);
  // Ids count up and are not reused after a removal, so a stale id cannot remove someone else's
  // observer.
  const ObserverID id = nextObserver_++;
  observers_.emplace(id, std::make_shared<const Observer>(std::move(observer)));
  return id;
}

void UserDefaultsBacking::removeObserver(ObserverID id) {
  std::lock_guard lock(observerMutex_);
  observers_.erase(id);
}

std::optional<DefaultsValue> InMemoryUserDefaults::storedObject(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool InMemoryUserDefaults::store(std::optional<DefaultsValue> value, std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!value) {
    auto found = values_.find(key);
    if (found == values_.end()) return false;
    values_.erase(found);
    return true;
  }
  values_.insert_or_assign(std::string(key), std::move(*value));
  return true;
}

std::vector<std::string> InMemoryUserDefaults::storedKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : values_) keys.push_back(key);
  return keys;
}

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path FileUserDefaults::standardPath() {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored, as if unset, so the location does not depend on the
  // working directory.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = "/tmp";
  }
  return base / "Tessaran" / "defaults.json";
}

std::shared_ptr<FileUserDefaults> FileUserDefaults::standard() {
  // The path is worked out once, on the first call; later changes to the environment do not move
  // the store.
  static const auto store = std::make_shared<FileUserDefaults>(standardPath());
  return store;
}

void FileUserDefaults::setAside() const {
  try {
    files::moveAside(file_, files::unreadableAsideURL(file_, std::chrono::system_clock::now()));
  } catch (const std::system_error&) {
    // Left where it is; the next write replaces it.
  }
}

// Callers hold mutex_, because a damaged file is renamed here even though the method is const.
// Missing, unreadable and damaged files all give an empty map, but only damaged ones are set
// aside.
std::map<std::string, DefaultsValue, std::less<>> FileUserDefaults::load() const {
  std::map<std::string, DefaultsValue, std::less<>> values;
  std::optional<files::Bytes> bytes;
  try {
    bytes = files::readFile(file_);
  } catch (const std::exception&) {
    // Unreadable for now (permissions, I/O): not damaged, so left where it is.
    return values;
  }
  if (!bytes) return values;
  json::Json root;
  try {
    root = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const std::exception&) {
    setAside();
    return values;
  }
  if (!root.is_object()) {
    setAside();
    return values;
  }
  // Nulls, arrays and nested objects match no branch below and are left out of the map.
  for (const auto& [key, value] : root.items()) {
    if (value.is_boolean()) {
      values.emplace(key, value.get<bool>());
    } else if (value.is_number_integer()) {
      // Whole numbers beyond the signed 64-bit range are kept as reals: 9223372036854775808 is one
      // above INT64_MAX and becomes a double, where a signed conversion could not hold it.
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        values.emplace(key, value.get<double>());
      } else {
        values.emplace(key, value.get<std::int64_t>());
      }
    } else if (value.is_number_float()) {
      values.emplace(key, value.get<double>());
    } else if (value.is_string()) {
      values.emplace(key, value.get<std::string>());
    }
  }
  return values;
}

void FileUserDefaults::save(const std::map<std::string, DefaultsValue, std::less<>>& values) const {
  json::Json root = json::Json::object();
  for (const auto& [key, value] : values) {
    std::visit([&](const auto& v) { root[key] = v; }, value);
  }
  // The folder must exist before the write, since the temporary file is created inside it and then
  // renamed over the old one.
  files::ensurePrivateFolder(file_.parent_path());
  files::writeFileAtomically(file_, json::serialize(root, {.indent = 2}));
}

std::optional<DefaultsValue> FileUserDefaults::storedObject(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto values = load();
  auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FileUserDefaults::storedKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : load()) keys.push_back(key);
  return keys;
}

bool FileUserDefaults::store(std::optional<DefaultsValue> value, std::string_view key) {
  // The lock covers load, edit and save, so two threads setting different keys through this object
  // cannot overwrite each other's change.
  std::lock_guard lock(mutex_);
  auto values = load();
  if (value) {
    values.insert_or_assign(std::string(key), std::move(*value));
  } else if (auto found = values.find(key); found != values.end()) {
    values.erase(found);
  } else {
    // Removing an absent key leaves the file unwritten.
    return false;
  }
  // If this throws, set never reaches its observers, so they do not hear of a change that failed
  // to be saved.
  save(values);
  return true;
}

}  // namespace tessaran
