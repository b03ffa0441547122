// system_log.h: the system log as the logging library sees it, on journald.
//
// A Handle stands for one (subsystem, category) pair. It answers whether an
// entry type is enabled and emits one entry with a type, a format and one text
// argument. The journald handle sends the fields MESSAGE (the text), PRIORITY
// (from the type), SUBSYSTEM, CATEGORY and PRIVACY (the privacy word of the
// format: "public", "private" or "sensitive") through sd_journal_sendv.
// journald keeps no privacy marks of its own, so the word travels as a field
// and the text is stored as given.
//
// Handles are not thread-safe; the sink that owns them uses them one call at a
// time. When no journal is reachable `emit` returns the error at once
// (journald's socket is missing, or nobody listens on it) instead of waiting.
//
//   auto handle = system_log::makeJournalHandle("io.tessaran.host", "http");
//   if (handle->isEnabled(EntryType::error)) handle->emit(EntryType::error, "%{public}s", text);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaran::system_log {

enum class EntryType { debug, info, defaultType, error, fault };

// The syslog priority journald files an entry type under: debug 7, info 6,
// default 5 (notice), error 3, fault 2 (critical).
int journalPriority(EntryType type);

// "public" for "%{public}s" and the like; "public" too for a format that
// names no privacy, which is how the system log treats a bare "%s".
std::string_view privacyWord(std::string_view format);

class Handle {
 public:
  virtual ~Handle() = default;
  virtual bool isEnabled(EntryType type) const = 0;
  // Emits one entry; an error when the system log refused it.
  virtual std::error_code emit(EntryType type, std::string_view format, std::string_view text) = 0;
};

std::unique_ptr<Handle> makeJournalHandle(std::string subsystem, std::string category);

// Whether journald's socket is there, so that entries can reach it. Does not
// open libsystemd (that waits for the first entry).
bool isJournalReachable();

}  // namespace tessaran::system_log
