// Health checks as tables, the diagnostics report line by line, and the
// runtime's small pure pieces (recovery delays, raw texts, errors).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "host_app/host_runtime.h"
#include "host_app/host_runtime_health.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using Level = HostRuntime::HealthLevel;
namespace Health = HostRuntimeHealth;

// Sample addresses for the tests below. Nothing here sorts them into groups: a test decides what
// an address counts as by putting it in the all, lan or tailscale list itself.
HostNetworkAddress lan4() { return {"eth0", "192.168.1.20", HostIPFamily::ipv4}; }
HostNetworkAddress lan6() { return {"eth0", "fd00::20", HostIPFamily::ipv6}; }
HostNetworkAddress tail4() { return {"tailscale0", "100.64.0.7", HostIPFamily::ipv4}; }
// Goes into the all list alone, to stand for an address that belongs to neither group.
HostNetworkAddress other() { return {"wwan0", "203.0.113.9", HostIPFamily::ipv4}; }

// One row of the table below. The expected detail also serves as the label when the level
// comparison fails, since two levels alone would not tell which row it was.
struct NetworkCase {
  HostNetworkBinding mode;
  HostNetworkInfo network;
  Level level;
  std::string detail;
};

TEST(HostRuntimeHealth, NetworkReachabilityByBindMode) {
  const HostNetworkInfo none;
  // The two LAN entries are the IPv4 and IPv6 addresses of one interface, and both count: the
  // expected text says LAN: 2, so the number is of addresses, not of interfaces.
  const HostNetworkInfo twoLAN{.all = {lan4(), lan6()}, .lan = {lan4(), lan6()}};
  const HostNetworkInfo tailOnly{.all = {tail4()}, .tailscale = {tail4()}};
  const HostNetworkInfo elsewhere{.all = {other()}};
  const HostNetworkInfo unread{.interfaceError = "Too many open files"};
  // A tailnet address is known here, yet the read error is still what must be reported. The error
  // text therefore comes before any judgement of the address lists.
  const HostNetworkInfo unreadButTailnet{.tailscale = {tail4()}, .interfaceError = "Too many open files"};
  const std::vector<NetworkCase> cases{
      {HostNetworkBinding::all, none, Level::error, "No LAN or Tailscale addresses detected."},
      {HostNetworkBinding::all, twoLAN, Level::ok, "LAN: 2, Tailscale: 0."},
      // Addresses that are neither LAN nor tailnet still count as reachable.
      {HostNetworkBinding::all, elsewhere, Level::ok, "LAN: 0, Tailscale: 0."},
      {HostNetworkBinding::lanOnly, tailOnly, Level::error, "Bind mode is LAN but no LAN address was detected."},
      {HostNetworkBinding::lanOnly, twoLAN, Level::ok, "LAN bind active with 2 address(es)."},
      {HostNetworkBinding::tailscaleOnly, twoLAN, Level::error,
       "Bind mode is Tailscale but no tailnet address was detected."},
      {HostNetworkBinding::tailscaleOnly, tailOnly, Level::ok, "Tailscale bind active with 1 address(es)."},
      // Interfaces that could not be read are no proof of no address, in any mode.
      {HostNetworkBinding::all, unread, Level::error, "Cannot read the network interfaces: Too many open files."},
      {HostNetworkBinding::lanOnly, unread, Level::error, "Cannot read the network interfaces: Too many open files."},
      {HostNetworkBinding::all, unreadButTailnet, Level::error,
       "Cannot read the network interfaces: Too many open files."},
  };
  // Level and text come from two separate functions that each judge the network and mode anew.
  // Checking both against one row keeps them from drifting apart, such as an error level beside a
  // reassuring text.
  for (const auto& c : cases) {
    EXPECT_EQ(Health::networkHealthLevel(c.network, c.mode), c.level) << c.detail;
    EXPECT_EQ(Health::networkHealthDetail(c.network, c.mode), c.detail);
  }
}

