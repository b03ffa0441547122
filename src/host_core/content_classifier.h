// content_classifier.h: what a captured screen is showing (static,
// scrolling, animating or video), from measurements of consecutive frames.
//
// classify() labels one observation with a confidence in 0…1. observe()
// keeps the label in force: a different label becomes pending and replaces
// the current one only when it is seen again at least `minDwellNs` after it
// was first seen. Timestamps come from one monotonic clock; a difference of
// two of them beyond 64 bits saturates.
//
// An actor: observe(), reset() and the accessors run on its strand;
// classify() touches no state.
//
//   auto classifier = ContentClassifier::create(executor, 500'000'000);
//   ContentClassification now = co_await classifier->observe({0.6, 0.9, 0.5, timestampNs});
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/strand_actor.h"
#include "models/content_mode.h"

namespace tessaran {

struct ContentObservation {
  double activeAreaRatio = 0;         // share of the frame that changed, 0…1
  double translationCorrelation = 0;  // how well a shift of the previous frame explains the change
  double lumaEntropy = 0;             // brightness entropy on the thresholds' scale
  std::int64_t timestamp = 0;         // nanoseconds
  bool operator==(const ContentObservation&) const = default;
};

struct ContentClassification {
  ContentMode mode = ContentMode::staticContent;
  double confidence = 0;
  std::int64_t timestamp = 0;
  bool operator==(const ContentClassification&) const = default;
};

class ContentClassifier : public std::enable_shared_from_this<ContentClassifier> {
 public:
  static std::shared_ptr<ContentClassifier> create(asio::any_io_executor executor, std::int64_t minDwellNs);

  static ContentClassification classify(const ContentObservation& observation);

  // The classification in force after the observation.
  asio::awaitable<ContentClassification> observe(ContentObservation observation);
  asio::awaitable<void> reset();
  asio::awaitable<std::optional<ContentClassification>> current();
  asio::awaitable<std::optional<ContentClassification>> pendingCandidate();

  std::int64_t minDwellNs() const { return minDwellNs_; }

 private:
  ContentClassifier(asio::any_io_executor executor, std::int64_t minDwellNs);
  ContentClassification observeNow(const ContentObservation& observation);

  Strand strand_;
  std::optional<ContentClassification> current_;
  std::int64_t minDwellNs_;
  std::optional<ContentClassification> pendingCandidate_;
};

}  // namespace tessaran
