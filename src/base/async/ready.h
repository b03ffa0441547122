// ready.h: awaitables that complete at once with a value fixed in advance,
// for fixed answers and preview values of the client records.
//
//   client.fetchHostInfo = [](HostRef) { return ready(PreviewFixtures::hostInfo()); };
//   client.purge = [](double) { return done(); };
#pragma once

#include <asio/awaitable.hpp>
#include <utility>

namespace tessaran {

template <class T>
asio::awaitable<T> ready(T value) {
  co_return std::move(value);
}

inline asio::awaitable<void> done() { co_return; }

}  // namespace tessaran
