/*
 * Opens TCP connections for tests, optionally with TLS, and moves bytes over them under time
 * limits. connectSocket() makes the descriptor for each way of connecting; the TestClient then
 * owns it together with any OpenSSL session, and a null session selects the plain socket path in
 * sending and reading. read() and readToEnd() are loops over readOnce(), which alone sets ended_,
 * and that flag is how a caller tells a finished stream from a time-out. The free functions at the
 * end build request texts and cut up responses.
 */
#include "host_services/support/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tessaran::testing {

namespace {

// A colon in the address selects IPv6. The address is parsed before the socket exists, so a bad
// one throws with no descriptor to close; later failures close it first. The source address is
// IPv4 only.
int connectSocket(const std::string& address, std::uint16_t port, const std::string& sourceAddress = {}) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) throw std::runtime_error("bad address");
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) throw std::runtime_error("bad address");
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (!sourceAddress.empty()) {
    // The source port stays 0, so the system picks a free one.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
      ::close(fd);
      throw std::runtime_error("bind failed");
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  // A handshake that stalls must not hang the test.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

}  // namespace

// Only a failed handshake gives nothing; a connection that cannot be made still throws from
// connectSocket().
std::optional<TestClient> TestClient::tryConnect(const std::string& address, std::uint16_t port,
                                                 std::optional<TLSClientOptions> tls) {
  const int fd = connectSocket(address, port);
  if (!tls) return TestClient(fd, nullptr, nullptr);
  // OpenSSL writes to the socket with write(), which raises SIGPIPE once the
  // server has closed the connection: a client the server closed fails its
  // test's checks instead of ending the test program. The host ignores
  // SIGPIPE as well.
  static const bool ignoringBrokenPipes = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignoringBrokenPipes;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  if (tls->maxVersion != 0) SSL_CTX_set_max_proto_version(context, tls->maxVersion);
  if (!tls->alpn.empty()) {
    std::string wire;
    for (const auto& protocol : tls->alpn) {
      // ALPN's wire form puts a length byte before each name: "h2" becomes 0x02 'h' '2'. A name
      // must therefore fit in 255 bytes.
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  // The client takes ownership before the handshake, so the failure return below frees the
  // session, the context and the descriptor through its destructor.
  TestClient client(fd, context, ssl);
  if (SSL_connect(ssl) != 1) {
    // SSL_get_error() consults the thread's error queue, so an entry left here could spoil the
    // result of a later call on another session.
    ERR_clear_error();
    return std::nullopt;
  }
  return client;
}

TestClient TestClient::startTLSHandshake(const std::string& address, std::uint16_t port) {
  const int fd = connectSocket(address, port);
  // The ClientHello is made into memory and sent from there, so that the
  // session never sees the server's answer and stops where it would read it.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* toSession = BIO_new(BIO_s_mem());
  BIO* fromSession = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, toSession, fromSession);  // the session owns both
  const int started = SSL_connect(ssl);
  // With nothing to read in memory, SSL_connect() writes its ClientHello and then wants input; any
  // other outcome means no usable hello was made.
  const bool waiting = started < 0 && SSL_get_error(ssl, started) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  char* hello = nullptr;
  const long length = BIO_get_mem_data(fromSession, &hello);
  // hello points into the session's own buffer, so it must be sent before SSL_free() releases that
  // memory.
  const bool sent = waiting && length > 0 &&
                    ::send(fd, hello, static_cast<std::size_t>(length), MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  SSL_free(ssl);
  SSL_CTX_free(context);
  pollfd ready{fd, POLLIN, 0};
  // Waits up to 5 s until the socket is readable but reads nothing, which leaves the server's
  // bytes for the returned client.
  if (!sent || ::poll(&ready, 1, 5000) <= 0) {
    ::close(fd);
    throw std::runtime_error("the server did not answer the ClientHello");
  }
  return TestClient(fd, nullptr, nullptr);
}

// Gives 0 when the socket's address cannot be obtained.
std::uint16_t TestClient::localPort() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

TestClient TestClient::connectFrom(const std::string& sourceAddress, const std::string& address,
                                   std::uint16_t port) {
  return TestClient(connectSocket(address, port, sourceAddress), nullptr, nullptr);
}

TestClient TestClient::connect(const std::string& address, std::uint16_t port, std::optional<TLSClientOptions> tls) {
  auto client = tryConnect(address, port, std::move(tls));
  if (!client) throw std::runtime_error("TLS handshake failed");
  // The move is required: a TestClient cannot be copied.
  return std::move(*client);
}

// The source keeps -1 and null pointers, so its destructor releases nothing and the descriptor is
// closed once.
TestClient::TestClient(TestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      context_(std::exchange(other.context_, nullptr)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      ended_(other.ended_) {}

// SSL_set_fd() leaves the descriptor to its caller, so freeing the session does not close it and
// it is closed here.
TestClient::~TestClient() {
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

bool TestClient::send(std::string_view bytes) {
  if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  while (!bytes.empty()) {
    // The system may accept only part of the bytes, so the loop drops what went out and sends the
    // rest. MSG_NOSIGNAL turns a closed connection into a false return instead of SIGPIPE.
    const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// atMost must be above 0: recv() with no room returns 0, which would be taken for the end of the
// stream. read() keeps to this by stopping once it has its count.
std::optional<std::string> TestClient::readOnce(std::size_t atMost, std::chrono::milliseconds limit) {
  std::string buffer(atMost, '\0');
  // Bytes already decrypted sit in the session, where poll() cannot see them. After read(1) takes
  // one byte of a 100 byte record, 99 are pending, and waiting on the socket could time out with
  // data at hand.
  if (ssl_ && SSL_pending(ssl_) == 0) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  } else if (!ssl_) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  }
  if (ssl_) {
    const int got = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    if (got <= 0) {
      const int error = SSL_get_error(ssl_, got);
      ERR_clear_error();
      // ended_ stays false here, so the calling loops try again with the time they have left.
      if (error == SSL_ERROR_WANT_READ) return std::string();  // a post-handshake message, no data yet
      ended_ = true;
      return std::string();
    }
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }
  const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (got <= 0) {
    ended_ = true;
    return std::string();
  }
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

std::string TestClient::readToEnd(std::chrono::milliseconds limit) {
  std::string result;
  // One deadline covers all the pieces: with a limit of 5 s, a piece that came after 3 s leaves 2
  // s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto piece = readOnce(65536, left);
    if (!piece) break;
    result += *piece;
  }
  return result;
}

std::string TestClient::read(std::size_t count, std::chrono::milliseconds limit) {
  std::string result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_ && result.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Asks only for what is missing, so later bytes stay for the next call: read(10) that got 4
    // asks for 6.
    auto piece = readOnce(count - result.size(), left);
    if (!piece) break;
    result += *piece;
  }
  return result;
}

std::string TestClient::alpn() const {
  if (!ssl_) return {};
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  // With no protocol chosen the length is 0 and the result is empty.
  SSL_get0_alpn_selected(ssl_, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::string upgradeRequest(const std::string& path, const std::optional<std::string>& token,
                           const std::string& version) {
  std::string request = "GET " + path +
                        " HTTP/1.1\r\nHost: host\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " +
                        version + "\r\n";
  // Without a token the header is left out altogether, which differs from sending an empty one.
  if (token) request += "Authorization: Bearer " + *token + "\r\n";
  return request + "\r\n";
}

std::string plainRequest(const std::string& method, const std::string& path, const std::optional<std::string>& token) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: host\r\n";
  if (token) request += "Authorization: Bearer " + *token + "\r\n";
  return request + "\r\n";
}

std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  // The 4 skips the blank line's two CRLF pairs.
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Without a CRLF, find() gives npos and the whole text comes back, so a head cut short yields what
// arrived of it.
std::string statusLineOf(const std::string& response) { return response.substr(0, response.find("\r\n")); }

}  // namespace tessaran::testing
