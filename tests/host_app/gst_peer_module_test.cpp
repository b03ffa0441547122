#include "host_app/gst_peer_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/host_process.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "webrtc/webrtc_stream_session.h"
#include "webrtc/webrtc_types.h"

namespace tessaran {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

TEST(GstRtcPeerModule, IsLookedForBesideTheRunningProgramOnly) {
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path module = gstRtcPeerModulePath();
  EXPECT_TRUE(module.is_absolute());
  EXPECT_EQ(module.parent_path(), program.parent_path());
  EXPECT_EQ(module.filename(), kGstRtcPeerModuleFile);
}

// Whatever keeps the module from opening, the host goes on: one error in
// the log, and every stream fails as for a peer that cannot be made.
TEST(GstRtcPeerModule, ThatCannotBeOpenedLogsOnceAndMakesNoPeer) {
  testing::TempFolder folder;
  const std::filesystem::path notALibrary = folder.path() / "not-a-library.so";
  std::ofstream(notALibrary) << "text";
  const struct {
    const char* name;
    std::filesystem::path path;
  } cases[] = {
      {"missing", folder.path() / std::string(kGstRtcPeerModuleFile)},
      {"not a shared library", notALibrary},
      // A library that loads but has no entry.
      {"without the entry", "/lib/x86_64-linux-gnu/libz.so.1"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    testing::LogCapture capture;
    const GstRtcPeerModule module(entry.path);
    module.preload();
    asio::io_context io;
    for (int stream = 0; stream < 2; ++stream) {
      auto factory = module.peerFactory({})(nullptr);
      ASSERT_NE(factory, nullptr);
      EXPECT_EQ(factory->createPeer({}, {}, {}, io.get_executor()), nullptr);
      auto session = WebRTCStreamSession::create(io.get_executor(), module.peerFactory({}));
      try {
        session->start({});
        ADD_FAILURE() << "a session started without a peer";
      } catch (const WebRTCError& error) {
        EXPECT_EQ(error.errorCase(), WebRTCError::Case::missingConnection);
      }
    }
    const auto errors = capture.messages("webrtc-gst-module", LogLevel::error);
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_THAT(errors[0], HasSubstr("cannot load the WebRTC peer layer"));
  }
}

// What the process maps, as the loader lists it.
std::string mappedFiles(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ostringstream text;
  text << maps.rdbuf();
  return text.str();
}

// The real program opens GModule and with it the peer layer once its port is
// open. The loader maps the module before its libraries and unmaps them all
// again when the module cannot be opened (GModule not found, a function the
// module calls that the program does not export): the module and GStreamer
// both mapped is a module that opened.
TEST(GstRtcPeerModule, TheHostProgramLoadsItOnceItsPortIsOpen) {
  testing::TempFolder temp;
  testing::HostProcess host = testing::HostProcess::start({temp / "home", temp / "data", temp / "secrets"});
  auto loaded = [](const std::string& maps) {
    return maps.find(std::string(kGstRtcPeerModuleFile)) != std::string::npos &&
           maps.find("libgstreamer-1.0.so") != std::string::npos;
  };
  // The limit only guards against a module that never loads: a sanitized
  // GStreamer on a busy machine takes seconds.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string maps = mappedFiles(host.pid());
  while (!loaded(maps) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    maps = mappedFiles(host.pid());
  }
  EXPECT_TRUE(loaded(maps)) << maps;
  EXPECT_THAT(maps, HasSubstr("libgmodule-2.0.so"));
  EXPECT_EQ(host.stop(), 0) << host.standardError();
}

}  // namespace
}  // namespace tessaran
