/*
 * Maps the QR pairing payload and its endpoints to and from short JSON keys, then renders the
 * whole payload as text for the pairing link. A key changed on one side only would break scanning.
 */
#include "models/pairing_qr_payload.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

// Scheme stays free text, unlike HostEndpoint::Scheme, which has just http and https.
PairingEndpointV1 PairingEndpointV1::decode(const json::JsonReader& r) {
  PairingEndpointV1 endpoint;
  endpoint.scheme = r.get<std::string>("s");
  endpoint.host = r.get<std::string>("h");
  endpoint.port = r.get<std::int64_t>("p");
  return endpoint;
}

void PairingEndpointV1::encode(json::JsonWriter& w) const {
  w.set("s", scheme);
  w.set("h", host);
  w.set("p", port);
}

PairingQRCodePayloadV1 PairingQRCodePayloadV1::decode(const json::JsonReader& r) {
  PairingQRCodePayloadV1 payload;
  payload.v = r.get<std::int64_t>("v");
  payload.hostId = r.optional<std::string>("id");
  payload.hostName = r.optional<std::string>("n");
  payload.pairingCode = r.get<std::string>("c");
  payload.certificateFingerprint = r.optional<std::string>("f");
  payload.endpoints = r.get<std::vector<PairingEndpointV1>>("e");
  return payload;
}

void PairingQRCodePayloadV1::encode(json::JsonWriter& w) const {
  w.set("v", v);
  w.set("id", hostId);
  w.set("n", hostName);
  w.set("c", pairingCode);
  w.set("f", certificateFingerprint);
  w.set("e", endpoints);
}

// Encode sets an endpoint's keys as s, h, p; the sorted order h, p, s has to come from encodeText.
std::string PairingQRCodePayloadV1::qrJSONText() const { return json::encodeText(*this, {.escapeSlashes = true}); }

}  // namespace tessaran
