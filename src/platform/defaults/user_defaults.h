// user_defaults.h: the user's preferences as typed key-value pairs.
//
// UserDefaultsBacking is what a preference reader needs: object(key),
// set(value, key) (an absent value removes the key), removeObject(key) and
// storedKeys() (what the factory reset walks). Two domains answer a read: the
// values stored by the owner win; registerDefaults() adds values, held in
// memory only, that answer keys nobody stored (the application registers
// them at every launch). Observers hear about every change made through the
// object, after it is made, outside any lock, on the thread that made it.
//
// FileUserDefaults keeps the stored values in one JSON object under
// $XDG_CONFIG_HOME/Tessaran/ (~/.config when unset); JSON's own types carry
// the value types (true/false, whole numbers, reals, strings). The file is
// read at every lookup, so a change made by another process is seen at once,
// and replaced atomically through platform/files (0600 in a 0700 folder). A
// missing file reads as empty; a damaged one (not a JSON object) is set aside
// as "<file>.unreadable-<UTC time>" so the owner's settings can still be
// recovered by hand, and the store starts over empty. InMemoryUserDefaults is
// for tests. Every operation is safe from any thread.
//
//   auto defaults = FileUserDefaults::standard();
//   defaults->registerDefaults({{"tessaran.host.tailscaleServePort", std::int64_t{443}}});
//   defaults->set(true, "io.tessaran.streaming.v2.runtimeOverride");
//   if (auto value = defaults->object(key); value && std::holds_alternative<bool>(*value)) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaran {

using DefaultsValue = std::variant<bool, std::int64_t, double, std::string>;

class UserDefaultsBacking {
 public:
  using Observer = std::function<void(std::string_view key)>;
  using ObserverID = std::uint64_t;

  virtual ~UserDefaultsBacking() = default;

  // The stored value, else the registered one, else nothing.
  std::optional<DefaultsValue> object(std::string_view key) const;
  // Stores a value, or removes the key when `value` is absent.
  void set(std::optional<DefaultsValue> value, std::string_view key);
  void removeObject(std::string_view key) { set(std::nullopt, key); }
  // The keys that hold a stored value (registered ones not included), sorted.
  virtual std::vector<std::string> storedKeys() const = 0;

  // Adds to the registration domain; a later registration of a key replaces the earlier one.
  void registerDefaults(const std::map<std::string, DefaultsValue, std::less<>>& values);

  // `observer` is called with the key after each set or removal through this object.
  ObserverID addObserver(Observer observer);
  void removeObserver(ObserverID id);

 protected:
  virtual std::optional<DefaultsValue> storedObject(std::string_view key) const = 0;
  // True when the stored values changed.
  virtual bool store(std::optional<DefaultsValue> value, std::string_view key) = 0;

 private:
  mutable std::mutex registrationMutex_;
  std::map<std::string, DefaultsValue, std::less<>> registered_;
  std::mutex observerMutex_;
  std::map<ObserverID, std::shared_ptr<const Observer>> observers_;
  ObserverID nextObserver_ = 1;
};

class InMemoryUserDefaults final : public UserDefaultsBacking {
 public:
  std::vector<std::string> storedKeys() const override;

 protected:
  std::optional<DefaultsValue> storedObject(std::string_view key) const override;
  bool store(std::optional<DefaultsValue> value, std::string_view key) override;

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

  std::vector<std::string> storedKeys() const override;

 protected:
  std::optional<DefaultsValue> storedObject(std::string_view key) const override;
  // Failures to write throw std::system_error.
  bool store(std::optional<DefaultsValue> value, std::string_view key) override;

 private:
  std::map<std::string, DefaultsValue, std::less<>> load() const;
  void save(const std::map<std::string, DefaultsValue, std::less<>>& values) const;
  void setAside() const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace tessaran
