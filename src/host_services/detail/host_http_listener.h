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
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "host_services/detail/listener_resolution.h"
#include "host_services/host_http_server.h"

namespace tessaran {

// One listening socket and the event loop its accept loop, and every
// connection it accepts, run on.
struct HostHTTPServer::Acceptor {
  explicit Acceptor(asio::any_io_executor loop);

  asio::any_io_executor loop;        // the event loop, as given
  asio::any_io_executor strand;      // the accept loop's and the close's
  asio::ip::tcp::acceptor socket;    // bound and listening already
  std::shared_ptr<asio::ssl::context> tls;  // its connections' own; nothing: plain TCP
};

struct HostHTTPServer::Listener : std::enable_shared_from_this<Listener> {
  Listener(const asio::any_io_executor& strand, bool tls, BonjourService service)
      : tls(tls), service(std::move(service)), resolution(strand) {}

  std::vector<std::unique_ptr<Acceptor>> acceptors;  // made before the loops start, then unchanged
  bool tls = false;                         // else plain TCP
  BonjourService service;                   // as last advertised; the server's strand
  std::optional<std::uint16_t> port;        // once ready; the server's strand
  std::atomic<bool> cancelled = false;
  detail::ListenerResolution resolution;

  // Ends the accept loops: each socket closes on its own loop's strand, where
  // its pending accept completes as aborted. From any thread.
  void cancel();
  // The same, complete once every socket is closed and no loop accepts any more.
  asio::awaitable<void> close();
};

// One TLS context for each of `loops` event loops (one at least), each made
// in an OpenSSL library context of its own: TLS 1.3 at least, the identity's
// key and certificate, ALPN "http/1.1" only, and the same session ticket keys,
// so that a session resumes on any loop. Throws HostHTTPServerError
// invalidTLSIdentity.
std::vector<std::shared_ptr<asio::ssl::context>> makeServerTLSContexts(const HostTLSIdentity& identity,
                                                                       std::size_t loops);

// The peer address as the admission filter reads it: an IPv4 peer of a
// dual-stack socket ("::ffff:10.0.0.7") in its IPv4 form ("10.0.0.7").
std::string admissionAddress(std::string_view address);

}  // namespace tessaran
