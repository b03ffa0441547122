// host_pairing_store.h: the host's one authority on pairing.
//
// Issues the six-digit pairing code the owner shows, turns a correct code
// into a paired client with a fresh bearer token, validates tokens (sliding a
// token's expiry forward when it is used inside its renewal window), and keeps
// roles, per-simulator access switches and the pairing switch across restarts
// in the encrypted state file (HostPairingPersistence).
//
// Secrets stay inside: tokens and codes are compared in constant time, a
// client is looked up by the SHA-256 of the presented token, and everything
// the store hands out about a client names it by clientID(token) (lower-case
// hex SHA-256), never by its token. The token itself leaves the store only in
// the pairing response.
//
// Guessing is bounded: after kMaxFailedCodeAttempts wrong codes the current
// code is replaced by a new one (and a pairing session is dropped), and then
// no code at all is checked for a pause: 1 s after the first replacement,
// doubling at each further one up to kMaxPairingPause. An attempt during the
// pause fails exactly as a wrong code does. A pairing, or kPairingPauseReset
// without a failed attempt, starts the pauses again from 1 s. With six
// digits that puts the expected time to guess a code, at any rate of
// requests, above two years. When the random source fails no code is issued
// at all (isPairingCodeUnavailable()).
//
// Nothing it could not read is replaced: when the state file's key item is
// missing or damaged (PersistenceStatus::keyUnreadable, loadTrouble() says
// where), nothing is saved and pairing is held until a start finds the key
// again or no state file.
//
// Actor: every operation runs on the store's strand without suspending, so
// each one is atomic, the save it performs included. Call from any executor.
//
//   auto store = HostPairingStore::create(executor, {.hostID = identity.hostID});
//   auto code = co_await store->currentPairingCode();
//   auto reply = co_await store->pair(request, fingerprint);        // throws HostPairingError
//   bool ok = co_await store->canControl(bearerToken, udid);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "host_core/host_pairing_persistence.h"
#include "host_core/pairing_records.h"
#include "logging/log.h"
#include "models/pairing_messages.h"

namespace tessaran {

class HostPairingStore : public std::enable_shared_from_this<HostPairingStore> {
 public:
  // A candidate code; nothing when it cannot be made.
  using CodeGenerator = std::function<std::optional<std::string>()>;

  static constexpr int kMaxFailedCodeAttempts = 5;
  static constexpr std::chrono::seconds kFirstPairingPause{1};
  static constexpr std::chrono::seconds kMaxPairingPause{15 * 60};
  static constexpr std::chrono::seconds kPairingPauseReset{60 * 60};

  // Where the pairing state lives this run.
  enum class PersistenceStatus {
    inMemory,       // built without a host id: nothing is ever written
    active,         // loaded (or nothing to load) and saving
    unavailable,    // the state could not be read for now; nothing is saved this run
    // Paired devices are kept in a file whose key item is missing or
    // damaged: nothing is saved, and pairing is refused (HostPairingHeldError)
    // this run. The owner restores the item, or moves the file away to pair
    // every device anew, and starts the host again.
    keyUnreadable,
  };

  struct Options {
    std::optional<std::string> hostID;
    double sessionTTL = 600;
    double authTokenTTL = 2'592'000;
    std::optional<double> authTokenRenewalWindow;
    CodeGenerator codeGenerator = defaultCodeGenerator;
    WallNow now = [] { return std::chrono::system_clock::now(); };
    // Times the pause after repeated wrong codes, which a change of the wall
    // clock must neither lengthen nor cut short.
    ContinuousNow clock = ContinuousClock::now;
    // Replaces the file in the data folder on the process's secret store.
    std::optional<HostPairingPersistence> persistence;
    // Receives the persistence's log lines.
    HostPairingPersistence::ErrorReporter reportError;
  };

  // Builds and loads the store (synchronously, before it is handed out).
  static std::shared_ptr<HostPairingStore> create(asio::any_io_executor executor, Options options);

  // Six digits, uniform over 000000...999999, from the secure random source.
  static std::optional<std::string> defaultCodeGenerator();
  // "pairing-state-" + host id + ".json" in the host's data folder.
  static std::filesystem::path stateFileURL(const std::string& hostID);

  // Pairing code and switch.
  asio::awaitable<std::optional<std::string>> currentPairingCode();
  asio::awaitable<std::optional<std::string>> rotatePairingCode();
  asio::awaitable<void> setPairingEnabled(bool enabled);
  asio::awaitable<bool> isPairingEnabled();
  asio::awaitable<bool> isPairingCodeUnavailable();
  // While pairing is on and paused after repeated wrong codes: the wall time
  // at which the pause ends, for the owner to see; else nothing.
  asio::awaitable<std::optional<Date>> pairingPausedUntil();
  asio::awaitable<PersistenceStatus> persistenceStatus();
  // What the load met when it could not read a state file that is there
  // (see HostPairingPersistence); fixed once the store is built.
  const std::optional<HostPairingPersistence::LoadResult::Trouble>& loadTrouble() const noexcept { return loadTrouble_; }

