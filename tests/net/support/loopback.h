// loopback.h: connected TCP and TLS socket pairs on 127.0.0.1 (port 0), for
// the tests that need real sockets. The TLS pair uses a throw-away
// self-signed certificate made in-process; the client does not verify it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <utility>

#include "net/socket_stream.h"

namespace tessaran::testing {

// (client side, server side), connected.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connectedTCPPair(asio::io_context& io);

struct TLSPair {
  asio::ssl::context clientContext{asio::ssl::context::tls_client};
  asio::ssl::context serverContext{asio::ssl::context::tls_server};
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> client;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> server;
  std::shared_ptr<ServerTLSSocket> serverSocket;  // instead of `server`, when asked for
};

// Both handshakes done (TLS 1.3). With `serverSocket`, the server's session
// is a ServerTLSSocket, as the host's listener makes it.
std::unique_ptr<TLSPair> connectedTLSPair(asio::io_context& io, bool serverSocket = false);

}  // namespace tessaran::testing
