// The listening socket: TLS context, the accept loop, and the first steps of
// every accepted connection (connection cap, admission, TLS handshake).

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/strand.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/async/run_on.h"
#include "host_core/process_output_sanitizer.h"
#include "host_services/detail/host_http_listener.h"
#include "host_services/detail/paced_log_line.h"
#include "net/host_http_server_error.h"
#include "net/socket_stream.h"

namespace tessaran {

namespace {

constexpr std::string_view kALPNProtocol = "http/1.1";
// How long the accept loop pauses when the process is out of descriptors,
// so that it does not spin while connections close.
constexpr auto kDescriptorBackoff = std::chrono::milliseconds(100);

// ALPN: "http/1.1" when the client offers it; a client that offers only
// other protocols is refused (no_application_protocol), as RFC 7301 asks.
int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
  unsigned int offset = 0;
  while (offset < inLength) {
    const unsigned int length = in[offset];
    if (length == 0 || offset + 1 + length > inLength) break;
    const std::string_view offered(reinterpret_cast<const char*>(in + offset + 1), length);
    if (offered == kALPNProtocol) {
      *out = in + offset + 1;
      *outLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    offset += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// What a connection's task and its socket run on: its event loop itself when
// one thread runs the loop (`serial`), which runs one handler at a time
// already; else a strand of its own. A strand costs every step of the
// connection a hop through its queue, its lock and copies of a reference
// counted executor. Over the io_context's concrete executor the strand fits
// inside asio's type-erased executor, so its copies allocate nothing; a
// strand over a type-erased executor would be copied to the heap each time.
asio::any_io_executor connectionExecutor(const asio::any_io_executor& loop, bool serial) {
  if (serial) return loop;
  if (const auto* concrete = loop.target<asio::io_context::executor_type>()) return asio::make_strand(*concrete);
  return asio::make_strand(loop);
}

// The OpenSSL library context of the server's event loop `index` (after the
// first, whose is the default one), made on first use: the lookups every
// handshake makes (algorithms, their properties) take its locks, which no
// other loop takes. Never freed, as the default one is not: OpenSSL 3.0
// keeps state of a library context in every thread that used it (its random
// generators), which the thread's exit frees through the context, so freeing
// a context while any such thread still runs breaks that thread's exit.
// There are as many as event loops, for the process's life, whatever servers
// come and go.
OSSL_LIB_CTX* loopLibrary(std::size_t index) {
  static std::mutex lock;
  static auto* libraries = new std::vector<OSSL_LIB_CTX*>();
  std::lock_guard guard(lock);
  if (libraries->size() <= index) libraries->resize(index + 1, nullptr);
  auto& library = (*libraries)[index];
  if (!library) library = OSSL_LIB_CTX_new();
  return library;
}

// What every loop's context speaks. As asio's own server context: no
// compression. TLS 1.3 only (RFC 8446 §1.2 and RFC 8996: nothing older is
// worth keeping for a client set we ship ourselves); no maximum.
bool configureServerContext(SSL_CTX* native, X509* certificate, EVP_PKEY* key) {
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
  // The certificate goes out alone, as it always did: it is self-signed and
  // the context holds no other. Without this OpenSSL would build its chain
  // again for every full handshake (a verification context, a store lookup
  // under the store's lock) only to find nothing to add.
  SSL_CTX_set_mode(native, SSL_MODE_NO_AUTO_CHAIN);
  // TLS 1.3 only, with session tickets: a session resumes from its ticket
  // alone, so the context's session cache would never hold one. Nothing is
  // stored, and no handshake stops every 255 to sweep the empty cache under
  // the context's lock.
  SSL_CTX_set_session_cache_mode(native,
                                 SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL_STORE | SSL_SESS_CACHE_NO_AUTO_CLEAR);
  const bool configured = SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) == 1 &&
                          SSL_CTX_use_certificate(native, certificate) == 1 &&
                          SSL_CTX_use_PrivateKey(native, key) == 1 && SSL_CTX_check_private_key(native) == 1;
  if (configured) SSL_CTX_set_alpn_select_cb(native, selectHTTP11, nullptr);
  return configured;
}

bool isTransientAcceptError(const asio::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == std::errc::too_many_files_open_in_system;
}

// A socket bound to `endpoint` and listening, or -1 with its error and
// whether making the socket itself failed (else taking the port with it).
int listeningDescriptor(const asio::ip::tcp::endpoint& endpoint, bool& socketFailed, int& error) {
  const bool v6 = endpoint.address().is_v6();
  const int descriptor = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (descriptor < 0) {
    socketFailed = true;
    error = errno;
    return -1;
  }
  // A restarted host rebinds at once, and "::" takes IPv4 peers too.
  const int on = 1;
  const int off = 0;
  bool ready = ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (ready && v6) ready = ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  // Every socket accepted from it inherits TCP_NODELAY (small WebSocket
  // frames must not wait on the peer's acknowledgement): set once here, not
  // once per connection.
  if (ready) ready = ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  if (ready) ready = ::bind(descriptor, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0;
  if (ready) ready = ::listen(descriptor, asio::socket_base::max_listen_connections) == 0;
  if (!ready) {
    socketFailed = false;
    error = errno;
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}


// Lets only one of the event loops that accept from one listening socket
// wake for each peer (EPOLLEXCLUSIVE), as nginx's workers do: otherwise every
// idle loop wakes and all but one find nothing to accept. Asio registers the
// socket in its loop's epoll set when the socket is assigned and offers no
// flag for it, so each registration of `listening` (a descriptor of the
// socket per loop) is found through /proc/self/fdinfo (the descriptor's
// number and the socket's inode) and made again, with the same events and
// data, exclusive: one walk for them all. Where it cannot be (no /proc),
// every loop keeps waking: only slower.
void wakeOneLoopPerPeer(const std::vector<int>& listening) {
  struct stat socket {};
  if (listening.empty() || ::fstat(listening.front(), &socket) != 0) return;
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return;
  std::size_t left = listening.size();
  while (const dirent* entry = left > 0 ? ::readdir(descriptors) : nullptr) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 || std::string_view(target, static_cast<std::size_t>(length)) != "anon_inode:[eventpoll]") continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    for (std::string line; left > 0 && std::getline(info, line);) {
      int watched = -1;
      unsigned events = 0;
      unsigned long long data = 0;
      unsigned long long inode = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x data: %llx pos: %*d ino: %llx", &watched, &events, &data,
                      &inode) != 4 ||
          inode != socket.st_ino || std::find(listening.begin(), listening.end(), watched) == listening.end()) {
        continue;
      }
      const int epoll = std::atoi(entry->d_name);
      epoll_event exclusive{};
      // EPOLLPRI cannot be exclusive; a listening socket never signals it.
      exclusive.events = (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET)) | EPOLLEXCLUSIVE;
      exclusive.data.u64 = data;
      epoll_event asRegistered{};
      asRegistered.events = events;
      asRegistered.data.u64 = data;
      // Added again at once, as it was if exclusive is refused: a socket
      // that is in no epoll set would never be accepted from.
      if (::epoll_ctl(epoll, EPOLL_CTL_DEL, watched, nullptr) == 0 &&
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, watched, &exclusive) != 0) {
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, watched, &asRegistered);
      }
      --left;
    }
  }
  ::closedir(descriptors);
}

}  // namespace

