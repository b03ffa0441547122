/*
 * Builds the simctl runner's errors through named factories, the one way in from outside because
 * the constructor is private; only processFailed carries a status and a text, while the others
 * leave 0 and an empty string.
 */
#include "host_core/host_services_error.h"

#include "host_core/process_output_sanitizer.h"

namespace tessaran {

HostServicesError::HostServicesError(Case errorCase, std::int32_t status, std::string text, std::string description)
    : TypedError(errorCase, std::move(description)), status_(status), text_(std::move(text)) {}

HostServicesError HostServicesError::processFailed(std::int32_t status, std::string text) {
  // Copied before text is moved away below, because the same words serve as both text() and the
  // description.
  auto description = text;
  return HostServicesError(Case::processFailed, status, std::move(text), std::move(description));
}

HostServicesError HostServicesError::invalidProcessOutput() {
  return HostServicesError(Case::invalidProcessOutput, 0, {}, "simctl printed nothing");
}

HostServicesError HostServicesError::processTimedOut() {
  return HostServicesError(Case::processTimedOut, 0, {}, "simctl timed out");
}

HostServicesError HostServicesError::invalidDevice(std::string_view udid) {
  // The UDID came from a request: it reaches the text only sanitised.
  return HostServicesError(Case::invalidDevice, 0, {},
                           "Invalid device: " + ProcessOutputSanitizer::sanitize(udid, 64, "(empty)"));
}

}  // namespace tessaran
