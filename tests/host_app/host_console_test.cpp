// What tessaran-host prints as snapshots arrive.

#include "host_app/host_console.h"

#include "host_app/host_runtime_health.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessaran {
namespace {

using Values = HostRuntimeValues;

// A host that is up on port 4280 with one LAN address, but with no pairing code yet. Tests add the
// code themselves, since its arrival is one of the changes the console reports.
Values::Snapshot consoleSnapshot() {
  Values::Snapshot snapshot;
  snapshot.hostDisplayName = "Lab box";
  snapshot.serverState = Values::Running{4280, Values::ServerTransport::https};
  snapshot.serverFingerprint = std::string(64, 'f');
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  return snapshot;
}

// Feeds one console a series of snapshots and compares the whole text at the end. The console
// remembers what it has shown, so a snapshot adds only the lines that differ from before, and the
// order of the calls is part of the test.
TEST(HostConsole, ShowsTheServerItsCodesAndItsHealthAsTheyChange) {
  std::ostringstream out;
  HostConsole console(out, "0.1.0", "::");
  Values::Snapshot snapshot;
  snapshot.hostDisplayName = "Lab box";
  console.show(snapshot);  // idle before any start: nothing to say
  EXPECT_EQ(out.str(), "");

  snapshot = consoleSnapshot();
  // The name, port and fingerprint are printed now; the code, the link and the Ctrl-C line wait
  // until there is a code.
  console.show(snapshot);  // running, the code not read yet
  snapshot.pairingCode = "123456";
  console.show(snapshot);
  console.show(snapshot);  // the same again: nothing new
  // A replaced code is marked "(new)" and brings a new link, because the link carries the code.
  // The first health checks are printed after it.
  snapshot.pairingCode = "654321";
  snapshot.startupHealth.checks = {{"tls", "TLS Identity", "TLS enabled with server identity.", Values::HealthLevel::ok}};
  console.show(snapshot);
  snapshot.pairingEnabled = false;
  snapshot.pairingCode.reset();
  console.show(snapshot);
  snapshot.serverState = Values::Failed{"listener failed: Invalid argument"};
  console.show(snapshot);
  const std::string link = "https://192.168.1.20:4280/pair?code=";
  // The space in "Lab box" must be percent-encoded as %20 for the link to be a valid URL.
  const std::string fp = "&name=Lab%20box&fp=" + std::string(64, 'f');
  EXPECT_EQ(out.str(), "Tessaran host 0.1.0 is running as \"Lab box\".\n"
                       "  Port:          4280 (HTTPS)\n"
                       "  Fingerprint:   " + std::string(64, 'f') + "\n"
                       "  Pairing code:  123456\n"
                       "  Connect link:  " + link + "123456" + fp + "\n"
                       "Stop the host with Ctrl-C.\n"
                       "  Pairing code:  654321 (new)\n"
                       "  Connect link:  " + link + "654321" + fp + "\n"
                       "Health: ok\n"
                       "  - ok: TLS Identity - TLS enabled with server identity.\n"
                       "  Pairing code:  none (pairing of new devices is off)\n"
                       "  Connect link:  none\n"
                       "Server: failed listener failed: Invalid argument\n");
}

TEST(HostConsole, SaysOnceWhilePairingIsPausedUntilWhen) {
  std::ostringstream out;
  HostConsole console(out, "0.1.0", "::");
  auto snapshot = consoleSnapshot();
  snapshot.pairingCode = "123456";
  console.show(snapshot);
  // Drops the startup text, so the final comparison covers only what the pause adds.
  out.str("");

  const auto until = std::chrono::system_clock::from_time_t(1'750'000'000);
  snapshot.pairingCode = "654321";
  snapshot.pairingPausedUntil = until;
  console.show(snapshot);
  console.show(snapshot);  // the same pause: nothing new
  snapshot.pairingPausedUntil.reset();
  console.show(snapshot);  // its end: nothing to say
  // A pause with another end time counts as a new one, even two seconds later, so it gets its own
  // line.
  snapshot.pairingPausedUntil = until + std::chrono::seconds(2);
  console.show(snapshot);
  // The expected lines come from the function that words the pause, so this test fixes only the
  // start of the sentence and not how the time is written.
  const auto first = *HostRuntimeHealth::pairingPauseDetail({.pairingPausedUntil = until});
  const auto second = *HostRuntimeHealth::pairingPauseDetail({.pairingPausedUntil = until + std::chrono::seconds(2)});
  EXPECT_TRUE(first.starts_with("Pairing is paused after repeated wrong codes until ")) << first;
  const std::string link = "https://192.168.1.20:4280/pair?code=654321&name=Lab%20box&fp=" + std::string(64, 'f');
  EXPECT_EQ(out.str(), "  Pairing code:  654321 (new)\n"
                       "  Connect link:  " + link + "\n"
                       "  " + first + "\n"
                       "  " + second + "\n");
}

TEST(HostConsole, SaysWhenNewPairingsAreHeldForTheKeyOfThePairedDevices) {
  std::ostringstream out;
  HostConsole console(out, "0.1.0", "::");
  auto snapshot = consoleSnapshot();
  // There is no code and no reason for its absence, so the console prints no code line yet.
  console.show(snapshot);
  out.str("");
  // An error on this check tells the console that no code is coming for now. It then stops waiting
  // and prints "none" with the reason, followed by the Ctrl-C line it had held back.
  const HostRuntimeValues::HealthCheck held{"pairing", "Paired Devices", "Paired devices are kept in ...", Values::HealthLevel::error};
  snapshot.startupHealth = HostRuntimeHealth::summary({held}, {});
  console.show(snapshot);
  console.show(snapshot);  // the same: nothing new
  EXPECT_EQ(out.str(), "  Pairing code:  none (new pairings are held until the paired devices' key is back: see Health)\n"
                       "  Connect link:  none\n"
                       "Stop the host with Ctrl-C.\n"
                       "Health: error\n"
                       "  - error: Paired Devices - Paired devices are kept in ...\n");
}

TEST(HostConsole, AListenAddressNamesTheHostInTheLink) {
  std::ostringstream out;
  HostConsole console(out, "0.1.0", "10.77.0.1");
  auto snapshot = consoleSnapshot();
  snapshot.pairingCode = "123456";
  console.show(snapshot);
  EXPECT_NE(out.str().find("https://10.77.0.1:4280/pair?code=123456"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tessaran