HostHTTPServer::ListeningSocket HostHTTPServer::ListeningSocket::open(const std::string& listenAddress,
                                                                      std::optional<std::uint16_t> port,
                                                                      std::size_t sockets) {
  Step failed = Step::socket;
  int error = 0;
  auto opened = tryOpen(asio::ip::make_address(listenAddress), port.value_or(0), failed, error, sockets);
  if (!opened) throw std::system_error(error, std::generic_category(), failed == Step::socket ? "socket" : "listen");
  return std::move(*opened);
}

std::optional<HostHTTPServer::ListeningSocket> HostHTTPServer::ListeningSocket::tryOpen(
    const asio::ip::address& address, std::uint16_t port, Step& failed, int& error, std::size_t sockets) {
  bool socketFailed = false;
  const int descriptor = listeningDescriptor(asio::ip::tcp::endpoint(address, port), socketFailed, error);
  if (descriptor < 0) {
    failed = socketFailed ? Step::socket : Step::listen;
    return std::nullopt;
  }
  // Owned from here: a failure below closes it.
  ListeningSocket opened(descriptor, address);
  // The port asked for, or the one the kernel chose.
  asio::ip::tcp::endpoint bound;
  socklen_t length = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(descriptor, bound.data(), &length) != 0) {
    failed = Step::listen;
    error = errno;
    return std::nullopt;
  }
  bound.resize(length);
  opened.port_ = bound.port();
  if (!opened.grow(sockets, failed, error)) return std::nullopt;
  return opened;
}

bool HostHTTPServer::ListeningSocket::grow(std::size_t sockets, Step& failed, int& error) {
  while (siblings_.size() + 1 < sockets) {
    const int sibling = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    if (sibling < 0) {
      failed = Step::socket;
      error = errno;
      return false;
    }
    siblings_.push_back(sibling);
  }
  return true;
}

HostHTTPServer::ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      siblings_(std::exchange(other.siblings_, {})),
      address_(other.address_),
      v6_(other.v6_),
      port_(other.port_) {}

HostHTTPServer::ListeningSocket& HostHTTPServer::ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  if (this != &other) {
    closeAll();
    descriptor_ = std::exchange(other.descriptor_, -1);
    siblings_ = std::exchange(other.siblings_, {});
    address_ = other.address_;
    v6_ = other.v6_;
    port_ = other.port_;
  }
  return *this;
}

HostHTTPServer::ListeningSocket::~ListeningSocket() { closeAll(); }

int HostHTTPServer::ListeningSocket::release() { return std::exchange(descriptor_, -1); }

void HostHTTPServer::ListeningSocket::closeAll() {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
  for (const int sibling : std::exchange(siblings_, {})) {
    if (sibling >= 0) ::close(sibling);
  }
}

