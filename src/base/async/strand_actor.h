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

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <utility>

#include "base/async/run_on.h"

namespace tessaran {

using Strand = asio::strand<asio::any_io_executor>;

template <class Body>
auto runOnStrand(const Strand& strand, Body body) -> asio::awaitable<std::invoke_result_t<Body&>> {
  return runOn(strand, std::move(body));
}

}  // namespace tessaran
