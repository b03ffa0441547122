#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/host_endpoint_attempt_error.h"
#include "client/host_endpoint_selector.h"

namespace tessaran {
namespace {

using Scheme = HostEndpoint::Scheme;

std::vector<std::string> candidateKeys(const std::vector<HostEndpointCandidate>& candidates) {
  std::vector<std::string> keys;
  for (const auto& candidate : candidates) keys.push_back(candidate.key);
  return keys;
}

// The host and port set here matter when endpoints is empty: the selector then builds its single
// fallback candidate from mac.local and 4280.
HostRef hostWithEndpoints(std::vector<StoredHostEndpoint> endpoints, std::optional<std::string> lastEndpointKey = std::nullopt) {
  return HostRef{.id = "H1",
                 .displayName = "Studio",
                 .host = "mac.local",
                 .port = 4280,
                 .endpoints = std::move(endpoints),
                 .lastEndpointKey = std::move(lastEndpointKey)};
}

TEST(HostEndpointSelector, FallbackCandidateFollowsTheCredentialsScheme) {
  const HostRef host = hostWithEndpoints({});
  // The credentials name no scheme here, and the fallback comes out as https with their
  // fingerprint attached.
  const auto https = HostEndpointSelector{host, {.deviceToken = "t", .certificateFingerprint = "fp"}}.orderedCandidates();
  EXPECT_EQ(https, (std::vector<HostEndpointCandidate>{{.endpoint = {"mac.local", 4280, Scheme::https},
                                                        .fingerprint = "fp",
                                                        .key = "https://mac.local:4280"}}));

  // Over http the fingerprint is dropped even though the credentials carry one, since there is no
  // certificate to compare it with.
  const auto http = HostEndpointSelector{host, {.deviceToken = "t", .certificateFingerprint = "fp", .scheme = Scheme::http}}
                        .orderedCandidates();
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].key, "http://mac.local:4280");
  EXPECT_EQ(http[0].fingerprint, std::nullopt);
}

TEST(HostEndpointSelector, FingerprintsComeFromTheEndpointThenTheCredentials) {
  // One endpoint for each case: https without a fingerprint takes the credentials' "paired", https
  // with "own" keeps it, and http ends up with none although "ignored" is stored.
  const HostEndpointSelector selector{
      hostWithEndpoints({{"10.0.0.5", 4280, Scheme::https, std::nullopt},
                {"10.0.0.6", 4280, Scheme::https, "own"},
                {"10.0.0.7", 4280, Scheme::http, "ignored"}}),
      {.deviceToken = "t", .certificateFingerprint = "paired"}};
  const auto candidates = selector.orderedCandidates();
  // None of these is a tailnet address, so plain key order applies. The http entry leads because
  // ':' sorts before the 's' of https, whatever its IP address.
  ASSERT_EQ(candidateKeys(candidates),
            (std::vector<std::string>{"http://10.0.0.7:4280", "https://10.0.0.5:4280", "https://10.0.0.6:4280"}));
  EXPECT_EQ(candidates[0].fingerprint, std::nullopt);
  EXPECT_EQ(candidates[1].fingerprint, "paired");
  EXPECT_EQ(candidates[2].fingerprint, "own");
}

TEST(HostEndpointSelector, DuplicatesKeepTheOneWithAFingerprint) {
  // The hosts differ only in case, so they merge. The later entry wins because it has a
  // fingerprint, and the key keeps the winner's spelling.
  const HostEndpointSelector selector{
      hostWithEndpoints({{"Mac.local", 4280, Scheme::https, std::nullopt}, {"mac.local", 4280, Scheme::https, "fp"}}),
      {.deviceToken = "t"}};
  const auto candidates = selector.orderedCandidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].key, "https://mac.local:4280");
  EXPECT_EQ(candidates[0].fingerprint, "fp");
}