// The rows fix an order of precedence. A TURN URL gives ok whatever the settings say; after that,
// configured settings are ok with a server and a warning without one; with no configured settings,
// a STUN URL earns its own hint, and what remains asks for TURN. Schemes match despite case and
// surrounding whitespace, as in " TURNS:...\n", but must match whole: turnx is not turn.
TEST(HostRuntimeHealth, ICERelayByServersAndSettings) {
  struct Case {
    std::vector<std::string> urls;
    bool configured;
    Level level;
    std::string detail;
  };
  const std::string turnOK = "TURN relay configured for cellular and NAT traversal.";
  const std::vector<Case> cases{
      {{" TURNS:relay.example.net:5349\n"}, false, Level::ok, turnOK},
      {{"stun:stun.example.net", "turn:relay.example.net"}, true, Level::ok, turnOK},
      {{"stun:stun.example.net"}, true, Level::ok, "ICE servers configured in Settings."},
      // Complete settings that gave no server (a refused TURN request, every URL rejected): no relay.
      {{}, true, Level::warning, "ICE servers are configured in Settings but none could be obtained."},
      {{"STUN:stun.example.net"}, false, Level::warning,
       "Only STUN configured. Add a TURN server in Settings → Network → ICE / TURN for reliable cellular streaming."},
      {{}, false, Level::warning, "TURN is required for cellular clients. Configure it in Settings → Network → ICE / TURN."},
      {{"turnx:host"}, false, Level::warning,
       "TURN is required for cellular clients. Configure it in Settings → Network → ICE / TURN."},
  };
  // The id and title are the same whatever the outcome, so they are checked for each row and not
  // listed in the table.
  for (const auto& c : cases) {
    auto check = Health::iceRelayHealthCheck(c.urls, c.configured);
    EXPECT_EQ(check.id, "ice");
    EXPECT_EQ(check.title, "ICE Relay");
    EXPECT_EQ(check.level, c.level) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
  }
}

TEST(HostRuntimeHealth, TheSummaryTakesTheWorstLevel) {
  // A fixed time, midnight UTC on 2 January 2026, passed in as the current time so that updatedAt
  // can be compared exactly.
  const Date now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2);
  // With no checks there is nothing to be worse than ok, so an empty summary is ok and not an
  // error.
  EXPECT_EQ(Health::summary({}, now).level, Level::ok);
  // Everything is in order except the network, which has no address and so gives the one error.
  // The other four checks are ok, which the next steps rely on.
  auto checks = Health::regularChecks({.network = {}, .bindMode = HostNetworkBinding::all, .tlsEnabled = true,
                                       .simulatorsDiscovered = true, .captureFrameworksAvailable = true,
                                       .iceServerURLs = {"turn:a"}, .iceConfigured = true});
  EXPECT_EQ(Health::summary(checks, now).level, Level::error);
  // Takes out the network check, which regularChecks puts first. If that order changed, this would
  // remove another check and the level would stay at error.
  checks.erase(checks.begin());
  auto summary = Health::summary(checks, now);
  EXPECT_EQ(summary.level, Level::ok);
  EXPECT_EQ(summary.updatedAt, now);
  EXPECT_TRUE(Health::simulatorsDiscovered(summary));
  // A summary that holds just the startup failure has no simulators check to read, and a missing
  // check must count as not discovered.
  EXPECT_FALSE(Health::simulatorsDiscovered(Health::summary({Health::startupFailureCheck("x")}, now)));
}

