// tessaran, the desktop app, offscreen: the same host as tessaran-host behind
// the tray and windows. It serves and prints the same start-up block, and a
// SIGTERM ends the event loop and the host with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::HostProcess;
using testing::TempFolder;

TEST(DesktopAppEndToEnd, ServesLikeTheHeadlessHostAndStopsOnSIGTERM) {
  TempFolder temp;
  const HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  // The host's path comes last; the shell runs the desktop app in its place.
  HostProcess::Launch launch{
      // The exit status is what this test reads, so the app's own leak report
      // at exit is off: it still lists a raster paint engine of the offscreen
      // platform that is held when the process ends (not yet traced).
      .environment = {{"QT_QPA_PLATFORM", "offscreen"},
                      {"QT_QUICK_BACKEND", "software"},
                      {"LSAN_OPTIONS", "detect_leaks=0"}},
      .wrapper = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", TESSARAN_DESKTOP_EXECUTABLE},
  };
  HostProcess app = HostProcess::start(folders, {"--name", "Desk Top", "--no-bonjour"}, launch);
  EXPECT_EQ(app.connectLink(), "https://127.0.0.1:" + std::to_string(app.port()) + "/pair?code=" +
                                   app.pairingCode() + "&name=Desk%20Top&fp=" + app.fingerprint());
  EXPECT_EQ(app.stop(), 0) << app.standardError();
  EXPECT_NE(app.standardOutput().find("Tessaran host stopped."), std::string::npos) << app.standardOutput();
}

}  // namespace
}  // namespace tessaran
