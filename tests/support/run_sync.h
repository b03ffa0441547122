// run_sync.h: runs an awaitable to completion on a private io_context, for
// tests of actors. Exceptions thrown by the awaitable are rethrown here.
//   auto grant = runSync(locks->acquire("A", "owner"));
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <utility>

namespace tessaran::testing {

// The io_context that tests hand to the actors they build; runSync drives it.
inline asio::io_context& testContext() {
  static asio::io_context context;
  return context;
}

template <class T>
T runSync(asio::awaitable<T> awaitable) {
  auto& context = testContext();
  auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
  context.restart();
  context.run();
  return future.get();
}

}  // namespace tessaran::testing