TEST(HostRuntimeHealth, TheRegularChecksInTheirTwoForms) {
  auto bad = Health::regularChecks({.network = {.all = {lan4()}, .lan = {lan4()}},
                                    .bindMode = HostNetworkBinding::all,
                                    .tlsEnabled = false,
                                    .simulatorsDiscovered = false,
                                    .captureFrameworksAvailable = false});
  // An assertion that ends the test, because the lines below index into the list and would read
  // past its end if checks were missing.
  ASSERT_EQ(bad.size(), 5u);
  // Whole checks are compared, in the order id, title, detail, level. The extra parentheses are
  // needed because the preprocessor would otherwise split the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(bad[1], (HostRuntime::HealthCheck{"tls", "TLS Identity", "TLS disabled (plaintext).", Level::warning}));
  EXPECT_EQ(bad[2], (HostRuntime::HealthCheck{"simulators", "Simulator Mapping", "No booted simulator windows detected.",
                                              Level::warning}));
  EXPECT_EQ(bad[3], (HostRuntime::HealthCheck{"webrtc", "WebRTC Capture",
                                              "WebRTC capture dependencies unavailable; fallback capture may be used.",
                                              Level::warning}));
  // The same network as above with the three flags turned round, so a difference in the later
  // checks comes from the flags. The fifth check, ICE, has its own table above and is not looked
  // at here.
  auto good = Health::regularChecks({.network = {.all = {lan4()}, .lan = {lan4()}},
                                     .bindMode = HostNetworkBinding::all,
                                     .tlsEnabled = true,
                                     .simulatorsDiscovered = true,
                                     .captureFrameworksAvailable = true});
  EXPECT_EQ(good[0], (HostRuntime::HealthCheck{"network", "Network Reachability", "LAN: 1, Tailscale: 0.", Level::ok}));
  EXPECT_EQ(good[2].detail, "Booted simulator windows were discovered.");
  EXPECT_EQ(good[3].detail, "WebRTC capture dependencies available.");
}

