/*
 * Stands in for a real browser by holding the handlers it was given and running them when the test
 * emits something. browse() creates a browser, records it and returns it, and the test finds the
 * same object through browsers(). Emitting runs the handler on the calling thread, before the emit
 * call returns.
 */
#include "platform/bonjour/fake_bonjour_browser.h"

#include <utility>

namespace tessaran {

FakeBonjourBrowser::FakeBonjourBrowser(std::string type, std::string domain, BonjourBrowserHandlers handlers)
    : type_(std::move(type)), domain_(std::move(domain)), handlers_(std::move(handlers)) {}

void FakeBonjourBrowser::cancel() {
  std::lock_guard lock(mutex_);
  ++cancels_;
  handlers_ = {};
}

bool FakeBonjourBrowser::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancels_ > 0;
}

int FakeBonjourBrowser::cancelCount() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

void FakeBonjourBrowser::emitResults(std::vector<BonjourBrowseResult> results) {
  std::function<void(std::vector<BonjourBrowseResult>)> handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock and called after its release, so it can use this
    // browser's locking methods without deadlocking on the non-recursive mutex.
    handler = handlers_.results;
  }
  if (handler) handler(std::move(results));
}

void FakeBonjourBrowser::emitState(BonjourBrowserState state) {
  std::function<void(BonjourBrowserState)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.state;
  }
  if (handler) handler(std::move(state));
}

void FakeBonjourBrowser::emitFailure(int code, std::string description) {
  emitState({BonjourBrowserState::Kind::failed, BonjourBrowserError{code, std::move(description)}});
}

std::shared_ptr<BonjourBrowser> FakeBonjourBrowsing::browse(std::string_view type, std::string_view domain,
                                                            BonjourBrowserHandlers handlers) {
  auto browser = std::make_shared<FakeBonjourBrowser>(std::string(type), std::string(domain), std::move(handlers));
  std::lock_guard lock(mutex_);
  // The list shares ownership, so a test can still check cancelCount() after the code under test
  // has dropped its pointer.
  browsers_.push_back(browser);
  return browser;
}

std::vector<std::shared_ptr<FakeBonjourBrowser>> FakeBonjourBrowsing::browsers() const {
  std::lock_guard lock(mutex_);
  return browsers_;
}

}  // namespace tessaran
