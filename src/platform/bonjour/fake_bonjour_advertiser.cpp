/*
 * Keeps what the code under test publishes and withdraws in memory, so that a test can read it
 * back. Calls change the shared fields under one mutex, and the getters return copies, which stay
 * valid while other threads go on publishing.
 */
#include "platform/bonjour/fake_bonjour_advertiser.h"

namespace tessaran {

void FakeBonjourAdvertiser::publish(BonjourService service) {
  std::lock_guard lock(mutex_);
  // The history takes a copy first, because the next line moves service away.
  publications_.push_back(service);
  current_ = std::move(service);
}

void FakeBonjourAdvertiser::withdraw() {
  std::lock_guard lock(mutex_);
  ++withdrawals_;
  current_.reset();
}

BonjourAvailability FakeBonjourAdvertiser::availability() const {
  std::lock_guard lock(mutex_);
  return availability_;
}

std::optional<std::string> FakeBonjourAdvertiser::registeredName() const {
  std::lock_guard lock(mutex_);
  // setAvailability() leaves current_ alone, so the name comes back once the fake is available
  // again.
  if (!current_ || availability_ != BonjourAvailability::available) return std::nullopt;
  return current_->name;
}

std::vector<BonjourService> FakeBonjourAdvertiser::publications() const {
  std::lock_guard lock(mutex_);
  return publications_;
}

std::optional<BonjourService> FakeBonjourAdvertiser::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

int FakeBonjourAdvertiser::withdrawals() const {
  std::lock_guard lock(mutex_);
  return withdrawals_;
}

void FakeBonjourAdvertiser::setAvailability(BonjourAvailability availability) {
  std::lock_guard lock(mutex_);
  availability_ = availability;
}

}  // namespace tessaran
