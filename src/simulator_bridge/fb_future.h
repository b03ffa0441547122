// fb_future.h: the frameworks' error and their future, on the stand-in.
//
// Every failing framework operation throws FBControlCoreError, whose what()
// is the localised description. FBFuture is a value that may still be
// computed: block() waits on the caller's thread and rethrows the failure.
//
//   auto hid = FBSimulatorHID::hidForSimulator(simulator).block();
#pragma once

#include <future>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessaran::sim {

struct FBControlCoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value that may still be computed; block() waits for it, or throws its error.
template <class T>
class FBFuture {
 public:
  explicit FBFuture(std::shared_future<T> future) : future_(std::move(future)) {}
  // Runs `work` on a thread of its own.
  template <class Work>
  static FBFuture run(Work&& work) {
    return FBFuture(std::async(std::launch::async, std::forward<Work>(work)).share());
  }
  static FBFuture failed(const std::string& description) {
    std::promise<T> promise;
    promise.set_exception(std::make_exception_ptr(FBControlCoreError(description)));
    return FBFuture(promise.get_future().share());
  }
  // The value; rethrows the operation's failure.
  decltype(auto) block() const { return future_.get(); }

 private:
  std::shared_future<T> future_;
};

}  // namespace tessaran::sim
