#include "host_app/gst_peer_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <fstream>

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

}  // namespace
}  // namespace tessaran
