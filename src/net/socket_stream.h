// socket_stream.h: HostStreamConnection over a connected TCP socket or an
// established TLS stream (asio::ssl on OpenSSL 3). The listener or the client
// connects, and for TLS completes the handshake, before wrapping.
//
// A TLS peer that closes its socket without close_notify reads as the end of
// the stream, like a clean close: HTTP and WebSocket frame their own messages,
// so truncation is caught there. Ending the stream sends close_notify, waits
// for the peer's within settings.closeNotifyTimeout, and then ends the TCP stream.
//
//   auto connection = makeTLSConnection(std::move(stream));  // handshake done
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "net/host_stream_connection.h"

namespace tessaran {

// `peer`: the remote endpoint when the caller already knows it (from accept);
// otherwise the socket is asked.
HostStreamConnection makeTCPConnection(asio::ip::tcp::socket socket, StreamSettings settings = {},
                                       std::optional<NetworkEndpoint> peer = std::nullopt);
HostStreamConnection makeTLSConnection(asio::ssl::stream<asio::ip::tcp::socket> stream, StreamSettings settings = {},
                                       std::optional<NetworkEndpoint> peer = std::nullopt);

}  // namespace tessaran
