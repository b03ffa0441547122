/*
 * Runs a host's factory reset against fakes and a temporary folder, then looks at what is left.
 * The fixture fills a host that has been in use: secrets, settings, a data folder and a unit file.
 * Its reset() builds the service around those, and the tests call reset() on the result. Steps
 * that would touch the session or end the process are recorded in events, and systemctl commands
 * in the world's journal. The secret store decides whether the reset may go on at all; later
 * failures are only logged.
 */
#include "host_app/host_factory_reset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "host_app/launch_agent_fakes.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/memory_secret_store.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeLaunchAgentWorld;
using testing::TempFolder;

class HostFactoryResetTest : public ::testing::Test {
 protected:
  // Seeds something for each kind of state the reset handles, plus items it must leave alone, so
  // both a missed deletion and an excessive one show up.
  HostFactoryResetTest() : world(std::make_shared<FakeLaunchAgentWorld>()) {
    world->root = folder.path();
    world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = "1";  // the reset of a host the unit started
    // Two items per service show that a whole service is emptied, not just one account. With four
    // services and the foreign item below, the store holds 4 x 2 + 1 = 9 items.
    for (auto service : kFactoryResetSecretServices) {
      store.write(service, "one", std::vector<std::uint8_t>{1});
      store.write(service, "two", std::vector<std::uint8_t>{2});
    }
    store.write("com.example.other", "one", std::vector<std::uint8_t>{3});
    defaults->set(DefaultsValue(true), "tessaran.host.launchAtLogin");
    defaults->set(DefaultsValue(std::string("complete")), "tessaran.onboarding.host.progress");
    defaults->set(DefaultsValue(std::string("cloudflare")), "tessaran.host.iceProvider");
    defaults->set(DefaultsValue(true), "lanDiscoveryEnabled");
    // This setting is expected to survive the reset, unlike the others seeded here.
    defaults->set(DefaultsValue(true), "io.tessaran.streaming.v2.runtimeOverride");
    std::filesystem::create_directories(world->spec().dataDirectory / "tls");
    std::ofstream(world->spec().dataDirectory / "host-identity.json") << "{}";
    std::filesystem::create_directories(world->spec().unitPath.parent_path());
    std::ofstream(world->spec().unitPath) << "[Unit]\n";
  }

  AppResetService reset() {
    return hostAppResetService({
        .loginItem = {.status = [] { return LoginItemStatus::enabled; },
                      .setEnabled =
                          [this](bool enabled) {
                            events.push_back(enabled ? "login item on" : "login item off");
                            return LoginItemStatus::disabled;
                          }},
        .launchAgentManager = testing::fakeLaunchAgentManager(world),
        .defaults = defaults,
        .secretStore = &store,
        .baseDirectoryProvider = [this] { return world->spec().dataDirectory; },
        .buildEnvironment = [] { return BuildEnvironment::appStore; },
        .sleep = [this](std::chrono::milliseconds duration) { events.push_back("sleep " + std::to_string(duration.count())); },
        .terminator = [this] { events.push_back("terminate"); },
    });
  }

  TempFolder folder;
  std::shared_ptr<FakeLaunchAgentWorld> world;
  secrets::MemorySecretStore store;
  std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  // One list shared by the login item, the sleep and the terminator, so that their order can be
  // checked.
  std::vector<std::string> events;
};

TEST_F(HostFactoryResetTest, ReturnsTheHostToItsFirstRunThenTerminates) {
  testing::LogCapture capture;
  reset().reset();
  EXPECT_EQ(store.itemCount(), 1u) << "all four services go, another's item stays";
  // The ICE settings are not just removed: the provider goes from "cloudflare" to "none", and a
  // TTL the fixture never stored appears with its default of 3600.
  EXPECT_THAT(defaults->storedKeys(), ::testing::UnorderedElementsAre("io.tessaran.streaming.v2.runtimeOverride",
                                                                      "tessaran.host.iceProvider",
                                                                      "tessaran.host.cloudflare.ttlSeconds"));
  EXPECT_EQ(defaults->object("tessaran.host.iceProvider"), DefaultsValue(std::string("none")));
  EXPECT_EQ(defaults->object("tessaran.host.cloudflare.ttlSeconds"), DefaultsValue(std::int64_t{3600}));
  EXPECT_FALSE(std::filesystem::exists(world->spec().dataDirectory));
  EXPECT_FALSE(std::filesystem::exists(world->spec().unitPath));
  // The unit's own process disables its unit but does not stop itself mid-reset.
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user disable " +
                                          std::string(HostLaunchAgentManager::kUnitFileName)));
  // Termination comes last, after a pause of 500 ms.
  EXPECT_THAT(events, ElementsAre("login item off", "sleep 500", "terminate"));
  EXPECT_THAT(capture.messages("app-reset"), ElementsAre("factory reset invoked, env=appStore"));
}

// An unusable secret store must stop the reset while the host is still whole; otherwise settings
// and identity would be gone with the secrets left behind.
TEST_F(HostFactoryResetTest, AnUnavailableSecretStoreAbortsBeforeAnythingIsTouched) {
  store.setUnavailable(true);
  EXPECT_THROW(reset().reset(), secrets::SecretStoreError);
  // The store is opened again only so that its contents can be counted.
  store.setUnavailable(false);
  EXPECT_EQ(store.itemCount(), 9u);
  EXPECT_EQ(defaults->object("tessaran.host.launchAtLogin"), DefaultsValue(true));
  EXPECT_TRUE(std::filesystem::exists(world->spec().dataDirectory / "host-identity.json"));
  EXPECT_TRUE(std::filesystem::exists(world->spec().unitPath));
  EXPECT_THAT(world->journal, IsEmpty());
  EXPECT_THAT(events, IsEmpty()) << "no termination";
}

TEST_F(HostFactoryResetTest, LaterFailuresAreLoggedAndTheResetGoesOn) {
  testing::LogCapture capture;
  world->answers["disable"] = {"", "Access denied", 4, false};
  std::filesystem::remove_all(world->spec().dataDirectory);
  // The failed systemctl call must not escape as an exception. Its error text lands in the log
  // ahead of the "factory reset invoked" line.
  reset().reset();
  // No data folder: nothing to say about it.
  EXPECT_THAT(capture.messages("app-reset"),
              ElementsAre("launch agent unregister failed: Access denied", "factory reset invoked, env=appStore"));
  // The same events as in a reset without failures: the host still terminates.
  EXPECT_THAT(events, ElementsAre("login item off", "sleep 500", "terminate"));
}

}  // namespace
}  // namespace tessaran
