// endpoint_preconnect_warmer.h: warms the connection to a host's first
// endpoint just before an API operation uses it: one HEAD request to
// "/v1/host" on the same pooled session (same session key) as the request
// that follows, so that request resumes the TLS session the warm-up set up.
//
// At most one warm-up per key every 20 s (the key is the host id, "|" and
// the candidate's key): a key is marked before its warm-up starts, so a
// second call arriving meanwhile returns at once; a mark in the future (the
// clock went back) counts as expired. At most 1024 keys are remembered
// (the oldest go first, equal times by key text). Nothing here fails: an
// unusable endpoint, a refused connection, a time-out or any answer ends
// the warm-up quietly, and the mark stays.
//
// Actor: the decision runs on the warmer's strand; the warm action runs
// outside it, so other keys warm meanwhile. shared() is the process's
// warmer, with the live warm action on the shared session pool.
//
//   co_await warmer->warmIfNeeded(candidate.endpoint, hostID + "|" + candidate.key, candidate.fingerprint,
//                                 credentials.deviceToken, false, preconnectTimeout(10s));
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "client/url.h"
#include "models/host_endpoint.h"

namespace tessaran {

struct HTTPTransport;

class EndpointPreconnectWarmer : public std::enable_shared_from_this<EndpointPreconnectWarmer> {
 public:
  using WarmAction = std::function<asio::awaitable<void>(HostEndpoint endpoint, std::optional<std::string> fingerprint,
                                                         std::optional<std::string> bearerToken, bool allowInsecureTLS,
                                                         std::chrono::nanoseconds timeout)>;

  static constexpr std::chrono::seconds kWarmTTL{20};
  static constexpr std::size_t kMaxTrackedKeys = 1024;

  static std::shared_ptr<EndpointPreconnectWarmer> create(asio::any_io_executor executor, WarmAction warmAction,
                                                          ContinuousNow now = ContinuousClock::now);
  // Built on the first call with that call's executor.
  static std::shared_ptr<EndpointPreconnectWarmer> shared(asio::any_io_executor executor);

  asio::awaitable<void> warmIfNeeded(HostEndpoint endpoint, std::string key, std::optional<std::string> fingerprint,
                                     std::optional<std::string> bearerToken, bool allowInsecureTLS,
                                     std::chrono::nanoseconds timeout);

  // The keys remembered now, in text order.
  asio::awaitable<std::vector<std::string>> trackedKeys();

  // HEAD "/v1/host" with the bearer header when the trimmed token is valid,
  // on `transport`'s pool; the answer and any error are dropped.
  static WarmAction defaultWarmAction(HTTPTransport transport);
  // scheme://normalised host:port/v1/host; nothing for a host that does not
  // normalise or a port outside 1...65535.
  static std::optional<URL> warmUpURL(const HostEndpoint& endpoint);

 private:
  EndpointPreconnectWarmer(asio::any_io_executor executor, WarmAction warmAction, ContinuousNow now);
  bool markIfDue(const std::string& key);
  void trimTrackedKeys();

  Strand strand_;
  WarmAction warmAction_;
  ContinuousNow now_;
  std::map<std::string, ContinuousClock::time_point> lastWarmAtByKey_;  // strand_ only
};

}  // namespace tessaran
