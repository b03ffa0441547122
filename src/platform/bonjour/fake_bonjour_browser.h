// fake_bonjour_browser.h: browsers for tests. Each browse() is recorded and
// returns a browser whose handlers the test calls itself (results, states,
// failures) from whatever thread it likes. Thread-safe. Built into
// platform_bonjour_testing, which only tests link.
//
//   auto browsing = std::make_shared<FakeBonjourBrowsing>();
//   ... start a browse through the code under test ...
//   browsing->browsers().at(0)->emitState({BonjourBrowserState::Kind::ready});
//   EXPECT_TRUE(browsing->browsers().at(0)->cancelled());
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bonjour/bonjour_browser.h"

namespace tessaran {

class FakeBonjourBrowser final : public BonjourBrowser {
 public:
  FakeBonjourBrowser(std::string type, std::string domain, BonjourBrowserHandlers handlers);

  void cancel() override;

  const std::string& type() const noexcept { return type_; }
  const std::string& domain() const noexcept { return domain_; }
  bool cancelled() const;
  int cancelCount() const;

  // Call the handlers as a real browser would; nothing once cancelled.
  void emitResults(std::vector<BonjourBrowseResult> results);
  void emitState(BonjourBrowserState state);
  void emitFailure(int code, std::string description);

 private:
  const std::string type_;
  const std::string domain_;
  mutable std::mutex mutex_;
  BonjourBrowserHandlers handlers_;
  int cancels_ = 0;
};

class FakeBonjourBrowsing final : public BonjourBrowsing {
 public:
  std::shared_ptr<BonjourBrowser> browse(std::string_view type, std::string_view domain,
                                         BonjourBrowserHandlers handlers) override;

  // Every browser made so far, in order.
  std::vector<std::shared_ptr<FakeBonjourBrowser>> browsers() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeBonjourBrowser>> browsers_;
};

}  // namespace tessaran
