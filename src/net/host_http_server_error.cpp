/*
 * Gives each server error case its fixed English text, which the constructor in the header copies
 * for what() and errorDescription() returns as a view.
 */
#include "net/host_http_server_error.h"

namespace tessaran {

// Every text is a literal, so data() is NUL-terminated for what().
std::string_view HostHTTPServerError::description(Case errorCase) noexcept {
  switch (errorCase) {
    case Case::listenerUnavailable: return "Server listener unavailable.";
    case Case::invalidPort: return "Invalid server port.";
    case Case::requestTooLarge: return "Request too large.";
    case Case::bodyTooLarge: return "Request body too large.";
    case Case::invalidRequest: return "Invalid request.";
    case Case::unauthorized: return "Unauthorized request.";
    case Case::invalidTLSIdentity: return "Invalid TLS identity. Delete Tessaran TLS files and restart the host.";
    case Case::requestTimedOut: return "Request timed out.";
    case Case::invalidResponseHeader: return "Invalid response header.";
  }
  // Reached only by a value outside the enumeration, such as a cast integer.
  return "Invalid request.";
}

}  // namespace tessaran
