// http_client_connection.h: the client's side of one HTTP connection:
// resolving the host, connecting over TCP, the TLS handshake with the
// server's name, and reading the response off the connection.
//
// Every step throws the transport's error unchanged (std::system_error:
// Asio's netdb, addrinfo, system, misc or ssl categories); the client maps
// them to its own codes. None of them has a time limit of its own: the caller
// bounds each step (withDeadline) and cancels it. Run them from any
// executor; sockets are made on the calling coroutine's executor.
//
//   auto socket = co_await connectTCP(co_await systemResolver()("mac.local", 4280));
//   auto stream = co_await clientTLSHandshake(std::move(socket), context, "mac.local", prepareSSL);
//   auto connection = makeTLSConnection(std::move(stream));
//   co_await connection.send(request.serialized());
//   HTTPClientResponse response = co_await readResponse(connection, {});
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/host_stream_connection.h"
#include "net/http_client_response.h"

namespace tessaran {

// The addresses of a host name (or literal) and port, in the order to try.
using ResolveFunction =
    std::function<asio::awaitable<std::vector<asio::ip::tcp::endpoint>>(std::string host, std::uint16_t port)>;

// The system's resolver (getaddrinfo through Asio). An IPv6 literal may come
// in brackets.
ResolveFunction systemResolver();

// Tries each address in turn; the last address's error when none connects,
// host_not_found when the list is empty.
asio::awaitable<asio::ip::tcp::socket> connectTCP(std::vector<asio::ip::tcp::endpoint> endpoints);

// The client handshake on `socket`. `serverName` goes out as SNI when it is a
// DNS name (never for an address literal); `prepare` sees the SSL object
// before the handshake starts (host checks, a session to resume, ex data).
asio::awaitable<asio::ssl::stream<asio::ip::tcp::socket>> clientTLSHandshake(
    asio::ip::tcp::socket socket, asio::ssl::context& context, std::string serverName,
    std::function<void(SSL*)> prepare);

// Reads one response with the parser's rules; the transport's errors pass
// unchanged, the parser's as HTTPResponseError.
asio::awaitable<HTTPClientResponse> readResponse(HostStreamConnection connection,
                                                 HTTPResponseParser::Options options);

}  // namespace tessaran