LoopTLSMaterial::~LoopTLSMaterial() {
  OPENSSL_cleanse(keyDER.data(), keyDER.size());
  OPENSSL_cleanse(certificateDER.data(), certificateDER.size());
  OPENSSL_cleanse(ticketKeys.data(), ticketKeys.size());
}

ListenerTLS makeListenerTLS(const HostTLSIdentity& identity, std::size_t loops) {
  using Error = HostHTTPServerError;
  if (!identity.certificate() || !identity.privateKey()) throw Error(Error::Case::invalidTLSIdentity);
  ListenerTLS tls;
  tls.first = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* first = tls.first->native_handle();
  if (!configureServerContext(first, identity.certificate(), identity.privateKey())) {
    throw Error(Error::Case::invalidTLSIdentity);
  }
  if (loops <= 1) return tls;
  auto material = std::make_shared<LoopTLSMaterial>();
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(identity.privateKey(), &der);
  if (length <= 0) throw Error(Error::Case::invalidTLSIdentity);
  material->keyDER.assign(der, der + length);
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  material->certificateDER = identity.certificateDER();
  const bool complete =
      !material->certificateDER.empty() &&
      SSL_CTX_get_tlsext_ticket_keys(first, material->ticketKeys.data(), material->ticketKeys.size()) == 1;
  if (!complete) throw Error(Error::Case::invalidTLSIdentity);
  tls.others = std::move(material);
  return tls;
}

std::shared_ptr<asio::ssl::context> makeLoopTLSContext(const LoopTLSMaterial& material, std::size_t index) {
  OSSL_LIB_CTX* library = loopLibrary(index);
  SSL_CTX* native = library ? SSL_CTX_new_ex(library, nullptr, TLS_server_method()) : nullptr;
  if (!native) return nullptr;
  auto context = std::make_shared<asio::ssl::context>(native);  // owns it from here
  // The key and the certificate are decoded in the loop's library: one of
  // another library would be exported into this one at each use, under the
  // key's lock, and a shared one's reference count would be taken by every
  // session of every loop.
  const unsigned char* keyBytes = material.keyDER.data();
  EVP_PKEY* key =
      d2i_AutoPrivateKey_ex(nullptr, &keyBytes, static_cast<long>(material.keyDER.size()), library, nullptr);
  X509* certificate = X509_new_ex(library, nullptr);
  const unsigned char* certificateBytes = material.certificateDER.data();
  if (certificate &&
      !d2i_X509(&certificate, &certificateBytes, static_cast<long>(material.certificateDER.size()))) {
    X509_free(certificate);  // what d2i_X509 left of it
    certificate = nullptr;
  }
  // A session ticket one loop issued resumes on any other: every context
  // seals tickets with the first one's keys. OpenSSL copies them.
  auto* ticketKeys = const_cast<std::uint8_t*>(material.ticketKeys.data());
  const bool configured = key && certificate && configureServerContext(native, certificate, key) &&
                          SSL_CTX_set_tlsext_ticket_keys(native, ticketKeys, material.ticketKeys.size()) == 1;
  EVP_PKEY_free(key);  // the context holds its own references
  X509_free(certificate);
  if (!configured) return nullptr;
  return context;
}

std::string admissionAddress(std::string_view address) {
  asio::error_code error;
  auto parsed = asio::ip::make_address_v6(std::string(address), error);
  if (!error && parsed.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, parsed).to_string();
  return std::string(address);
}

HostHTTPServer::Acceptor::Acceptor(asio::any_io_executor given, bool serialLoop)
    : loop(std::move(given)),
      serial(serialLoop),
      strand(connectionExecutor(loop, serial)),
      socket(strand),
      waiter(std::make_shared<RoomWaiter>()) {
  waiter->strand = strand;
}

void HostHTTPServer::Acceptor::stop() {
  asio::error_code ignored;
  socket.close(ignored);
  if (waiter->waiting) waiter->wake.emit(asio::cancellation_type::terminal);
}

void HostHTTPServer::Listener::cancel() {
  cancelled = true;
  for (auto& acceptor : acceptors) {
    asio::post(acceptor->strand, [self = shared_from_this(), acceptor = acceptor.get()] { acceptor->stop(); });
  }
}

asio::awaitable<void> HostHTTPServer::Listener::close() {
  cancelled = true;
  auto self = shared_from_this();
  for (auto& acceptor : acceptors) {
    auto closeSocket = [self, acceptor = acceptor.get()] { acceptor->stop(); };
    try {
      co_await runOn(acceptor->strand, std::move(closeSocket));
    } catch (const std::system_error&) {
      // Its event loop has shut down, and the socket went with it.
    }
  }
}

[[noreturn]] void HostHTTPServer::failOpening(ListeningSocket::Step failed, int error) {
  // Making the socket can fail (no IPv6, no descriptors): that error is the
  // caller's. A port that cannot be taken is the listener's.
  if (failed == ListeningSocket::Step::socket) throw std::system_error(error, std::system_category(), "open");
  throw HostHTTPServerError(HostHTTPServerError::Case::listenerUnavailable);
}

