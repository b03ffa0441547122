/*
 * Checks how a RemoteHost stores its endpoint list as optional JSON bytes and decodes them on each
 * read, so the stored bytes and the list they read as can differ. The tests write through one of
 * these two views and compare the other, including input that does not decode or encode. Later
 * tests fix the order in which property changes are announced, what observation tracking depends
 * on, comparison by identity and the attribute order of the schema. Each test builds its own
 * records, so the tests can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/remote_host.h"
#include "support/endpoint_test_support.h"

namespace tessaran {
namespace {

using testing::bytesOf;
using Bytes = std::vector<std::uint8_t>;
using Scheme = HostEndpoint::Scheme;

const Date kRemotePairedAt = Date(std::chrono::seconds(1'800'000'000));

// With nullopt the endpoint bytes are absent, which is a different stored state from the two bytes
// of an empty list.
std::shared_ptr<RemoteHost> makeRemoteHost(std::optional<Bytes> endpointsData = std::nullopt) {
  return std::make_shared<RemoteHost>("H1", "Studio Mac", "mac.local", 4280, std::move(endpointsData), std::nullopt,
                                      kRemotePairedAt);
}

TEST(RemoteHost, AbsentEndpointDataReadsAsNoEndpoints) {
  auto host = makeRemoteHost();
  EXPECT_TRUE(host->endpoints().empty());
  EXPECT_EQ(host->hostRef(), (HostRef{.id = "H1", .displayName = "Studio Mac", .host = "mac.local", .port = 4280}));
}

TEST(RemoteHost, EmptyListIsStoredAsTwoBytes) {
  auto host = makeRemoteHost();
  host->setEndpoints({});
  EXPECT_EQ(host->endpointsData(), bytesOf("[]"));
  EXPECT_TRUE(host->endpoints().empty());
}

TEST(RemoteHost, UndecodableBytesReadAsEmptyAndStayStored) {
  // In turn: an object where an array is expected, text that is not JSON, a scheme that does not
  // decode, an element without a port, and no bytes at all.
  for (const char* text : {R"({"host":"h"})", "not json", R"([{"host":"h","port":1,"scheme":"ftp"}])",
                           R"([{"host":"h","scheme":"https"}])", ""}) {
    auto host = makeRemoteHost(bytesOf(text));
    EXPECT_TRUE(host->endpoints().empty()) << text;
    // Reading must not write back: the bytes have to survive a failed decode unchanged.
    EXPECT_EQ(host->endpointsData(), bytesOf(text)) << text;
  }
}

TEST(RemoteHost, EndpointsKeepOrderAndFingerprints) {
  const StoredHostEndpoint lan{"192.168.1.20", 4280, Scheme::http, std::nullopt};
  const StoredHostEndpoint tailnet{"mac.ts.net", 443, Scheme::https, "AA:BB"};
  auto host = makeRemoteHost();
  host->setEndpoints({tailnet, lan});
  EXPECT_EQ(host->endpoints(), (std::vector<StoredHostEndpoint>{tailnet, lan}));

  // Written without a fingerprint key where there is none.
  const std::string stored(host->endpointsData()->begin(), host->endpointsData()->end());
  // The whole text is compared, so the encoder has to keep the keys in alphabetical order and add
  // no whitespace.
  EXPECT_EQ(stored, R"([{"certificateFingerprint":"AA:BB","host":"mac.ts.net","port":443,"scheme":"https"},)"
                    R"({"host":"192.168.1.20","port":4280,"scheme":"http"}])");
}

TEST(RemoteHost, ModifyingInPlaceStartsFromTheDecodedList) {
  const StoredHostEndpoint lan{"192.168.1.20", 4280, Scheme::http, std::nullopt};
  auto host = makeRemoteHost(bytesOf("not json"));
  // The bytes do not decode, so the callback starts with an empty list; its result then replaces
  // them.
  host->modifyEndpoints([&](auto& list) { list.push_back(lan); });
  EXPECT_EQ(host->endpoints(), std::vector<StoredHostEndpoint>{lan});
  host->modifyEndpoints([](auto& list) { list.clear(); });
  EXPECT_EQ(host->endpointsData(), bytesOf("[]"));
}

TEST(RemoteHost, UnencodableListIsStoredAsAbsent) {
  // Starting from "[]" shows that the failed encoding clears older bytes instead of leaving them
  // in place.
  auto host = makeRemoteHost(bytesOf("[]"));
  host->setEndpoints({{std::string("\xff\xfe"), 1, Scheme::https, std::nullopt}});  // not UTF-8
  EXPECT_FALSE(host->endpointsData().has_value());
}

TEST(RemoteHost, UpdateEndpointsWritesListThenKeyAndAbsentKeyClears) {
  const StoredHostEndpoint lan{"192.168.1.20", 4280, Scheme::http, std::nullopt};
  auto host = makeRemoteHost();
  // Set before the observer is attached, so this write is not among the announcements, and there
  // is a key for the update to clear.
  host->setLastEndpointKey("https://old:1");
  std::vector<std::string> announced;
  auto subscription = host->observationRegistrar().observe(
      [&](std::string_view property) { announced.emplace_back(property); });

  host->updateEndpoints({lan}, std::nullopt);
  EXPECT_THAT(announced, ::testing::ElementsAre("endpointsData", "lastEndpointKey"));
  EXPECT_FALSE(host->lastEndpointKey().has_value());

  host->updateEndpoints({lan}, lan.endpointKey());
  EXPECT_EQ(host->hostRef().lastEndpointKey, "http://192.168.1.20:4280");
  EXPECT_EQ(host->hostRef().endpoints, std::vector<StoredHostEndpoint>{lan});
}

TEST(RemoteHost, ReadingEndpointsIsTrackedAsEndpointData) {
  auto host = makeRemoteHost();
  int changes = 0;
  // The first callback records what is read, the second counts changes to it. A new display name
  // must not count, because endpoints() does not read it.
  withObservationTracking([&] { return host->endpoints(); }, [&] { ++changes; });
  host->setDisplayName("Desk Mac");
  EXPECT_EQ(changes, 0);
  host->setEndpoints({});
  EXPECT_EQ(changes, 1);
}

TEST(RemoteHost, HostPortStringHasNoSchemeNorBrackets) {
  // An IPv6 host runs straight into the port, so this text cannot serve as the authority of a URL,
  // where brackets are required.
  EXPECT_EQ(RemoteHost::hostPortString("::1", 4280), "::1:4280");
  EXPECT_EQ(RemoteHost::hostPortString("mac.local", 443), "mac.local:443");
}

TEST(RemoteHost, RecordsCompareByIdentity) {
  auto first = makeRemoteHost();
  auto second = makeRemoteHost();
  EXPECT_FALSE(*first == *second);
  EXPECT_TRUE(*first == *first);
  // The two records hold equal values, so the hash has to come from identity, in step with
  // operator==.
  EXPECT_NE(std::hash<RemoteHost>{}(*first), std::hash<RemoteHost>{}(*second));
}

TEST(RemoteHost, SchemaListsTheSevenAttributesInOrder) {
  const auto& entity = RemoteHost::entity();
  EXPECT_EQ(entity.name, "RemoteHost");
  std::vector<std::string_view> names;
  for (const auto& attribute : entity.attributes) {
    names.push_back(attribute.name);
    EXPECT_EQ(attribute.unique, attribute.name == "id") << attribute.name;
  }
  EXPECT_THAT(names, ::testing::ElementsAre("id", "displayName", "host", "port", "endpointsData", "lastEndpointKey",
                                            "pairedAt"));
}

}  // namespace
}  // namespace tessaran
