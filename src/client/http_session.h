// http_session.h: the client's stand-in for a pooled URL session: one TLS
// client context (or none, for plain HTTP) with its pinning delegate and its
// own cache of TLS sessions, on which requests run one connection each.
//
// perform() resolves the host, connects, for https completes the handshake
// (SNI, TLS 1.3 at least, ALPN "http/1.1", the delegate deciding on the
// certificate inside the handshake), sends the request and reads the
// response; each of these steps is bounded by the request's time-out. A
// handshake that resumes a cached TLS session checks the peer certificate
// stored with it before any byte of the request is written. Failures are
// HTTPTransportError (http_transport_error.h); the response itself, whatever
// its status, is a result.
//
// Shared by std::shared_ptr: the pool hands it out, and a request in flight
// holds it, so a session the pool retires lives until its last request
// ends. perform() may run many times at once from any executor.
//
//   auto session = co_await pool->session(true, fingerprint, insecure);
//   auto result = co_await session->perform({.host = "mac.local", .port = 4280, .request = get, .timeout = 10s});
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/deadline.h"
#include "client/pinned_session_delegate.h"
#include "net/http_client_connection.h"
#include "net/http_client_response.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tessaran {

// What the session pool keys its sessions by.
struct HTTPSessionKey {
  bool useTLS = false;
  // Normalised; always absent without TLS.
  std::optional<std::string> fingerprint;
  bool allowInsecureTLS = false;

  bool operator==(const HTTPSessionKey&) const = default;
  // "true|<fingerprint or ->|false": breaks ties when sessions are evicted.
  std::string text() const;
};

struct HTTPSessionKeyHash {
  std::size_t operator()(const HTTPSessionKey& key) const noexcept;
};

// How sessions reach the network; the defaults are the system's.
struct HTTPTransportSettings {
  ResolveFunction resolve;  // empty: systemResolver()
  // Sets the trust anchors of the standard trust evaluation on a new
  // context; empty: the system's roots.
  std::function<void(SSL_CTX*)> configureTrust;
  SleepFunction sleep;  // the steps' time limits; empty: steadySleep()
};

struct HTTPSessionRequest {
  std::string host;  // as makeURL normalised it: IPv6 in brackets
  std::uint16_t port = 0;
  HTTPClientRequest request;
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
};

struct HTTPSessionResult {
  HTTPClientResponse response;
  // The leaf certificate the server presented (https only).
  std::optional<std::string> peerFingerprint;
  bool resumedTLSSession = false;
};

// An open connection to the session's peer: TCP, or TLS past the handshake.
struct HTTPSessionConnection {
  HostStreamConnection connection;
  std::optional<std::string> peerFingerprint;  // https only
  bool resumedTLSSession = false;
  SSL* tls = nullptr;  // https only; owned by the connection
};

class HTTPSession : public std::enable_shared_from_this<HTTPSession> {
 public:
  HTTPSession(HTTPSessionKey key, HTTPTransportSettings settings);
  ~HTTPSession();
  HTTPSession(const HTTPSession&) = delete;
  HTTPSession& operator=(const HTTPSession&) = delete;

  const HTTPSessionKey& key() const noexcept { return key_; }
  const PinnedSessionDelegate& delegate() const noexcept { return delegate_; }

  asio::awaitable<HTTPSessionResult> perform(HTTPSessionRequest request);

  // Resolves, connects and for https completes the handshake (the delegate
  // deciding inside it), each step bounded by `timeout`; the steps perform()
  // starts with, for callers that speak on the connection themselves (the
  // WebSocket tasks). `prepareSocket` sees the connected socket before the
  // handshake (its traffic class). Failures as perform()'s.
  asio::awaitable<HTTPSessionConnection> openConnection(
      std::string host, std::uint16_t port, std::chrono::nanoseconds timeout,
      std::function<void(asio::ip::tcp::socket&)> prepareSocket = {});

  class TicketCache;

 private:
  HTTPSessionKey key_;
  HTTPTransportSettings settings_;
  PinnedSessionDelegate delegate_;
  struct TLS;
  std::unique_ptr<TLS> tls_;  // absent for plain HTTP
  std::shared_ptr<TicketCache> tickets_;
};

}  // namespace tessaran
