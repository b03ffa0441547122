/*
 * Pins the numbers that decide how long an endpoint is tried and how long a choice of endpoint
 * holds. A candidate's key gives a small fixed jitter, which scales the time-out set by path class
 * and position. The candidate mix and a recent path change set the sticky window.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/endpoint_path_class.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using Scheme = HostEndpoint::Scheme;

HostEndpointCandidate classCandidate(std::string key, bool isTailnet = false) {
  return HostEndpointCandidate{.endpoint = {"h", 4280, Scheme::https}, .key = std::move(key), .isTailnet = isTailnet};
}

// A key whose jitter is `wanted`, found by trying "k0", "k1", ...
std::string keyWithJitter(double wanted) {
  // The loop has no end of its own: the wanted jitter must be a whole hundredth from -0.10 to
  // 0.10, or the search never returns.
  for (int i = 0;; ++i) {
    std::string key = "k" + std::to_string(i);
    if (std::abs(endpointJitter(key) - wanted) < 1e-9) return key;
  }
}

TEST(EndpointPathClass, RawTextsAreExact) {
  EXPECT_EQ(rawValue(EndpointPathClass::wifi), "wifi");
  EXPECT_EQ(fromRaw<EndpointPathClass>("tailnet"), EndpointPathClass::tailnet);
  EXPECT_EQ(fromRaw<EndpointPathClass>("Wired"), std::nullopt);
  EXPECT_EQ(fromRaw<EndpointPathClass>(" wifi"), std::nullopt);
}

TEST(EndpointJitter, IsFNVModulo21) {
  // The 64-bit FNV-1a hash of "abc" leaves 12 modulo 21; 12 - 10 = 2, taken as hundredths, is
  // 0.02.
  EXPECT_DOUBLE_EQ(endpointJitter("abc"), 0.02);
  EXPECT_DOUBLE_EQ(endpointJitter(""), -0.08);
  for (const char* key : {"https://10.0.0.5:4280", "http://mac.local:4280", "x"}) {
    const double jitter = endpointJitter(key);
    EXPECT_GE(jitter, -0.10);
    EXPECT_LE(jitter, 0.10);
    EXPECT_EQ(jitter, endpointJitter(key));
  }
}

TEST(AttemptTimeout, ScalesByClassPositionAndJitter) {
  struct Case {
    const char* name;
    HostEndpointCandidate candidate;
    EndpointPathClass pathClass;
    std::int64_t position;
    std::chrono::milliseconds expected;
  };
  // The key "abc" has jitter 0.02: wired gives 400 * 1.02 = 408 ms, and unknown at position 5
  // gives (700 + 300) * 1.02 = 1020 ms. The smallest is 400 * 0.90 = 360 ms.
  const Case cases[] = {
      {"wired first", classCandidate("abc"), EndpointPathClass::wired, 0, 408ms},
      {"unknown, extra capped at 300", classCandidate("abc"), EndpointPathClass::unknown, 5, 1020ms},
      {"negative position counts as 0", classCandidate("abc"), EndpointPathClass::wifi, -3, 714ms},
      {"cellular", classCandidate("abc"), EndpointPathClass::cellular, 1, 1326ms},
      {"tailnet candidate clamped", classCandidate(keyWithJitter(0.10), true), EndpointPathClass::wifi, 3, 1500ms},
      {"smallest budget", classCandidate(keyWithJitter(-0.10)), EndpointPathClass::wired, 0, 360ms},
  };
  for (const auto& c : cases) EXPECT_EQ(attemptTimeout(c.candidate, c.pathClass, c.position), c.expected) << c.name;
}

TEST(StickyWindow, DependsOnRecentChangeAndTheCandidateMix) {
  const auto lan = classCandidate("lan");
  const auto tailnetIP = classCandidate("tip", true);
  const auto tailnetDNS = classCandidate("tdns", true);
  // A recent path change outweighs the mix. Otherwise only tailnet and other candidates together
  // shorten the window; one kind alone, or an empty list, keeps 15 s.
  EXPECT_EQ(stickyWindow({lan, tailnetDNS}, true), 0ms);
  EXPECT_EQ(stickyWindow({lan, tailnetDNS}, false), 4s);
  EXPECT_EQ(stickyWindow({lan}, false), 15s);
  EXPECT_EQ(stickyWindow({tailnetIP, tailnetDNS}, false), 15s);
  EXPECT_EQ(stickyWindow({}, false), 15s);
}

}  // namespace
}  // namespace tessaran
