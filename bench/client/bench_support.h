// bench_support.h: what the client benchmarks share: a loopback TLS server
// on a thread of its own (a fresh self-signed identity, pinned by its
// fingerprint) that hands each connection to the benchmark once its request
// head is in, and running an awaitable to completion on a benchmark's own
// io_context.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <string>
#include <thread>

#include "client/pinned_session_delegate.h"

namespace tessaran::bench {

// Gives a TLS server context a fresh self-signed certificate ("bench");
// returns its fingerprint, the pin a client connects with.
inline std::string useSelfSignedCertificate(SSL_CTX* context) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  std::string fingerprint = certificateFingerprint(certificate).value_or("");
  X509_free(certificate);
  EVP_PKEY_free(key);
  return fingerprint;
}

using TLSStream = asio::ssl::stream<asio::ip::tcp::socket>;

class LoopbackTLSServer {
 public:
  // `serve` gets each connection after the handshake, with every byte read
  // so far (the request head and whatever followed it).
  using Serve = std::function<asio::awaitable<void>(TLSStream& stream, std::string received)>;

  explicit LoopbackTLSServer(Serve serve)
      : serve_(std::move(serve)), acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {
    fingerprint_ = useSelfSignedCertificate(tls_.native_handle());
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~LoopbackTLSServer() {
    context_.stop();
    thread_.join();
  }
  LoopbackTLSServer(const LoopbackTLSServer&) = delete;
  LoopbackTLSServer& operator=(const LoopbackTLSServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  static constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(context_, converse(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> converse(asio::ip::tcp::socket socket) {
    socket.set_option(asio::ip::tcp::no_delay(true));
    TLSStream stream(std::move(socket), tls_);
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (handshakeError) co_return;
    std::string received;
    char chunk[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      auto [error, count] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
      if (error) co_return;
      received.append(chunk, count);
    }
    co_await serve_(stream, std::move(received));
  }

  Serve serve_;
  asio::io_context context_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::string fingerprint_;
};

template <class T>
T runSync(asio::io_context& context, asio::awaitable<T> awaitable) {
  auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
  context.restart();
  context.run();
  return future.get();
}

}  // namespace tessaran::bench