void HostHTTPServer::openSiblings(Listener& listener, ListeningSocket first, ListenerTLS tls) {
  auto loops = settings_.connectionExecutors;
  if (loops.empty()) loops.push_back(executor_);
  const auto protocol = first.isV6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  ListeningSocket::Step failed = ListeningSocket::Step::socket;
  int error = 0;
  if (!first.grow(loops.size(), failed, error)) failOpening(failed, error);
  // Its queue is already taking connections: they are served from the first
  // accept of any loop. A descriptor beyond one per loop closes with `first`.
  std::vector<int> descriptors;
  for (std::size_t index = 0; index < loops.size(); ++index) {
    // Loops of their own are run by one thread each; the server's executor may not be.
    listener.acceptors.push_back(std::make_unique<Acceptor>(loops[index], !settings_.connectionExecutors.empty()));
    listener.acceptors.back()->tls = tls.first;
    if (index > 0) listener.acceptors.back()->ownTLS = tls.others;
    const int descriptor = index == 0 ? first.release() : std::exchange(first.siblings_[index - 1], -1);
    listener.acceptors.back()->socket.assign(protocol, descriptor);
    descriptors.push_back(descriptor);
  }
  if (descriptors.size() > 1) wakeOneLoopPerPeer(descriptors);
}

asio::awaitable<void> HostHTTPServer::runAcceptor(std::shared_ptr<HostHTTPServer> self,
                                                  std::shared_ptr<Listener> listener, std::size_t index,
                                                  std::string listenerID) {
  auto& acceptor = *listener->acceptors[index];
  asio::error_code error;
  // Waiting connections are also taken without blocking (acceptPending).
  acceptor.socket.non_blocking(true, error);
  if (index == 0) {
    std::uint16_t port = 0;
    if (!error) port = acceptor.socket.local_endpoint(error).port();
    if (error || port == 0) {
      listener->resolution.resolveFailed();
      listener->cancel();
      co_return;
    }
    if (!listener->resolution.resolveReady(port)) {
      // start() has given up on us.
      listener->cancel();
      co_return;
    }
  }
  for (;;) {
    asio::error_code acceptError = error;  // a socket that cannot take connections without blocking fails at once
    if (!acceptError) {
      // Each connection gets a strand of its own on this loop for its
      // socket's I/O. The peer's address comes with the accept: no second
      // look at the socket.
      asio::ip::tcp::endpoint remote;
      auto [failure, socket] = co_await acceptor.socket.async_accept(
          connectionExecutor(acceptor.loop, acceptor.serial), remote, asio::experimental::as_tuple(asio::use_awaitable));
      if (listener->cancelled) co_return;
      if (!failure) {
        adoptAcceptedSocket(socket, false);
        if (acceptor.ownTLS) self->makeOwnTLS(acceptor, index);
        co_await self->acceptConnection(listener, acceptor, std::move(socket), remote);
        co_await self->acceptPending(listener, acceptor);
        if (listener->cancelled) co_return;
        continue;
      }
      acceptError = failure;
    }
    if (isTransientAcceptError(acceptError)) {
      if (acceptError != asio::error::connection_aborted) {
        asio::steady_timer pause(acceptor.strand, kDescriptorBackoff);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (listener->cancelled) co_return;
      }
      continue;
    }
    // The listener's end is the server's to handle, on its strand.
    asio::co_spawn(self->strand_, self->handleListenerFailure(acceptError, listenerID), asio::detached);
    co_return;
  }
}

void HostHTTPServer::makeOwnTLS(Acceptor& acceptor, std::size_t index) const {
  // At the loop's first connection rather than before the port opens or
  // when the loop starts: a library context's first TLS context costs
  // milliseconds (its providers, every algorithm fetched), which only this
  // loop's first connection waits for, and a loop that never gets a
  // connection (more loops than a light load needs) never pays it.
  auto own = makeLoopTLSContext(*acceptor.ownTLS, index);
  acceptor.ownTLS.reset();  // the last loop to let go wipes it
  if (own) {
    acceptor.tls = std::move(own);
  } else {
    httpLogger_.warning("connection loop " + std::to_string(index) +
                        " has no TLS context of its own; it shares the first loop's");
  }
}

