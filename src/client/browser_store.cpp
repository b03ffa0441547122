/*
 * Keeps a browse's browsers on a strand; each posted job holds the store alive through a shared
 * pointer until it has run.
 */
#include "client/browser_store.h"

#include <asio/post.hpp>
#include <utility>

namespace tessaran {

std::shared_ptr<BrowserStore> BrowserStore::make(asio::any_io_executor executor) {
  return std::shared_ptr<BrowserStore>(new BrowserStore(std::move(executor)));
}

void BrowserStore::add(std::shared_ptr<BonjourBrowser> browser) {
  asio::post(strand_, [self = shared_from_this(), browser = std::move(browser)]() mutable {
    if (!browser) return;
    if (self->closed_) {
      browser->cancel();
      return;
    }
    self->browsers_.push_back(std::move(browser));
  });
}

void BrowserStore::cancelAll() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    // The list is moved out before cancelling, so a repeated cancelAll() finds it empty and
    // cancels nothing again.
    auto browsers = std::move(self->browsers_);
    self->browsers_.clear();
    for (const auto& browser : browsers) browser->cancel();
  });
}

}  // namespace tessaran
