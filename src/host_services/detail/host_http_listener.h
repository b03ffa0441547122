// host_http_listener.h: the server's listening sockets, one per event loop
// its connections live on, and what belongs to them: the TLS context of
// their connections, the Bonjour service they advertise, and the one-shot
// readiness the first accept loop reports. Only the server's listener and
// connection code include this.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host_services/detail/listener_resolution.h"
#include "host_services/host_http_server.h"

namespace tessaran {

struct LoopTLSMaterial;

// One listening socket and the event loop its accept loop, and every
// connection it accepts, run on.
struct HostHTTPServer::Acceptor {
  // `serial`: one thread runs the loop.
  Acceptor(asio::any_io_executor loop, bool serial);

  asio::any_io_executor loop;        // the event loop, as given
  bool serial;                       // its connections run on it without a strand of their own
  asio::any_io_executor strand;      // the accept loop's and the close's (the loop itself when serial)
  asio::ip::tcp::acceptor socket;    // bound and listening already
  // Its connections' TLS context; nothing: plain TCP. A loop after the first
  // starts with the first one's and, at its first connection, makes its own
  // from `ownTLS`, which it then lets go of.
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<const LoopTLSMaterial> ownTLS;
  // How the accept loop, holding a newcomer at the cap, is woken.
  std::shared_ptr<RoomWaiter> waiter;

  // On `strand`: closes the socket (a pending accept ends as aborted) and
  // ends a wait for room.
  void stop();
};

// What the loops after the first make their own TLS context from, each on
// its own loop so that the port does not wait for them: the identity's key
// and certificate, encoded, and the first loop's session ticket keys.
// Wiped when the last loop has let go of it.
struct LoopTLSMaterial {
  LoopTLSMaterial() = default;
  LoopTLSMaterial(const LoopTLSMaterial&) = delete;
  LoopTLSMaterial& operator=(const LoopTLSMaterial&) = delete;
  ~LoopTLSMaterial();

  std::vector<std::uint8_t> keyDER;
  std::vector<std::uint8_t> certificateDER;
  std::array<std::uint8_t, 80> ticketKeys{};  // a key name, an HMAC key and an AES key, as OpenSSL hands them over
};

struct ListenerTLS {
  std::shared_ptr<asio::ssl::context> first;  // nothing: plain TCP
  std::shared_ptr<const LoopTLSMaterial> others;  // nothing with one loop
};

struct HostHTTPServer::Listener : std::enable_shared_from_this<Listener> {
  Listener(const asio::any_io_executor& strand, BonjourService service)
      : service(std::move(service)), resolution(strand) {}

  std::vector<std::unique_ptr<Acceptor>> acceptors;  // made before the loops start, then unchanged
  BonjourService service;                   // as last advertised; the server's strand
  std::optional<std::uint16_t> port;        // once ready; the server's strand
  std::atomic<bool> cancelled = false;
  detail::ListenerResolution resolution;

  // Ends the accept loops: each socket closes on its own loop's strand, where
  // its pending accept completes as aborted and a wait for room ends (the
  // newcomer it held is closed). From any thread.
  void cancel();
  // The same, complete once every socket is closed and no loop accepts any more.
  asio::awaitable<void> close();
};

// The TLS of a listener on `loops` event loops: the first loop's context,
// made in the default library context the identity was loaded in, and, with
// more loops, what they make theirs from (makeLoopTLSContext). Every context
// speaks TLS 1.3 at least with the identity's key and certificate, ALPN
// "http/1.1" only, with the same session ticket keys, so that a session
// resumes on any loop. Throws HostHTTPServerError invalidTLSIdentity.
ListenerTLS makeListenerTLS(const HostTLSIdentity& identity, std::size_t loops);

// Event loop `index`'s own TLS context, in an OpenSSL library context of
// that loop's (whose locks no other loop takes), on that loop; nothing if it
// cannot be made.
std::shared_ptr<asio::ssl::context> makeLoopTLSContext(const LoopTLSMaterial& material, std::size_t index);

// The peer address as the admission filter reads it: an IPv4 peer of a
// dual-stack socket ("::ffff:10.0.0.7") in its IPv4 form ("10.0.0.7").
std::string admissionAddress(std::string_view address);

// The kind of network an address (as admissionAddress gives it) is on, as
// a log line names a peer without its address: "loopback", "tailnet",
// "LAN" (private and link-local ranges, a zone ignored) or "internet".
std::string_view addressClass(std::string_view address);

}  // namespace tessaran
