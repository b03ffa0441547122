/*
 * Builds the error's texts from the status and the body preview: a preview containing one marker
 * gets a fixed sentence, while the general message names the status.
 */
#include "client/host_http_status_error.h"

namespace tessaran {
namespace {

constexpr std::string_view kPureCaptureUnavailable = "Pure simulator capture is unavailable on this host.";

std::string messageFor(int statusCode, const std::string& bodyPreview) {
  if (bodyPreview.find("pure_capture_unavailable") != std::string::npos) return std::string(kPureCaptureUnavailable);
  return "The host answered with HTTP status " + std::to_string(statusCode) + ".";
}

}  // namespace

// The base class is initialised before the members, so messageFor reads bodyPreview before it is
// moved into bodyPreview_.
HostHTTPStatusError::HostHTTPStatusError(int statusCode, URL url, std::string bodyPreview)
    : UserFacingError(messageFor(statusCode, bodyPreview)),
      statusCode_(statusCode),
      url_(std::move(url)),
      bodyPreview_(std::move(bodyPreview)) {}

std::optional<std::string> HostHTTPStatusError::errorDescription() const {
  if (bodyPreview_.find("pure_capture_unavailable") == std::string::npos) return std::nullopt;
  return std::string(kPureCaptureUnavailable);
}

}  // namespace tessaran
