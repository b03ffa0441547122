// bench_support.h: running an awaitable to completion on a benchmark's own io_context.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tessaran::bench {

template <class T>
T runSync(asio::io_context& context, asio::awaitable<T> awaitable) {
  auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
  context.restart();
  context.run();
  return future.get();
}

}  // namespace tessaran::bench
