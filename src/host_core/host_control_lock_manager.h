// host_control_lock_manager.h: at most one control lock per simulator.
//
// A lock belongs to one owner and is named by a random lock token that the
// owner presents with every command. It has no fixed expiry: it lapses after
// being idle for longer than the time-out (at exactly the time-out it is still
// live), and every successful use renews it. Nothing is persisted.
//
// Owners are identified by the paired client's non-secret id (the hex SHA-256
// of its bearer token), so that the owners this manager reports can be shown
// and logged without revealing a credential.
//
// Actor: every operation runs on the manager's strand and completes without
// suspending; call it from any executor.
//   auto grant = co_await locks->acquire(udid, clientID);   // nullopt: held by another
//   bool ok = co_await locks->validate(udid, lockToken, clientID);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/strand_actor.h"
#include "base/clock/clock.h"

namespace tessaran {

class HostControlLockManager : public std::enable_shared_from_this<HostControlLockManager> {
 public:
  struct LockState {
    std::string token;
    std::string ownerToken;
    ContinuousClock::time_point lastActivity;
  };

  struct Grant {
    std::string token;
    // Always the full time-out in milliseconds, never the time remaining.
    std::int64_t expiresInMs = 0;
    bool operator==(const Grant&) const = default;
  };

  // Makes a fresh lock token, or nothing when the random source fails.
  using TokenGenerator = std::function<std::optional<std::string>()>;

  // 24 secure random bytes as a bearer token: 32 characters of base64url.
  static std::optional<std::string> defaultTokenGenerator();

  static std::shared_ptr<HostControlLockManager> create(asio::any_io_executor executor, ContinuousNow clock,
                                                        std::chrono::nanoseconds timeout,
                                                        TokenGenerator makeToken = defaultTokenGenerator);

  asio::awaitable<std::optional<Grant>> acquire(std::string udid, std::string ownerToken);
  asio::awaitable<bool> validate(std::string udid, std::string token, std::string ownerToken);
  asio::awaitable<void> release(std::string udid, std::string ownerToken);
  asio::awaitable<std::vector<std::string>> releaseAll(std::string ownerToken);
  asio::awaitable<void> removeLock(std::string udid);
  asio::awaitable<std::set<std::string>> lockedUDIDs();
  asio::awaitable<std::map<std::string, std::string>> lockOwners();

 private:
  HostControlLockManager(asio::any_io_executor executor, ContinuousNow clock, std::chrono::nanoseconds timeout,
                         TokenGenerator makeToken);

  // strand_ only, below.
  std::optional<Grant> acquireNow(const std::string& udid, const std::string& ownerToken);
  std::optional<Grant> grantLock(const std::string& udid, const std::string& ownerToken,
                                 ContinuousClock::time_point now);
  bool validateNow(const std::string& udid, const std::string& token, const std::string& ownerToken);
  bool isExpired(const LockState& lock, ContinuousClock::time_point now) const;
  std::map<std::string, std::string> pruneAndListOwners();

  Strand strand_;
  ContinuousNow clock_;
  std::chrono::nanoseconds timeout_;
  std::int64_t leaseMs_;
  TokenGenerator makeToken_;
  std::map<std::string, LockState> locks_;  // strand_ only
};

}  // namespace tessaran