TEST(HostEndpointSelector, DuplicatesPreferTheLastWorkingKeyThenTheEarliest) {
  // Letter case and surrounding spaces don't keep these three apart. Each has a fingerprint, so
  // that preference can't decide and the next rules come into play: the last working key picks the
  // third entry, and without such a key the first one stays.
  const std::vector<StoredHostEndpoint> endpoints{{"mac.local", 4280, Scheme::https, "a"},
                                                  {" MAC.local ", 4280, Scheme::https, "b"},
                                                  {"mac.LOCAL", 4280, Scheme::https, "c"}};
  const HostCredentials credentials{.deviceToken = "t"};
  EXPECT_EQ(candidateKeys(HostEndpointSelector{hostWithEndpoints(endpoints, "https://mac.LOCAL:4280"), credentials}.candidates()),
            std::vector<std::string>{"https://mac.LOCAL:4280"});
  EXPECT_EQ(candidateKeys(HostEndpointSelector{hostWithEndpoints(endpoints), credentials}.candidates()),
            std::vector<std::string>{"https://mac.local:4280"});

  // Other schemes and ports never merge.
  const HostEndpointSelector apart{hostWithEndpoints({{"mac.local", 4280, Scheme::https, std::nullopt},
                                             {"mac.local", 4280, Scheme::http, std::nullopt},
                                             {"mac.local", 4281, Scheme::https, std::nullopt}}),
                                   credentials};
  EXPECT_EQ(apart.candidates().size(), 3u);
}

TEST(HostEndpointSelector, OrdersTailnetFirstThenLocalByKey) {
  // The input is shuffled on purpose, so that no group arrives in its expected order.
  const HostEndpointSelector selector{hostWithEndpoints({
                                          {"192.168.1.20", 4280, Scheme::https, "fp"},
                                          {"mac.tail1.ts.net", 4280, Scheme::https, "fp"},
                                          {"100.101.102.103", 4280, Scheme::https, "fp"},
                                          {"192.168.1.20", 4280, Scheme::http, std::nullopt},
                                          {"mac.tail1.ts.net", 443, Scheme::https, "fp"},
                                          {"10.0.0.5", 4280, Scheme::http, std::nullopt},
                                          {"10.0.0.12", 4280, Scheme::http, std::nullopt},
                                      }),
                                      {.deviceToken = "t"}};
  const auto candidates = selector.orderedCandidates();
  EXPECT_EQ(candidateKeys(candidates), (std::vector<std::string>{
                                    "https://mac.tail1.ts.net:443",
                                    "https://mac.tail1.ts.net:4280",
                                    "https://100.101.102.103:4280",
                                    "http://10.0.0.12:4280",
                                    "http://10.0.0.5:4280",
                                    "http://192.168.1.20:4280",
                                    "https://192.168.1.20:4280",
                                }));
  EXPECT_TRUE(candidates[0].isTailnet && candidates[0].isTailnetDNS);
  EXPECT_TRUE(candidates[2].isTailnet && !candidates[2].isTailnetDNS);
  EXPECT_FALSE(candidates[3].isTailnet || candidates[3].isTailnetDNS);
}

TEST(HostEndpointSelector, LastWorkingEndpointMovesToTheFrontWhenItMatchesExactly) {
  const std::vector<StoredHostEndpoint> endpoints{{"192.168.1.20", 4280, Scheme::http, std::nullopt},
                                                  {"mac.tail1.ts.net", 443, Scheme::https, std::nullopt},
                                                  {"100.64.0.1", 4280, Scheme::https, std::nullopt}};
  const HostCredentials credentials{.deviceToken = "t"};
  // The local http endpoint would normally come last. As the last working one it jumps ahead of
  // both tailnet entries, which keep their order between themselves.
  EXPECT_EQ(candidateKeys(HostEndpointSelector{hostWithEndpoints(endpoints, "http://192.168.1.20:4280"), credentials}.orderedCandidates()),
            (std::vector<std::string>{"http://192.168.1.20:4280", "https://mac.tail1.ts.net:443",
                                      "https://100.64.0.1:4280"}));
  // Only the exact key counts.
  EXPECT_EQ(candidateKeys(HostEndpointSelector{hostWithEndpoints(endpoints, "HTTP://192.168.1.20:4280"), credentials}.orderedCandidates()),
            (std::vector<std::string>{"https://mac.tail1.ts.net:443", "https://100.64.0.1:4280",
                                      "http://192.168.1.20:4280"}));
}

