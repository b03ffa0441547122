// signpost_asio.h: the interval of signpost.h around an Asio coroutine.
// A failure ends the interval with the error's text as its public message.
// Include only where Asio is used: it pulls in asio.hpp.
//
//   auto frame = co_await withSignpostIntervalAsync<Frame>(log, "capture", std::nullopt,
//       [&](SignpostIntervalState&) { return captureNextFrame(); });
#pragma once

#include <asio.hpp>
#include <exception>
#include <functional>
#include <string>

#include "logging/signpost.h"

namespace tessaran {

namespace detail {
inline std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace detail

template <class T>
asio::awaitable<T> withSignpostIntervalAsync(Log log, std::string name, std::optional<std::string> message,
                                             std::function<asio::awaitable<T>(SignpostIntervalState&)> operation) {
  auto signposter = SignpostCache::shared().signposter(log.subsystem, log.category);
  SignpostIntervalState state = beginSignpostInterval(*signposter, name, message);
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await operation(state);
      endSignpostInterval(*signposter, name, state);
      co_return;
    } else {
      T result = co_await operation(state);
      endSignpostInterval(*signposter, name, state);
      co_return result;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string text = detail::errorText(failure);
  endSignpostInterval(*signposter, name, state, text);
  std::rethrow_exception(failure);
}

}  // namespace tessaran
