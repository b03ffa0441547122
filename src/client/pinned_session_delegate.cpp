/*
 * Brings fingerprints into one comparable text and decides whether a presented certificate is
 * accepted. The constructor normalises the pin, certificateFingerprint() derives the text for a
 * leaf, and accepts() compares the two as plain strings, so any change to the form of one side
 * must be made to the other.
 */
#include "client/pinned_session_delegate.h"

#include <vector>

#include "base/crypto/crypto.h"
#include "base/unicode/unicode.h"
#include "models/address_classification.h"

namespace tessaran {

std::optional<std::string> normalizedFingerprint(std::optional<std::string_view> fingerprint) {
  if (!fingerprint) return std::nullopt;
  std::string kept;
  kept.reserve(fingerprint->size());
  // nextScalar() moves offset past one scalar, and the original bytes are copied, so "AB:CD" ends
  // as "abcd". Text that is not hex is kept on purpose: dropping it could turn a damaged pin into
  // a valid one.
  for (std::size_t offset = 0; offset < fingerprint->size();) {
    const std::size_t start = offset;
    const char32_t scalar = unicode::nextScalar(*fingerprint, offset);
    if (scalar == ':' || scalar == '-' || unicode::isWhitespaceOrNewline(scalar)) continue;
    kept.append(fingerprint->substr(start, offset - start));
  }
  kept = unicode::lowercased(kept);
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool isTailnetHTTPS(std::string_view host, std::int64_t port) {
  return port == 443 && TailscaleHost::isMagicDNSName(unicode::lowercased(host));
}

bool effectiveAllowInsecureTLS(std::string_view host, std::int64_t port, bool allowInsecureTLS) {
  if (allowInsecureTLS) return true;
  return !(port == 443 && TailscaleHost::isMagicDNSName(host));
}

std::optional<std::string> certificateFingerprint(X509* certificate) {
  if (certificate == nullptr) return std::nullopt;
  // With a null output i2d_X509 only measures. The second call writes and moves the pointer it is
  // given, hence the separate cursor.
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_X509(certificate, &cursor) != length) return std::nullopt;
  return crypto::toHex(crypto::sha256(der));
}

PinnedSessionDelegate::PinnedSessionDelegate(std::optional<std::string> fingerprint, bool allowInsecureTLS)
    : fingerprint_(normalizedFingerprint(fingerprint)), allowInsecureTLS_(allowInsecureTLS) {}

bool PinnedSessionDelegate::accepts(const std::optional<std::string>& presented, bool tailnetHTTPS,
                                    const std::function<bool()>& standardTrust) const {
  if (!fingerprint_) return allowInsecureTLS_ || standardTrust();
  // A pin with no certificate to compare is a mismatch, not "no pin".
  if (presented && *presented == *fingerprint_) return true;
  // Reached only with a pin that did not match or had nothing to match, so allowInsecureTLS_ is
  // not consulted here.
  return tailnetHTTPS && standardTrust();
}

}  // namespace tessaran
