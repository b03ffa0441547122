/*
 * Keeps signposter marks in one in-memory list for tests. Each signposter made here holds a
 * reference to its recorder and turns every mark into a SignpostRecord with its own copy of the
 * text, which record() appends under the recorder's mutex. Marks from different signposters and
 * threads therefore stand in the order in which they took that mutex.
 */
#include "platform/signposts/signpost_recorder.h"

namespace tessaran::signposts {

class RecordingSignposter final : public Signposter {
 public:
  RecordingSignposter(SignpostRecorder& recorder, std::string subsystem, std::string category)
      : recorder_(recorder), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  bool isEnabled() const override { return recorder_.isEnabled(); }
  // Draws from the process-wide counter, so ids go on rising across recorders and clear(); a test
  // cannot expect them to start at 1.
  SignpostID makeSignpostID() override { return nextProcessSignpostID(); }

  void beginInterval(std::string_view name, SignpostID id, std::string_view format,
                     std::optional<std::string_view> argument) override {
    add(SignpostRecord::Kind::beginInterval, name, id, format, argument);
  }
  void endInterval(std::string_view name, SignpostID id, std::string_view format,
                   std::optional<std::string_view> argument) override {
    add(SignpostRecord::Kind::endInterval, name, id, format, argument);
  }
  void emitEvent(std::string_view name, SignpostID id, std::string_view format,
                 std::optional<std::string_view> argument) override {
    add(SignpostRecord::Kind::event, name, id, format, argument);
  }

 private:
  void add(SignpostRecord::Kind kind, std::string_view name, SignpostID id, std::string_view format,
           std::optional<std::string_view> argument) {
    std::optional<std::string> argumentText;
    if (argument) argumentText = std::string(*argument);
    recorder_.record({kind, subsystem_, category_, std::string(name), id, std::string(format), std::move(argumentText)});
  }

  // The recorder has to outlive every signposter it made.
  SignpostRecorder& recorder_;
  std::string subsystem_;
  std::string category_;
};

// Only changes what isEnabled() answers: record() does not look at enabled_, so a mark sent
// regardless is still kept.
void SignpostRecorder::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool SignpostRecorder::isEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

// Returns a copy, so a test can walk it while marks keep arriving.
std::vector<SignpostRecord> SignpostRecorder::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void SignpostRecorder::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::unique_ptr<Signposter> SignpostRecorder::makeSignposter(std::string subsystem, std::string category) {
  return std::make_unique<RecordingSignposter>(*this, std::move(subsystem), std::move(category));
}

void SignpostRecorder::record(SignpostRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

}  // namespace tessaran::signposts
