// The owner's operations on paired devices and simulators. Each changes the
// pairing store first, then ends what the change no longer allows: streams
// in the registry, control locks, open channels (1008) and, one after
// another, the streams' sessions.

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "host_services/host_http_server.h"

namespace tessaran {

namespace {

bool isCommand(const HostHTTPServer::OpenChannel& channel) { return channel.kind == ChannelKind::command; }

}  // namespace

asio::awaitable<void> HostHTTPServer::revokeClient(std::string clientID) {
  auto revoke = [](std::shared_ptr<HostHTTPServer> self, std::string clientID) -> asio::awaitable<void> {
    co_await self->collaborators_.pairing->revoke(clientID);
    co_await self->disconnectClient(std::move(clientID));
  };
  return asio::co_spawn(strand_, revoke(shared_from_this(), std::move(clientID)), asio::use_awaitable);
}

asio::awaitable<void> HostHTTPServer::disconnectClient(std::string clientID) {
  auto disconnect = [](std::shared_ptr<HostHTTPServer> self, std::string clientID) -> asio::awaitable<void> {
    const auto& given = self->collaborators_;
    std::vector<HostStreamRegistry::Stream> streams;
    if (given.streamRegistry) streams = co_await given.streamRegistry->removeStreamsOfDevice(clientID);
    // Whether or not it streams: a lock left to lapse would keep others out,
    // and an open command socket would renew it.
    if (given.controlLocks) co_await given.controlLocks->releaseAll(clientID);
    self->closeChannels([&clientID](const OpenChannel& channel) { return channel.clientID == clientID; });
    co_await self->stopSessions(std::move(streams));
  };
  return asio::co_spawn(strand_, disconnect(shared_from_this(), std::move(clientID)), asio::use_awaitable);
}

asio::awaitable<void> HostHTTPServer::setSimulatorAccess(HostSimulatorAccess access, std::string udid) {
  auto apply = [](std::shared_ptr<HostHTTPServer> self, HostSimulatorAccess access,
                  std::string udid) -> asio::awaitable<void> {
    const auto& given = self->collaborators_;
    co_await given.pairing->setSimulatorAccess(access, udid);
    if (!access.streamAllowed) {
      std::vector<HostStreamRegistry::Stream> streams;
      if (given.streamRegistry) streams = co_await given.streamRegistry->removeStreams(udid);
      if (!streams.empty() && given.controlLocks) co_await given.controlLocks->removeLock(udid);
      // Every socket that shows the simulator goes, and so does control when
      // it is forbidden too.
      const bool controlAllowed = access.controlAllowed;
      self->closeChannels([&udid, controlAllowed](const OpenChannel& channel) {
        return channel.udid == udid && (!isCommand(channel) || !controlAllowed);
      });
      co_await self->stopSessions(std::move(streams));
    } else if (!access.controlAllowed) {
      self->closeChannels([&udid](const OpenChannel& channel) { return channel.udid == udid && isCommand(channel); });
    }
    if (!access.controlAllowed && given.controlLocks) co_await given.controlLocks->removeLock(udid);
  };
  return asio::co_spawn(strand_, apply(shared_from_this(), access, std::move(udid)), asio::use_awaitable);
}

asio::awaitable<void> HostHTTPServer::stopStreams(std::string udid) { return closeSimulatorStreams(std::move(udid)); }

asio::awaitable<void> HostHTTPServer::closeSimulatorStreams(std::string udid) {
  auto close = [](std::shared_ptr<HostHTTPServer> self, std::string udid) -> asio::awaitable<void> {
    const auto& given = self->collaborators_;
    if (!given.streamRegistry) co_return;
    auto streams = co_await given.streamRegistry->removeStreams(udid);
    // Without viewers the simulator's lock stays.
    if (streams.empty()) co_return;
    if (given.controlLocks) co_await given.controlLocks->removeLock(udid);
    co_await self->stopSessions(std::move(streams));
  };
  return asio::co_spawn(strand_, close(shared_from_this(), std::move(udid)), asio::use_awaitable);
}

asio::awaitable<void> HostHTTPServer::stopSessions(std::vector<HostStreamRegistry::Stream> streams) {
  auto stop = [](std::shared_ptr<HostHTTPServer> self,
                 std::vector<HostStreamRegistry::Stream> streams) -> asio::awaitable<void> {
    if (!self->webRTCManager_) co_return;
    // One after another, never at once.
    for (const auto& stream : streams) co_await self->webRTCManager_->closeSession(stream.id);
  };
  return asio::co_spawn(strand_, stop(shared_from_this(), std::move(streams)), asio::use_awaitable);
}

asio::awaitable<bool> HostHTTPServer::setRole(HostClientRole role, std::string clientID) {
  auto apply = [](std::shared_ptr<HostHTTPServer> self, HostClientRole role,
                  std::string clientID) -> asio::awaitable<bool> {
    const auto& given = self->collaborators_;
    const bool found = co_await given.pairing->setRole(role, clientID);
    if (!found) co_return false;
    if (canControl(role)) co_return true;
    // Control is taken away; the client's streams stay.
    if (given.controlLocks) co_await given.controlLocks->releaseAll(clientID);
    self->closeChannels(
        [&clientID](const OpenChannel& channel) { return channel.clientID == clientID && isCommand(channel); });
    co_return true;
  };
  return asio::co_spawn(strand_, apply(shared_from_this(), role, std::move(clientID)), asio::use_awaitable);
}

asio::awaitable<std::optional<SessionStatsResponse>> HostHTTPServer::sessionStats(std::string sessionID) {
  auto read = [](std::shared_ptr<HostHTTPServer> self,
                 std::string sessionID) -> asio::awaitable<std::optional<SessionStatsResponse>> {
    if (!self->webRTCManager_) co_return std::nullopt;
    co_return co_await self->webRTCManager_->stats(std::move(sessionID));
  };
  return asio::co_spawn(strand_, read(shared_from_this(), std::move(sessionID)), asio::use_awaitable);
}

}  // namespace tessaran
