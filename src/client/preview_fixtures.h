// preview_fixtures.h: fixed sample values of the client's wire and model
// types, which the preview (and test) values of the client records answer
// with: two hosts, three simulators, a pairing answer, a session with its
// statistics, a control lock, a command acknowledgement, two discovered
// hosts and a four-byte "thumbnail" that holds no picture. Nothing here
// touches the network, the disk or the secret store.
//
// Each fixture is built once, on first use (safe against concurrent first
// use), and read as a copy; commandAck() alone is built on every call, with
// the current time.
//
//   HostInfoV1 info = PreviewFixtures::hostInfo();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/host_credentials_store.h"
#include "models/bonjour.h"
#include "models/command_envelope.h"
#include "models/host_descriptors.h"
#include "models/pairing_messages.h"
#include "models/session_messages.h"
#include "models/session_stats.h"
#include "models/simulator_info.h"
#include "models/simulator_target_summary.h"
#include "models/stored_host_endpoint.h"

namespace tessaran {

struct PreviewFixtures {
  static const std::string& deviceToken();      // 20 ASCII characters
  static const std::string& sessionID();        // 18 ASCII characters
  static const std::string& lockToken();        // 18 ASCII characters
  static const std::string& fingerprint();      // "sha256/AAAAAAAA"

  static const HostRef& hostA();
  static const HostRef& hostB();
  static const std::vector<HostRef>& hosts();

  static const SimulatorTargetSummary& iPhoneTarget();
  static const SimulatorTargetSummary& iPadTarget();
  static const SimulatorTargetSummary& iPhoneSETarget();
  static const std::vector<SimulatorTargetSummary>& targets();

  static const SimulatorCapabilitiesInfo& defaultCapabilities();
  static const SimulatorScreenInfo& defaultScreen();
  static const SimulatorInfo& simulator();
  static const std::vector<SimulatorInfo>& simulators();

  static const HostInfoV1& hostInfo();
  static const HostCredentials& credentials();
  static const PairResponse& pairResponse();
  static const SessionCreateResponse& sessionCreateResponse();
  static const SessionUpdateResponse& sessionUpdateResponse();
  static const SessionStatsResponse& sessionStats();
  static const ControlLockResponse& lockResponse();
  // Built on each call: `ts` is now in whole milliseconds since 1970.
  static CommandAck commandAck();
  static const std::vector<DiscoveredHost>& discoveredHosts();
  // FF D8 FF D9: a JPEG start and end marker with nothing between.
  static const std::vector<std::uint8_t>& thumbnailData();
};

}  // namespace tessaran
