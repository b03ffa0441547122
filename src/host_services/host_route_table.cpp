#include "host_services/host_route_table.h"

#include "host_services/host_request_checks.h"

namespace tessaran {

bool RoutePath::matches(std::string_view path) const {
  if (exact) return path == prefix;
  return path.starts_with(prefix) && path.ends_with(suffix);
}

std::optional<std::string> RoutePath::parameter(std::string_view path) const {
  if (exact) return std::nullopt;
  return pathParameter(path, prefix, suffix);
}

asio::awaitable<HTTPResponse> dispatchRoute(const std::vector<HostRoute>& routes, const HostRouteContext& context,
                                            HTTPRequest request) {
  for (const auto& row : routes) {
    if (row.method != request.method || !row.path.matches(request.path)) continue;
    auto refusal = co_await context.refusal(row.access, request, {});
    if (refusal) co_return std::move(*refusal);
    co_return co_await row.handler(context, std::move(request));
  }
  co_return errorResponse(HTTPResponse::Status::notFound, "not_found");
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
