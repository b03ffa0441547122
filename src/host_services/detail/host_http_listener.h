// host_http_listener.h: the server's listening socket and what belongs to
// it: the TLS context of its connections, the Bonjour service it advertises,
// and the one-shot readiness its accept loop reports. Lives on the server's
// strand; only the server's listener and connection code include this.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <memory>
#include <optional>

#include "host_services/detail/listener_resolution.h"
#include "host_services/host_http_server.h"

namespace tessaran {

struct HostHTTPServer::Listener {
  Listener(const asio::any_io_executor& strand, std::shared_ptr<asio::ssl::context> tls, BonjourService service)
      : acceptor(strand), tls(std::move(tls)), service(std::move(service)), resolution(strand) {}

  asio::ip::tcp::acceptor acceptor;         // bound and listening already
  std::shared_ptr<asio::ssl::context> tls;  // nothing: plain TCP
  BonjourService service;                   // as last advertised
  std::optional<std::uint16_t> port;        // once ready
  bool cancelled = false;
  detail::ListenerResolution resolution;

  // Ends the accept loop: the pending accept completes as aborted.
  void cancel() {
    cancelled = true;
    asio::error_code ignored;
    acceptor.close(ignored);
  }
};

// TLS 1.3 at least, the identity's key and certificate, ALPN "http/1.1"
// only. Throws HostHTTPServerError invalidTLSIdentity.
std::shared_ptr<asio::ssl::context> makeServerTLSContext(const HostTLSIdentity& identity);

// The peer address as the admission filter reads it: an IPv4 peer of a
// dual-stack socket ("::ffff:10.0.0.7") in its IPv4 form ("10.0.0.7").
std::string admissionAddress(std::string_view address);

}  // namespace tessaran
