// strand_actor.h: running an actor's operation on its own strand.
//
// An actor owns its state and serialises every operation on one strand. Its
// public awaitable methods hand their body to runOnStrand, which runs it on
// the strand and resumes the caller on the caller's own executor afterwards.
// The body is a plain callable (not a coroutine) so that nothing it captures
// can dangle across a suspension.
//
//   asio::awaitable<std::size_t> Registry::count() {
//     return runOnStrand(strand_, [self = shared_from_this()] { return self->items_.size(); });
//   }
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace tessaran {

using Strand = asio::strand<asio::any_io_executor>;

template <class Body>
auto runOnStrand(const Strand& strand, Body body) -> asio::awaitable<std::invoke_result_t<Body&>> {
  using Result = std::invoke_result_t<Body&>;
  return asio::co_spawn(
      strand,
      [body = std::move(body)]() mutable -> asio::awaitable<Result> {
        if constexpr (std::is_void_v<Result>) {
          body();
          co_return;
        } else {
          co_return body();
        }
      },
      asio::use_awaitable);
}

}  // namespace tessaran
