// file_secret_store.h: secrets as files in a private folder of their own.
//
// The folder (by default $XDG_DATA_HOME/tessaran-secrets) is kept apart from
// the data folder, so a secret never sits beside the file it protects. It is
// 0700 and must belong to the current user. Each item is one 0600 file named
// by the SHA-256 of its service and account, opened with O_NOFOLLOW and
// replaced atomically. The file repeats its service and account and ends in a
// SHA-256 checksum, so a damaged or misplaced file reads as corrupt rather
// than as another item's bytes.
//
// The store also keeps markers for items that live in the Secret Service (see
// defaultSecretStore()): a marker holds no secret, only the fact and the
// item's service and account (so removeAll() finds the markers of a service;
// markers written empty by older builds stay until their item is removed).
#pragma once

#include <filesystem>
#include <vector>

#include "platform/secrets/secret_store.h"

namespace tessaran::secrets {

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder);

  // $XDG_DATA_HOME/tessaran-secrets, or ~/.local/share/tessaran-secrets.
  static std::filesystem::path defaultFolder();

  std::optional<Bytes> read(std::string_view service, std::string_view account) override;
  void write(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes) override;
  void remove(std::string_view service, std::string_view account) override;
  void removeAll(std::string_view service) override;
  void checkAvailable() override;
  // The item's file.
  std::string itemLocation(std::string_view service, std::string_view account) const override;

  // Markers: "this item is kept in the Secret Service".
  bool isMarkedElsewhere(std::string_view service, std::string_view account);
  void markElsewhere(std::string_view service, std::string_view account);
  void clearMark(std::string_view service, std::string_view account);
  // Whether some item of the service is marked as kept in the Secret Service.
  bool hasMarksOf(std::string_view service);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path itemPath(std::string_view service, std::string_view account) const;

 private:
  // Unavailable when the folder exists but is not ours; false when it is missing.
  bool checkFolder() const;
  // The item files (and markers) whose contents name the service.
  std::vector<std::filesystem::path> filesOf(std::string_view service, bool withMarkers) const;

  std::filesystem::path folder_;
};

}  // namespace tessaran::secrets