// What the owner reads when the stored TLS identity or pairings could not be
// read: the file, the item and where it is kept, and what to do.
TEST(HostRuntimeHealth, StoredDataTroublesNameTheFileTheItemAndTheWayBack) {
  using Cause = HostTLSIdentityTrouble::Cause;
  using Outcome = HostPairingPersistence::LoadResult::Outcome;
  // The fields shared by the TLS rows. Each row works on a copy with its own cause, so nothing set
  // for one row reaches the next.
  const HostTLSIdentityTrouble tls{.cause = Cause::passwordDamaged,
                                   .bundleURL = "/d/Tessaran/tls/identity.p12",
                                   .passwordService = "com.tessaran.host-tls-identity",
                                   .passwordAccount = "identity-p12-password",
                                   .passwordLocation = "/s/ab12"};
  // How a text names the secret: service, account and location, taken from the three password
  // fields above. A reader needs all three to find the item to restore.
  const std::string tlsItem = "(secret item \"com.tessaran.host-tls-identity\", account \"identity-p12-password\", in /s/ab12)";
  // The ending common to the three password causes, which offer the same two ways out. A damaged
  // bundle does not use it, because there a new certificate has already been made.
  const std::string tlsChoice = " and restart the host to serve with the same certificate; or move identity.p12 away and "
                                "restart the host for a new certificate (paired devices then pair again).";
  struct TLSCase {
    Cause cause;
    Level level;
    std::string detail;
  };
  // The level follows whether the host serves. The three password causes keep the certificate but
  // stop the host, so they are errors; a damaged bundle is replaced and the host goes on, so it is
  // a warning.
  const TLSCase tlsCases[] = {
      {Cause::passwordDamaged, Level::error,
       "The certificate in /d/Tessaran/tls/identity.p12 is kept, but its password " + tlsItem +
           " is damaged, so the host does not serve. Restore that item from a backup" + tlsChoice},
      {Cause::passwordMissing, Level::error,
       "The certificate in /d/Tessaran/tls/identity.p12 is kept, but its password " + tlsItem +
           " is missing, so the host does not serve. Restore that item (or start the host with the --secrets-dir it "
           "had)" + tlsChoice},
      {Cause::passwordMismatch, Level::error,
       "The certificate in /d/Tessaran/tls/identity.p12 is kept, but its password " + tlsItem +
           " does not open it (the file or the item was replaced or damaged), so the host does not serve. Restore the "
           "item or the file that belong together" + tlsChoice},
      {Cause::bundleDamaged, Level::warning,
       "/d/Tessaran/tls/identity.p12 could not be read (damaged), so a new certificate was made: the fingerprint "
       "changed and paired devices must pair again. The damaged file is kept as "
       "identity.p12.unreadable-20261213T093000Z. To keep the old certificate instead, stop the host, put a backup "
       "copy of identity.p12 in its place and start the host again."},
  };
  for (const auto& c : tlsCases) {
    auto trouble = tls;
    trouble.cause = c.cause;
    // Set for this cause alone, since it is the one that puts the damaged file aside. The expected
    // text shows just the last part of this path, while the original file is named in full.
    if (c.cause == Cause::bundleDamaged) trouble.keptAsURL = "/d/Tessaran/tls/identity.p12.unreadable-20261213T093000Z";
    EXPECT_EQ(Health::tlsIdentityTroubleCheck(trouble), (HostRuntime::HealthCheck{"tls", "TLS Identity", c.detail, c.level}));
  }

  // The reason is filled in for each outcome, but the expected texts quote it for unavailable and
  // unreadable and leave it out for the two key outcomes, which explain themselves by naming the
  // key.
  const HostPairingPersistence::LoadResult::Trouble pairing{.outcome = Outcome::keyDamaged,
                                                             .reason = "Keychain read failed: -5",
                                                             .stateURL = "/d/Tessaran/pairing-state-H.json",
                                                             .keyService = "com.tessaran.host-pairing-state",
                                                             .keyAccount = "pairing-state-key-12ab",
                                                             .keyLocation = "/s/cd34"};
  const std::string pairingItem = "(secret item \"com.tessaran.host-pairing-state\", account \"pairing-state-key-12ab\", in /s/cd34)";
  const std::string pairingChoice = " and restart the host to bring every device back; or move that file away and "
                                    "restart the host to pair every device anew.";
  struct PairingCase {
    Outcome outcome;
    Level level;
    std::string detail;
  };
  // Again the level separates waiting from moving on: in the first three outcomes the stored
  // pairings may still come back, so they are errors, while an unreadable file is set aside and
  // devices pair again, a warning.
  const PairingCase pairingCases[] = {
      {Outcome::keyDamaged, Level::error,
       "Paired devices are kept in /d/Tessaran/pairing-state-H.json, but their key " + pairingItem +
           " is damaged: no paired device is recognised and new pairings are refused until you choose. Restore that "
           "item from a backup" + pairingChoice},
      {Outcome::keyMissing, Level::error,
       "Paired devices are kept in /d/Tessaran/pairing-state-H.json, but their key " + pairingItem +
           " is missing: no paired device is recognised and new pairings are refused until you choose. Restore that "
           "item (or start the host with the --secrets-dir it had)" + pairingChoice},
      {Outcome::unavailable, Level::error,
       "Paired devices in /d/Tessaran/pairing-state-H.json cannot be read for now (Keychain read failed: -5): no "
       "paired device is recognised, and pairings made now are not saved. Unlock the keyring (or start the secret "
       "service) and restart the host."},
      {Outcome::unreadable, Level::warning,
       "/d/Tessaran/pairing-state-H.json cannot be read with its key (Keychain read failed: -5): paired devices must "
       "pair again. The file is kept as pairing-state-H.json.unreadable-20261213T093000Z before anything is saved in "
       "its place; to get them back, put a backup copy of it in its place and restart the host."},
  };
  for (const auto& c : pairingCases) {
    auto trouble = pairing;
    trouble.outcome = c.outcome;
    if (c.outcome == Outcome::unreadable) trouble.setAsideURL = "/d/Tessaran/pairing-state-H.json.unreadable-20261213T093000Z";
    const auto check = Health::pairingStateTroubleCheck(trouble);
    EXPECT_EQ(check, (HostRuntime::HealthCheck{"pairing", "Paired Devices", c.detail, c.level}));
    // pairingHeld reads the answer back out of a summary. It must be true for the three error
    // outcomes and false for unreadable, so finding a check with the pairing id is not enough.
    EXPECT_EQ(Health::pairingHeld(Health::summary({check}, {})), c.level == Level::error);
  }

  // In the regular checks: the tls check's place, and the pairing check last.
  auto checks = Health::regularChecks({.network = {.all = {lan4()}, .lan = {lan4()}},
                                       .keepAliveFailure = "keepalive update failed: x",
                                       .tlsTrouble = tls,
                                       .pairingTrouble = pairing});
  // Five regular checks, plus keep-alive and pairing, make seven. An eighth would mean that the
  // TLS trouble was added beside the ordinary tls check and not put in its place.
  ASSERT_EQ(checks.size(), 7u);
  EXPECT_EQ(checks[1], Health::tlsIdentityTroubleCheck(tls));
  EXPECT_EQ(checks[5].id, "keepalive");
  EXPECT_EQ(checks[6], Health::pairingStateTroubleCheck(pairing));
}

