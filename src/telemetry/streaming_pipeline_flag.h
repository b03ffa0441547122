// streaming_pipeline_flag.h: the switch between the host's adaptive loop
// (off) and the viewer-driven signaling-v2 path (on), with a persistent
// override in the user's preferences under
// "io.tessaran.streaming.v2.runtimeOverride". A stored value that is not a
// boolean is ignored. Session creation reads isEnabled() once per session.
//
//   auto flag = StreamingPipelineFlag::shared();   // standard store, default off
//   if (flag->isEnabled()) ...
#pragma once

#include <memory>
#include <string_view>

#include "platform/defaults/user_defaults.h"

namespace tessaran {

class StreamingPipelineFlag {
 public:
  static constexpr std::string_view key = "io.tessaran.streaming.v2.runtimeOverride";

  StreamingPipelineFlag(std::shared_ptr<UserDefaultsBacking> defaults, bool buildFlagDefault);

  // Over the standard defaults store with build-flag default false; made on first use.
  static std::shared_ptr<StreamingPipelineFlag> shared();

  bool isEnabled() const;
  void setRuntimeOverride(bool value);
  void clearRuntimeOverride();

 private:
  std::shared_ptr<UserDefaultsBacking> defaults_;
  bool buildFlagDefault_;
};

}  // namespace tessaran
