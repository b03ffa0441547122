// log_safe_text.h: one short, printable line from free text (an error's
// description) for a log line or an error message: control characters become
// "?", white space is trimmed at both ends, an empty (or all-"?") result gives
// the fallback, and text longer than `maxLength` characters is cut and
// followed by "...".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaran::detail {

std::string logSafeText(std::string_view text, std::size_t maxLength, std::string_view fallback);

}  // namespace tessaran::detail
