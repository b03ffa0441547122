/*
 * Reads the override from the defaults store on every isEnabled() call and falls back to the
 * constructor's default, keeping no copy of its own.
 */
#include "telemetry/streaming_pipeline_flag.h"

namespace tessaran {

StreamingPipelineFlag::StreamingPipelineFlag(std::shared_ptr<UserDefaultsBacking> defaults, bool buildFlagDefault)
    : defaults_(std::move(defaults)), buildFlagDefault_(buildFlagDefault) {}

std::shared_ptr<StreamingPipelineFlag> StreamingPipelineFlag::shared() {
  static const auto flag = std::make_shared<StreamingPipelineFlag>(FileUserDefaults::standard(), false);
  return flag;
}

bool StreamingPipelineFlag::isEnabled() const {
  auto value = defaults_->object(key);
  if (value) {
    if (const bool* stored = std::get_if<bool>(&*value)) return *stored;
  }
  return buildFlagDefault_;
}

void StreamingPipelineFlag::setRuntimeOverride(bool value) { defaults_->set(DefaultsValue(value), key); }

// Differs from storing false: with a default of true, a stored false keeps the flag off, while
// removal turns it on again.
void StreamingPipelineFlag::clearRuntimeOverride() { defaults_->removeObject(key); }

}  // namespace tessaran