TEST(HostRuntimeHealth, ACaptureFailureIsAnErrorNamingTheSimulatorAndTheCause) {
  const Health::CaptureFailure failure{"SIM-1", "pure capture failed: iosurface failed: Permission denied"};
  auto checks = Health::regularChecks({.network = {.all = {lan4()}, .lan = {lan4()}},
                                       .simulatorsDiscovered = true,
                                       .captureFrameworksAvailable = true,
                                       .captureFailure = failure});
  // The five regular checks and the capture failure, which comes last. The pop_back further down
  // depends on that place.
  ASSERT_EQ(checks.size(), 6u);
  EXPECT_EQ(checks[5], (HostRuntime::HealthCheck{"capture", "Simulator Capture",
                                                 "No capture of simulator SIM-1 could start, so its sessions are "
                                                 "refused: pure capture failed: iosurface failed: Permission denied",
                                                 Level::error}));

  // Put into a stored summary, replaced, and taken out again.
  const Date earlier{}, later = earlier + std::chrono::seconds(5);
  // Drops the capture check to get the state before the failure. No ICE server was given, so this
  // clean summary is already at warning, not ok; that is why the last line compares with
  // clean.level.
  checks.pop_back();
  const auto clean = Health::summary(checks, earlier);
  EXPECT_EQ(Health::withCaptureFailure(clean, std::nullopt, later), clean);  // unchanged, time and all
  const auto failing = Health::withCaptureFailure(clean, failure, later);
  EXPECT_EQ(failing.level, Level::error);
  EXPECT_EQ(failing.updatedAt, later);
  ASSERT_EQ(failing.checks.size(), 6u);
  // The same failure reported again changes nothing. The time passed is the earlier one, so a
  // summary stamped anew would show up here as unequal.
  EXPECT_EQ(Health::withCaptureFailure(failing, failure, earlier), failing);
  const auto other = Health::withCaptureFailure(failing, Health::CaptureFailure{"SIM-2", "x"}, later);
  // Still six: the failure of another simulator takes the place of the first, so at most one
  // capture check is held at a time.
  ASSERT_EQ(other.checks.size(), 6u);
  EXPECT_THAT(other.checks[5].detail, ::testing::HasSubstr("SIM-2"));
  const auto cleared = Health::withCaptureFailure(failing, std::nullopt, later);
  // Checks and level are compared separately, not the whole summary, because a real change brings
  // a new updatedAt, as seen for the failing summary above.
  EXPECT_EQ(cleared.checks, clean.checks);
  EXPECT_EQ(cleared.level, clean.level);
}

