// bonjour_advertiser.h: advertising one DNS-SD service on the local network.
//
// A BonjourAdvertiser keeps at most one service registered. publish() states
// what should be advertised now; the advertiser registers it, or updates the
// registration in place when only the TXT record changed, and keeps trying in
// the background while the daemon is away. Nothing here blocks on the daemon
// and nothing fails towards the caller: advertising is a convenience for
// discovery, and a host without it still serves connect links and QR codes.
//
// Implementations are thread-safe; call them from any thread.
//
//   auto advertiser = makeAvahiAdvertiser();
//   advertiser->publish({.name = "Studio Mac", .type = "_tessaran._tcp", .port = 4280,
//                        .txtRecord = DNSSDTXTRecord::encode({{"v", "1"}})});
//   advertiser->withdraw();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran {

struct BonjourService {
  std::string name;                   // the instance name; a collision renames it
  std::string type;                   // "_tessaran._tcp"
  std::optional<std::string> domain;  // nothing: the daemon's default ("local.")
  std::uint16_t port = 0;
  std::vector<std::uint8_t> txtRecord;  // DNS-SD TXT record data (RFC 6763 §6)

  bool operator==(const BonjourService&) const = default;
};

enum class BonjourAvailability {
  unavailable,  // no daemon or no D-Bus: nothing is advertised
  available,    // the daemon answers; a published service is (being) registered
};

class BonjourAdvertiser {
 public:
  virtual ~BonjourAdvertiser() = default;

  // Advertise `service`, replacing whatever this advertiser advertised before.
  virtual void publish(BonjourService service) = 0;
  // Stop advertising; harmless when nothing is advertised.
  virtual void withdraw() = 0;

  virtual BonjourAvailability availability() const = 0;
  // The name the service is registered under (a collision makes it "Name #2"),
  // or nothing while it is not registered.
  virtual std::optional<std::string> registeredName() const = 0;
};

// Called with a short line when advertising becomes unavailable or a
// registration fails; never with anything secret.
using BonjourLogFunction = std::function<void(std::string_view)>;

// The advertiser on the Avahi daemon, reached over the system D-Bus. Without a
// daemon (or a bus) it reports unavailable and registers once one appears.
std::unique_ptr<BonjourAdvertiser> makeAvahiAdvertiser(BonjourLogFunction log = {});

}  // namespace tessaran
