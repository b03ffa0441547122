// truncated_message.h: the application's log-safe form of an error text or
// of a child process's output, for log lines, health checks and messages
// shown to the owner.
//
// One set of rules serves the whole host: these are thin calls into
// ProcessOutputSanitizer (control and format characters become "?", blanks
// are trimmed, the text is cut to `maxLength` characters plus "..."), with
// the application's fixed choices: callers pass kLogSafeMessageLength, and a
// text with nothing readable left becomes the fallback. Pure; any thread.
//
//   log.error("serve failed", {{"error", truncatedMessage(error.what())}});
//   truncatedMessage(std::span(result.stderr))     // "<non-utf8 12B>" for binary output
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessaran {

inline constexpr int kLogSafeMessageLength = 240;
inline constexpr std::string_view kLogSafeMessageFallback = "unknown error";

// Empty, blank, or only "?" after replacement: the fallback. A negative
// maximum counts as 0 (a non-empty text then gives "...").
std::string truncatedMessage(std::string_view text, int maxLength = kLogSafeMessageLength,
                             std::string_view fallback = kLogSafeMessageFallback);

// Raw process output: empty gives "unknown error"; UTF-8 is made safe as
// text with that fallback; anything else gives "<non-utf8 NB>", uncut.
std::string truncatedMessage(std::span<const std::uint8_t> data, int maxLength = kLogSafeMessageLength);

}  // namespace tessaran
