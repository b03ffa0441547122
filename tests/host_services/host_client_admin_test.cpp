// The owner's operations over the real pairing store, stream registry and
// control locks, with a recording session manager: what each one ends, and
// in which order (store, registry, locks, then the sessions one by one).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "host_core/host_control_lock_manager.h"
#include "host_core/pairing_records.h"
#include "host_services/host_http_server.h"
#include "host_services/support/device_ids.h"
#include "host_services/support/recording_sessions.h"
#include "host_services/support/server_fixture.h"

namespace tessaran {
namespace {

using testing::U;
using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

const std::string V = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
const std::string W = "9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A";

// What the owner does, given the server and the clients' ids by name.
using Operation = std::function<asio::awaitable<void>(HostHTTPServer&, std::map<std::string, std::string>)>;

struct AdminCase {
  const char* name;
  Operation operation;
  // What stays afterwards. Streams are named client + simulator ("aU"), lock
  // holders by client name; every other stream's session was closed.
  std::set<std::string> streams;
  std::map<std::string, std::string> locks;
  // Clients still paired.
  std::set<std::string> paired = {"a", "b", "c"};
};

// Before every case: a streams U and V, b streams U; a holds U's lock, b V's,
// and c, without a stream, W's.
class ClientAdmin : public testing::ServerTest, public ::testing::WithParamInterface<AdminCase> {
 protected:
  ClientAdmin() {
    for (const char* name : {"a", "b", "c"}) ids[name] = clientID(pairClient());
    auto parts = collaborators();
    parts.controlLocks = locks;
    parts.webRTCManager = sessions;
    server = HostHTTPServer::create(executor(), std::move(parts), settings());
    for (const auto& [name, client, udid] : {std::tuple{"aU", "a", U}, {"aV", "a", V}, {"bU", "b", U}}) {
      streamNames[run(registry->registerStream(udid, "webrtc", ids[client])).id] = name;
    }
    for (const auto& [client, udid] : {std::pair{"a", U}, {"b", V}, {"c", W}}) {
      EXPECT_TRUE(run(locks->acquire(udid, ids[client])));
    }
  }

  std::set<std::string> streamsLeft() {
    std::set<std::string> names;
    for (const auto& stream : run(registry->allStreams())) names.insert(streamNames.at(stream.id));
    return names;
  }
  std::map<std::string, std::string> lockHolders() {
    std::map<std::string, std::string> holders;
    for (const auto& [udid, owner] : run(locks->lockOwners())) {
      for (const auto& [name, id] : ids) {
        if (id == owner) holders[udid == U ? "U" : udid == V ? "V" : "W"] = name;
      }
    }
    return holders;
  }
  std::set<std::string> pairedClients() {
    std::set<std::string> names;
    for (const auto& summary : run(pairing->pairedClientSummaries())) {
      for (const auto& [name, id] : ids) {
        if (id == summary.id) names.insert(name);
      }
    }
    return names;
  }

