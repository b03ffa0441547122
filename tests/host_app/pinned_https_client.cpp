/*
 * Makes HTTPS requests and WebSocket upgrades that accept a server by the SHA-256 fingerprint of
 * its own certificate. Both clients write their request text by hand, install the fingerprint
 * check on a TLS context and run a coroutine on a private io_context through runFor, which turns
 * it into a blocking call with a time limit. A plain exchange uses a new connection and parses the
 * reply once the server has ended the stream. The WebSocket keeps its connection after the
 * upgrade, and bytes that arrived with the answer's head are kept for readToEnd.
 */
#include "pinned_https_client.h"

#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/crypto/crypto.h"

namespace tessaran::testing {
namespace {

using asio::ip::tcp;

// Changes ASCII letters only, whatever the locale, which is enough for HTTP header names.
std::string lowercased(std::string_view text) {
  std::string result(text);
  for (auto& character : result) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return result;
}

// Hashes the certificate's DER encoding. Pins are compared as exact text, so they must be written
// the way toHex writes them.
std::string certificateFingerprint(X509* certificate) {
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller has to free it with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  if (length <= 0) return {};
  auto digest = crypto::sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return crypto::toHex(digest);
}

// Trusts only a server certificate with that fingerprint (any, when it is
// empty); records the one presented.
void pinCertificate(asio::ssl::context& context, const std::string& fingerprint, std::string& presented) {
  // Without verify_peer a client handshake would go on even when the callback refuses the
  // certificate.
  context.set_verify_mode(asio::ssl::verify_peer);
  // Clearing first keeps an attempt that fails before any certificate arrives from showing the
  // previous one's fingerprint.
  presented.clear();
  // Both strings are captured by reference and must outlive the context. The unnamed bool is
  // OpenSSL's own verdict, which is negative for a self-signed certificate and so is not used.
  context.set_verify_callback([&fingerprint, &presented](bool, asio::ssl::verify_context& verify) {
    X509_STORE_CTX* store = verify.native_handle();
    // The pin covers the server's own certificate; a chain above it adds no trust.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    // Recorded before the comparison, so a refused certificate can still be reported.
    presented = certificateFingerprint(X509_STORE_CTX_get_current_cert(store));
    return fingerprint.empty() || presented == fingerprint;
  });
}

// Reads until the stream ends or `done` holds for what came.
asio::awaitable<std::string> readUntil(asio::ssl::stream<tcp::socket>& stream, std::string received,
                                       std::function<bool(const std::string&)> done) {
  char buffer[4096];
  // The condition is tested before the first read, so bytes handed in by the caller may already be
  // enough.
  while (!done(received)) {
    auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    // A read can deliver bytes together with an error, so they are kept before the error is looked
    // at.
    received.append(buffer, count);
    // A server may close with or without the TLS closing message, and both count as the end. A
    // plain reply cut short this way is caught by the length check in parseReply.
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) break;
    if (error) throw std::system_error(error);
  }
  co_return received;
}

// The endpoint and request are taken by value because the coroutine runs only after this call has
// returned. The stream is a reference and must outlive the work.
asio::awaitable<std::string> exchangeBytes(asio::ssl::stream<tcp::socket>& stream, tcp::endpoint endpoint,
                                           std::string request) {
  co_await stream.next_layer().async_connect(endpoint, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
  // The predicate never holds, so the reply is complete only when the server closes. One that
  // keeps the connection open runs into the time limit.
  co_return co_await readUntil(stream, {}, [](const std::string&) { return false; });
}

// Runs `work` on `io` for at most `limit`; its result, or nothing when the
// time ran out (the stream is then closed and the work has ended).
template <class T>
std::optional<T> runFor(asio::io_context& io, asio::ssl::stream<tcp::socket>& stream, asio::awaitable<T> work,
                        std::chrono::milliseconds limit) {
  // An io_context that ran out of work stays stopped. A WebSocket uses its context again for
  // readToEnd, which would do nothing without this restart.
  io.restart();
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Let the work end on the closed socket before the stream goes.
    std::error_code ignored;
    // Closing makes the pending operation complete with an error, so the coroutine unwinds while
    // the stream it refers to still exists.
    stream.lowest_layer().close(ignored);
    io.restart();
    io.run_for(std::chrono::seconds(1));
    return std::nullopt;
  }
  // Rethrows whatever ended the work, such as a refused connection or a failed handshake.
  return future.get();
}

// For "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}" the head ends at 34, the body starts at 38
// and its size of 2 matches the header.
HTTPReply parseReply(const std::string& bytes) {
  auto headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) throw std::runtime_error("no complete HTTP head in: " + bytes);
  HTTPReply reply;
  std::string_view head(bytes.data(), headEnd);
  auto lineEnd = head.find("\r\n");
  reply.statusLine = std::string(head.substr(0, lineEnd));
  // The head excludes its final line break, so the last header line finds none, is still stored,
  // and then ends the loop. A head with only a status line skips the loop.
  while (lineEnd != std::string_view::npos) {
    head = head.substr(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("malformed header line");
    // Only the first colon separates, so a value may contain colons of its own.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  reply.body = bytes.substr(headEnd + 4);
  auto length = reply.header("Content-Length");
  // The length is compared as decimal text, and a reply without the header is refused even when
  // its body is empty.
  if (!length || std::to_string(reply.body.size()) != *length) {
    throw std::runtime_error("body does not match its Content-Length");
  }
  if (!reply.statusLine.starts_with("HTTP/1.1 ")) throw std::runtime_error("not HTTP/1.1: " + reply.statusLine);
  return reply;
}

}  // namespace

std::optional<std::string> HTTPReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lowercased(key) == lowercased(name)) return value;
  }
  return std::nullopt;
}

