// scripted_server.h: a loopback HTTP(S) server for the client's tests,
// answering each connection as its script says: an answer, a hang, a
// connection dropped before or after the request or in the middle of the
// TLS handshake, and for TLS any certificate the test chooses (one from the test CA, or a self-signed one).
// It records every request's raw bytes and counts connections. It runs on a
// thread of its own, so the client under test can block its own context.
//
// LoopbackListener is the listening side it shares with the WebSocket peer.
//
// TestPKI makes a test certificate authority and leaf certificates in
// process; trustInto() adds its root to a client context, as a system's
// trust store would hold a public root.
//
//   ScriptedServer server(TestPKI::shared().issue({"mac.tail1.ts.net"}));
//   server.setDefault({.status = 200, .body = R"({"ok":true})"});
//   server.port(); server.requests();
#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaran::testing {

struct TestIdentity {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
  std::string fingerprint;  // SHA-256 of the DER, lower-case hex
};

class TestPKI {
 public:
  static TestPKI& shared();
  // A leaf for these DNS names and addresses, signed by the test root.
  TestIdentity issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& addresses = {});
  // A leaf that signs itself (no root trusts it).
  TestIdentity selfSigned(const std::string& name);
  void trustInto(SSL_CTX* context) const;

 private:
  TestPKI();
  TestIdentity root_;
};

// A loopback acceptor on a thread of its own, with a TLS 1.3 server context
// holding `identity` when there is one (plain connections without); every
// accepted connection goes to the server's `serve` on that thread.
class LoopbackListener {
 public:
  using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket socket)>;

  explicit LoopbackListener(const std::optional<TestIdentity>& identity);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void start(Serve serve);
  void stop();
  std::uint16_t port() const;
  bool secure() const { return secure_; }
  asio::io_context& context() { return context_; }
  asio::ssl::context& tls() { return tls_; }

 private:
  asio::awaitable<void> accept(Serve serve);

  bool secure_;
  asio::io_context context_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

struct ScriptedReply {
  // closeInHandshake and resetInHandshake read the client's first TLS
  // record (its hello) and then end the connection, with a FIN or (linger
  // 0) a RST, before answering it; on a plain server they act as
  // dropBeforeRequest.
  enum class Behaviour { answer, hang, dropBeforeRequest, dropAfterRequest, closeInHandshake, resetInHandshake };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Behaviour behaviour = Behaviour::answer;
};

class ScriptedServer {
 public:
  // Plain HTTP without an identity.
  explicit ScriptedServer(std::optional<TestIdentity> identity = std::nullopt);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // Replies for the next connections, in order; then the default.
  void script(std::vector<ScriptedReply> replies);
  void setDefault(ScriptedReply reply);
  // Raw bytes of every request read (head and body), in arrival order.
  std::vector<std::string> requests() const;
  int connections() const;
  int handshakes() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessaran::testing
