/*
 * Sends a HEAD request ahead of a host's real traffic, at most once per key within a time window.
 * warmIfNeeded() first asks markIfDue() on the strand, which tests and marks the key in one step,
 * and then awaits the warm action outside the strand. The map of last warm-up times is the state
 * that calls share, so it is touched on the strand alone. The default action ends in warmUp(),
 * which swallows whatever the exchange throws.
 */
#include "client/endpoint_preconnect_warmer.h"

#include <algorithm>
#include <mutex>

#include "base/async/deadline.h"
#include "client/http_service_client.h"

namespace tessaran {
namespace {

asio::awaitable<void> warmUp(HTTPTransport transport, HostEndpoint endpoint, std::optional<std::string> fingerprint,
                             std::optional<std::string> bearerToken, bool allowInsecureTLS,
                             std::chrono::nanoseconds timeout) {
  const auto url = EndpointPreconnectWarmer::warmUpURL(endpoint);
  // An endpoint without a usable URL ends here, before any request is built.
  if (!url) co_return;
  try {
    auto exchanging = HTTPServiceClient::exchange(endpoint, std::move(fingerprint), allowInsecureTLS, *url, "HEAD",
                                                  std::move(bearerToken), std::nullopt, timeout, transport);
    const SleepFunction sleep = transport.sleep ? transport.sleep : steadySleep();
    // Each step has the time-out; the whole warm-up has it too.
    co_await withDeadline(std::move(exchanging), timeout, sleep);
  } catch (...) {
    // A warm-up never fails the operation that follows it.
  }
}

}  // namespace

std::shared_ptr<EndpointPreconnectWarmer> EndpointPreconnectWarmer::create(asio::any_io_executor executor,
                                                                           WarmAction warmAction, ContinuousNow now) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<EndpointPreconnectWarmer>(
      new EndpointPreconnectWarmer(std::move(executor), std::move(warmAction), std::move(now)));
}

std::shared_ptr<EndpointPreconnectWarmer> EndpointPreconnectWarmer::shared(asio::any_io_executor executor) {
  static std::once_flag once;
  // Never destroyed: no strand may outlive its io_context at exit.
  static std::shared_ptr<EndpointPreconnectWarmer>* warmer = nullptr;
  std::call_once(once, [&] {
    // The transport must be built before the next line moves the executor away. Later calls skip
    // this block, and the executor they pass goes unused.
    auto action = defaultWarmAction(HTTPTransport::live(executor));
    warmer = new std::shared_ptr<EndpointPreconnectWarmer>(create(std::move(executor), std::move(action)));
  });
  return *warmer;
}

EndpointPreconnectWarmer::EndpointPreconnectWarmer(asio::any_io_executor executor, WarmAction warmAction,
                                                   ContinuousNow now)
    : strand_(asio::make_strand(std::move(executor))), warmAction_(std::move(warmAction)), now_(std::move(now)) {}

asio::awaitable<void> EndpointPreconnectWarmer::warmIfNeeded(HostEndpoint endpoint, std::string key,
                                                             std::optional<std::string> fingerprint,
                                                             std::optional<std::string> bearerToken,
                                                             bool allowInsecureTLS, std::chrono::nanoseconds timeout) {
  // Holds the warmer, and with it warmAction_, until the warm-up has ended.
  auto self = shared_from_this();
  auto deciding = runOnStrand(strand_, [self, key] { return self->markIfDue(key); });
  const bool due = co_await std::move(deciding);
  // The key is already marked when this returns true, so of two calls arriving together one warms
  // and the other leaves here without waiting for it.
  if (!due) co_return;
  auto warming = warmAction_(std::move(endpoint), std::move(fingerprint), std::move(bearerToken), allowInsecureTLS,
                             timeout);
  co_await std::move(warming);
}

asio::awaitable<std::vector<std::string>> EndpointPreconnectWarmer::trackedKeys() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    std::vector<std::string> keys;
    for (const auto& [key, time] : self->lastWarmAtByKey_) keys.push_back(key);
    return keys;
  });
}

bool EndpointPreconnectWarmer::markIfDue(const std::string& key) {
  const auto now = now_();
  // Drops marks older than 20 s for all keys, not just this one. Marks dated ahead of the clock
  // stay and are dealt with below.
  std::erase_if(lastWarmAtByKey_, [now](const auto& item) { return item.second < now - kWarmTTL; });
  if (auto found = lastWarmAtByKey_.find(key); found != lastWarmAtByKey_.end()) {
    const auto age = now - found->second;
    // For a mark made at 100 s, a call at 119 s is refused. At 120 s the mark survives the sweep
    // above but fails age < kWarmTTL, so the key is due. A mark in the future has a negative age
    // and is due too; the assignment below replaces it.
    if (age >= std::chrono::nanoseconds(0) && age < kWarmTTL) return false;
  }
  // Must come before the trim, so that the new key counts towards the limit.
  lastWarmAtByKey_[key] = now;
  trimTrackedKeys();
  return true;
}

void EndpointPreconnectWarmer::trimTrackedKeys() {
  if (lastWarmAtByKey_.size() <= kMaxTrackedKeys) return;
  std::vector<std::pair<ContinuousClock::time_point, std::string>> byTime;
  for (const auto& [key, time] : lastWarmAtByKey_) byTime.emplace_back(time, key);
  // Pairs compare by time first and by key on a tie, which makes the choice of dropped keys
  // repeatable. With 1025 keys the excess is 1, and the first pair's key goes.
  std::sort(byTime.begin(), byTime.end());
  const std::size_t excess = lastWarmAtByKey_.size() - kMaxTrackedKeys;
  for (std::size_t i = 0; i < excess; ++i) lastWarmAtByKey_.erase(byTime[i].second);
}

EndpointPreconnectWarmer::WarmAction EndpointPreconnectWarmer::defaultWarmAction(HTTPTransport transport) {
  // A plain lambda rather than a coroutine: warmUp() takes its parameters by value, so a running
  // warm-up holds its own transport and does not depend on this closure staying alive.
  return [transport](HostEndpoint endpoint, std::optional<std::string> fingerprint,
                     std::optional<std::string> bearerToken, bool allowInsecureTLS, std::chrono::nanoseconds timeout) {
    return warmUp(transport, std::move(endpoint), std::move(fingerprint), std::move(bearerToken), allowInsecureTLS,
                  timeout);
  };
}

std::optional<URL> EndpointPreconnectWarmer::warmUpURL(const HostEndpoint& endpoint) {
  // An exception from makeURL becomes an empty result, which lets warmUp() skip the endpoint
  // without an error.
  try {
    return HTTPServiceClient::makeURL(endpoint.host, endpoint.port, endpoint.scheme == HostEndpoint::Scheme::https,
                                      "/v1/host");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tessaran