HostRuntime::Snapshot reportSnapshot() {
  HostRuntime::Snapshot snapshot;
  snapshot.serverState = HostRuntime::Running{4280, HostRuntime::ServerTransport::https};
  snapshot.pairingEnabled = false;
  // Set although pairing is off, so that the report test has a known code to search for and can
  // show that it does not leak.
  snapshot.pairingCode = "123456";
  // Three default clients are enough, as the report prints their number and nothing about them.
  snapshot.pairedClients.resize(3);
  snapshot.hostID = "HOST-1";
  snapshot.xcodeInfo = HostXcodeInfo{"/Applications/Xcode.app/Contents/Developer", "16.2"};
  snapshot.bindMode = HostNetworkBinding::lanOnly;
  snapshot.networkInfo = {.all = {lan4(), lan6(), tail4()},
                          .lan = {lan4(), lan6()},
                          .tailscale = {tail4()},
                          .tailscaleDNSName = "box.tail1234.ts.net"};
  snapshot.startupHealth.checks = {{"network", "Network Reachability", "LAN bind active with 2 address(es).", Level::ok},
                                   {"ice", "ICE Relay", "Only STUN configured.", Level::warning}};
  return snapshot;
}

TEST(HostRuntimeDiagnostics, TheReportLineByLine) {
  const std::string report = Health::diagnosticsReport(
      reportSnapshot(), {.appVersion = "0.1.0", .appBuild = "42", .screenRecording = "granted",
                         .startupLogPath = "/home/ana/.local/share/Tessaran/host-startup.log"});
  // The whole text is compared, so order, spacing and the blank line before the health checks are
  // fixed too. The last line ends without a newline.
  EXPECT_EQ(report,
            "TessaranHost Diagnostics\n"
            "App version: 0.1.0 (42)\n"
            "Server: running HTTPS :4280\n"
            "Pairing enabled: false\n"
            "Paired devices: 3\n"
            "Host ID: HOST-1\n"
            "Xcode: 16.2 at /Applications/Xcode.app/Contents/Developer\n"
            "Screen Recording: granted\n"
            "Bind mode: LAN\n"
            "LAN addresses: 192.168.1.20, fd00::20\n"
            "Tailscale addresses: 100.64.0.7\n"
            "Tailscale DNS: box.tail1234.ts.net\n"
            "Startup log: /home/ana/.local/share/Tessaran/host-startup.log\n"
            "\n"
            "Health checks:\n"
            "- ok: Network Reachability - LAN bind active with 2 address(es).\n"
            "- warning: ICE Relay - Only STUN configured.");
  // The code is never part of it.
  EXPECT_EQ(report.find("123456"), std::string::npos);
}

TEST(HostRuntimeDiagnostics, WhatIsUnknownSaysSo) {
  // Left at its defaults on purpose: the expected text below also pins those, with pairing enabled
  // and bind mode All.
  HostRuntime::Snapshot snapshot;
  snapshot.serverState = HostRuntime::Failed{"port taken"};
  const std::string report = Health::diagnosticsReport(snapshot, {.screenRecording = "denied", .startupLogPath = "/x"});
  // The ways of saying unknown differ: missing values read unknown, not resolved or none, while
  // empty address lists leave the line blank after the colon and its space. With no checks, one ok
  // line stands in for the list.
  EXPECT_EQ(report,
            "TessaranHost Diagnostics\n"
            "App version: unknown (unknown)\n"
            "Server: failed port taken\n"
            "Pairing enabled: true\n"
            "Paired devices: 0\n"
            "Host ID: unknown\n"
            "Xcode: not resolved\n"
            "Screen Recording: denied\n"
            "Bind mode: All\n"
            "LAN addresses: \n"
            "Tailscale addresses: \n"
            "Tailscale DNS: none\n"
            "Startup log: /x\n"
            "\n"
            "Health checks:\n"
            "- ok: No warnings");
}

