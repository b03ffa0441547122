// system_log_sink.h: every event as one entry in the system log (journald).
//
// The sink keeps one system-log handle per (subsystem, category) of the
// events it meets, made on first use and kept for its life. Levels map to
// entry types: trace and debug → debug, info → info, notice and warning →
// default, error → error, critical → fault. The text is the event's compact
// message (message | tags=[…] | meta={…} | src=file:line) and the format
// carries the privacy: "%{public}s", "%{private}s" or "%{sensitive}s". On
// journald the handle files the text as MESSAGE with SUBSYSTEM, CATEGORY,
// PRIORITY and PRIVACY fields (see platform/system_log/system_log.h).
//
// When no journal is reachable, each refused entry is reported to `onError`
// at once; the sink never waits for the journal. It has no redaction keys of
// its own. The runtime calls write() from its consumer thread only.
//
//   auto sink = std::make_shared<OSLogSink>(configuration.oslogPrivacy, std::nullopt,
//                                           LogSystem::sinkErrorReporter("OSLogSink"));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log_sink.h"
#include "platform/system_log/system_log.h"

namespace tessaran {

class OSLogSink final : public LogSink {
 public:
  struct Key {
    std::string subsystem;
    std::string category;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  // Makes the handle of one (subsystem, category); tests record instead.
  using HandleFactory =
      std::function<std::unique_ptr<system_log::Handle>(const std::string& subsystem, const std::string& category)>;

  explicit OSLogSink(LogPrivacy privacy = LogPrivacy::private_, std::optional<LogFilter> filter = std::nullopt,
                     LogSinkErrorCallback onError = nullptr, HandleFactory makeHandle = nullptr);

  void write(const LogEvent& event) override;
  void flush() override {}
  std::optional<LogFilter> filter() const override { return filter_; }
  std::optional<LogStringSet> redactionKeys() const override { return std::nullopt; }
  LogPrivacy privacy() const noexcept { return privacy_; }
  std::size_t handleCount() const noexcept { return cache_.size(); }

  static system_log::EntryType entryType(LogLevel level);
  static std::string_view format(LogPrivacy privacy);

 private:
  const LogPrivacy privacy_;
  const std::optional<LogFilter> filter_;
  const LogSinkErrorCallback onError_;
  const HandleFactory makeHandle_;
  std::map<Key, std::unique_ptr<system_log::Handle>> cache_;  // consumer thread only
};

}  // namespace tessaran