  // Pairing by code: throws HostPairingError, HostPairingHeldError, or BearerTokenGenerationError.
  asio::awaitable<PairResponse> pair(PairRequest request, std::optional<std::string> serverCertificateFingerprint);

  // Two-step pairing by session.
  asio::awaitable<std::vector<PairingSessionSummary>> pairingSessionSummaries();
  asio::awaitable<PairingStartResponse> startPairingSession(PairingStartRequest request);
  asio::awaitable<PairingConfirmResponse> confirmPairingSession(PairingConfirmRequest request);

  // Token checks, by the bearer token a request carries.
  asio::awaitable<std::optional<PairedClient>> validatedClient(std::optional<std::string> token);
  asio::awaitable<bool> isAuthorized(std::optional<std::string> token);
  asio::awaitable<bool> canStream(std::optional<std::string> token, std::string udid);
  asio::awaitable<bool> canControl(std::optional<std::string> token, std::string udid);
  asio::awaitable<bool> isAdmin(std::optional<std::string> token);
  asio::awaitable<std::optional<std::string>> deviceName(std::optional<std::string> token);
  asio::awaitable<std::optional<HostClientRole>> role(std::optional<std::string> token);
  // The non-secret id of a valid token's client.
  asio::awaitable<std::optional<std::string>> clientID(std::optional<std::string> token);

  // The owner's operations, by client id (PairedClientSummary::id).
  asio::awaitable<bool> setRole(HostClientRole role, std::string clientID);
  asio::awaitable<bool> revoke(std::string clientID);
  asio::awaitable<std::vector<PairedClientSummary>> pairedClientSummaries();
  asio::awaitable<std::size_t> pairedClientCount();
  asio::awaitable<HostSimulatorAccess> simulatorAccess(std::string udid);
  asio::awaitable<void> setSimulatorAccess(HostSimulatorAccess access, std::string udid);
  asio::awaitable<void> pruneExpiredClients();

 private:
  HostPairingStore(asio::any_io_executor executor, Options options);
  void load();

  // strand_ only, below.
  std::optional<std::string> issuePairingCode();
  void storeNewCode();
  void expirePairingCodeIfNeeded(Date now);
  // A failed attempt by code at `now`: counted, and at the limit the code is
  // replaced and the next pause begins. Throws invalidCode.
  [[noreturn]] void refuseCode(ContinuousClock::time_point now);
  std::optional<Date> pairingPausedUntilNow();
  std::optional<std::string> currentPairingCodeNow();
  std::optional<std::string> rotatePairingCodeNow();
  void setPairingEnabledNow(bool enabled);
  PairResponse pairNow(const PairRequest& request, const std::optional<std::string>& fingerprint);
  void pruneSessions(Date now);
  std::vector<PairingSessionSummary> sessionSummariesNow();
  PairingStartResponse startSessionNow(const PairingStartRequest& request);
  PairingConfirmResponse confirmSessionNow(const PairingConfirmRequest& request);
  PairedClient makeClient(std::string clientPublicKey, ClientDeviceInfo deviceInfo, Date now);
  std::optional<PairedClient> validatedClientNow(const std::optional<std::string>& token);
  bool canControlNow(const std::optional<std::string>& token, const std::string& udid);
  bool setRoleNow(HostClientRole role, const std::string& id);
  bool revokeNow(const std::string& id);
  std::vector<PairedClientSummary> summariesNow();
  bool pruneExpiredClientsNow(Date now);
  void save();

  Strand strand_;
  std::chrono::duration<double> sessionTTL_;
  std::chrono::duration<double> authTokenTTL_;
  std::chrono::duration<double> authTokenRenewalWindow_;
  CodeGenerator codeGenerator_;
  WallNow now_;
  ContinuousNow clock_;
  std::optional<HostPairingPersistence> persistence_;
  PersistenceStatus persistenceStatus_ = PersistenceStatus::inMemory;
  std::optional<HostPairingPersistence::LoadResult::Trouble> loadTrouble_;  // set by load(), then fixed

  std::map<std::string, PairingSession> sessions_;     // strand_ only; by session id
  std::map<std::string, int> sessionFailures_;          // strand_ only; by session id
  std::map<std::string, PairedClient> clients_;        // strand_ only; by clientID(authToken)
  std::optional<std::string> pairingCode_;             // strand_ only
  std::optional<Date> pairingCodeIssuedAt_;            // strand_ only
  int failedCodeAttempts_ = 0;                         // strand_ only
  // Codes replaced after wrong guesses since the last pairing or quiet hour.
  int codesReplacedInARow_ = 0;                        // strand_ only
  std::optional<ContinuousClock::time_point> lastFailedAttempt_;  // strand_ only
  std::optional<ContinuousClock::time_point> pauseEnd_;          // strand_ only
  std::optional<Date> pauseEndShown_;                  // strand_ only; pauseEnd_ on the wall clock
  bool codeUnavailable_ = false;                       // strand_ only
  bool pairingEnabled_ = true;                         // strand_ only
  std::map<std::string, HostSimulatorAccess> simulatorAccess_;  // strand_ only
  Log log_{"pairing"};
};

}  // namespace tessaran
