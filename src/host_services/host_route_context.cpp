// Bearer tokens and the authorisation checks. Tokens are looked up by the
// pairing store (by the token's hash, compared in constant time); a session's
// owner is compared by client id, in constant time too. Refusals are
// answered, never logged.

#include "host_services/host_route_context.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/unicode/unicode.h"
#include "host_core/host_pairing_store.h"
#include "host_core/host_stream_registry.h"
#include "host_core/pairing_records.h"
#include "host_services/host_request_checks.h"
#include "models/bearer_token.h"

namespace tessaran {

namespace {

using Status = HTTPResponse::Status;

// Gives the token in the form the pairing store is asked with, or nothing when there is none. The
// checks below that take a token refuse on nothing before they reach the store.
std::optional<std::string> validToken(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  return BearerToken::normalized(std::string_view(*token));
}

}  // namespace

HostRouteContext::HostRouteContext(HostRouteServices services, ScreenBoundsObserver screenBounds,
                                   ScreenBoundsLookup recordedBounds)
    : services_(std::move(services)),
      screenBounds_(std::move(screenBounds)),
      recordedBounds_(std::move(recordedBounds)) {}

// An open route passes without its header being read. Otherwise pairing is settled first, so a
// caller without a paired token gets 401 and causes no fetch of the simulator list; the list comes
// next and the right to the simulator last. A paired client that asks for an unlisted simulator
// therefore gets 404 even when it would also lack the right, which alone would be 403.
asio::awaitable<std::optional<HTTPResponse>> HostRouteContext::refusal(HostAccess access, const HTTPRequest& request,
                                                                       std::string parameter,
                                                                       bool simulatorListed) const {
  if (access == HostAccess::open) co_return std::nullopt;
  const bool paired = co_await authorize(request);
  if (!paired) co_return errorResponse(Status::unauthorized, "unauthorized");
  // Parsed a second time because authorize keeps its own copy and reports only a bool.
  const auto token = bearerToken(request.header("Authorization"));
  switch (access) {
    case HostAccess::open:
    case HostAccess::paired:
      co_return std::nullopt;
    case HostAccess::session:
      co_return co_await authorizeSession(token, std::move(parameter));
    case HostAccess::stream: {
      if (!simulatorListed) {
        // Passed as a copy, since authorizeStream still needs the parameter afterwards.
        auto missing = co_await simulatorCheck(parameter);
        if (missing) co_return missing;
      }
      const bool allowed = co_await authorizeStream(token, std::move(parameter));
      if (!allowed) co_return errorResponse(Status::forbidden, "forbidden");
      co_return std::nullopt;
    }
    case HostAccess::control: {
      if (!simulatorListed) {
        auto missing = co_await simulatorCheck(parameter);
        if (missing) co_return missing;
      }
      if (!token) co_return errorResponse(Status::unauthorized, "unauthorized");
      const bool allowed = co_await authorizeControl(token, std::move(parameter));
      if (!allowed) co_return errorResponse(Status::forbidden, "forbidden");
      co_return std::nullopt;
    }
  }
  // Every enumerator returns above, so only a value outside HostAccess gets here, and it is
  // refused rather than let through.
  co_return errorResponse(Status::forbidden, "forbidden");
}

asio::awaitable<bool> HostRouteContext::authorize(const HTTPRequest& request) const {
  auto token = bearerToken(request.header("Authorization"));
  if (!token) co_return false;
  co_return co_await services_.pairing->isAuthorized(std::move(token));
}

asio::awaitable<bool> HostRouteContext::authorizeStream(std::optional<std::string> token, std::string udid) const {
  auto valid = validToken(token);
  if (!valid) co_return false;
  co_return co_await services_.pairing->canStream(std::move(valid), std::move(udid));
}

asio::awaitable<bool> HostRouteContext::authorizeControl(std::optional<std::string> token, std::string udid) const {
  auto valid = validToken(token);
  if (!valid) co_return false;
  co_return co_await services_.pairing->canControl(std::move(valid), std::move(udid));
}

// The refusals come in a fixed order: 401 without a usable token, 404 for an unknown session, 403
// for another client's. Without a stream registry no session is known, so each id answers 404.
asio::awaitable<std::optional<HTTPResponse>> HostRouteContext::authorizeSession(std::optional<std::string> token,
                                                                                std::string sessionID) const {
  auto valid = validToken(token);
  if (!valid) co_return errorResponse(Status::unauthorized, "unauthorized");
  std::optional<HostStreamRegistry::Stream> stream;
  if (services_.streamRegistry) stream = co_await services_.streamRegistry->stream(std::move(sessionID));
  if (!stream) co_return errorResponse(Status::notFound, "not_found");
  // Asked before the owner is compared, so an administrator passes whatever the record holds as
  // its owner.
  if (co_await services_.pairing->isAdmin(*valid)) co_return std::nullopt;
  // The registry names a session's owner by its client id, never its token.
  const auto owner = unicode::trimmed(stream->deviceToken);
  // The caller's token is turned into its client id so that both sides are of the same kind. An
  // owner that fails the format test matches nobody, which leaves such a session to
  // administrators.
  if (BearerToken::isValid(owner) && crypto::constantTimeEquals(owner, clientID(*valid))) co_return std::nullopt;
  co_return errorResponse(Status::forbidden, "forbidden");
}

// Fetches the list anew on each call. A missing inventory and a fetch that throws both leave
// `listed` false and give 500, while a list that was obtained but is empty gives 404.
asio::awaitable<std::optional<HTTPResponse>> HostRouteContext::simulatorCheck(std::string udid) const {
  std::vector<SimulatorInfo> simulators;
  bool listed = false;
  if (services_.inventory) {
    try {
      simulators = co_await services_.inventory->fetchSimulators();
      listed = true;
    } catch (const std::exception&) {
    }
  }
  if (!listed) co_return errorResponse(Status::internalServerError, "simulators_unavailable");
  const auto found = std::find_if(simulators.begin(), simulators.end(),
                                  [&udid](const SimulatorInfo& simulator) { return simulator.udid == udid; });
  if (found == simulators.end()) co_return errorResponse(Status::notFound, "not_found");
  recordScreenBounds(udid, simulators);
  co_return std::nullopt;
}

void HostRouteContext::recordScreenBounds(const std::string& udid, const std::vector<SimulatorInfo>& simulators) const {
  const auto found = std::find_if(simulators.begin(), simulators.end(),
                                  [&udid](const SimulatorInfo& simulator) { return simulator.udid == udid; });
  // When the list has no screen for the simulator the observer is not called, so a screen it was
  // told earlier is not overwritten with an empty one.
  if (found == simulators.end() || !found->screen || !screenBounds_) return;
  // The origin is zero and the size is in points: a screen of 390 by 844 points becomes {0, 0,
  // 390, 844}.
  screenBounds_(udid, WindowBounds{0, 0, found->screen->widthPoints, found->screen->heightPoints});
}

// Asks the lookup first, which spares a fetch of the list. A failed fetch gives nothing here, not
// an error answer as in simulatorCheck.
asio::awaitable<std::optional<WindowBounds>> HostRouteContext::screenBounds(std::string udid) const {
  if (recordedBounds_) {
    auto recorded = co_await recordedBounds_(udid);
    if (recorded) co_return recorded;
  }
  if (!services_.inventory) co_return std::nullopt;
  std::vector<SimulatorInfo> simulators;
  try {
    simulators = co_await services_.inventory->fetchSimulators();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  for (const auto& simulator : simulators) {
    if (simulator.udid != udid || !simulator.screen) continue;
    WindowBounds bounds{0, 0, simulator.screen->widthPoints, simulator.screen->heightPoints};
    if (screenBounds_) screenBounds_(udid, bounds);
    co_return bounds;
  }
  co_return std::nullopt;
}

}  // namespace tessaran
