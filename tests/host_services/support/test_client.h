// test_client.h: a blocking HTTP client for the server tests, on a plain
// socket or TLS (OpenSSL, no certificate check), with a time limit on every
// read so that a test never hangs. One client per connection.
//
//   auto client = TestClient::connect("127.0.0.1", port);
//   client.send("GET /v1/host HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::string reply = client.readToEnd();   // until the server ends the stream
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tessaran::testing {

struct TLSClientOptions {
  int maxVersion = 0;              // e.g. TLS1_2_VERSION; 0: the library's newest
  std::vector<std::string> alpn;  // protocols offered, in order
};

class TestClient {
 public:
  // Connects (and, with TLS options, completes the handshake); throws
  // std::runtime_error when either fails.
  static TestClient connect(const std::string& address, std::uint16_t port,
                            std::optional<TLSClientOptions> tls = std::nullopt);
  // The handshake's outcome without throwing: nothing when it failed.
  static std::optional<TestClient> tryConnect(const std::string& address, std::uint16_t port,
                                              std::optional<TLSClientOptions> tls = std::nullopt);

  // A TLS handshake begun and left unfinished: the ClientHello sent and the
  // server's first flight come back (so the server has read the ClientHello),
  // never answered. What it then reads is the server's bytes as they come,
  // undecrypted; throws std::runtime_error when no answer comes.
  static TestClient startTLSHandshake(const std::string& address, std::uint16_t port);

  // A plain connection from a given IPv4 source address (any 127.x.y.z on
  // loopback), so that a test can play several peers.
  static TestClient connectFrom(const std::string& sourceAddress, const std::string& address, std::uint16_t port);

  TestClient(TestClient&& other) noexcept;
  TestClient& operator=(TestClient&&) = delete;
  ~TestClient();

  bool send(std::string_view bytes);
  // Everything until the server ends the stream; what came so far when the
  // time runs out (check ended()).
  std::string readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Up to `count` bytes, or fewer when the stream ends or the time runs out.
  std::string read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool ended() const { return ended_; }
  // The port its end of the connection has (the server's peer's port).
  std::uint16_t localPort() const;
  // The protocol ALPN settled on ("" when none).
  std::string alpn() const;

 private:
  TestClient(int fd, SSL_CTX* context, SSL* ssl) : fd_(fd), context_(context), ssl_(ssl) {}
  // One read: bytes, "" at the end of the stream, nothing on time-out.
  std::optional<std::string> readOnce(std::size_t atMost, std::chrono::milliseconds limit);

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ended_ = false;
};

// A WebSocket upgrade request for `path`, with the RFC 6455 sample key.
std::string upgradeRequest(const std::string& path, const std::optional<std::string>& token,
                           const std::string& version = "13");
// A GET (or another method) with an optional bearer token and no body.
std::string plainRequest(const std::string& method, const std::string& path, const std::optional<std::string>& token);

// The body after the head; "" when there is no blank line.
std::string bodyOf(const std::string& response);
// The status line.
std::string statusLineOf(const std::string& response);

}  // namespace tessaran::testing
