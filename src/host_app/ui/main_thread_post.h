// main_thread_post.h: calls back on the main thread with results made on
// other threads; a call that arrives after its owner is gone does nothing.
// The owner keeps a MainThreadPost as a member; worker threads and store
// observers keep only a Handle, which does not keep the owner alive.
//
//   MainThreadPost main_;                          // member of a main-thread object
//   worker([main = main_.handle(), this] { auto r = work(); main.post([this, r] { use(r); }); });
#pragma once

#include <functional>
#include <memory>

namespace tessaran {

class MainThreadPost {
 public:
  class Handle {
   public:
    void post(std::function<void()> action) const;

   private:
    friend class MainThreadPost;
    explicit Handle(std::weak_ptr<int> alive) : alive_(std::move(alive)) {}
    std::weak_ptr<int> alive_;
  };

  Handle handle() const { return Handle(alive_); }
  void post(std::function<void()> action) const { handle().post(std::move(action)); }

 private:
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tessaran
