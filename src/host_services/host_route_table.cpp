#include "host_services/host_route_table.h"

#include <exception>
#include <string>

#include "base/json/json_errors.h"
#include "host_core/process_output_sanitizer.h"
#include "host_services/host_request_checks.h"
#include "logging/log.h"
#include "net/host_http_server_error.h"

namespace tessaran {

bool RoutePath::matches(std::string_view path) const {
  if (exact) return path == prefix;
  return path.starts_with(prefix) && path.ends_with(suffix);
}

std::optional<std::string> RoutePath::parameter(std::string_view path) const {
  if (exact) return std::nullopt;
  return pathParameter(path, prefix, suffix);
}

namespace {

bool isCallersFault(HostHTTPServerError::Case errorCase) {
  using enum HostHTTPServerError::Case;
  switch (errorCase) {
    case requestTooLarge:
    case bodyTooLarge:
    case invalidRequest:
    case unauthorized:
    case requestTimedOut:
      return true;
    case listenerUnavailable:
    case invalidPort:
    case invalidTLSIdentity:
    case invalidResponseHeader:
      return false;
  }
  return false;
}

// The row as a log names it: its method and path, a parameter as "*" (the
// request's own path is not logged).
std::string describeRoute(const HostRoute& row) {
  std::string route(rawValue(row.method));
  route += ' ';
  route += row.path.prefix;
  if (!row.path.exact) route += '*' + row.path.suffix;
  return route;
}

// A request that a decoder or the request reader refused is the caller's
// fault and gets the same 400 as a request that never parsed. Anything else
// is ours: the caller is not blamed for it and the body names nothing of what
// failed, so the owner learns it from one error line with the route and the
// exception's text (never the request's headers or body).
HTTPResponse failureResponse(const HostRoute& row, const std::exception_ptr& failure) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const json::DecodingError&) {
    return errorResponse(HTTPResponse::Status::badRequest, "bad_request");
  } catch (const HostHTTPServerError& error) {
    if (isCallersFault(error.errorCase())) return errorResponse(HTTPResponse::Status::badRequest, "bad_request");
    what = ProcessOutputSanitizer::sanitizeError(error, 160, "unknown error");
  } catch (const std::exception& error) {
    what = ProcessOutputSanitizer::sanitizeError(error, 160, "unknown error");
  } catch (...) {
  }
  Log("http").error("route " + describeRoute(row) + " failed: " + what, LogMetadata{});
  return errorResponse(HTTPResponse::Status::internalServerError, "internal");
}

}  // namespace

asio::awaitable<HTTPResponse> dispatchRoute(const std::vector<HostRoute>& routes, const HostRouteContext& context,
                                            HTTPRequest request) {
  const HostRoute* row = nullptr;
  for (const auto& candidate : routes) {
    if (candidate.method == request.method && candidate.path.matches(request.path)) {
      row = &candidate;
      break;
    }
  }
  if (!row) co_return errorResponse(HTTPResponse::Status::notFound, "not_found");
  std::exception_ptr failure;
  try {
    auto refusal = co_await context.refusal(row->access, request, {});
    if (refusal) co_return std::move(*refusal);
    co_return co_await row->handler(context, std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failureResponse(*row, failure);
}

std::optional<ChannelMatch> matchChannel(const std::vector<ChannelRoute>& channels, std::string_view path) {
  for (const auto& row : channels) {
    if (auto parameter = row.path.parameter(path)) return ChannelMatch{&row, std::move(*parameter)};
  }
  return std::nullopt;
}

asio::awaitable<void> runChannel(const SocketChannels& loops, HostStreamConnection connection,
                                 ChannelRequest channel) {
  switch (channel.kind) {
    case ChannelKind::signaling:
      if (loops.signaling) co_await loops.signaling(std::move(connection), std::move(channel.parameter));
      break;
    case ChannelKind::video:
      if (loops.video) co_await loops.video(std::move(connection), std::move(channel.parameter));
      break;
    case ChannelKind::command:
      if (loops.command) {
        co_await loops.command(std::move(connection), std::move(channel.parameter), std::move(channel.token));
      }
      break;
  }
}

}  // namespace tessaran
