// connect_links.h: the two texts a phone pairs from, both computed from one
// runtime snapshot and nothing else.
//
//   connect link  https://<host>:<port>/pair?code=<code>&name=<name>&fp=<fp>
//                 copied from the tray, shown by the connect pane and the tiles
//   pairing link  tessaran://pair?payload=<base64url of the sorted-keys JSON>
//                 what the pairing QR code shows: identity, code, fingerprint
//                 and up to eight endpoints to try, best first
//
// Both exist only while pairing is on, the code has a digit and the server is
// running; otherwise the result is nothing and the caller shows a placeholder.
// Pure functions: no settings, no network, no log, no state; any thread.
//
//   if (auto link = connectURL(snapshot)) clipboard.setText(*link);
//   connectURL(snapshot, "fd00::5");   // "https://[fd00::5]:4280/pair?code=..."
//   pairingQRCodeURL(snapshot);        // the pairing link, else the connect link
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host_app/host_runtime_values.h"
#include "models/pairing_qr_payload.h"

namespace tessaran {

// The host's addresses that these texts, the Connect pane and the DNS-SD
// record may name: only what the server's listener accepts (see
// advertisedNetworkInfo() of host_network.h). Every candidate below comes from it.
HostNetworkInfo advertisedNetworkInfo(const HostRuntimeValues::Snapshot& snapshot);

// The connect link at `host` (normalised first), or at preferredConnectHost()
// when no host is given.
std::optional<std::string> connectURL(const HostRuntimeValues::Snapshot& snapshot,
                                      std::optional<std::string_view> host = std::nullopt);

// The first candidate of the bind mode that normalises: the MagicDNS name,
// then the Tailscale, LAN and other addresses as the mode allows.
std::optional<std::string> preferredConnectHost(const HostRuntimeValues::Snapshot& snapshot);

// The public (Tailscale serve) scheme for the public Tailscale name, else
// `defaultScheme`.
std::string connectScheme(const HostRuntimeValues::Snapshot& snapshot, std::string_view normalizedHost,
                          std::string_view defaultScheme);

std::optional<PairingQRCodePayloadV1> pairingQRCodePayload(const HostRuntimeValues::Snapshot& snapshot);

// What "Copy stream URL" hands out: the connect link without its "code"
// item, so copying a simulator's link never gives away the pairing code.
// Nothing exactly when there is no connect link.
std::optional<std::string> streamURL(const HostRuntimeValues::Snapshot& snapshot);

// The pairing link; the connect link when there is no payload.
std::optional<std::string> pairingQRCodeURL(const HostRuntimeValues::Snapshot& snapshot);

}  // namespace tessaran
