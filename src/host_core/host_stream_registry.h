// host_stream_registry.h: the book of active viewer streams.
//
// One entry per streaming session a paired device created for a simulator.
// It holds records only and starts or stops nothing; the session manager owns
// the sessions and the server keeps the two in step. Entries never expire.
//
// `deviceToken` names the session's owner by the paired client's non-secret id
// (hex SHA-256 of its bearer token), so that streams can be listed and logged.
//
// Actor: every operation runs on the registry's strand; call it from any executor.
//   auto stream = co_await registry->registerStream(udid, "webrtc", clientID);
//   bool removedByMe = co_await registry->unregister(stream.id);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "base/json/json_fwd.h"

namespace tessaran {

class HostStreamRegistry : public std::enable_shared_from_this<HostStreamRegistry> {
 public:
  struct Stream {
    std::string id;  // upper-case UUID; also the streaming session's id
    std::string udid;
    std::string mode;
    Date createdAt;
    std::string deviceToken;
    bool operator==(const Stream&) const = default;
  };

  static std::shared_ptr<HostStreamRegistry> create(asio::any_io_executor executor,
                                                    WallNow wallClock = std::chrono::system_clock::now);

  // `register` is a C++ keyword.
  asio::awaitable<Stream> registerStream(std::string udid, std::string mode, std::string deviceToken);
  asio::awaitable<std::vector<Stream>> removeStreams(std::string udid);
  asio::awaitable<std::vector<Stream>> removeStreamsOfDevice(std::string deviceToken);
  asio::awaitable<std::vector<Stream>> removeStreams(std::string udid, std::string deviceToken);
  asio::awaitable<bool> unregister(std::string id);
  asio::awaitable<std::optional<Stream>> stream(std::string id);
  asio::awaitable<std::vector<Stream>> allStreams();
  asio::awaitable<std::set<std::string>> activeUDIDs();
  asio::awaitable<std::size_t> viewerCount(std::string udid);
  asio::awaitable<std::map<std::string, std::size_t>> viewerCounts();
  asio::awaitable<std::optional<Stream>> removeStream(std::string id);

 private:
  HostStreamRegistry(asio::any_io_executor executor, WallNow wallClock);

  // strand_ only, below.
  std::optional<Stream> removeNow(const std::string& id);
  template <class Predicate>
  std::vector<Stream> removeWhere(Predicate matches);

  Strand strand_;
  WallNow wallClock_;
  std::map<std::string, Stream> streamsByID_;                   // strand_ only
  std::map<std::string, std::set<std::string>> streamIDsByUDID_;  // strand_ only; never an empty set
};

}  // namespace tessaran