// A wall time given as a local time of day (15 January 2026).
Date localTime(int hour, int minute, int second) {
  std::tm parts{};
  // tm_year counts from 1900 and tm_mon from 0, so 2026 is stored as 126 and January as 0.
  parts.tm_year = 2026 - 1900;
  parts.tm_mon = 0;
  parts.tm_mday = 15;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies. A fixed 0 could shift
  // the result by an hour where January falls in summer time.
  parts.tm_isdst = -1;
  // mktime reads the parts in the machine's own time zone, so the expected clock time in the test
  // below does not depend on where it runs.
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

TEST(HostRuntimeHealth, APairingPauseSaysUntilWhenInLocalTime) {
  HostRuntime::Snapshot snapshot;
  EXPECT_EQ(Health::pairingPauseDetail(snapshot), std::nullopt);
  // The extra 400 ms must not show: 14:05:07.4 is written as 14:05:07, without a fraction and not
  // rounded up to the next second.
  snapshot.pairingPausedUntil = localTime(14, 5, 7) + 400ms;
  EXPECT_EQ(Health::pairingPauseDetail(snapshot), "Pairing is paused after repeated wrong codes until 14:05:07.");
  // Pairing switched off says so elsewhere.
  snapshot.pairingEnabled = false;
  // The pause time is still set here, so the empty answer comes from the pairing switch alone.
  EXPECT_EQ(Health::pairingPauseDetail(snapshot), std::nullopt);
}

TEST(HostRuntimeDiagnostics, ServerStateTexts) {
  EXPECT_EQ(Health::serverStateText(HostRuntime::Idle{}), "idle");
  EXPECT_EQ(Health::serverStateText(HostRuntime::Starting{}), "starting");
  EXPECT_EQ(Health::serverStateText(HostRuntime::Running{8080, HostRuntime::ServerTransport::http}),
            "running HTTP :8080");
  EXPECT_EQ(Health::serverStateText(HostRuntime::Failed{"gone"}), "failed gone");
}

TEST(HostRuntimeValues, RawTextsParseBackAndNothingElseDoes) {
  EXPECT_EQ(fromRaw<HostRuntime::ServerTransport>("HTTP"), HostRuntime::ServerTransport::http);
  EXPECT_EQ(fromRaw<HostRuntime::ServerTransport>("HTTPS"), HostRuntime::ServerTransport::https);
  // Matching is exact, case included. The lower-case form is what the runtime uses for
  // publicScheme, so the two spellings cannot be swapped.
  EXPECT_EQ(fromRaw<HostRuntime::ServerTransport>("https"), std::nullopt);
  for (auto level : {Level::ok, Level::warning, Level::error}) EXPECT_EQ(fromRaw<Level>(rawValue(level)), level);
  EXPECT_EQ(fromRaw<Level>("Warning"), std::nullopt);
  // The order of the levels carries meaning: a summary takes the worst one, so ok must compare
  // lowest and error highest.
  EXPECT_LT(Level::ok, Level::warning);
  EXPECT_LT(Level::warning, Level::error);
}

TEST(HostRuntimeValues, ConfigurationErrorMessages) {
  // what() returns a C string, so the text is compared with STREQ; EXPECT_EQ would compare the two
  // pointers.
  EXPECT_STREQ(HostRuntime::HostServerConfigurationError::developerDirInstallFailed("/x/Developer").what(),
               "Failed to configure Xcode developer directory at /x/Developer.");
  EXPECT_STREQ(HostRuntime::HostServerConfigurationError::tlsBootstrapFailed("no key").what(),
               "TLS identity bootstrap failed: no key");
}

TEST(HostRuntimeRecovery, DelaysAndTheirLogLine) {
  // The delay doubles from 1 s and stops at 30 s: attempt 5 waits 2^4 = 16 s, and attempt 6 would
  // wait 32 s but gets 30 s. Attempt 0 is treated like 1. Attempt 40 shows that the cap holds
  // where plain doubling would give 2^39 s, more than 32 bits can hold.
  const std::vector<std::pair<std::int64_t, std::chrono::seconds>> delays{
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {40, 30s}};
  for (const auto& [attempt, delay] : delays) EXPECT_EQ(hostRecoveryDelay(attempt), delay) << attempt;
  // The delay is written with one decimal even for whole seconds.
  EXPECT_EQ(hostRecoveryMessage(1, 1s), "scheduling host recovery attempt 1 in 1.0 seconds");
  EXPECT_EQ(hostRecoveryMessage(6, 30s), "scheduling host recovery attempt 6 in 30.0 seconds");
}

}  // namespace
}  // namespace tessaran
