// span_asio.h: measure() of span.h around an Asio coroutine: the span ends
// with "ok", or with "error" and the error, which then reaches the caller.
// Include only where Asio is used: it pulls in asio.hpp.
//
//   auto answer = co_await measureAsync(log, "create session", createSession(request));
#pragma once

#include <asio.hpp>
#include <exception>
#include <source_location>

#include "logging/span.h"

namespace tessaran {

template <class T>
asio::awaitable<T> measureAsync(Log log, std::string name, asio::awaitable<T> operation,
                                LogLevel level = LogLevel::info, std::vector<LogTag> tags = {},
                                LogMetadata metadata = {},
                                std::source_location location = std::source_location::current()) {
  LogSpan span(std::move(log), std::move(name), level, std::move(tags), std::move(metadata), location);
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      detail::endMeasuredSpan(span, nullptr, std::source_location::current());
      co_return;
    } else {
      T result = co_await std::move(operation);
      detail::endMeasuredSpan(span, nullptr, std::source_location::current());
      co_return result;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  detail::endMeasuredSpan(span, failure, std::source_location::current());
  std::rethrow_exception(failure);
}

}  // namespace tessaran
