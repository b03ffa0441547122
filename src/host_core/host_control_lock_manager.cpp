/*
 * Keeps at most one lock per udid, each tying a generated token to an owner and expiring after a
 * period without activity. The awaitable methods run their work on one strand, which is what
 * protects the shared map. No timer removes expired locks: they go when a validation or a listing
 * meets them, or are replaced by a new acquisition. Acquiring again as the same owner, or
 * validating successfully, restarts the period.
 */
#include "host_core/host_control_lock_manager.h"

#include <asio/strand.hpp>

#include "base/crypto/crypto.h"
#include "models/bearer_token.h"

namespace tessaran {

std::optional<std::string> HostControlLockManager::defaultTokenGenerator() {
  try {
    return BearerToken::generate(24);
  } catch (const BearerTokenGenerationError&) {
    // Only this failure turns into an empty result, which refuses the grant; other exceptions pass
    // through.
    return std::nullopt;
  }
}

std::shared_ptr<HostControlLockManager> HostControlLockManager::create(asio::any_io_executor executor,
                                                                       ContinuousNow clock,
                                                                       std::chrono::nanoseconds timeout,
                                                                       TokenGenerator makeToken) {
  return std::shared_ptr<HostControlLockManager>(
      new HostControlLockManager(std::move(executor), std::move(clock), timeout, std::move(makeToken)));
}

// The lease told to clients is cut to whole milliseconds, while expiry uses the full timeout:
// 1,500,000 ns is reported as 1 ms.
HostControlLockManager::HostControlLockManager(asio::any_io_executor executor, ContinuousNow clock,
                                               std::chrono::nanoseconds timeout, TokenGenerator makeToken)
    : strand_(asio::make_strand(std::move(executor))),
      clock_(std::move(clock)),
      timeout_(timeout),
      leaseMs_(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()),
      makeToken_(std::move(makeToken)) {}

bool HostControlLockManager::isExpired(const LockState& lock, ContinuousClock::time_point now) const {
  // The comparison is strict, so a lock idle for exactly the timeout is still in force.
  return now - lock.lastActivity > timeout_;
}

std::optional<HostControlLockManager::Grant> HostControlLockManager::grantLock(const std::string& udid,
                                                                               const std::string& ownerToken,
                                                                               ContinuousClock::time_point now) {
  // An empty generator counts as a failed one.
  auto token = makeToken_ ? makeToken_() : std::nullopt;
  // Without a token nothing changes: an expired lock that was to be replaced stays.
  if (!token) return std::nullopt;
  // Inserts a new entry or overwrites an expired one, so the earlier token stops validating.
  locks_[udid] = LockState{*token, ownerToken, now};
  return Grant{*token, leaseMs_};
}

std::optional<HostControlLockManager::Grant> HostControlLockManager::acquireNow(const std::string& udid,
                                                                                const std::string& ownerToken) {
  auto now = clock_();
  auto it = locks_.find(udid);
  // After expiry the former owner has no priority: whoever asks first gets the lock, with a fresh
  // token.
  if (it == locks_.end() || isExpired(it->second, now)) return grantLock(udid, ownerToken, now);
  // A repeated request by the holder renews the lock and returns the same token, so copies already
  // in use stay valid.
  if (crypto::constantTimeEquals(it->second.ownerToken, ownerToken)) {
    it->second.lastActivity = now;
    return Grant{it->second.token, leaseMs_};
  }
  // Another owner holds a live lock. The caller sees the same empty result as when no token could
  // be made.
  return std::nullopt;
}

bool HostControlLockManager::validateNow(const std::string& udid, const std::string& token,
                                         const std::string& ownerToken) {
  auto it = locks_.find(udid);
  if (it == locks_.end()) return false;
  auto now = clock_();
  // Checked before the tokens, so even the right pair cannot revive an expired lock; the holder
  // has to acquire again.
  if (isExpired(it->second, now)) {
    locks_.erase(it);
    return false;
  }
  // Both comparisons always run, so the time taken says nothing about which failed.
  bool tokenMatches = crypto::constantTimeEquals(it->second.token, token);
  bool ownerMatches = crypto::constantTimeEquals(it->second.ownerToken, ownerToken);
  if (!(tokenMatches && ownerMatches)) return false;
  // Reached only when both match, so failed attempts do not prolong someone else's lock.
  it->second.lastActivity = now;
  return true;
}

std::map<std::string, std::string> HostControlLockManager::pruneAndListOwners() {
  auto now = clock_();
  std::map<std::string, std::string> owners;
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (isExpired(it->second, now)) {
      // erase() returns the following entry, which keeps the iterator valid while the map shrinks.
      it = locks_.erase(it);
    } else {
      owners.emplace(it->first, it->second.ownerToken);
      ++it;
    }
  }
  return owners;
}

asio::awaitable<std::optional<HostControlLockManager::Grant>> HostControlLockManager::acquire(std::string udid,
                                                                                              std::string ownerToken) {
  // The strings move into the closure, and the shared self keeps the manager alive until the
  // strand has run it.
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid), ownerToken = std::move(ownerToken)] {
    return self->acquireNow(udid, ownerToken);
  });
}

asio::awaitable<bool> HostControlLockManager::validate(std::string udid, std::string token, std::string ownerToken) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid), token = std::move(token),
                               ownerToken = std::move(ownerToken)] {
    return self->validateNow(udid, token, ownerToken);
  });
}

asio::awaitable<void> HostControlLockManager::release(std::string udid, std::string ownerToken) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid), ownerToken = std::move(ownerToken)] {
    auto it = self->locks_.find(udid);
    // A missing lock or a different owner leaves the map unchanged without telling the caller.
    // Expiry is not checked, so an owner can also release a lock that has run out.
    if (it != self->locks_.end() && crypto::constantTimeEquals(it->second.ownerToken, ownerToken)) {
      self->locks_.erase(it);
    }
  });
}

asio::awaitable<std::vector<std::string>> HostControlLockManager::releaseAll(std::string ownerToken) {
  return runOnStrand(strand_, [self = shared_from_this(), ownerToken = std::move(ownerToken)] {
    std::vector<std::string> removed;
    for (auto it = self->locks_.begin(); it != self->locks_.end();) {
      // Expired locks not yet pruned are removed too, and their udids appear in the result.
      if (crypto::constantTimeEquals(it->second.ownerToken, ownerToken)) {
        removed.push_back(it->first);
        it = self->locks_.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  });
}

asio::awaitable<void> HostControlLockManager::removeLock(std::string udid) {
  // Asks for no owner token, so it drops the lock whoever holds it; an unknown udid changes
  // nothing.
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] { self->locks_.erase(udid); });
}

asio::awaitable<std::set<std::string>> HostControlLockManager::lockedUDIDs() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    std::set<std::string> udids;
    // Listing also prunes: expired locks leave the map here and are not reported.
    for (auto& [udid, owner] : self->pruneAndListOwners()) udids.insert(udid);
    return udids;
  });
}

asio::awaitable<std::map<std::string, std::string>> HostControlLockManager::lockOwners() {
  // The result maps each udid to its owner token, not to the lock's own token.
  return runOnStrand(strand_, [self = shared_from_this()] { return self->pruneAndListOwners(); });
}

}  // namespace tessaran
