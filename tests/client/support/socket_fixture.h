// socket_fixture.h: a client io_context on a thread of its own, the shared
// manual sleeper for every pause and time limit, and a TLS WebSocketPeer
// pinned by its fingerprint, for the socket receivers' tests.
//
// Time moves only by hand, and only once the pause it is meant to end has
// been asked for (a sleep's end is fixed when it is asked for), so no socket
// being opened is ever timed out by the test's own steps.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <future>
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
        .sleep = sleeper_.function(),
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

  // How many pauses of exactly `duration` have been asked for so far.
  std::size_t requested(std::chrono::nanoseconds duration) const {
    const auto all = sleeper_.requested();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), duration));
  }

  // The pauses asked for so far that are reconnect delays (under 10 s, not
  // the time limits of 3 s and 10 s nor the keep-alive's 15 s).
  std::vector<std::chrono::milliseconds> backoffSleeps() const {
    std::vector<std::chrono::milliseconds> result;
    for (auto duration : sleeper_.requested()) {
      if (duration == kTimeout || duration >= std::chrono::seconds(10)) continue;
      result.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    }
    return result;
  }

  // Waits until the `count`th reconnect delay has been asked for, then lets
  // it pass; gives its length (zero when it never came).
  std::chrono::milliseconds passBackoff(std::size_t count) {
    if (!eventually([&] { return backoffSleeps().size() >= count; })) return {};
    const auto delay = backoffSleeps()[count - 1];
    sleeper_.advance(delay);
    return delay;
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  ManualSleeper sleeper_{ManualClock()};
  TestIdentity identity_ = TestPKI::shared().issue({"localhost"}, {"127.0.0.1"});
  WebSocketPeer peer_{identity_};
};

}  // namespace tessaran::testing
