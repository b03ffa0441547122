// socket_fixture.h: a client io_context on a thread of its own, a manual
// sleeper that records every pause asked of it, and a TLS WebSocketPeer
// pinned by its fingerprint, for the socket receivers' tests.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "client/support/websocket_peer.h"
#include "client/websocket_receiver.h"
#include "client/websocket_session_pool.h"
#include "client/websocket_task.h"
#include "support/virtual_time.h"

namespace tessaran::testing {

class SocketFixture : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kTimeout{3};
  inline static const std::string kToken = "dGVzdC10b2tlbi1mb3Itc29ja2V0cw";

  SocketFixture() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~SocketFixture() override {
    work_.reset();
    context_.stop();
    thread_.join();
  }

  asio::any_io_executor executor() { return context_.get_executor(); }

  WebSocketReceiverEnvironment environment() {
    return WebSocketReceiverEnvironment{
        .sleep = [this, inner = sleeper_.function()](std::chrono::nanoseconds duration) {
          {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration);
          }
          return inner(duration);
        },
        .random = [] { return std::uint64_t{0}; },  // the bottom of every jitter range
    };
  }

  std::shared_ptr<WebSocketSession> session(NetworkServiceType type = NetworkServiceType::responsiveData) {
    HTTPTransportSettings settings;
    settings.configureTrust = [](SSL_CTX* context) { TestPKI::shared().trustInto(context); };
    return std::make_shared<WebSocketSession>(
        WebSocketSessionKey{.fingerprint = identity_.fingerprint, .timeoutSeconds = 10,
                            .networkServiceTypeRaw = static_cast<std::int64_t>(type)},
        settings);
  }

  WebSocketRequest request(const std::string& path) {
    WebSocketRequest request{.url = *URL::parse("wss://127.0.0.1:" + std::to_string(peer_.port()) + path)};
    addBearerAuthorization(kToken + "\n", request);
    return request;
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> awaitable) {
    return asio::co_spawn(context_, std::move(awaitable), asio::use_future);
  }

  template <class T>
  T await(asio::awaitable<T> awaitable) {
    auto future = start(std::move(awaitable));
    EXPECT_TRUE(eventually([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
  }

  template <class T>
  static bool ready(std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Moves time in steps until the future is ready (the steps' size is the
  // resolution of what the test can tell apart).
  template <class T>
  bool advanceUntilReady(std::future<T>& future, std::chrono::nanoseconds step, int maxSteps = 200) {
    for (int i = 0; i < maxSteps && !ready(future); ++i) {
      sleeper_.advance(step);
      eventually([&] { return ready(future) || sleeper_.sleeping() > 0; });
    }
    return eventually([&] { return ready(future); });
  }

  // The pauses asked for so far that are reconnect delays (under 10 s, not
  // the time limits of 3 s and 10 s nor the keep-alive's 15 s).
  std::vector<std::chrono::milliseconds> backoffSleeps() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> result;
    for (auto duration : sleeps_) {
      if (duration == kTimeout || duration >= std::chrono::seconds(10)) continue;
      result.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    }
    return result;
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  ManualSleeper sleeper_{ManualClock()};
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  TestIdentity identity_ = TestPKI::shared().issue({"localhost"}, {"127.0.0.1"});
  WebSocketPeer peer_{identity_};
};

}  // namespace tessaran::testing
