// redacted_preview.h: a short single-line form of a text that came from
// outside (an error description, a host id, a server's message) for the
// client's errors and log lines.
//
// Every control or format character becomes "?", white space and line breaks
// are trimmed from both ends, and a text longer than `limit` characters
// (grapheme clusters; a negative limit counts as 0) is cut and ends in "...".
// A result that is empty or only "?" gives the fallback, or the trimmed text
// when there is no fallback. Pure; call it from any thread.
//
//   redactedPreview("  refused\n", 80)           == "refused?"
//   redactedPreview("\n", 120, "unknown")        == "unknown"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaran {

std::string redactedPreview(std::string_view text, int limit, std::optional<std::string_view> fallback = std::nullopt);

}  // namespace tessaran
