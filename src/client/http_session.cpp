/*
 * Runs HTTP requests over one TCP or TLS connection each, deciding on the server's certificate
 * before request bytes are written. perform() serialises the request, lets openConnection()
 * resolve, connect and handshake, then exchanges and aborts the connection. A ConnectionTrust
 * attached to the SSL object carries the session's delegate and ticket cache into the OpenSSL
 * callbacks, which have no other route to them. Tickets stored by one connection are offered by
 * later ones to the same peer; since resumption skips the certificate callback, openConnection()
 * repeats the decision itself.
 */
#include "client/http_session.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "client/http_transport_error.h"
#include "net/socket_stream.h"

namespace tessaran {
namespace {

using asio::ip::tcp;
using TLSStream = asio::ssl::stream<tcp::socket>;

// TLS sessions kept per session for resumption; one per host and port.
constexpr std::size_t kMaxCachedTLSSessions = 64;

// What the handshake callbacks of one connection need; shared between the
// SSL object (ex data) and the coroutine that reads the outcome.
struct ConnectionTrust {
  // Not owned: points into the HTTPSession, which openConnection() keeps alive while it runs. Null
  // makes verifyCertificate refuse.
  const PinnedSessionDelegate* delegate = nullptr;
  bool tailnetHTTPS = false;
  // Host and port as given to openConnection(), for example "mac.local:4280"; the key into
  // TicketCache.
  std::string peerKey;
  // Weak, so this record does not prolong the cache's life; once the cache is gone, onNewSession
  // declines the ticket.
  std::weak_ptr<HTTPSession::TicketCache> tickets;
  // Set when the certificate decision goes against the server, in the callback or after a
  // resumption. It stops onNewSession from caching and lets openConnection() report a refusal
  // apart from other handshake failures.
  bool refused = false;
};
using TrustHolder = std::shared_ptr<ConnectionTrust>;

// OpenSSL calls this when the SSL object is freed. It deletes the heap-allocated shared_ptr,
// dropping one reference; the ConnectionTrust itself may live on in the coroutine.
void freeTrust(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TrustHolder*>(pointer); }

// The index is reserved once for the process, on first use, and the static initialisation is
// thread-safe. Writer and readers must use the same index, or the lookup finds nothing.
int trustIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTrust);
  return index;
}

// Null until openConnection()'s prepare function has attached a holder; callers have to handle
// that.
ConnectionTrust* trustOf(SSL* ssl) {
  auto* holder = static_cast<TrustHolder*>(SSL_get_ex_data(ssl, trustIndex()));
  return holder ? holder->get() : nullptr;
}

// Turns "[::1]" into "::1" and leaves names and plain addresses alone. A lone "[" is too short to
// be stripped.
std::string withoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The name (or address) the standard trust evaluation checks the certificate against.
void setExpectedHost(SSL* ssl, const std::string& host) {
  // Brackets must go first: with them an IPv6 literal would not parse as an address and would be
  // checked as a host name.
  const std::string bare = withoutBrackets(host);
  std::error_code error;
  asio::ip::make_address(bare, error);
  if (!error) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str());
  } else {
    // Refuses wildcards within a label such as "w*.example.com"; a whole-label "*.example.com" can
    // still match.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, bare.c_str());
  }
}

// The certificate decision, inside the handshake: a refused server gets no
// byte of the request.
int verifyCertificate(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ConnectionTrust* trust = ssl ? trustOf(ssl) : nullptr;
  // Without a trust record there is nothing to decide by, so the handshake fails.
  if (trust == nullptr || trust->delegate == nullptr) return 0;
  // The delegate gets the leaf's fingerprint and a function for the standard evaluation. The chain
  // is verified only if the delegate calls that function.
  const auto presented = certificateFingerprint(X509_STORE_CTX_get0_cert(store));
  const bool accepted =
      trust->delegate->accepts(presented, trust->tailnetHTTPS, [store] { return X509_verify_cert(store) == 1; });
  if (!accepted) {
    trust->refused = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  }
  return accepted ? 1 : 0;
}

