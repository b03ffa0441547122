/*
 * Labels screen content as video, scrolling, animating or static and holds back quick changes of
 * label. classify() judges one observation on its own; observeNow() compares the result with
 * current_ and lets another mode take over only after it has persisted for minDwellNs_. The public
 * coroutines run their work on one strand, which guards current_ and pendingCandidate_.
 */
#include "host_core/content_classifier.h"

#include <asio/strand.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaran {
namespace {

// A term that comes out NaN (NaN or infinite measurements) counts as 0.
double term(double value) { return std::isnan(value) ? 0 : value; }

// The confidence of a label: the mean of two terms, within 0…1.
double confidenceOf(double first, double second) {
  double mean = (term(first) + term(second)) * 0.5;
  return std::clamp(term(mean), 0.0, 1.0);
}

// later − earlier, saturated to the 64-bit range.
std::int64_t saturatedDifference(std::int64_t later, std::int64_t earlier) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(later, earlier, &difference)) return difference;
  // An overflow can only go in the direction of the larger operand: a positive `later` minus a
  // very negative `earlier` gives the maximum.
  return later > earlier ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

// The coroutines call shared_from_this(), which needs an object owned by a shared_ptr, as made
// here.
std::shared_ptr<ContentClassifier> ContentClassifier::create(asio::any_io_executor executor, std::int64_t minDwellNs) {
  return std::shared_ptr<ContentClassifier>(new ContentClassifier(std::move(executor), minDwellNs));
}

ContentClassifier::ContentClassifier(asio::any_io_executor executor, std::int64_t minDwellNs)
    : strand_(asio::make_strand(std::move(executor))), minDwellNs_(minDwellNs) {}

ContentClassification ContentClassifier::classify(const ContentObservation& observation) {
  const double a = observation.activeAreaRatio;
  const double c = observation.translationCorrelation;
  const double e = observation.lumaEntropy;
  ContentClassification result{ContentMode::staticContent, 0, observation.timestamp};
  // The first matching test wins, so content that also correlates like scrolling is video when
  // entropy and area are high enough. Area 0.56 and entropy 0.42 give 0.8 and 0.6, a confidence of
  // 0.7.
  if (e >= 0.4 && a >= 0.5) {
    result.mode = ContentMode::video;
    result.confidence = confidenceOf(std::min(a / 0.7, 1.0), std::min(e / 0.7, 1.0));
  } else if (c >= 0.6 && a >= 0.2) {
    result.mode = ContentMode::scrolling;
    // Area 0.3 and correlation 0.8 give 0.6 and 0.5, a confidence of 0.55.
    result.confidence = confidenceOf(std::min(2 * a, 1.0), std::max((c - 0.6) / 0.4, 0.0));
  } else if (a >= 0.05) {
    result.mode = ContentMode::animating;
    // The entropy term peaks at 0.2 and reaches 0 at 0.5.
    result.confidence = confidenceOf(std::min(2 * a, 1.0), std::max(1 - std::abs(e - 0.2) / 0.3, 0.0));
  } else {
    result.mode = ContentMode::staticContent;
    // Area 0.01 gives 0.8. A NaN area fails every test above and ends here with confidence 0.
    result.confidence = std::clamp(term(std::max(1 - a / 0.05, 0.0)), 0.0, 1.0);
  }
  return result;
}

ContentClassification ContentClassifier::observeNow(const ContentObservation& observation) {
  ContentClassification candidate = classify(observation);
  // Seeing the current mode again drops the pending one, so a challenger has to start over.
  if (!current_ || candidate.mode == current_->mode) {
    current_ = candidate;
    pendingCandidate_.reset();
    return candidate;
  }
  // A different challenger restarts the wait. The first sighting only records it, so even a dwell
  // of 0 needs a second observation.
  if (!pendingCandidate_ || pendingCandidate_->mode != candidate.mode) {
    pendingCandidate_ = candidate;
    return *current_;
  }
  // The pending label keeps the time it was first seen.
  if (saturatedDifference(candidate.timestamp, pendingCandidate_->timestamp) < minDwellNs_) return *current_;
  // With a dwell of 200 and a first sighting at 1000, an observation at 1150 keeps the old label
  // and one at 1200 switches.
  current_ = candidate;
  pendingCandidate_.reset();
  return candidate;
}

asio::awaitable<ContentClassification> ContentClassifier::observe(ContentObservation observation) {
  return runOnStrand(strand_, [self = shared_from_this(), observation] { return self->observeNow(observation); });
}

asio::awaitable<void> ContentClassifier::reset() {
  // With both cleared, the next observation is accepted at once, without a dwell.
  return runOnStrand(strand_, [self = shared_from_this()] {
    self->current_.reset();
    self->pendingCandidate_.reset();
  });
}

asio::awaitable<std::optional<ContentClassification>> ContentClassifier::current() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->current_; });
}

asio::awaitable<std::optional<ContentClassification>> ContentClassifier::pendingCandidate() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->pendingCandidate_; });
}

}  // namespace tessaran
