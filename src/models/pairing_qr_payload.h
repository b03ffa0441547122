// pairing_qr_payload.h: what the pairing QR code carries, so a phone can pair
// by scanning instead of typing.
//
// The JSON uses one- and two-letter keys to keep the code small. The host
// writes it with sorted keys, compact and with "/" escaped (qrJSONText()),
// then puts its unpadded base64url form into the pairing link
// "tessaran://pair?payload=...". The payload holds the pairing code: show it
// only as the QR code, never log it.
// Values only; copy them freely between threads.
//
//   PairingQRCodePayloadV1 payload{.v = 1, .hostId = id, .pairingCode = "123456",
//                                  .endpoints = {{"https", "192.168.1.2", 4280}}};
//   auto payloadItem = base64Encode(payload.qrJSONText(), Base64Alphabet::url, false);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_fwd.h"

namespace tessaran {

// JSON keys: "s" scheme, "h" host, "p" port.
struct PairingEndpointV1 {
  // "https" or "http" as the host writes it; the record takes any text.
  std::string scheme;
  // An address or host name; IPv6 literals without brackets.
  std::string host;
  std::int64_t port = 0;

  bool operator==(const PairingEndpointV1&) const = default;
  static PairingEndpointV1 decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// JSON keys: "v", "id" hostId, "n" hostName, "c" pairingCode,
// "f" certificateFingerprint, "e" endpoints. The long field names are not
// keys of this format.
struct PairingQRCodePayloadV1 {
  // The format version; the host writes 1. A reader that cares compares it itself.
  std::int64_t v = 1;
  std::optional<std::string> hostId;
  std::optional<std::string> hostName;
  std::string pairingCode;
  std::optional<std::string> certificateFingerprint;
  // May be empty; the host writes at most eight.
  std::vector<PairingEndpointV1> endpoints;

  bool operator==(const PairingQRCodePayloadV1&) const = default;
  static PairingQRCodePayloadV1 decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;

  // The exact bytes that go into the pairing link: sorted keys, no
  // whitespace, "/" written as "\/".
  std::string qrJSONText() const;
};

}  // namespace tessaran
