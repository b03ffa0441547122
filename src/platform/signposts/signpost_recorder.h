// signpost_recorder.h: a signposter for tests that keeps every mark in memory
// (platform_signposts_testing; the product never links it).
//
//   SignpostRecorder recorder;
//   auto signposter = recorder.makeSignposter("io.tessaran.host", "capture");
//   ... run the code under test ...
//   EXPECT_EQ(recorder.records().size(), 2u);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/signposts/signposter.h"

namespace tessaran::signposts {

// One mark as the recording signposter saw it.
struct SignpostRecord {
  enum class Kind { beginInterval, endInterval, event };
  Kind kind;
  std::string subsystem;
  std::string category;
  std::string name;
  SignpostID id;
  std::string format;
  std::optional<std::string> argument;

  friend bool operator==(const SignpostRecord&, const SignpostRecord&) = default;
};

// Shared by every signposter a test makes, so that the marks of several
// subsystems and categories come out in one order.
class SignpostRecorder {
 public:
  void setEnabled(bool enabled);
  bool isEnabled() const;
  std::vector<SignpostRecord> records() const;
  void clear();

  std::unique_ptr<Signposter> makeSignposter(std::string subsystem, std::string category);

 private:
  friend class RecordingSignposter;
  void record(SignpostRecord record);

  mutable std::mutex mutex_;
  bool enabled_ = true;
  std::vector<SignpostRecord> records_;
};

}  // namespace tessaran::signposts
