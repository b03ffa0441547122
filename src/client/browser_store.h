// browser_store.h: the running Bonjour browsers of one browse (or one
// local-network probe), an actor on its own strand.
//
// add() and cancelAll() are jobs posted to the strand, run in the order they
// were posted. cancelAll() cancels every browser in the order they were
// added and empties the store; from then on the store is closed, and a
// browser that add() brings later is cancelled at once: a registration that
// the consumer's stop overtook never leaves a browser running.
//
//   auto store = BrowserStore::make(executor);
//   store->add(browsing->browse(type, domain, handlers));
//   store->cancelAll();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <vector>

#include "platform/bonjour/bonjour_browser.h"

namespace tessaran {

class BrowserStore : public std::enable_shared_from_this<BrowserStore> {
 public:
  static std::shared_ptr<BrowserStore> make(asio::any_io_executor executor);

  void add(std::shared_ptr<BonjourBrowser> browser);
  void cancelAll();

 private:
  explicit BrowserStore(asio::any_io_executor executor) : strand_(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand_;
  std::vector<std::shared_ptr<BonjourBrowser>> browsers_;  // strand
  bool closed_ = false;                                    // strand
};

}  // namespace tessaran
