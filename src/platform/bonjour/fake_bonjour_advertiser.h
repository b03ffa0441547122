// fake_bonjour_advertiser.h: an advertiser for tests that records every call
// instead of talking to a daemon. Thread-safe. Built into
// platform_bonjour_testing, which only tests link.
//
//   auto advertiser = std::make_shared<FakeBonjourAdvertiser>();
//   ... run the code under test ...
//   EXPECT_EQ(advertiser->publications().back().port, 4280);
#pragma once

#include <mutex>

#include "platform/bonjour/bonjour_advertiser.h"

namespace tessaran {

class FakeBonjourAdvertiser final : public BonjourAdvertiser {
 public:
  void publish(BonjourService service) override;
  void withdraw() override;
  BonjourAvailability availability() const override;
  std::optional<std::string> registeredName() const override;

  // Every service passed to publish(), oldest first.
  std::vector<BonjourService> publications() const;
  // What is advertised now: the last publication, unless withdrawn since.
  std::optional<BonjourService> current() const;
  int withdrawals() const;
  void setAvailability(BonjourAvailability availability);

 private:
  mutable std::mutex mutex_;
  std::vector<BonjourService> publications_;
  std::optional<BonjourService> current_;
  int withdrawals_ = 0;
  BonjourAvailability availability_ = BonjourAvailability::available;
};

}  // namespace tessaran