asio::awaitable<void> HostHTTPServer::acceptPending(std::shared_ptr<Listener> listener, Acceptor& acceptor) {
  // Under a flood of connections most are refused at once; taking the ones
  // already waiting without a round through the accept loop each, and
  // refusing them before they become sockets of the event loop, keeps the
  // queue in front of a real client short. Bounded, so that other work on the
  // loop gets its turn; anything else than "none waiting" is left to the
  // accept loop. One that must wait for room ends the batch: the others wait
  // in the listen queue.
  constexpr int kBatch = 16;
  for (int i = 0; i < kBatch && !listener->cancelled; ++i) {
    asio::ip::tcp::endpoint remote;
    socklen_t length = static_cast<socklen_t>(remote.capacity());
    const int descriptor =
        ::accept4(acceptor.socket.native_handle(), remote.data(), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (descriptor < 0) co_return;
    std::optional<NetworkEndpoint> peer;
    if (length <= remote.capacity()) {
      remote.resize(length);
      peer = NetworkEndpoint{remote.address().to_string(), remote.port()};
    }
    auto executor = connectionExecutor(acceptor.loop, acceptor.serial);
    auto admission = admit(peer, executor, acceptor.waiter);
    if (admission.outcome == Admission::Outcome::refused) {
      ::shutdown(descriptor, SHUT_RDWR);
      ::close(descriptor);
      continue;
    }
    asio::ip::tcp::socket socket(executor);
    asio::error_code error;
    socket.assign(remote.protocol(), descriptor, error);
    if (error) {
      ::close(descriptor);
      if (admission.outcome == Admission::Outcome::admitted) forgetConnection(admission.admitted.id);
      continue;
    }
    adoptAcceptedSocket(socket, true);
    if (admission.outcome == Admission::Outcome::waits) {
      co_await acceptConnection(listener, acceptor, std::move(socket), remote);
      co_return;
    }
    startConnection(acceptor, std::move(socket), std::move(peer), std::move(admission.admitted));
  }
}

asio::awaitable<void> HostHTTPServer::acceptConnection(std::shared_ptr<Listener> listener, Acceptor& acceptor,
                                                       asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote) {
  asio::error_code error;
  std::optional<NetworkEndpoint> peer;
  // A peer that has no address (not an IP socket) is unknown, as when the socket cannot say.
  if (remote.protocol().family() == AF_INET || remote.protocol().family() == AF_INET6) {
    peer = NetworkEndpoint{remote.address().to_string(), remote.port()};
  }
  auto admitting = admitWhenRoom(listener, acceptor, peer, socket.get_executor());
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, error);
    socket.close(error);
    co_return;
  }
  startConnection(acceptor, std::move(socket), std::move(peer), std::move(*admitted));
}

asio::awaitable<std::optional<HostHTTPServer::Admitted>> HostHTTPServer::admitWhenRoom(
    std::shared_ptr<Listener> listener, Acceptor& acceptor, const std::optional<NetworkEndpoint>& peer,
    asio::any_io_executor connectionStrand) {
  // The newcomer waits accepted, its bytes unread, and the loop accepts no
  // other meanwhile: those wait in the kernel's listen queue, in order.
  for (;;) {
    auto admission = admit(peer, connectionStrand, acceptor.waiter);
    if (admission.outcome == Admission::Outcome::admitted) co_return std::move(admission.admitted);
    if (admission.outcome == Admission::Outcome::refused) co_return std::nullopt;
    co_await waitForRoom(acceptor, admission.askAgainAfter);
    if (listener->cancelled) {
      ConnectionsLock lock(connectionsLock_);
      forgetRoomWaiter(*acceptor.waiter);
      co_return std::nullopt;
    }
  }
}

