/*
 * Answers the HTTP requests that lock, unlock, shut down or send a command to one simulator, and
 * ends streams together with their sessions. The four handlers first pass through
 * controlledSimulator, which yields either the checked caller or the refusal to send back. A
 * command then goes to performCommand, which requires a valid control lock before it tries the HID
 * queue and, failing that, the simctl queue. Locks are held under the client id derived from the
 * bearer token, so acquiring, validating and releasing must use that same id.
 */
#include "host_services/host_command_routes.h"

#include <algorithm>
#include <variant>

#include "base/json/json_reader.h"
#include "base/unicode/unicode.h"
#include "host_core/host_control_lock_manager.h"
#include "host_core/host_stream_registry.h"
#include "host_core/pairing_records.h"
#include "host_core/process_output_sanitizer.h"
#include "host_services/host_http_json.h"
#include "host_services/host_request_checks.h"
#include "models/pairing_messages.h"

namespace tessaran::HostRoutes {
namespace {

using Status = HTTPResponse::Status;

constexpr int kSimctlErrorLength = 160;

// A simulator the caller may control: its UDID and the caller's bearer token.
struct Controlled {
  std::string udid;
  std::string token;
};

// The checks the four routes share, in their order: path, simulator list
// (which also records the simulator's screen), control right.
asio::awaitable<std::variant<Controlled, HTTPResponse>> controlledSimulator(const HostRouteContext& context,
                                                                           const HTTPRequest& request,
                                                                           std::string_view suffix,
                                                                           bool jsonBody = false) {
  // The token is checked before anything else, so a request without one gets 401 whatever its path
  // or body.
  auto token = bearerToken(request.header("Authorization"));
  if (!token) co_return errorResponse(Status::unauthorized, "unauthorized");
  auto udid = pathParameter(request.path, kSimulatorsPrefix, suffix);
  if (!udid) co_return errorResponse(Status::badRequest, "bad_request");
  // Checked before the first await, so a command with the wrong content type costs no simulator
  // lookup.
  if (jsonBody && !isJSONContentType(request.header("Content-Type"))) {
    co_return errorResponse(Status::badRequest, "bad_request");
  }
  // An empty result means the simulator passed; otherwise it holds the finished response to send.
  auto missing = co_await context.simulatorCheck(*udid);
  if (missing) co_return std::move(*missing);
  const bool allowed = co_await context.authorizeControl(token, *udid);
  if (!allowed) co_return errorResponse(Status::forbidden, "forbidden");
  co_return Controlled{std::move(*udid), std::move(*token)};
}

HTTPResponse emptyOK() { return HTTPResponse{.status = Status::ok}; }

// A refusal is an ordinary acknowledgement with `ok` false that repeats the command's `ts`, so the
// client can tell which command it answers.
CommandAck refused(std::int64_t ts, std::string error) {
  return CommandAck{.ts = ts, .ok = false, .error = std::move(error)};
}

CommandAck done(const CommandEnvelope& envelope) {
  return CommandAck{.ts = envelope.ts, .ok = true, .message = ackMessage(envelope.payload)};
}

// Changes only an ASCII lower-case first letter, so "grant" becomes "Grant"; an empty word or any
// other first character stays as it is.
std::string capitalized(std::string_view word) {
  std::string text(word);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

asio::awaitable<HTTPResponse> handleLock(const HostRouteContext& context, HTTPRequest request) {
  auto checked = co_await controlledSimulator(context, request, "/lock");
  if (auto* refusal = std::get_if<HTTPResponse>(&checked)) co_return std::move(*refusal);
  auto& caller = std::get<Controlled>(checked);
  const auto& locks = context.services().controlLocks;
  // Stays empty both without a lock manager and when acquire grants nothing; the client gets the
  // same 409 in either case.
  std::optional<HostControlLockManager::Grant> grant;
  if (locks) grant = co_await locks->acquire(caller.udid, clientID(caller.token));
  if (!grant) co_return errorResponse(Status::conflict, "locked");
  co_return jsonResponse(ControlLockResponse{grant->token, grant->expiresInMs});
}

asio::awaitable<HTTPResponse> handleUnlock(const HostRouteContext& context, HTTPRequest request) {
  auto checked = co_await controlledSimulator(context, request, "/unlock");
  if (auto* refusal = std::get_if<HTTPResponse>(&checked)) co_return std::move(*refusal);
  auto& caller = std::get<Controlled>(checked);
  // Only the owner's lock goes; another client's stays.
  if (const auto& locks = context.services().controlLocks) co_await locks->release(caller.udid, clientID(caller.token));
  co_return emptyOK();
}

asio::awaitable<HTTPResponse> handleShutdown(const HostRouteContext& context, HTTPRequest request) {
  auto checked = co_await controlledSimulator(context, request, "/shutdown");
  if (auto* refusal = std::get_if<HTTPResponse>(&checked)) co_return std::move(*refusal);
  auto& caller = std::get<Controlled>(checked);
  const auto& services = context.services();
  const std::string owner = clientID(caller.token);
  // One client at a time controls a simulator: shutting it down is control
  // too, so another client's active lock refuses it.
  if (services.controlLocks) {
    const auto owners = co_await services.controlLocks->lockOwners();
    // A simulator without a lock may be shut down by any caller that passed the checks; holding
    // the lock is not required here.
    if (auto held = owners.find(caller.udid); held != owners.end() && held->second != owner) {
      co_return errorResponse(Status::conflict, "locked");
    }
  }
  try {
    // Thrown so that a missing inventory ends in the handler below, with the same 500 as a failed
    // shutdown.
    if (!services.inventory) throw std::runtime_error("no simulator inventory");
    co_await services.inventory->shutdown(caller.udid);
  } catch (const std::exception&) {
    co_return errorResponse(Status::internalServerError, "shutdown_failed");
  }
  // Reached only once the shutdown has succeeded; after a failure the caller keeps both the lock
  // and the streams.
  if (services.controlLocks) co_await services.controlLocks->release(caller.udid, owner);
  co_await endStreams(context, caller.udid);
  co_return emptyOK();
}

asio::awaitable<HTTPResponse> handleCommand(const HostRouteContext& context, HTTPRequest request) {
  auto checked = co_await controlledSimulator(context, request, "/command", true);
  if (auto* refusal = std::get_if<HTTPResponse>(&checked)) co_return std::move(*refusal);
  auto& caller = std::get<Controlled>(checked);
  CommandEnvelope envelope;
  // Only a body that can't be decoded becomes an HTTP error. Refusals after this point travel
  // inside the acknowledgement.
  try {
    envelope = json::decodeText<CommandEnvelope>(
        std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
  } catch (const std::exception&) {
    co_return errorResponse(Status::badRequest, "bad_request");
  }
  CommandAck ack = co_await performCommand(context, std::move(envelope), caller.udid, caller.token);
  co_return jsonResponse(ack);
}

asio::awaitable<CommandAck> performCommand(const HostRouteContext& context, CommandEnvelope envelope,
                                           std::string udid, std::string ownerToken) {
  const auto& services = context.services();
  const std::int64_t ts = envelope.ts;
  // The right to control was checked for the simulator in the path, so an envelope naming another
  // one must not get through.
  if (envelope.udid != udid) co_return refused(ts, "udid mismatch");
  if (!envelope.lockToken) co_return refused(ts, "lock required");
  // Starts as false so that, without a lock manager, commands are refused instead of running
  // unlocked.
  bool locked = false;
  if (services.controlLocks) {
    locked = co_await services.controlLocks->validate(udid, *envelope.lockToken, clientID(ownerToken));
  }
  if (!locked) co_return refused(ts, "lock denied");

  // A log subscription belongs to a streaming session and returns from this branch either way, so
  // it reaches neither command queue.
  if (const auto* subscription = envelope.payload.as<LogSubscriptionPayload>()) {
    bool streaming = false;
    if (services.webRTCManager) {
      streaming = co_await services.webRTCManager->handleLogSubscription(udid, *subscription, clientID(ownerToken));
    }
    if (!streaming) co_return refused(ts, "no active session");
    co_return done(envelope);
  }

  if (services.hidQueue) {
    // A HID failure is not the client's concern while simctl can still do it.
    bool delivered = false;
    // Both a thrown error and a plain false leave `delivered` false, and the command goes on to
    // simctl. The envelope is passed without being moved because it is still needed there and for
    // the acknowledgement.
    try {
      std::optional<WindowBounds> none;
      delivered = co_await services.hidQueue->perform(envelope, none);
    } catch (const std::exception&) {
    }
    if (delivered) co_return done(envelope);
  }

  // Looked up only now, since the HID queue ignores bounds and a command it delivered has already
  // returned.
  std::optional<WindowBounds> bounds = co_await context.screenBounds(udid);
  if (!services.commandQueue) co_return refused(ts, "command dropped");
  // Keeps a thrown error apart from a plain false: the first is reported with its sanitised
  // reason, the second as "command dropped".
  std::optional<std::string> failure;
  bool accepted = false;
  try {
    accepted = co_await services.commandQueue->perform(envelope, bounds);
  } catch (const std::exception& error) {
    failure = ProcessOutputSanitizer::sanitizeError(error, kSimctlErrorLength, "unknown error");
  }
  if (failure) co_return refused(ts, "simctl_error: " + *failure);
  if (!accepted) co_return refused(ts, "command dropped");
  co_return done(envelope);
}

std::string ackMessage(const CommandPayload& payload) {
  if (const auto* push = payload.as<PushNotificationPayload>()) return "Push sent to " + push->bundleID + ".";
  if (const auto* open = payload.as<OpenURLPayload>()) return "Opened " + open->url + ".";
  if (const auto* location = payload.as<SetLocationPayload>()) {
    return location->mode == SetLocationPayload::Mode::clear ? "Location simulation cleared."
                                                             : "Location simulation updated.";
  }
  if (const auto* statusBar = payload.as<StatusBarOverridePayload>()) {
    return statusBar->clear ? "Status bar override cleared." : "Status bar override applied.";
  }
  if (const auto* privacy = payload.as<PrivacyPayload>()) {
    // An action whose raw value is "grant" with the service "photos" gives "Grant photos
    // permission."
    return capitalized(rawValue(privacy->action)) + " " + privacy->service + " permission.";
  }
  if (const auto* appearance = payload.as<AppearancePayload>()) {
    // If a style is present the message names only the style, even when the payload changes the
    // text size as well.
    if (appearance->style) return "Appearance set to " + std::string(rawValue(*appearance->style)) + ".";
    return "Dynamic Type size updated.";
  }
  if (payload.as<EraseSimulatorPayload>()) return "Erase command accepted.";
  if (const auto* lifecycle = payload.as<AppLifecyclePayload>()) {
    return capitalized(rawValue(lifecycle->action)) + " command completed.";
  }
  if (const auto* subscription = payload.as<LogSubscriptionPayload>()) {
    return subscription->action == LogSubscriptionPayload::Action::start ? "Console log stream connected."
                                                                         : "Console log stream stopped.";
  }
  // The fallback for every payload type not tested above.
  return "Command completed.";
}

asio::awaitable<bool> endStream(const HostRouteContext& context, std::string sessionID) {
  const auto& services = context.services();
  if (!services.streamRegistry) co_return false;
  // Read before the removal, because the stream's simulator and owner are needed afterwards to
  // decide about the lock.
  const auto found = co_await services.streamRegistry->stream(sessionID);
  const auto removed = co_await services.streamRegistry->removeStream(sessionID);
  // The session is closed only if this call removed the entry, so a second call for the same id
  // doesn't close it again.
  if (removed && services.webRTCManager) co_await services.webRTCManager->closeSession(sessionID);
  if (found && services.controlLocks) {
    const auto remaining = co_await services.streamRegistry->allStreams();
    // A client may have several streams of one simulator. With two open, ending the first keeps
    // the lock and ending the second releases it.
    const bool stillStreams = std::any_of(remaining.begin(), remaining.end(), [&found](const auto& stream) {
      return stream.udid == found->udid && stream.deviceToken == found->deviceToken;
    });
    // The registry names the owner by client id, as the lock manager does.
    if (!stillStreams) co_await services.controlLocks->release(found->udid, found->deviceToken);
  }
  co_return removed.has_value();
}

asio::awaitable<void> endStreams(const HostRouteContext& context, std::string udid) {
  const auto& services = context.services();
  if (!services.streamRegistry) co_return;
  // Works on a list fetched once, so entries can vanish during the awaits below; a stream that
  // someone else has removed by then is skipped.
  const auto streams = co_await services.streamRegistry->allStreams();
  for (const auto& stream : streams) {
    // Locks are left alone here, unlike in endStream; handleShutdown releases the caller's lock
    // itself before calling this.
    if (stream.udid != udid) continue;
    auto removed = co_await services.streamRegistry->removeStream(stream.id);
    if (removed && services.webRTCManager) co_await services.webRTCManager->closeSession(stream.id);
  }
}

}  // namespace tessaran::HostRoutes
