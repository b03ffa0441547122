/*
 * Sends log entries to journald as sets of NAME=value fields. makeJournalHandle fixes the
 * subsystem and category; each emit then checks the socket, fetches the libsystemd table, derives
 * priority and privacy from the entry's type and format, and passes five fields to
 * sd_journal_sendv. A failure at any of these steps comes back as an error code.
 */
#include "platform/system_log/system_log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include "platform/system_log/systemd_library.h"

namespace tessaran::system_log {
namespace {

// Where libsystemd sends entries. sd_journal_sendv reports success when this
// socket is missing, so its absence is checked here to be reported.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

class JournalHandle final : public Handle {
 public:
  // Both fields are built once here, so emit can point at them without copying.
  JournalHandle(std::string subsystem, std::string category)
      : subsystemField_("SUBSYSTEM=" + subsystem), categoryField_("CATEGORY=" + category) {}

  bool isEnabled(EntryType) const override { return true; }

  std::error_code emit(EntryType type, std::string_view format, std::string_view text) override {
    if (::access(kJournalSocket, F_OK) != 0) return {errno, std::generic_category()};
    // Without libsystemd nothing reaches the journal: refused as when nobody listens.
    const SystemdLibrary* systemd = systemdLibrary();
    if (!systemd) return std::make_error_code(std::errc::connection_refused);
    const std::string message = "MESSAGE=" + std::string(text);
    const std::string priority = "PRIORITY=" + std::to_string(journalPriority(type));
    const std::string privacy = "PRIVACY=" + std::string(privacyWord(format));
    // iovec takes non-const pointers, hence the casts; sd_journal_sendv only reads the data. The
    // strings are named locals because the array holds bare pointers that must stay valid during
    // the call.
    std::array<iovec, 5> fields{{
        {const_cast<char*>(message.data()), message.size()},
        {const_cast<char*>(priority.data()), priority.size()},
        {const_cast<char*>(subsystemField_.data()), subsystemField_.size()},
        {const_cast<char*>(categoryField_.data()), categoryField_.size()},
        {const_cast<char*>(privacy.data()), privacy.size()},
    }};
    const int result = systemd->journal_sendv(fields.data(), static_cast<int>(fields.size()));
    // sd_journal_sendv returns a negative errno, so -22 becomes generic error 22.
    if (result < 0) return {-result, std::generic_category()};
    return {};
  }

 private:
  std::string subsystemField_;
  std::string categoryField_;
};

}  // namespace

int journalPriority(EntryType type) {
  switch (type) {
    case EntryType::debug: return 7;
    case EntryType::info: return 6;
    case EntryType::defaultType: return 5;
    case EntryType::error: return 3;
    case EntryType::fault: return 2;
  }
  // Reached only by a value outside the enumerators, which is filed like defaultType.
  return 5;
}

std::string_view privacyWord(std::string_view format) {
  // The order decides when a format holds several words: "%{public}s %{private}s" yields
  // "private". The returned view points at a literal, so it outlives the format.
  for (std::string_view word : {"private", "sensitive", "public"}) {
    if (format.find(std::string("{") + std::string(word) + "}") != std::string_view::npos) return word;
  }
  return "public";
}

std::unique_ptr<Handle> makeJournalHandle(std::string subsystem, std::string category) {
  return std::make_unique<JournalHandle>(std::move(subsystem), std::move(category));
}

bool isJournalReachable() { return ::access(kJournalSocket, F_OK) == 0; }

}  // namespace tessaran::system_log
