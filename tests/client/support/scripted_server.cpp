/*
 * Makes test certificates with OpenSSL and answers loopback connections from a list of prepared
 * replies. An identity goes into the listener's TLS context, and the listener's thread then runs
 * an accept loop and a coroutine for each connection. A connection takes its reply before any byte
 * is read; unless that reply cuts it short, it does the handshake where there is an identity,
 * reads one request, records it and acts on the reply. The script, the requests and the counters
 * are shared with the test's thread under one mutex. The listener has to be stopped, which joins
 * its thread, before that state is destroyed.
 */
#include "client/support/scripted_server.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <stdexcept>
#include <thread>

#include "base/crypto/crypto.h"
#include "net/http_response.h"

namespace tessaran::testing {
namespace {

using asio::ip::tcp;

// Encodes in two passes: with a null output i2d_X509 only gives the length, and the second call
// fills the buffer.
std::string fingerprintOf(X509* certificate) {
  const int length = i2d_X509(certificate, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a cursor of its
  // own.
  unsigned char* cursor = der.data();
  i2d_X509(certificate, &cursor);
  return crypto::toHex(crypto::sha256(der));
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE".
// X509_add_ext stores a copy, so the one made here is freed.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) throw std::runtime_error("test certificate extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer makes the certificate its own issuer, signed with its own key; otherwise name and
// key both come from the issuer, as chain building needs them to match.
TestIdentity makeIdentity(const std::string& commonName, const TestIdentity* issuer, const std::string& subjectAltNames,
                          bool isAuthority) {
  // Counts through the whole process, so no two certificates from the shared root carry the same
  // serial number.
  static long serial = 1;
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> certificate(X509_new(), X509_free);
  X509* cert = certificate.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago until a day from now, in seconds, so a small clock difference does not
  // make a new certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509* issuerCertificate = issuer ? issuer->certificate.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCertificate));
  if (isAuthority) {
    addExtension(cert, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuerCertificate, NID_ext_key_usage, "serverAuth");
    if (!subjectAltNames.empty()) addExtension(cert, issuerCertificate, NID_subject_alt_name, subjectAltNames);
  }
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : key.get();
  // Signing comes after every field and extension is set, because the signature covers them. The
  // fingerprint comes later still, because it covers the signature too.
  if (X509_sign(cert, signingKey, EVP_sha256()) == 0) throw std::runtime_error("test certificate signing");
  return TestIdentity{certificate, key, fingerprintOf(cert)};
}

}  // namespace

// The root is made on the first call and kept for the process, so a context that trusted it once
// accepts the leaves issued later.
TestPKI& TestPKI::shared() {
  static TestPKI pki;
  return pki;
}

TestPKI::TestPKI() : root_(makeIdentity("Tessaran Test Root", nullptr, "", true)) {}

TestIdentity TestPKI::issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& addresses) {
  std::string names;
  for (const auto& dnsName : dnsNames) names += (names.empty() ? "" : ",") + std::string("DNS:") + dnsName;
  for (const auto& address : addresses) names += (names.empty() ? "" : ",") + std::string("IP:") + address;
  return makeIdentity(dnsNames.empty() ? "test" : dnsNames.front(), &root_, names, false);
}

TestIdentity TestPKI::selfSigned(const std::string& name) {
  auto identity = makeIdentity(name, nullptr, "DNS:" + name, false);
  return identity;
}

// The store takes its own reference to the root, so root_ keeps its own.
void TestPKI::trustInto(SSL_CTX* context) const { X509_STORE_add_cert(SSL_CTX_get_cert_store(context), root_.certificate.get()); }

// Port 0 lets the system pick a free port. The acceptor binds and listens here, so port() is known
// before start() and an early client waits in the backlog.
LoopbackListener::LoopbackListener(const std::optional<TestIdentity>& identity)
    : secure_(identity.has_value()), acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  if (identity) {
    SSL_CTX* native = tls_.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    // The context takes its own references to certificate and key, so the identity need not
    // outlive the constructor.
    SSL_CTX_use_certificate(native, identity->certificate.get());
    SSL_CTX_use_PrivateKey(native, identity->key.get());
  }
}

LoopbackListener::~LoopbackListener() { stop(); }

// The accept loop is queued before the thread starts, since run() returns at once on a context
// without work. Call it once: assigning over a running std::thread ends the process.
void LoopbackListener::start(Serve serve) {
  asio::co_spawn(context_, accept(std::move(serve)), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

// Leaves pending waits unfinished, which is how a hanging connection ends. A second call, as from
// the destructor, finds nothing to join. Never call it from the listener's own thread, which
// cannot join itself.
void LoopbackListener::stop() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

std::uint16_t LoopbackListener::port() const { return acceptor_.local_endpoint().port(); }

// Each connection runs as a separate coroutine, so one that hangs does not hold up the next
// accept. The first accept error ends the loop for good.
asio::awaitable<void> LoopbackListener::accept(Serve serve) {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
  }
}

class ScriptedServer::Impl {
 public:
  explicit Impl(std::optional<TestIdentity> identity) : listener_(identity) {}

  void start() {
    // The Impl is passed as a parameter and so kept in the coroutine's frame; the coroutine does
    // not depend on this lambda staying alive.
    listener_.start([this](tcp::socket socket) { return serve(this, std::move(socket)); });
  }

  void stop() { listener_.stop(); }

  std::uint16_t port() const { return listener_.port(); }

  // Counts the connection and picks its reply under one lock. With two replies scripted, the third
  // connection gets the default.
  ScriptedReply next() {
    std::lock_guard lock(mutex_);
    ++connections_;
    if (script_.empty()) return default_;
    auto reply = script_.front();
    script_.pop_front();
    return reply;
  }

  // Gives head and body once both are complete, or nothing if the peer ends first. With the blank
  // line at offset 96 and a Content-Length of 20, it reads on until it has 96 + 4 + 20 = 120
  // bytes.
  template <class Stream>
  static asio::awaitable<std::optional<std::string>> readRequest(Stream& stream) {
    std::string data;
    char buffer[4096];
    while (true) {
      const auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto field = data.find("Content-Length: ");
        // The field must start before the end of the head, so the same text in a body is ignored.
        // 16 is the length of "Content-Length: ".
        if (field != std::string::npos && field < end) length = std::stoul(data.substr(field + 16));
        if (data.size() >= end + 4 + length) co_return data;
      }
      auto [error, count] =
          co_await stream.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return std::nullopt;
      data.append(buffer, count);
    }
  }

  template <class Stream>
  static asio::awaitable<void> exchange(Impl* self, Stream& stream, ScriptedReply reply) {
    auto request = co_await readRequest(stream);
    if (!request) co_return;
    {
      // Recorded before the behaviour is looked at, so a request that is dropped or left hanging
      // still shows in requests().
      std::lock_guard lock(self->mutex_);
      self->requests_.push_back(*request);
    }
    if (reply.behaviour == ScriptedReply::Behaviour::dropAfterRequest) co_return;
    if (reply.behaviour == ScriptedReply::Behaviour::hang) {
      // Waiting here keeps the stream open in the caller's frame; returning would close the
      // connection.
      asio::steady_timer timer(self->listener_.context(), std::chrono::hours(1));
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return;
    }
    HTTPResponse response{.status = {reply.status, "Status"}, .body = std::vector<std::uint8_t>(reply.body.begin(), reply.body.end())};
    for (const auto& [name, value] : reply.headers) response.headers[name] = value;
    const auto bytes = response.serialized();
    co_await asio::async_write(stream, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
  }

  // Reads one whole TLS record (the client's hello) and ends the connection
  // unanswered: the client is then waiting for the server's hello.
  static asio::awaitable<void> endInHandshake(tcp::socket& socket, bool reset) {
    std::array<std::uint8_t, 5> header{};
    auto [headerError, headerCount] =
        co_await asio::async_read(socket, asio::buffer(header), asio::experimental::as_tuple(asio::use_awaitable));
    if (!headerError) {
      // Bytes 3 and 4 of the record header hold the length, high byte first: 0x02 0x00 gives 512.
      // The record is read to its end because closing with unread input can send a RST where a FIN
      // is wanted.
      std::vector<std::uint8_t> record((std::size_t{header[3]} << 8) | header[4]);
      co_await asio::async_read(socket, asio::buffer(record), asio::experimental::as_tuple(asio::use_awaitable));
    }
    asio::error_code ignored;
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket socket) {
    const ScriptedReply reply = self->next();
    const bool inHandshake = reply.behaviour == ScriptedReply::Behaviour::closeInHandshake ||
                             reply.behaviour == ScriptedReply::Behaviour::resetInHandshake;
    // Returning destroys the socket and so closes the connection.
    if (reply.behaviour == ScriptedReply::Behaviour::dropBeforeRequest || (inHandshake && !self->listener_.secure())) {
      co_return;
    }
    if (inHandshake) {
      co_await endInHandshake(socket, reply.behaviour == ScriptedReply::Behaviour::resetInHandshake);
      co_return;
    }
    if (!self->listener_.secure()) {
      co_await exchange(self, socket, reply);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), self->listener_.tls());
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return;
    {
      // Counted only after success, so a client that turns the certificate down raises
      // connections() but not handshakes().
      std::lock_guard lock(self->mutex_);
      ++self->handshakes_;
    }
    co_await exchange(self, stream, reply);
    // Also runs after dropAfterRequest, so a TLS client there sees an orderly end of the stream in
    // place of an answer.
    co_await stream.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
  }

  // Declared first and so destroyed last, while its thread uses the members below; ~ScriptedServer
  // therefore stops it before the Impl goes.
  LoopbackListener listener_;
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> script_;
  ScriptedReply default_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  int handshakes_ = 0;
};

ScriptedServer::ScriptedServer(std::optional<TestIdentity> identity) : impl_(std::make_shared<Impl>(std::move(identity))) {
  impl_->start();
}

ScriptedServer::~ScriptedServer() { impl_->stop(); }

std::uint16_t ScriptedServer::port() const { return impl_->port(); }

// Replaces whatever replies are left instead of adding to them. Connections already open keep the
// reply they took.
void ScriptedServer::script(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mutex_);
  impl_->script_.assign(replies.begin(), replies.end());
}

void ScriptedServer::setDefault(ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex_);
  impl_->default_ = std::move(reply);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->requests_;
}

int ScriptedServer::connections() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->connections_;
}

int ScriptedServer::handshakes() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->handshakes_;
}

}  // namespace tessaran::testing
