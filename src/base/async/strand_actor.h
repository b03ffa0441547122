// strand_actor.h: running an actor's operation on its own strand.
//
// An actor owns its state and serialises every operation on one strand. A
// public operation is one line that hands its implementation, a private
// member function, to the strand; the caller resumes on its own executor
// afterwards with the implementation's result or exception. The actor is kept
// alive until the implementation has ended, even if the caller lets go of it.
//
// The implementation may be a member coroutine (it may wait; after each
// co_await it looks the actor's state up again, as other operations may have
// run meanwhile) or a plain member function. A member coroutine takes its
// parameters by value: they are moved into its frame when the operation is
// made, before anything waits, so nothing the caller passed can dangle.
//
//   class Registry : public Actor<Registry> {
//    public:
//     explicit Registry(asio::any_io_executor executor) : Actor(asio::make_strand(executor)) {}
//     asio::awaitable<std::size_t> add(std::string id) { return call(&Registry::insert, std::move(id)); }
//     asio::awaitable<std::size_t> count() { return call(&Registry::size); }
//    private:
//     asio::awaitable<std::size_t> insert(std::string id);  // on strand_
//     std::size_t size() const { return items_.size(); }
//     std::set<std::string> items_;  // strand_ only
//   };
//
// A type whose strand or shared pointer lives elsewhere (a base class, a
// shared state object) uses callOnStrand(strand, self, &Type::impl, args...)
// the same way; runOnStrand(strand, body) runs a plain callable that holds
// what it needs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/async/run_on.h"

namespace tessaran {

using Strand = asio::strand<asio::any_io_executor>;

template <class Body>
auto runOnStrand(const Strand& strand, Body body) -> asio::awaitable<std::invoke_result_t<Body&>> {
  return runOn(strand, std::move(body));
}

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class Executor>
struct IsAwaitable<asio::awaitable<T, Executor>> : std::true_type {};

// Whether any parameter of a member function is a reference: a member
// coroutine would keep the reference in its frame past the caller's
// temporaries.
template <class Impl>
struct TakesReference;
template <class R, class C, class... P>
struct TakesReference<R (C::*)(P...)> : std::bool_constant<(std::is_reference_v<P> || ...)> {
  using Owner = C;
};
template <class R, class C, class... P>
struct TakesReference<R (C::*)(P...) const> : std::bool_constant<(std::is_reference_v<P> || ...)> {
  using Owner = C;
};
template <class R, class C, class... P>
struct TakesReference<R (C::*)(P...) noexcept> : std::bool_constant<(std::is_reference_v<P> || ...)> {
  using Owner = C;
};
template <class R, class C, class... P>
struct TakesReference<R (C::*)(P...) const noexcept> : std::bool_constant<(std::is_reference_v<P> || ...)> {
  using Owner = C;
};

}  // namespace detail

// `operation`, a member coroutine of `owner` made where it already runs on the
// owner's strand, with the owner kept until the operation has ended.
template <class Owner, class T, class Executor>
asio::awaitable<T, Executor> keepingAlive(std::shared_ptr<Owner> owner, asio::awaitable<T, Executor> operation) {
  (void)owner;
  co_return co_await std::move(operation);
}

// Runs (*self.*impl)(args...) on `strand` (an actor's strand, any executor
// that serialises) and resumes the caller on its own
// executor with its result or exception; `self` lives until it has ended.
template <class Executor, class Owner, class Impl, class... Args>
auto callOnStrand(const Executor& strand, std::shared_ptr<Owner> self, Impl impl, Args&&... args) {
  static_assert(std::is_member_function_pointer_v<Impl>);
  using Result = std::invoke_result_t<Impl, Owner*, std::decay_t<Args>...>;
  if constexpr (detail::IsAwaitable<Result>::value) {
    static_assert(!detail::TakesReference<Impl>::value,
                  "a member coroutine takes its parameters by value, so that they live in its frame");
    // The call moves the arguments into the coroutine's frame here, before
    // anything is awaited; the frame does not start until it is on the strand.
    Owner* actor = self.get();
    Result operation = std::invoke(impl, actor, std::forward<Args>(args)...);
    return asio::co_spawn(strand, keepingAlive(std::move(self), std::move(operation)), asio::use_awaitable);
  } else {
    auto body = [self = std::move(self), impl, ... args = std::forward<Args>(args)]() mutable -> Result {
      return std::invoke(impl, self.get(), std::move(args)...);
    };
    return runOnStrand(strand, std::move(body));
  }
}

// The base of an actor that owns its strand: call() and run() keep the actor
// alive while the operation runs on strand_.
template <class Self>
class Actor : public std::enable_shared_from_this<Self> {
 protected:
  explicit Actor(Strand strand) : strand_(std::move(strand)) {}
  ~Actor() = default;
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // `impl` may be a member of a class derived from Self, called from there.
  template <class Impl, class... Args>
  auto call(Impl impl, Args&&... args) {
    using Owner = typename detail::TakesReference<Impl>::Owner;
    static_assert(std::is_base_of_v<Self, Owner>);
    return callOnStrand(strand_, self<Owner>(), impl, std::forward<Args>(args)...);
  }

  // The actor as Owner (Self or a class derived from it), for a task of its own.
  template <class Owner = Self>
  std::shared_ptr<Owner> self() {
    return std::static_pointer_cast<Owner>(this->shared_from_this());
  }

  // A plain callable on the strand, with the actor alive until it has run.
  template <class Body>
  auto run(Body body) -> asio::awaitable<std::invoke_result_t<Body&>> {
    auto keeping = [self = this->shared_from_this(), body = std::move(body)]() mutable { return body(); };
    return runOnStrand(strand_, std::move(keeping));
  }

  const Strand strand_;
};

}  // namespace tessaran
