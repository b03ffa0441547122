// pinned_https_client.h: the test's HTTPS client, as a phone would be one:
// it trusts the host's self-signed certificate only when the certificate's
// SHA-256 fingerprint equals the one it pinned. One request per connection,
// the whole exchange bounded by a time limit. PinnedWebSocket keeps one
// upgraded connection open, on the same pin.
//
//   PinnedHTTPSClient client("127.0.0.1", port, fingerprint);
//   HTTPReply reply = client.exchange("GET", "/v1/host", token);
//   reply.statusLine == "HTTP/1.1 200 OK"
//   PinnedWebSocket socket("127.0.0.1", port, fingerprint, "/v1/simulators/" + udid + "/command", token);
//   socket.readToEnd();                            // the frames until the host ends the stream
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaran::testing {

struct HTTPReply {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared ignoring case.
  std::optional<std::string> header(std::string_view name) const;
};

class PinnedHTTPSClient {
 public:
  // An empty fingerprint trusts any certificate (to learn the server's).
  PinnedHTTPSClient(std::string address, std::uint16_t port, std::string fingerprint,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Throws std::runtime_error when the connection, the handshake (a
  // certificate that does not match the pin) or the exchange fails or runs
  // out of time, or the reply is no HTTP/1.1 response.
  HTTPReply exchange(std::string_view method, std::string_view path, std::optional<std::string> bearerToken = {},
                     std::optional<std::string> jsonBody = {});

  // The fingerprint of the certificate the server presented last.
  const std::string& presentedFingerprint() const { return presentedFingerprint_; }

 private:
  std::string address_;
  std::uint16_t port_;
  std::string fingerprint_;
  std::chrono::milliseconds limit_;
  std::string presentedFingerprint_;
};

class PinnedWebSocket {
 public:
  // Connects and handshakes with the pin, sends a WebSocket upgrade request
  // for `path` with the bearer token and reads the answer's head. Throws
  // std::runtime_error when any of that fails or runs out of time, or the
  // answer is no 101.
  PinnedWebSocket(const std::string& address, std::uint16_t port, const std::string& fingerprint,
                  const std::string& path, const std::string& bearerToken,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~PinnedWebSocket();

  // The bytes after the answer's head until the host ends the stream; ""
  // when it has not ended within the limit.
  std::string readToEnd();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::chrono::milliseconds limit_;
  std::string pending_;  // bytes that came with the answer's head
};

}  // namespace tessaran::testing
