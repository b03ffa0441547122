// pinned_session_delegate.h: which server certificates the client's HTTP and
// WebSocket connections accept, decided inside the TLS handshake so that a
// refused server never receives a byte of the request (the bearer token
// travels in the first bytes).
//
// The rules, for one connection with its expected fingerprint (the pin, the
// SHA-256 of the leaf certificate's DER as 64 lower-case hex digits) and the
// effective insecure switch:
//   - a pin that the presented leaf matches: accepted;
//   - a pin that it does not match: refused, whatever the switch, except on
//     a tailnet MagicDNS name on port 443 whose certificate the standard
//     trust accepts (tailscale serve presents a public certificate there);
//   - no pin: accepted with the switch on; otherwise only when the standard
//     trust (system roots and the host name) accepts the certificate.
// A stored pin is never overruled by the switch: the switch exists for hosts
// that were never pinned, and a pinned host presenting another certificate is
// exactly what pinning is meant to stop.
//
// Pure values; the decision takes the standard trust evaluation as a callable
// so that it runs only when a row needs it. The HTTP session installs it as
// the SSL_CTX's certificate verification callback.
//
//   PinnedSessionDelegate delegate(normalizedFingerprint(stored), effectiveAllowInsecureTLS(host, port, false));
//   bool ok = delegate.accepts(presented, isTailnetHTTPS(host, port), [&] { return verifyChain(); });
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaran {

// The compared form of a fingerprint: ":", "-" and white space dropped,
// letters lower-cased. Nothing for an absent or empty input; 64 hex digits
// are the pin; any other text becomes a pin that no certificate matches
// (a damaged pin must never read as "no pin").
std::optional<std::string> normalizedFingerprint(std::optional<std::string_view> fingerprint);

// The caller's switch, or on unless the endpoint is a tailnet MagicDNS name
// on port 443.
bool effectiveAllowInsecureTLS(std::string_view host, std::int64_t port, bool allowInsecureTLS);

// A tailnet MagicDNS name (lower-cased) on port 443.
bool isTailnetHTTPS(std::string_view host, std::int64_t port);

// SHA-256 of the certificate's DER, lower-case hex; nothing when it cannot
// be encoded.
std::optional<std::string> certificateFingerprint(X509* certificate);

class PinnedSessionDelegate {
 public:
  // `fingerprint` is normalised again here (which changes nothing already normalised).
  PinnedSessionDelegate(std::optional<std::string> fingerprint, bool allowInsecureTLS);

  const std::optional<std::string>& fingerprint() const noexcept { return fingerprint_; }
  bool allowInsecureTLS() const noexcept { return allowInsecureTLS_; }

  // `presented` is the leaf's fingerprint (nothing when the chain is empty);
  // `standardTrust` evaluates the chain against the system roots and the host name.
  bool accepts(const std::optional<std::string>& presented, bool tailnetHTTPS,
               const std::function<bool()>& standardTrust) const;

 private:
  std::optional<std::string> fingerprint_;
  bool allowInsecureTLS_;
};

}  // namespace tessaran