// The standard trust evaluation of a resumed session's stored chain.
bool verifyStoredChain(SSL* ssl) {
  // After resumption the server sends no certificate; the leaf and chain come from the stored
  // session. They are verified against the context's current trust store, so a certificate that
  // has expired since then can still be rejected.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return false;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!context) return false;
  if (X509_STORE_CTX_init(context.get(), SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), leaf,
                          SSL_get_peer_cert_chain(ssl)) != 1) {
    return false;
  }
  X509_STORE_CTX_set_default(context.get(), "ssl_server");
  // Copies the connection's parameters, including the name or address from setExpectedHost(), so
  // the stored chain is checked for the same host as in a full handshake.
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(context.get()), SSL_get0_param(ssl));
  return X509_verify_cert(context.get()) == 1;
}

int onNewSession(SSL* ssl, SSL_SESSION* session);

// withDeadline needs results it can default-construct.
asio::awaitable<std::unique_ptr<tcp::socket>> connectBoxed(std::vector<tcp::endpoint> endpoints) {
  auto socket = co_await connectTCP(std::move(endpoints));
  co_return std::make_unique<tcp::socket>(std::move(socket));
}

// Holds the context by reference only, so the session owning it must outlive the handshake. The
// result is boxed for the same reason as in connectBoxed.
asio::awaitable<std::unique_ptr<TLSStream>> handshakeBoxed(tcp::socket socket, asio::ssl::context& context,
                                                           std::string serverName, std::function<void(SSL*)> prepare) {
  auto stream = co_await clientTLSHandshake(std::move(socket), context, std::move(serverName), std::move(prepare));
  co_return std::make_unique<TLSStream>(std::move(stream));
}

asio::awaitable<HTTPClientResponse> exchange(HostStreamConnection connection, std::vector<std::uint8_t> bytes,
                                             HTTPResponseParser::Options options, std::shared_ptr<bool> sent) {
  *sent = true;
  // The flag is raised before this first write, so a failure partway through sending already
  // counts as sent. It is shared with perform(), which reads it after a failure or time-out, when
  // this coroutine returns no result.
  co_await connection.send(std::move(bytes));
  co_return co_await readResponse(connection, options);
}

}  // namespace

// Holds one SSL_SESSION reference per peer under a mutex, as parallel requests store and copy at
// once. Each key in the map stands exactly once in order_, which records first insertion;
// replacing a session does not move its peer, so eviction goes by age of entry and not by last
// use.
class HTTPSession::TicketCache {
 public:
  // Needs no lock: the destructor runs when the last shared_ptr goes, so nobody else can be inside
  // the cache.
  ~TicketCache() {
    for (auto& [peer, session] : sessions_) SSL_SESSION_free(session);
  }

  // Takes ownership of `session`.
  void store(const std::string& peer, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    // Replacement comes before the size check, so renewing a known peer's session evicts nobody
    // even when the cache is full.
    if (auto existing = sessions_.find(peer); existing != sessions_.end()) {
      SSL_SESSION_free(existing->second);
      existing->second = session;
      return;
    }
    // With 64 peers held, a 65th drops the one entered first, keeping the size at 64.
    if (sessions_.size() >= kMaxCachedTLSSessions && !order_.empty()) {
      auto oldest = sessions_.find(order_.front());
      if (oldest != sessions_.end()) {
        SSL_SESSION_free(oldest->second);
        sessions_.erase(oldest);
      }
      order_.pop_front();
    }
    sessions_.emplace(peer, session);
    order_.push_back(peer);
  }

  // A reference of its own to the peer's session, or nullptr.
  SSL_SESSION* copy(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(peer);
    if (found == sessions_.end()) return nullptr;
    // The extra reference is taken under the lock; otherwise a parallel store() could free the
    // session before the caller gets hold of it.
    SSL_SESSION_up_ref(found->second);
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;
  std::deque<std::string> order_;
};

namespace {

// Returning 0 leaves the reference with OpenSSL, which releases it; returning 1 keeps it. Each
// early exit must therefore come before store(), or the session would be freed twice.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  ConnectionTrust* trust = trustOf(ssl);
  if (trust == nullptr || trust->refused || !SSL_SESSION_is_resumable(session)) return 0;
  auto tickets = trust->tickets.lock();
  if (!tickets) return 0;
  tickets->store(trust->peerKey, session);
  return 1;  // the cache owns it now
}

}  // namespace

// Defined here so that the header needs no asio TLS include.
struct HTTPSession::TLS {
  asio::ssl::context context{asio::ssl::context::tls_client};
};