PinnedHTTPSClient::PinnedHTTPSClient(std::string address, std::uint16_t port, std::string fingerprint,
                                     std::chrono::milliseconds limit)
    : address_(std::move(address)), port_(port), fingerprint_(std::move(fingerprint)), limit_(limit) {}

HTTPReply PinnedHTTPSClient::exchange(std::string_view method, std::string_view path,
                                      std::optional<std::string> bearerToken, std::optional<std::string> jsonBody) {
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + address_ + "\r\n";
  if (bearerToken) request += "Authorization: Bearer " + *bearerToken + "\r\n";
  if (jsonBody) {
    // Counts bytes, not characters. An empty but present body still sends a length of 0.
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(jsonBody->size()) + "\r\n";
  }
  request += "\r\n" + jsonBody.value_or("");

  // The stream uses both the io_context and the TLS context, so it is declared after them and
  // destroyed first.
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  pinCertificate(context, fingerprint_, presentedFingerprint_);
  auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, context);
  // make_address accepts only a literal IP address and throws for a host name.
  auto exchange = exchangeBytes(*stream, tcp::endpoint(asio::ip::make_address(address_), port_), std::move(request));
  auto reply = runFor(io, *stream, std::move(exchange), limit_);
  if (!reply) throw std::runtime_error("no complete answer from the host in time");
  return parseReply(*reply);
}

// The order of the members matters: the context's callback refers to the two strings and the
// stream uses the context, so destruction has to run from the stream upwards.
struct PinnedWebSocket::Connection {
  std::string fingerprint;
  std::string presented;
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_client};
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
};

PinnedWebSocket::PinnedWebSocket(const std::string& address, std::uint16_t port, const std::string& fingerprint,
                                 const std::string& path, const std::string& bearerToken,
                                 std::chrono::milliseconds limit)
    : connection_(std::make_unique<Connection>()), limit_(limit) {
  auto& connection = *connection_;
  // The pin is copied because the callback refers to it for as long as the context lives, which is
  // longer than the constructor's argument may.
  connection.fingerprint = fingerprint;
  pinCertificate(connection.context, connection.fingerprint, connection.presented);
  connection.stream = std::make_unique<asio::ssl::stream<tcp::socket>>(connection.io, connection.context);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Authorization: Bearer " +
                              bearerToken + "\r\n\r\n";
  auto upgrade = [](asio::ssl::stream<tcp::socket>& stream, tcp::endpoint endpoint,
                    std::string request) -> asio::awaitable<std::string> {
    co_await stream.next_layer().async_connect(endpoint, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
    co_return co_await readUntil(stream, {}, [](const std::string& received) {
      return received.find("\r\n\r\n") != std::string::npos;
    });
  };
  auto head = runFor(connection.io, *connection.stream,
                     upgrade(*connection.stream, tcp::endpoint(asio::ip::make_address(address), port), request), limit_);
  if (!head) throw std::runtime_error("no answer to the upgrade from the host in time");
  const auto end = head->find("\r\n\r\n");
  // The end is missing when the server closed before finishing its head.
  if (end == std::string::npos || !head->starts_with("HTTP/1.1 101 ")) {
    throw std::runtime_error("the upgrade was refused: " + *head);
  }
  // The last read may have brought the first frames along with the head, and they would be lost if
  // not kept here.
  pending_ = head->substr(end + 4);
}

// Defined here because destroying the unique_ptr needs the complete Connection type.
PinnedWebSocket::~PinnedWebSocket() = default;

std::string PinnedWebSocket::readToEnd() {
  auto& stream = *connection_->stream;
  // The exchange empties pending_, so a second call does not return the early bytes again.
  auto rest = runFor(connection_->io, stream,
                     readUntil(stream, std::exchange(pending_, {}), [](const std::string&) { return false; }), limit_);
  // On a timeout the bytes read so far are dropped and runFor has closed the socket, so the
  // connection is finished. An empty result can also mean that the host ended the stream without
  // sending anything.
  return rest.value_or("");
}

}  // namespace tessaran::testing
