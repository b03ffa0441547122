/*
 * Makes connected socket pairs inside one thread, first plain TCP and then, on top of such a pair,
 * TLS with both handshakes finished. The TLS function drives the given io_context itself until
 * both sides have reported, so it must not be called from a handler running on that context.
 */
#include "net/support/loopback.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/test_certificate.h"

namespace tessaran::testing {

using asio::ip::tcp;

std::pair<tcp::socket, tcp::socket> connectedTCPPair(asio::io_context& io) {
  // Port 0 lets the system pick a free port, which local_endpoint() then reports to the client.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // As the host's listening socket: what it accepts has TCP_NODELAY.
  acceptor.set_option(tcp::no_delay(true));
  tcp::socket client(io);
  // This blocking connect returns before accept is called, because the kernel completes
  // connections for a listening socket by itself. That is why one thread can do both ends.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

std::unique_ptr<TLSPair> connectedTLSPair(asio::io_context& io, bool serverSocket) {
  auto pair = std::make_unique<TLSPair>();
  // Made on the first call and reused by later pairs, which saves generating a key each time.
  static const TestIdentity identity = makeTestIdentity("localhost");
  SSL_CTX_set_min_proto_version(pair->serverContext.native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(pair->clientContext.native_handle(), TLS1_3_VERSION);
  SSL_CTX_use_certificate(pair->serverContext.native_handle(), identity.certificate.get());
  SSL_CTX_use_PrivateKey(pair->serverContext.native_handle(), identity.key.get());
  pair->clientContext.set_verify_mode(asio::ssl::verify_none);

  auto [client, server] = connectedTCPPair(io);
  pair->client = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(client), pair->clientContext);
  // The two handshakes wait for each other, so they run side by side.
  std::error_code clientError, serverError;
  // Counts the sides that have ended, in success or failure. The handlers refer to these locals,
  // so the function may not return before the count is 2.
  int finished = 0;
  pair->client->async_handshake(asio::ssl::stream_base::client, [&](std::error_code e) { clientError = e; ++finished; });
  if (serverSocket) {
    pair->serverSocket = std::make_shared<ServerTLSSocket>(std::move(server), pair->serverContext);
    asio::co_spawn(io, pair->serverSocket->handshake(), [&](std::exception_ptr failure) {
      // The coroutine reports failure as an exception; just the fact that it failed is carried on,
      // as a general error code.
      if (failure) serverError = asio::error::fault;
      ++finished;
    });
  } else {
    pair->server = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(server), pair->serverContext);
    pair->server->async_handshake(asio::ssl::stream_base::server, [&](std::error_code e) { serverError = e; ++finished; });
  }
  // A context that has run out of work stays stopped, and running it would return at once without
  // this call.
  io.restart();
  while (finished < 2) io.run_one_for(std::chrono::seconds(5));
  if (clientError || serverError) throw std::runtime_error("test TLS handshake: " + (clientError ? clientError : serverError).message());
  return pair;
}

}  // namespace tessaran::testing