TEST(HostEndpointSelector, HostsThatDoNotNormaliseStillFormCandidates) {
  // The selector does not filter out hosts that can't be connected to. A host with a space or a
  // slash is turned down later, by the preflight, with badURL.
  const HostEndpointSelector selector{
      hostWithEndpoints({{"bad host/", 4280, Scheme::https, std::nullopt}, {"BAD HOST/", 4280, Scheme::https, std::nullopt}}),
      {.deviceToken = "t"}};
  // Grouped by the text as stored, lower-cased: the earlier one stays.
  EXPECT_EQ(candidateKeys(selector.orderedCandidates()), std::vector<std::string>{"https://bad host/:4280"});
}

TEST(HostEndpointText, IsTheKeyWithoutBrackets) {
  // Without brackets the port looks like one more IPv6 group, so this text can't be split reliably
  // into host and port again. The host's letter case is kept as well.
  EXPECT_EQ(baseURLString({"fd7a:115c:a1e0::1", 4280, Scheme::http}), "http://fd7a:115c:a1e0::1:4280");
  EXPECT_EQ(baseURLString({"Mac.local", 443, Scheme::https}), "https://Mac.local:443");
}

// Only the host and the description vary between failures. The key is derived from the endpoint,
// so the two agree as they do for real candidates.
HostEndpointAttemptFailure failureAt(std::string host, std::string description) {
  HostEndpoint endpoint{std::move(host), 4280, Scheme::https};
  return HostEndpointAttemptFailure{.endpoint = endpoint,
                                    .key = endpointKey(endpoint),
                                    .phase = "ws_probe",
                                    .errorDomain = std::string(kPOSIXErrorDomain),
                                    .errorCode = 111,
                                    .errorDescription = std::move(description)};
}

TEST(HostEndpointAttemptError, NamesTheLastFailure) {
  // The count covers the whole list, while the key and the description come from its last element.
  // The order in which failures are passed therefore decides the message.
  const HostEndpointAttemptError error("H1", "ws_probe",
                                       {failureAt("10.0.0.4", "timed out"), failureAt("mac.local", "reset"),
                                        failureAt("10.0.0.5", "Connection refused")});
  EXPECT_STREQ(error.what(),
               "All 3 host endpoint attempts failed for ws_probe. Last tried https://10.0.0.5:4280: Connection refused");
  // With no failures there is no last one to name, so an empty list gets a message of its own.
  EXPECT_EQ(HostEndpointAttemptError("H1", "http", {}).errorDescription(),
            "No host endpoints are available for http.");
}

TEST(HostEndpointAttemptError, CutsHostIDAndPhase) {
  // The 130 characters are cut to 120 and "..." is added, giving 123 in all. A phase of nothing
  // but whitespace becomes "unknown", and the message uses that replaced value, not the raw one.
  const HostEndpointAttemptError error(std::string(130, 'h'), "\n\t", {});
  EXPECT_EQ(error.hostID(), std::string(120, 'h') + "...");
  EXPECT_EQ(error.phase(), "unknown");
  EXPECT_EQ(error.errorDescription(), "No host endpoints are available for unknown.");
}

TEST(HostEndpointAttemptFailure, UnderlyingErrorIsTheDirectlyWrappedOne) {
  const DomainError plain = urlError(URLErrorCode::timedOut);
  // An error that wraps nothing yields nullopt, not the error itself.
  EXPECT_EQ(HostEndpointAttemptFailure::underlyingError(plain), std::nullopt);

  // The cause is handed over as a shared_ptr in the last argument. What comes back must be that
  // inner POSIX error, not the outer tessaran.socket one.
  DomainError outer("tessaran.socket", 3, "probe failed", std::make_shared<DomainError>(posixError(ECONNREFUSED)));
  auto underlying = HostEndpointAttemptFailure::underlyingError(outer);
  ASSERT_TRUE(underlying.has_value());
  EXPECT_EQ(underlying->domain(), kPOSIXErrorDomain);
  EXPECT_EQ(underlying->code(), ECONNREFUSED);
}

}  // namespace
}  // namespace tessaran