asio::awaitable<void> HostHTTPServer::waitForRoom(Acceptor& acceptor, std::chrono::nanoseconds atMost) {
  // A wake-up (wakeRoomWaiters, Acceptor::stop) is posted to this strand, so
  // it comes while the wait is on: it cancels the sleep.
  const auto waiter = acceptor.waiter;
  SleepFunction sleep = settings_.sleep ? settings_.sleep : steadySleep();
  waiter->waiting = true;
  // GCC12-COAWAIT: the operation is made in a statement of its own.
  auto sleeping = asio::co_spawn(
      acceptor.strand, sleep(atMost),
      asio::bind_cancellation_slot(waiter->wake.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  co_await std::move(sleeping);
  waiter->waiting = false;
}

HostHTTPServer::Admission HostHTTPServer::admit(const std::optional<NetworkEndpoint>& peer,
                                                const asio::any_io_executor& connectionExecutor,
                                                const std::shared_ptr<RoomWaiter>& waiter) {
  // Every refusal here comes before any byte is sent, TLS included: the peer
  // only sees the end. A refused peer takes no one's place.
  if (!admits(peer)) return {};
  std::string address;
  if (peer) address = admissionAddress(peer->address);
  ConnectionsLock lock(connectionsLock_);
  if (!addressHasRoom(address)) {
    forgetRoomWaiter(*waiter);
    logAddressLimitReached(address);
    return {};
  }
  if (liveConnections_ >= settings_.maxConnections) {
    Admission waits{.outcome = Admission::Outcome::waits};
    switch (makeRoom(waits.askAgainAfter)) {
      case Room::made:
        break;
      case Room::none:
        forgetRoomWaiter(*waiter);
        logConnectionCapReached();
        return {};
      case Room::waits:
        if (!waiter->registered) {
          waiter->registered = true;
          roomWaiters_.push_back(waiter);
          roomAwaited_.store(true);
        }
        return waits;
    }
  }
  forgetRoomWaiter(*waiter);
  const auto id = nextConnectionID_++;
  if (!address.empty()) ++connectionsPerAddress_[address];
  // Ids only grow: the newcomer goes at the table's end, where the hint
  // puts it without a walk down the tree (whose nodes a loop with hundreds
  // of connections rarely has in its cache).
  auto& entry = connections_
                    .emplace_hint(connections_.end(), std::piecewise_construct, std::forward_as_tuple(id),
                                  std::forward_as_tuple())
                    ->second;
  openConnections_.add();
  entry.address = std::move(address);
  entry.control = std::make_shared<ConnectionControl>(settings_.clock);
  ++liveConnections_;
  entry.executor = connectionExecutor;
  return {.outcome = Admission::Outcome::admitted, .admitted = Admitted{id, entry.control}};
}

void HostHTTPServer::startConnection(const Acceptor& acceptor, asio::ip::tcp::socket socket,
                                     std::optional<NetworkEndpoint> peer, Admitted admitted) {
  // The connection is forgotten where it ends, on its own loop: no hop to
  // the server's strand from its accept to its end.
  auto executor = socket.get_executor();
  // One timer for the connection's time limits: its handshake, its head, its body.
  TaskDeadline deadline(executor, settings_.sleep);
  auto serving =
      serveAccepted(shared_from_this(), acceptor.tls, std::move(socket), std::move(peer), admitted.control, deadline);
  auto ended = [self = shared_from_this(), id = admitted.id, deadline](std::exception_ptr) mutable {
    // serveAccepted catches everything it can meet.
    deadline.finish();
    self->forgetConnection(id);
  };
  asio::co_spawn(executor, std::move(serving), asio::bind_cancellation_slot(deadline.slot(), std::move(ended)));
}

bool HostHTTPServer::addressHasRoom(const std::string& address) const {
  if (address.empty()) return true;
  if (settings_.exemptLoopbackFromAddressLimit) {
    asio::error_code error;
    const auto parsed = asio::ip::make_address(address, error);
    if (!error && parsed.is_loopback()) return true;
  }
  const auto open = connectionsPerAddress_.find(address);
  return open == connectionsPerAddress_.end() || open->second < settings_.maxConnectionsPerAddress;
}

HostHTTPServer::Room HostHTTPServer::makeRoom(std::chrono::nanoseconds& askAgainAfter) {
  // Ids grow with every accept, so the map's order is the age order. The
  // candidate is claimed with a compare-and-swap: its task may be moving it
  // on at this moment (its request whole: then it is served), and the walk
  // starts again.
  using Phase = ConnectionControl::Phase;
  using Rep = ContinuousClock::rep;
  const auto now = settings_.clock().time_since_epoch().count();
  const auto baseLimit = std::chrono::duration_cast<ContinuousClock::duration>(settings_.openingStallLimit).count();
  // The kernel is asked about a few candidates per newcomer at most: each
  // look costs two system calls, under the lock.
  int looks = kStallLooks;
  for (;;) {
    // First a connection whose answer and end are out, or whose answer could
    // not be written and which only closes: it loses nothing and needs no
    // word in the log. Else one still opening, whatever its step: a client
    // moves on every round trip, a stalled connection does not, so of those
    // that have waited on their peers past their limits, the one that has
    // waited longest goes (the oldest of those that waited as long). One
    // whose task has not read yet waits on the server, not on its peer: it
    // stays.
    OpenConnection* closing = nullptr;
    OpenConnection* stalled = nullptr;
    Rep longestWait = -1;
    auto soonestStall = std::numeric_limits<Rep>::max();
    std::size_t opening = 0;
    for (auto& [id, connection] : connections_) {
      if (!connection.counted) continue;
      const auto& control = *connection.control;
      const auto phase = control.phase.load();
      if (phase == Phase::answered) {
        closing = &connection;
        break;
      }
      if (phase > Phase::opening) continue;
      ++opening;
      const auto since = control.lastProgress.load(std::memory_order_relaxed);
      if (since == ConnectionControl::kNotStarted) continue;
      const auto wait = now - since;
      const auto own = control.stallLimit.load(std::memory_order_relaxed);
      const auto limit = own > 0 ? own : baseLimit;
      if (wait < limit) {
        soonestStall = std::min(soonestStall, limit - wait);
      } else if (wait > longestWait) {
        stalled = &connection;
        longestWait = wait;
      }
    }
    if (!closing) {
      if (!stalled) {
        if (opening == 0) return Room::none;
        // None has stalled yet: ask again when the first would (while none
        // waits on its peer yet, a limit from now).
        askAgainAfter =
            ContinuousClock::duration(soonestStall == std::numeric_limits<Rep>::max() ? baseLimit : soonestStall);
        logNewcomersWait(opening);
        return Room::waits;
      }
      // Its stamp says stalled; the kernel may know better. Spared, it is
      // stamped or given its round trip's limit, and the walk starts again.
      if (looks > 0 && !stillStalled(*stalled->control, now, baseLimit)) {
        --looks;
        continue;
      }
      closing = stalled;
    }
    auto expected = closing->control->phase.load();
    if (expected != Phase::answered && expected > Phase::opening) continue;
    if (!closing->control->phase.compare_exchange_strong(expected, Phase::closed)) continue;
    if (expected != Phase::answered) logStalledConnectionClosed(ContinuousClock::duration(longestWait), opening);
    uncount(*closing);
    closing->aborted = true;
    abortConnection(*closing);
    return Room::made;
  }
}

bool HostHTTPServer::stillStalled(ConnectionControl& control, ContinuousClock::rep now,
                                  ContinuousClock::rep baseLimit) const {
  const int descriptor = control.descriptor.load();
  if (descriptor < 0) return true;
  const auto transport = settings_.peerTransport ? settings_.peerTransport(descriptor) : socketPeerTransport(descriptor);
  if (!transport) return true;
  // Its next bytes are a round trip away, twice over when a segment is lost.
  const auto allowance = std::min<std::chrono::nanoseconds>(2 * transport->roundTrip, kRoundTripAllowance);
  const auto limit = baseLimit + std::chrono::duration_cast<ContinuousClock::duration>(allowance).count();
  control.stallLimit.store(limit, std::memory_order_relaxed);
  if (transport->bytesUnread) {
    // Its peer's bytes are in: the server owes the next step. They came by now.
    control.progressedBy(now);
    return false;
  }
  return now - control.lastProgress.load(std::memory_order_relaxed) >= limit;
}

std::optional<HostHTTPServer::PeerTransport> HostHTTPServer::socketPeerTransport(int descriptor) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  int unread = 0;
  if (::ioctl(descriptor, FIONREAD, &unread) != 0) return std::nullopt;
  return PeerTransport{.roundTrip = std::chrono::microseconds(info.tcpi_rtt), .bytesUnread = unread > 0};
}

void HostHTTPServer::wakeRoomWaiters() {
  if (roomWaiters_.empty()) return;
  roomAwaited_.store(false);
  for (auto& waiter : std::exchange(roomWaiters_, {})) {
    waiter->registered = false;
    asio::post(waiter->strand, [waiter] {
      if (waiter->waiting) waiter->wake.emit(asio::cancellation_type::terminal);
    });
  }
}

void HostHTTPServer::forgetRoomWaiter(RoomWaiter& waiter) {
  if (!waiter.registered) return;
  waiter.registered = false;
  std::erase_if(roomWaiters_, [&waiter](const auto& registered) { return registered.get() == &waiter; });
  roomAwaited_.store(!roomWaiters_.empty());
}

void HostHTTPServer::markServed(ConnectionControl& control) {
  control.advance(ConnectionControl::Phase::served);
  // Once none is still opening, a newcomer waits for nothing.
  if (roomAwaited_.load()) {
    ConnectionsLock lock(connectionsLock_);
    wakeRoomWaiters();
  }
}

void HostHTTPServer::markAnswered(ConnectionControl& control) {
  auto phase = control.phase.load();
  while (phase != ConnectionControl::Phase::closed &&
         !control.phase.compare_exchange_weak(phase, ConnectionControl::Phase::answered)) {
  }
  // An accept loop that holds a newcomer at the cap may close this one now.
  if (roomAwaited_.load()) {
    ConnectionsLock lock(connectionsLock_);
    wakeRoomWaiters();
  }
}

void HostHTTPServer::ConnectionControl::progressedBy(ContinuousClock::rep when) {
  auto last = lastProgress.load(std::memory_order_relaxed);
  while ((last == kNotStarted || last < when) &&
         !lastProgress.compare_exchange_weak(last, when, std::memory_order_relaxed)) {
  }
}

void HostHTTPServer::ConnectionControl::advance(Phase later) {
  auto phase = this->phase.load();
  while (phase < later && phase <= Phase::opening && !this->phase.compare_exchange_weak(phase, later)) {
  }
}

void HostHTTPServer::abortConnection(const OpenConnection& connection) {
  if (!connection.executor) return;
  // The connection's task runs on its socket's executor from the handshake
  // to the end. Closing it from elsewhere is a hop to that executor, where
  // the task sets how.
  connection.control->phase.store(ConnectionControl::Phase::closed);
  asio::post(connection.executor, [control = connection.control] {
    if (control->closeTransport) control->closeTransport();
  });
}

void HostHTTPServer::uncount(OpenConnection& connection) {
  if (!connection.counted) return;
  connection.counted = false;
  --liveConnections_;
  if (connection.address.empty()) return;
  auto open = connectionsPerAddress_.find(connection.address);
  if (open != connectionsPerAddress_.end() && --open->second == 0) connectionsPerAddress_.erase(open);
}

void HostHTTPServer::forgetConnection(std::uint64_t connectionID) {
  {
    ConnectionsLock lock(connectionsLock_);
    auto found = connections_.find(connectionID);
    if (found == connections_.end()) return;
    uncount(found->second);
    connections_.erase(found);
    wakeRoomWaiters();
  }
  // Counted while they end too (pushed out at the cap, say): their memory
  // goes only with them.
  if (openConnections_.remove()) releaseFreedMemory();
}

void HostHTTPServer::BurstCount::add() {
  const auto count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto peak = peak_.load(std::memory_order_relaxed);
  while (peak < count && !peak_.compare_exchange_weak(peak, count, std::memory_order_relaxed)) {
  }
}

bool HostHTTPServer::BurstCount::remove() {
  const auto count = count_.fetch_sub(1, std::memory_order_relaxed) - 1;
  auto peak = peak_.load(std::memory_order_relaxed);
  // Only one of those that see the fall wins the exchange.
  while (peak >= kConnectionBurst && count <= peak / 4) {
    if (peak_.compare_exchange_weak(peak, count, std::memory_order_relaxed)) return true;
  }
  return false;
}

void HostHTTPServer::releaseFreedMemory() const {
  // On the loop where the burst ended: the walk over the arenas takes a few
  // milliseconds after thousands of connections, once.
  if (settings_.releaseFreedMemory) {
    settings_.releaseFreedMemory();
  } else {
    ::malloc_trim(0);
  }
}

void HostHTTPServer::logConnectionCapReached() {
  capLines_->write(capNewcomerClosed, "connection limit reached: closing new connections while " +
                                          std::to_string(settings_.maxConnections) + " are open");
}

void HostHTTPServer::logStalledConnectionClosed(std::chrono::nanoseconds stalledFor, std::size_t opening) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(stalledFor).count() / 100;
  capLines_->write(capStalledClosed,
                   "connection limit reached: closing the connection that has waited longest on its peer (" +
                       std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s, of " +
                       std::to_string(opening) + " still opening) for a new one while " +
                       std::to_string(liveConnections_) + " are open");
}

