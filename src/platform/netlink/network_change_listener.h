// network_change_listener.h: hears the kernel announce that the machine's
// links, addresses or routes changed (rtnetlink), for the components that
// re-read the network then: the client's path monitor, and the host's
// address refresh, which can run early instead of waiting for its next tick.
//
// start() calls the handler once at once, then after every burst of
// announcements (only the fact that something changed is passed on, never
// what), and after every `recheck` without one, in case an announcement was
// lost. Calls come one at a time on the listener's own thread. Without a
// netlink socket only the rechecks remain. cancel() stops it and waits for a
// call in progress; no call starts after cancel() returns.
//
//   NetworkChangeListener listener(std::chrono::seconds(30));
//   listener.start([] { refreshSoon(); });   // on the listener's thread
//   listener.cancel();
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessaran {

class NetworkChangeListener {
 public:
  using Handler = std::function<void()>;

  explicit NetworkChangeListener(std::chrono::milliseconds recheck = std::chrono::seconds(30));
  ~NetworkChangeListener();
  NetworkChangeListener(const NetworkChangeListener&) = delete;
  NetworkChangeListener& operator=(const NetworkChangeListener&) = delete;

  // Call once; a second call is ignored.
  void start(Handler handler);
  // Idempotent.
  void cancel();

 private:
  void run(Handler handler);

  std::chrono::milliseconds recheck_;
  int wakeDescriptor_ = -1;  // an eventfd that ends the thread
  std::thread thread_;
};

}  // namespace tessaran
