// host_http_status_error.h: the error of a host answer outside 200...299.
// It carries the status, the URL that was requested and a redacted preview
// of the body (responseBodyPreview: at most 256 characters plus "...",
// secrets replaced). Never retried, never failed over: the host answered.
//
// errorDescription() is "Pure simulator capture is unavailable on this
// host." when the preview mentions "pure_capture_unavailable", else nothing;
// what() is that text, or "The host answered with HTTP status <status>.".
// Values; copy them between threads freely.
#pragma once

#include <optional>
#include <string>

#include "base/typed_error.h"
#include "client/url.h"

namespace tessaran {

class HostHTTPStatusError : public UserFacingError {
 public:
  HostHTTPStatusError(int statusCode, URL url, std::string bodyPreview);

  int statusCode() const noexcept { return statusCode_; }
  const URL& url() const noexcept { return url_; }
  const std::string& bodyPreview() const noexcept { return bodyPreview_; }
  std::optional<std::string> errorDescription() const;

 private:
  int statusCode_;
  URL url_;
  std::string bodyPreview_;
};

}  // namespace tessaran