void HostHTTPServer::logNewcomersWait(std::size_t opening) {
  capLines_->write(capNewcomersWait, "connection limit reached: new connections wait while " +
                                         std::to_string(liveConnections_) + " are open and the " +
                                         std::to_string(opening) + " still opening are under way");
}

void HostHTTPServer::logAddressLimitReached(const std::string& address) {
  const auto now = settings_.clock();
  // Only addresses logged within the last second are remembered, so the map
  // stays as small as the set of addresses at their limit.
  std::erase_if(addressLimitLogged_, [&now](const auto& entry) { return now - entry.second >= std::chrono::seconds(1); });
  if (addressLimitLogged_.contains(address)) return;
  addressLimitLogged_.emplace(address, now);
  httpLogger_.error("connection limit per address reached: closing new connections from " + address + " while " +
                        std::to_string(settings_.maxConnectionsPerAddress) + " are open",
                    LogMetadata{});
}

asio::awaitable<void> HostHTTPServer::serveAccepted(std::shared_ptr<HostHTTPServer> self,
                                                    std::shared_ptr<asio::ssl::context> tls, asio::ip::tcp::socket socket,
                                                    std::optional<NetworkEndpoint> peer,
                                                    std::shared_ptr<ConnectionControl> control, TaskDeadline deadline) {
  // On the socket's executor, as every step of the connection below; nothing
  // here touches the server's tables.
  asio::error_code error;
  if (control->closedByServer()) {  // stop() came first
    socket.close(error);
    co_return;
  }
  // While the task runs, the admission may ask the kernel about its socket.
  struct DescriptorShown {
    ConnectionControl& control;
    ~DescriptorShown() { control.descriptor.store(-1); }
  } shown{*control};
  control->descriptor.store(socket.native_handle());
  std::optional<HostStreamConnection> connection;
  if (!tls) {
    connection = makeTCPConnection(std::move(socket), self->settings_.stream, peer);
  } else {
    auto stream = std::make_shared<ServerTLSSocket>(std::move(socket), *tls);
    control->closeTransport = [stream] {
      asio::error_code ignored;
      stream->socket().close(ignored);
    };
    // The task holds the control while the stream can call back.
    stream->onPeerBytes([opening = control.get()] {
      opening->advance(ConnectionControl::Phase::handshaking);
      opening->progressed();
    });
    bool completed = false;
    std::optional<std::string> failure;
    control->progressed();
    deadline.start(self->settings_.tlsHandshakeTimeout);
    self->handshakes_.add();
    try {
      co_await stream->handshake();
      completed = true;
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    deadline.stop();
    // Idle connections after a burst of handshakes keep only what they hold.
    if (self->handshakes_.remove()) self->releaseFreedMemory();
    // Past its limit the handshake was cancelled, and nothing more is awaited.
    // A peer that left before its first byte (a port probe, say) failed nothing.
    if (!completed || deadline.expired() || control->closedByServer()) {
      if (failure && !deadline.expired() && !control->closedByServer() &&
          control->phase.load() != ConnectionControl::Phase::silent) {
        self->logConnectionFailure(*failure, peer);
      }
      control->closeTransport();
      control->closeTransport = nullptr;
      co_return;
    }
    stream->onPeerBytes(nullptr);
    control->advance(ConnectionControl::Phase::opening);
    connection = makeTLSConnection(std::move(stream), self->settings_.stream, peer);
  }
  control->closeTransport = [connection = *connection] { connection.abort(); };
  co_await serveConnection(self, std::move(*connection), control, deadline);
  // What the connection holds goes with its task, not with the server's record.
  control->closeTransport = nullptr;
}

}  // namespace tessaran
