/*
 * Both overloads hand over to ProcessOutputSanitizer; the byte overload first views the span as
 * characters in place, without a copy, and has its fallback fixed.
 */
#include "host_app/truncated_message.h"

#include "host_core/process_output_sanitizer.h"

namespace tessaran {

std::string truncatedMessage(std::string_view text, int maxLength, std::string_view fallback) {
  return ProcessOutputSanitizer::sanitize(text, maxLength, fallback);
}

std::string truncatedMessage(std::span<const std::uint8_t> data, int maxLength) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return ProcessOutputSanitizer::sanitizeData(bytes, maxLength, kLogSafeMessageFallback);
}

}  // namespace tessaran
