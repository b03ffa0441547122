/*
 * Supplies the client's steps as separate coroutines: a host name becomes endpoints, endpoints a
 * connected socket, the socket a TLS stream, and a connection's bytes a parsed response. Sockets
 * and streams move from step to step, so a step that throws also closes the socket it held. The
 * TLS context is taken by reference and must outlive the handshake.
 */
#include "net/http_client_connection.h"

#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tessaran {
namespace {

using asio::ip::tcp;

std::string withoutBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Strips brackets first, since make_address refuses them: "[::1]" and "::1" both count as
// literals.
bool isAddressLiteral(const std::string& host) {
  std::error_code error;
  asio::ip::make_address(withoutBrackets(host), error);
  return !error;
}

asio::awaitable<std::vector<tcp::endpoint>> resolveWithSystem(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(withoutBrackets(host), std::to_string(port),
                                                 tcp::resolver::numeric_service, asio::use_awaitable);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

}  // namespace

ResolveFunction systemResolver() { return resolveWithSystem; }

asio::awaitable<tcp::socket> connectTCP(std::vector<tcp::endpoint> endpoints) {
  if (endpoints.empty()) throw std::system_error(asio::error::host_not_found);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [error, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::experimental::as_tuple(asio::use_awaitable));
  if (error) throw std::system_error(error);
  // Turns off Nagle's algorithm, so a small write is not held back for the peer's acknowledgement.
  socket.set_option(tcp::no_delay(true));
  co_return socket;
}

asio::awaitable<asio::ssl::stream<tcp::socket>> clientTLSHandshake(tcp::socket socket, asio::ssl::context& context,
                                                                   std::string serverName,
                                                                   std::function<void(SSL*)> prepare) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
  if (!serverName.empty() && !isAddressLiteral(serverName)) {
    // SNI carries DNS names only (RFC 6066 3).
    SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str());
  }
  // Runs after SNI is set, so the callback can still change it, and before the first handshake
  // message, which is built from these settings.
  if (prepare) prepare(stream.native_handle());
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return stream;
}

asio::awaitable<HTTPClientResponse> readResponse(HostStreamConnection connection, HTTPResponseParser::Options options) {
  HTTPResponseParser parser(options);
  while (true) {
    auto bytes = co_await connection.receive(1, 65536);
    if (!bytes) {
      // The end of the stream completes a body that runs to the close; any other unfinished state
      // throws truncated here.
      parser.finish();
      break;
    }
    if (parser.feed(*bytes)) break;
  }
  co_return parser.take();
}

}  // namespace tessaran