std::string HTTPSessionKey::text() const {
  return std::string(useTLS ? "true" : "false") + "|" + fingerprint.value_or("-") + "|" +
         (allowInsecureTLS ? "true" : "false");
}

// Hashes the same three fields that operator== compares, so equal keys hash alike. Whether a
// fingerprint exists is mixed in separately from its text.
std::size_t HTTPSessionKeyHash::operator()(const HTTPSessionKey& key) const noexcept {
  std::size_t hash = std::hash<bool>{}(key.useTLS);
  hash = hash * 31 + std::hash<bool>{}(key.fingerprint.has_value());
  if (key.fingerprint) hash = hash * 31 + std::hash<std::string>{}(*key.fingerprint);
  return hash * 31 + std::hash<bool>{}(key.allowInsecureTLS);
}

// key_ is declared before delegate_ and so is initialised first; the delegate reads the moved-in
// key_, not the emptied parameter. For plain HTTP the body stops early and tls_ stays null, which
// openConnection() tests.
HTTPSession::HTTPSession(HTTPSessionKey key, HTTPTransportSettings settings)
    : key_(std::move(key)),
      settings_(std::move(settings)),
      delegate_(key_.fingerprint, key_.allowInsecureTLS),
      tickets_(std::make_shared<TicketCache>()) {
  if (!key_.useTLS) return;
  tls_ = std::make_unique<TLS>();
  SSL_CTX* native = tls_->context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  // ALPN lists are length-prefixed: the 8 counts the characters of "http/1.1" after it. Changing
  // the name means changing the count.
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(native, kALPN, sizeof kALPN);
  // SSL_VERIFY_PEER makes a refusal of the callback end the handshake.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // Replaces OpenSSL's own chain verification entirely, so X509_verify_cert runs only through the
  // function given to the delegate.
  SSL_CTX_set_cert_verify_callback(native, verifyCertificate, nullptr);
  if (settings_.configureTrust) {
    settings_.configureTrust(native);
  } else {
    SSL_CTX_set_default_verify_paths(native);
  }
  // Sessions are kept by this object, per peer, not in OpenSSL's own cache.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // In TLS 1.3 tickets arrive after the handshake, so this callback usually runs while the
  // response is being read.
  SSL_CTX_sess_set_new_cb(native, onNewSession);
}

// Defined where TLS is a complete type, which the unique_ptr needs to delete it.
HTTPSession::~HTTPSession() = default;

