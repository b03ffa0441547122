// process_output_sanitizer.h: one short, single-line text from untrusted output.
//
// Process output, error descriptions and other free text reach log lines and
// error payloads only through here: every control or format character (line
// breaks and tabs included) becomes "?", blanks are trimmed from both ends,
// and the text is cut to a number of characters (grapheme clusters) with "..."
// appended. Pure functions; call them from any thread.
//
//   ProcessOutputSanitizer::sanitizeData(result.stderr, 240, "unknown error");
//   ProcessOutputSanitizer::sanitize("  disk full\n", 240) == "disk full?"
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tessaran {

struct ProcessOutputSanitizer {
  // A text: ill-formed UTF-8 in it reads as U+FFFD. A result that is empty, or
  // only "?" while a fallback is given, becomes the fallback (or "" without one).
  static std::string sanitize(std::string_view text, int maxLength,
                              std::optional<std::string_view> fallback = std::nullopt);
  // Raw bytes: UTF-8 is sanitised as text; anything else gives the marker
  // "<non-utf8 NB>" with the byte count N, never cut and never the fallback.
  static std::string sanitizeData(std::string_view bytes, int maxLength,
                                  std::optional<std::string_view> fallback = std::nullopt);
  // An error's description (what()).
  static std::string sanitizeError(const std::exception& error, int maxLength,
                                   std::optional<std::string_view> fallback = std::nullopt);
};

}  // namespace tessaran
