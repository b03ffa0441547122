#include "platform/defaults/user_defaults.h"

#include <cstdlib>

#include "models/json/json_reader.h"
#include "models/json/json_writer.h"
#include "platform/files/private_files.h"

namespace tessaran {

std::optional<DefaultsValue> InMemoryUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void InMemoryUserDefaults::set(std::optional<DefaultsValue> value, std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!value) {
    if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
    return;
  }
  values_.insert_or_assign(std::string(key), std::move(*value));
}

void InMemoryUserDefaults::removeObject(std::string_view key) { set(std::nullopt, key); }

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path FileUserDefaults::standardPath() {
  std::filesystem::path base;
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
  static const auto store = std::make_shared<FileUserDefaults>(standardPath());
  return store;
}

std::map<std::string, DefaultsValue, std::less<>> FileUserDefaults::load() const {
  std::map<std::string, DefaultsValue, std::less<>> values;
  std::optional<files::Bytes> bytes;
  try {
    bytes = files::readFile(file_);
  } catch (const std::exception&) {
    return values;
  }
  if (!bytes) return values;
  json::Json root;
  try {
    root = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const std::exception&) {
    return values;
  }
  if (!root.is_object()) return values;
  for (const auto& [key, value] : root.items()) {
    if (value.is_boolean()) {
      values.emplace(key, value.get<bool>());
    } else if (value.is_number_integer()) {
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
  files::ensurePrivateFolder(file_.parent_path());
  files::writeFileAtomically(file_, json::serialize(root, {.indent = 2}));
}

std::optional<DefaultsValue> FileUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto values = load();
  auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

void FileUserDefaults::set(std::optional<DefaultsValue> value, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto values = load();
  if (value) {
    values.insert_or_assign(std::string(key), std::move(*value));
  } else if (auto found = values.find(key); found != values.end()) {
    values.erase(found);
  } else {
    return;
  }
  save(values);
}

void FileUserDefaults::removeObject(std::string_view key) { set(std::nullopt, key); }

}  // namespace tessaran
