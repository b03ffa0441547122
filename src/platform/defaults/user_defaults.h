// user_defaults.h: the user's preferences as typed key-value pairs.
//
// UserDefaultsBacking is what a preference reader needs: object(key),
// set(value, key) (an absent value removes the key) and removeObject(key).
// FileUserDefaults keeps them in one JSON object under
// $XDG_CONFIG_HOME/Tessaran/ (~/.config when unset); JSON's own types carry
// the value types (true/false, whole numbers, reals, strings). The file is
// read at every lookup, so a change made by another process is seen at once,
// and replaced atomically through platform/files (0600 in a 0700 folder). A
// missing or unreadable file reads as empty. InMemoryUserDefaults is for tests.
//
//   auto defaults = FileUserDefaults::standard();
//   defaults->set(true, "io.tessaran.streaming.v2.runtimeOverride");
//   if (auto value = defaults->object(key); value && std::holds_alternative<bool>(*value)) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessaran {

using DefaultsValue = std::variant<bool, std::int64_t, double, std::string>;

class UserDefaultsBacking {
 public:
  virtual ~UserDefaultsBacking() = default;
  virtual std::optional<DefaultsValue> object(std::string_view key) const = 0;
  virtual void set(std::optional<DefaultsValue> value, std::string_view key) = 0;
  virtual void removeObject(std::string_view key) = 0;
};

class InMemoryUserDefaults final : public UserDefaultsBacking {
 public:
  std::optional<DefaultsValue> object(std::string_view key) const override;
  void set(std::optional<DefaultsValue> value, std::string_view key) override;
  void removeObject(std::string_view key) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DefaultsValue, std::less<>> values_;
};

class FileUserDefaults final : public UserDefaultsBacking {
 public:
  explicit FileUserDefaults(std::filesystem::path file);

  // The standard store, $XDG_CONFIG_HOME/Tessaran/defaults.json, made on first use.
  static std::shared_ptr<FileUserDefaults> standard();
  static std::filesystem::path standardPath();

  std::optional<DefaultsValue> object(std::string_view key) const override;
  // Failures to write throw std::system_error.
  void set(std::optional<DefaultsValue> value, std::string_view key) override;
  void removeObject(std::string_view key) override;

 private:
  std::map<std::string, DefaultsValue, std::less<>> load() const;
  void save(const std::map<std::string, DefaultsValue, std::less<>>& values) const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace tessaran
