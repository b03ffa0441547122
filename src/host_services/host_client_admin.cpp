// The owner's operations on paired devices and simulators. Each changes the
// pairing store first, then ends what the change no longer allows: streams
// in the registry, control locks, open channels (1008) and, one after
// another, the streams' sessions.

#include "host_services/host_http_server.h"

namespace tessaran {

namespace {

bool isCommand(const HostHTTPServer::OpenChannel& channel) { return channel.kind == ChannelKind::command; }

}  // namespace

asio::awaitable<void> HostHTTPServer::revokeClient(std::string clientID) {
  return call(&HostHTTPServer::revokeAndDisconnect, std::move(clientID));
}

asio::awaitable<void> HostHTTPServer::disconnectClient(std::string clientID) {
  return call(&HostHTTPServer::endClientAccess, std::move(clientID));
}

asio::awaitable<void> HostHTTPServer::setSimulatorAccess(HostSimulatorAccess access, std::string udid) {
  return call(&HostHTTPServer::applySimulatorAccess, access, std::move(udid));
}

asio::awaitable<void> HostHTTPServer::stopStreams(std::string udid) { return closeSimulatorStreams(std::move(udid)); }

asio::awaitable<void> HostHTTPServer::closeSimulatorStreams(std::string udid) {
  return call(&HostHTTPServer::endSimulatorStreams, std::move(udid));
}

asio::awaitable<void> HostHTTPServer::stopSessions(std::vector<HostStreamRegistry::Stream> streams) {
  return call(&HostHTTPServer::closeSessions, std::move(streams));
}

asio::awaitable<bool> HostHTTPServer::setRole(HostClientRole role, std::string clientID) {
  return call(&HostHTTPServer::applyRole, role, std::move(clientID));
}

asio::awaitable<std::optional<SessionStatsResponse>> HostHTTPServer::sessionStats(std::string sessionID) {
  return call(&HostHTTPServer::readSessionStats, std::move(sessionID));
}

asio::awaitable<void> HostHTTPServer::revokeAndDisconnect(std::string clientID) {
  co_await collaborators_.pairing->revoke(clientID);
  co_await endClientAccess(std::move(clientID));
}

asio::awaitable<void> HostHTTPServer::endClientAccess(std::string clientID) {
  const auto& given = collaborators_;
  std::vector<HostStreamRegistry::Stream> streams;
  if (given.streamRegistry) streams = co_await given.streamRegistry->removeStreamsOfDevice(clientID);
  // Whether or not it streams: a lock left to lapse would keep others out,
  // and an open command socket would renew it.
  if (given.controlLocks) co_await given.controlLocks->releaseAll(clientID);
  closeChannels([&clientID](const OpenChannel& channel) { return channel.clientID == clientID; });
  co_await closeSessions(std::move(streams));
}

asio::awaitable<void> HostHTTPServer::applySimulatorAccess(HostSimulatorAccess access, std::string udid) {
  const auto& given = collaborators_;
  co_await given.pairing->setSimulatorAccess(access, udid);
  if (!access.streamAllowed) {
    std::vector<HostStreamRegistry::Stream> streams;
    if (given.streamRegistry) streams = co_await given.streamRegistry->removeStreams(udid);
    if (!streams.empty() && given.controlLocks) co_await given.controlLocks->removeLock(udid);
    // Every socket that shows the simulator goes, and so does control when
    // it is forbidden too.
    const bool controlAllowed = access.controlAllowed;
    closeChannels([&udid, controlAllowed](const OpenChannel& channel) {
      return channel.udid == udid && (!isCommand(channel) || !controlAllowed);
    });
    co_await closeSessions(std::move(streams));
  } else if (!access.controlAllowed) {
    closeChannels([&udid](const OpenChannel& channel) { return channel.udid == udid && isCommand(channel); });
  }
  if (!access.controlAllowed && given.controlLocks) co_await given.controlLocks->removeLock(udid);
}

asio::awaitable<void> HostHTTPServer::endSimulatorStreams(std::string udid) {
  const auto& given = collaborators_;
  if (!given.streamRegistry) co_return;
  auto streams = co_await given.streamRegistry->removeStreams(udid);
  // Without viewers the simulator's lock stays.
  if (streams.empty()) co_return;
  if (given.controlLocks) co_await given.controlLocks->removeLock(udid);
  co_await closeSessions(std::move(streams));
}

asio::awaitable<void> HostHTTPServer::closeSessions(std::vector<HostStreamRegistry::Stream> streams) {
  if (!webRTCManager_) co_return;
  // One after another, never at once.
  for (const auto& stream : streams) co_await webRTCManager_->closeSession(stream.id);
}

asio::awaitable<bool> HostHTTPServer::applyRole(HostClientRole role, std::string clientID) {
  const auto& given = collaborators_;
  const bool found = co_await given.pairing->setRole(role, clientID);
  if (!found) co_return false;
  if (canControl(role)) co_return true;
  // Control is taken away; the client's streams stay.
  if (given.controlLocks) co_await given.controlLocks->releaseAll(clientID);
  closeChannels([&clientID](const OpenChannel& channel) { return channel.clientID == clientID && isCommand(channel); });
  co_return true;
}

asio::awaitable<std::optional<SessionStatsResponse>> HostHTTPServer::readSessionStats(std::string sessionID) {
  if (!webRTCManager_) co_return std::nullopt;
  co_return co_await webRTCManager_->stats(std::move(sessionID));
}

}  // namespace tessaran
