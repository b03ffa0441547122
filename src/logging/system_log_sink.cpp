/*
 * Passes each event to a system-log handle chosen by its subsystem and category. write() finds or
 * makes the handle, maps the level to an entry type and emits the compact text under the format
 * for the sink's privacy. The handle cache has no lock, so calls to write() must not overlap.
 */
#include "logging/system_log_sink.h"

#include <system_error>

#include "logging/log_formatter.h"

namespace tessaran {

OSLogSink::OSLogSink(LogPrivacy privacy, std::optional<LogFilter> filter, LogSinkErrorCallback onError,
                     HandleFactory makeHandle)
    : privacy_(privacy),
      filter_(std::move(filter)),
      onError_(std::move(onError)),
      makeHandle_(makeHandle ? std::move(makeHandle) : HandleFactory([](const std::string& subsystem,
                                                                         const std::string& category) {
        return system_log::makeJournalHandle(subsystem, category);
      })) {}

system_log::EntryType OSLogSink::entryType(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
    case LogLevel::debug: return system_log::EntryType::debug;
    case LogLevel::info: return system_log::EntryType::info;
    case LogLevel::notice:
    case LogLevel::warning: return system_log::EntryType::defaultType;
    case LogLevel::error: return system_log::EntryType::error;
    case LogLevel::critical: return system_log::EntryType::fault;
  }
  return system_log::EntryType::defaultType;
}

std::string_view OSLogSink::format(LogPrivacy privacy) {
  switch (privacy) {
    case LogPrivacy::public_: return "%{public}s";
    case LogPrivacy::private_: return "%{private}s";
    case LogPrivacy::sensitive: return "%{sensitive}s";
  }
  // A value outside the named cases is treated as private, so it does not expose the text.
  return "%{private}s";
}

void OSLogSink::write(const LogEvent& event) {
  Key key{event.subsystem, event.category};
  auto found = cache_.find(key);
  // The factory runs only on a miss and gets the event's strings, as key is being moved from. It
  // must not return null, because the result is dereferenced below.
  if (found == cache_.end()) found = cache_.emplace(std::move(key), makeHandle_(event.subsystem, event.category)).first;
  system_log::Handle& handle = *found->second;
  const system_log::EntryType type = entryType(event.level);
  // Checked before compactMessage(), so no text is built for a disabled type.
  if (!handle.isEnabled(type)) return;
  if (auto error = handle.emit(type, format(privacy_), compactMessage(event)); error && onError_) {
    onError_(std::system_error(error, "The system log refused an entry"));
  }
}

}  // namespace tessaran