asio::awaitable<HTTPSessionConnection> HTTPSession::openConnection(std::string host, std::uint16_t port,
                                                                   std::chrono::nanoseconds timeout,
                                                                   std::function<void(tcp::socket&)> prepareSocket) {
  // Keeps the session, and with it the delegate and the TLS context, alive across the suspensions
  // below. The object must already be owned by a shared_ptr, or this throws.
  auto self = shared_from_this();
  const SleepFunction sleep = settings_.sleep ? settings_.sleep : steadySleep();
  const ResolveFunction resolve = settings_.resolve ? settings_.resolve : systemResolver();
  // Each step gets the whole limit, not a share: with 10 s, resolving, connecting and the
  // handshake may take up to 30 s together.
  const auto limit = timeout;

  std::exception_ptr failure;
  std::optional<std::vector<tcp::endpoint>> endpoints;
  try {
    auto resolving = resolve(host, port);
    endpoints = co_await withDeadline(std::move(resolving), limit, sleep);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw transportError(failure, TransportStep::resolve, false);
  // An empty result without an exception means the deadline passed; the later steps follow the
  // same pattern.
  if (!endpoints) throw transportTimeout(false);

  std::optional<std::unique_ptr<tcp::socket>> socket;
  try {
    auto connecting = connectBoxed(std::move(*endpoints));
    socket = co_await withDeadline(std::move(connecting), limit, sleep);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw transportError(failure, TransportStep::connect, false);
  if (!socket) throw transportTimeout(false);
  if (prepareSocket) prepareSocket(**socket);

  if (!tls_) co_return HTTPSessionConnection{.connection = makeTCPConnection(std::move(**socket))};

  auto trust = std::make_shared<ConnectionTrust>();
  trust->delegate = &delegate_;
  trust->tailnetHTTPS = isTailnetHTTPS(withoutBrackets(host), port);
  trust->peerKey = host + ":" + std::to_string(port);
  trust->tickets = tickets_;
  auto tickets = tickets_;
  std::function<void(SSL*)> prepare = [trust, tickets, host](SSL* ssl) {
    // The SSL object owns this heap copy until freeTrust deletes it. It has to be attached before
    // the handshake starts, since the callbacks look it up there.
    SSL_set_ex_data(ssl, trustIndex(), new TrustHolder(trust));
    setExpectedHost(ssl, host);
    if (SSL_SESSION* cached = tickets->copy(trust->peerKey)) {
      // SSL_set_session takes a reference of its own, so the one from copy() is released straight
      // after.
      SSL_set_session(ssl, cached);
      SSL_SESSION_free(cached);
    }
  };
  std::optional<std::unique_ptr<TLSStream>> stream;
  try {
    auto handshaking = handshakeBoxed(std::move(**socket), tls_->context, withoutBrackets(host), prepare);
    stream = co_await withDeadline(std::move(handshaking), limit, sleep);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw transportError(failure, TransportStep::handshake, false, trust->refused);
  if (!stream) throw transportTimeout(false);

  // Fetched before the stream is moved into the connection; the SSL object moves along with it, so
  // the pointer stays usable in the result.
  SSL* ssl = (*stream)->native_handle();
  const bool resumed = SSL_session_reused(ssl) == 1;
  auto presented = certificateFingerprint(SSL_get0_peer_certificate(ssl));
  // A resumed session skips the certificate callback: decide again on the
  // certificate stored with it before anything is written.
  if (resumed && !delegate_.accepts(presented, trust->tailnetHTTPS, [ssl] { return verifyStoredChain(ssl); })) {
    // Also keeps onNewSession from caching further tickets of this connection.
    trust->refused = true;
    throw HTTPTransportError(urlError(URLErrorCode::serverCertificateUntrusted), false);
  }
  co_return HTTPSessionConnection{.connection = makeTLSConnection(std::move(**stream)),
                                  .peerFingerprint = std::move(presented),
                                  .resumedTLSSession = resumed,
                                  .tls = ssl};
}

asio::awaitable<HTTPSessionResult> HTTPSession::perform(HTTPSessionRequest request) {
  auto self = shared_from_this();
  const SleepFunction sleep = settings_.sleep ? settings_.sleep : steadySleep();
  const auto limit = request.timeout;
  const bool headRequest = request.request.method == "HEAD";

  std::vector<std::uint8_t> bytes;
  try {
    // Serialised before anything is opened, so a request that cannot be written fails without
    // traffic.
    bytes = request.request.serialized();
  } catch (const HTTPResponseError&) {
    throw HTTPTransportError(urlError(URLErrorCode::badURL), false);
  }

  // The exchange below gets the full limit again, after the three steps of openConnection().
  auto opening = openConnection(request.host, request.port, limit);
  HTTPSessionConnection opened = co_await std::move(opening);
  HTTPSessionResult result;
  result.resumedTLSSession = opened.resumedTLSSession;
  result.peerFingerprint = opened.peerFingerprint;
  // Used only before abort() below, while the connection still holds the object.
  SSL* tlsObject = opened.tls;  // owned by the connection
  std::optional<HostStreamConnection> connection(std::move(opened.connection));
  std::exception_ptr failure;

  auto sent = std::make_shared<bool>(false);
  std::optional<HTTPClientResponse> response;
  try {
    // exchange() receives its own copy of the connection handle, so this function can still abort
    // the connection after a failure or time-out.
    auto exchanging = exchange(*connection, std::move(bytes), HTTPResponseParser::Options{.headRequest = headRequest}, sent);
    response = co_await withDeadline(std::move(exchanging), limit, sleep);
  } catch (...) {
    failure = std::current_exception();
  }
  // An answered exchange ends the connection without close_notify; marked as
  // shut down, OpenSSL keeps its session resumable for the next request.
  if (tlsObject != nullptr && !failure && response) SSL_set_shutdown(tlsObject, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  // One connection per request: nothing is kept open after the answer.
  connection->abort();
  // Thrown only after the abort, so failure and time-out close the connection too. The sent flag
  // tells the caller whether the server may already have received part of the request.
  if (failure) throw transportError(failure, TransportStep::exchange, *sent);
  if (!response) throw transportTimeout(*sent);
  result.response = std::move(*response);
  co_return result;
}

}  // namespace tessaran
