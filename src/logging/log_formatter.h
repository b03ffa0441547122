// log_formatter.h: log events as human-readable text.
//
// compactMessage() is the message with its tags, metadata and call site on
// one line; the system-log sink writes it, and DefaultLogFormatter builds its
// lines from it. DefaultLogFormatter lays an event out in the configuration's
// text style:
//   compact  2025-03-04T05:06:07Z [INFO] [host/api] request finished | tags=[net slow] | meta={bytes=12 status=200}
//   verbose  the compact line, then " | thread=bg pid=… tid=…" when the event has an execution context
//   pretty   a header line, then "message: …", "tags: …", "meta:" with "  - key: value" lines,
//            "source: …" and "execution: …", each only when present
// Texts are written as they are (no quotes, no escapes). Stateless; any thread.
#pragma once

#include <string>

#include "logging/log_configuration.h"
#include "logging/log_event.h"
#include "logging/log_text_style.h"

namespace tessaran {

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  // The text for one event, without a final line feed.
  virtual std::string format(const LogEvent& event, const LogConfiguration& configuration) const = 0;
};

class DefaultLogFormatter final : public LogFormatter {
 public:
  // Reads only the configuration's textStyle; never fails.
  std::string format(const LogEvent& event, const LogConfiguration& configuration) const override;
};

// The message, then " | tags=[a b]", " | meta={k=v …}" (keys ascending) and
// " | src=file:line" for the parts that are present.
std::string compactMessage(const LogEvent& event);

// The level's name in capitals: TRACE … CRITICAL.
std::string upperCaseLevelName(LogLevel level);

}  // namespace tessaran
