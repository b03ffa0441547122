#include "host_services/host_video_socket.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/crypto/crypto.h"
#include "net/websocket_frame.h"

namespace tessaran {
namespace {

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits until cancelled: what the sender does once a collaborator failed.
asio::awaitable<void> untilCancelled() {
  if (co_await cancelled()) co_return;
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// The sender: the cached image whenever it changed, a ping now and then.
// Ends only by cancellation. Parameters by value: the coroutine owns them.
asio::awaitable<void> streamThumbnails(std::shared_ptr<ThumbnailManager> thumbnails, HostStreamConnection connection,
                                       std::string udid, VideoSocketSettings settings) {
  std::optional<CachedThumbnail> lastSent;
  auto lastPing = settings.channel.clock();
  bool imagesStopped = false;
  try {
    for (;;) {
      const bool stop = co_await cancelled();
      if (stop) break;
      if (!imagesStopped && thumbnails) {
        std::optional<CachedThumbnail> cached = co_await thumbnails->cachedThumbnail(udid);
        if (cached && cached != lastSent) {
          const bool sent = co_await sendChannelFrame(connection, WebSocketOpcode::binary, cached->data);
          if (sent) {
            lastSent = std::move(cached);
          } else {
            imagesStopped = true;
          }
        }
      }
      const auto now = settings.channel.clock();
      if (now - lastPing >= settings.pingInterval) {
        // A failed ping is not the sender's concern: the read loop sees the connection.
        const std::vector<std::uint8_t> empty;
        co_await sendChannelFrame(connection, WebSocketOpcode::ping, empty);
        lastPing = now;
      }
      co_await settings.channel.sleep(settings.tick);
    }
  } catch (const std::exception&) {
    // Cancelled, or a collaborator failed: the images stop, the socket stays.
  }
  try {
    co_await untilCancelled();
  } catch (const std::exception&) {
  }
}

// The read loop: control frames only. Returns when the socket ends, having
// written whatever close frame the end calls for.
asio::awaitable<void> readControlFrames(HostStreamConnection connection, WebSocketChannelSettings settings) {
  ChannelFrameReader reader(connection, settings, kVideoSocketMaxPayload);
  for (;;) {
    // Text, binary and pongs are ignored; the reader has answered the rest.
    std::optional<WebSocketFrame> frame = co_await reader.next();
    if (!frame) break;
  }
  co_await sendChannelEnding(reader.ending(), connection, "video ws");
}

}  // namespace

asio::awaitable<void> runVideoSocket(const HostRouteContext& context, HostStreamConnection connection,
                                     std::string udid, VideoSocketSettings settings) {
  if (!settings.channel.sleep) settings.channel.sleep = steadySleep();
  const auto thumbnails = context.services().thumbnails;
  const std::string consumer = std::string(kVideoSocketConsumerPrefix) + crypto::randomUUID();
  try {
    if (thumbnails) {
      co_await thumbnails->addConsumer(consumer);
      std::set<std::string> only{udid};
      co_await thumbnails->refreshThumbnails(std::move(only), 0, true);
    }
    // The read loop decides the end; the sender is cancelled with it.
    auto executor = co_await asio::this_coro::executor;
    auto sender = asio::co_spawn(executor, streamThumbnails(thumbnails, connection, udid, settings),
                                 asio::experimental::deferred);
    auto reader = asio::co_spawn(executor, readControlFrames(connection, settings.channel), asio::experimental::deferred);
    co_await asio::experimental::make_parallel_group(std::move(reader), std::move(sender))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  } catch (const std::exception&) {
    // A collaborator failed: the socket ends.
  }
  if (thumbnails) {
    try {
      co_await thumbnails->removeConsumer(consumer);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace tessaran