  std::shared_ptr<HostControlLockManager> locks = HostControlLockManager::create(executor(), clock.source(), 30s);
  std::shared_ptr<testing::RecordingSessions> sessions = std::make_shared<testing::RecordingSessions>();
  std::shared_ptr<HostHTTPServer> server;
  std::map<std::string, std::string> ids;          // client name -> client id
  std::map<std::string, std::string> streamNames;  // stream id -> "aU"
};

TEST_P(ClientAdmin, EndsWhatTheChangeNoLongerAllowsInOrder) {
  const auto& testCase = GetParam();
  const std::set<std::string> allStreams = {"aU", "aV", "bU"};
  std::set<std::string> ended;
  for (const auto& name : allStreams) {
    if (!testCase.streams.contains(name)) ended.insert(name);
  }
  // Each session closes after the store, the registry and the locks have
  // changed: by then all of them already look as they will at the end.
  struct Seen {
    std::set<std::string> streams;
    std::map<std::string, std::string> locks;
    std::set<std::string> paired;
  };
  std::vector<Seen> seenAtClose;
  std::mutex seenMutex;
  sessions->beforeClose = [&](std::string) -> asio::awaitable<void> {
    Seen seen;
    for (const auto& stream : co_await registry->allStreams()) seen.streams.insert(streamNames.at(stream.id));
    for (const auto& [udid, owner] : co_await locks->lockOwners()) {
      for (const auto& [name, id] : ids) {
        if (id == owner) seen.locks[udid == U ? "U" : udid == V ? "V" : "W"] = name;
      }
    }
    for (const auto& summary : co_await pairing->pairedClientSummaries()) {
      for (const auto& [name, id] : ids) {
        if (id == summary.id) seen.paired.insert(name);
      }
    }
    std::lock_guard lock(seenMutex);
    seenAtClose.push_back(std::move(seen));
  };

  run(testCase.operation(*server, ids));

  EXPECT_EQ(streamsLeft(), testCase.streams);
  EXPECT_EQ(lockHolders(), testCase.locks);
  EXPECT_EQ(pairedClients(), testCase.paired);
  std::vector<std::string> closedNames;
  for (const auto& id : sessions->closed()) closedNames.push_back(streamNames.at(id));
  EXPECT_THAT(closedNames, UnorderedElementsAreArray(ended));
  EXPECT_LE(sessions->mostClosesAtOnce(), 1);
  for (const auto& seen : seenAtClose) {
    EXPECT_EQ(seen.streams, testCase.streams);
    EXPECT_EQ(seen.locks, testCase.locks);
    EXPECT_EQ(seen.paired, testCase.paired);
  }
}

Operation revoke(std::string client) {
  return [client](HostHTTPServer& server, std::map<std::string, std::string> ids) {
    return server.revokeClient(ids.at(client));
  };
}
Operation role(HostClientRole role, std::string client, bool found = true) {
  return [role, client, found](HostHTTPServer& server, std::map<std::string, std::string> ids) -> asio::awaitable<void> {
    const auto id = ids.contains(client) ? ids.at(client) : client;
    EXPECT_EQ(co_await server.setRole(role, id), found);
  };
}
Operation access(bool stream, bool control, std::string udid) {
  return [stream, control, udid](HostHTTPServer& server, std::map<std::string, std::string>) {
    return server.setSimulatorAccess(HostSimulatorAccess{stream, control}, udid);
  };
}
Operation stopStreams(std::string udid) {
  return [udid](HostHTTPServer& server, std::map<std::string, std::string>) { return server.stopStreams(udid); };
}

const std::map<std::string, std::string> kAllLocks = {{"U", "a"}, {"V", "b"}, {"W", "c"}};

INSTANTIATE_TEST_SUITE_P(
    Operations, ClientAdmin,
    ::testing::Values(
        AdminCase{"RevokeAStreamingClient", revoke("a"), {"bU"}, {{"V", "b"}, {"W", "c"}}, {"b", "c"}},
        // A revoked client's lock goes even without a stream: left to lapse it
        // would keep everyone else out, renewed by an open command socket.
        AdminCase{"RevokeAClientWithOnlyALock", revoke("c"), {"aU", "aV", "bU"}, {{"U", "a"}, {"V", "b"}}, {"a", "b"}},
        AdminCase{"DemoteToViewer", role(HostClientRole::viewer, "a"), {"aU", "aV", "bU"}, {{"V", "b"}, {"W", "c"}}},
        AdminCase{"PromoteToAdmin", role(HostClientRole::admin, "b"), {"aU", "aV", "bU"}, kAllLocks},
        AdminCase{"KeepController", role(HostClientRole::controller, "a"), {"aU", "aV", "bU"}, kAllLocks},
        AdminCase{"UnknownClient", role(HostClientRole::viewer, "nobody", false), {"aU", "aV", "bU"}, kAllLocks},
        AdminCase{"ForbidStreamingWithViewers", access(false, true, U), {"aV"}, {{"V", "b"}, {"W", "c"}}},
        AdminCase{"ForbidBothWithoutViewers", access(false, false, W), {"aU", "aV", "bU"}, {{"U", "a"}, {"V", "b"}}},
        AdminCase{"ForbidStreamingWithoutViewers", access(false, true, W), {"aU", "aV", "bU"}, kAllLocks},
        AdminCase{"ForbidOnlyControl", access(true, false, U), {"aU", "aV", "bU"}, {{"V", "b"}, {"W", "c"}}},
        AdminCase{"AllowBoth", access(true, true, U), {"aU", "aV", "bU"}, kAllLocks},
        AdminCase{"StopViewersOfASimulatorWithout", stopStreams(W), {"aU", "aV", "bU"}, kAllLocks},
        AdminCase{"StopViewersOfASimulator", stopStreams(V), {"aU", "bU"}, {{"U", "a"}, {"W", "c"}}}),
    [](const ::testing::TestParamInfo<AdminCase>& info) { return std::string(info.param.name); });

TEST_F(ClientAdmin, StoresAccessAndRolesAndReadsSessionStatistics) {
  run(server->setSimulatorAccess(HostSimulatorAccess{false, true}, U));
  EXPECT_EQ(run(pairing->simulatorAccess(U)), (HostSimulatorAccess{false, true}));
  ASSERT_TRUE(run(server->setRole(HostClientRole::viewer, ids["b"])));
  for (const auto& summary : run(pairing->pairedClientSummaries())) {
    if (summary.id == ids["b"]) {
      EXPECT_EQ(summary.role, HostClientRole::viewer);
    }
  }

  sessions->sessionsWithStats = {"S1"};
  EXPECT_EQ(run(server->sessionStats("S1"))->sessionId, "S1");
  EXPECT_EQ(run(server->sessionStats("unknown")), std::nullopt);
  // Without a session manager there are no statistics, and closing sessions does nothing.
  auto bare = HostHTTPServer::create(executor(), collaborators(), settings());
  EXPECT_EQ(run(bare->sessionStats("S1")), std::nullopt);
  run(bare->stopSessions(run(registry->allStreams())));
}

}  // namespace
}  // namespace tessaran
