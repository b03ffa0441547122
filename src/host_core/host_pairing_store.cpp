/*
 * Pairs client devices with this host, either by one shared code or by a session with its own
 * code, and then answers whether a bearer token may stream, control or administer. Paired clients
 * are held in memory by a digest of their token, and changes to them, to simulator access or to
 * the pairing switch rewrite the whole persisted state. The methods ending in Now hold the logic
 * and take no lock; the awaitable methods at the end run them on one strand, which is what keeps
 * the shared maps and counters consistent. The stored state is loaded once, at creation, and the
 * outcome decides whether this run may save and whether new pairings are accepted.
 */
#include "host_core/host_pairing_store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/crypto/crypto.h"
#include "host_core/host_data_folder.h"
#include "host_core/reference_date.h"
#include "models/bearer_token.h"
#include "models/pairing_input_security.h"

namespace tessaran {
namespace {

constexpr double kDefaultRenewalCap = 43'200;  // 12 hours

// Issued and submitted codes both pass through this function, so they are compared in the same
// form. An absent code, or one the sanitizer rejects, comes back empty, and callers treat that as
// no code.
std::optional<std::string> normalizedCode(const std::optional<std::string>& text) {
  return PairingInputSecurity::sanitizePairingCode(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::optional<std::string> randomSixDigitCode() {
  // Rejection sampling over 32-bit draws keeps every code equally likely.
  constexpr std::uint32_t kRange = 1'000'000;
  // The largest multiple of 1,000,000 within 32 bits: 4,294,967,295 % 1,000,000 is 967,295, so the
  // limit is 4,294,000,000. Draws below it cover each code exactly 4,294 times; without the
  // cut-off, codes up to 967295 would come up slightly more often.
  constexpr std::uint32_t kLimit = 0xffffffffu - (0xffffffffu % kRange);
  // A draw is rejected about once in 4,400 times, so 64 rejections in a row practically do not
  // happen; the bound only guarantees that the loop ends.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto bytes = crypto::randomBytes(4);
    // Without random bytes there is no code. The caller gets nothing, not a predictable value.
    if (!bytes) return std::nullopt;
    std::uint32_t value = (std::uint32_t{(*bytes)[0]} << 24) | (std::uint32_t{(*bytes)[1]} << 16) |
                          (std::uint32_t{(*bytes)[2]} << 8) | (*bytes)[3];
    if (value >= kLimit) continue;
    char text[8];
    // Zero padding keeps six digits: a draw of 1,000,042 gives 42 and is shown as "000042". The
    // buffer needs seven bytes, counting the terminator.
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % kRange));
    return std::string(text);
  }
  return std::nullopt;
}

// The comparison time does not depend on where the codes differ, so a reply's timing does not show
// how much of a guess was right.
bool sameCode(const std::string& submitted, const std::string& expected) {
  return crypto::constantTimeEquals(submitted, expected);
}

}  // namespace

std::optional<std::string> HostPairingStore::defaultCodeGenerator() { return randomSixDigitCode(); }

std::filesystem::path HostPairingStore::stateFileURL(const std::string& hostID) {
  return hostBaseDirectory() / ("pairing-state-" + hostID + ".json");
}

// Loading happens before the pointer is handed out, so nothing can be running on the strand yet
// and load() may touch the members directly. The store must be owned by a shared_ptr, because the
// strand wrappers call shared_from_this().
std::shared_ptr<HostPairingStore> HostPairingStore::create(asio::any_io_executor executor, Options options) {
  std::shared_ptr<HostPairingStore> store(new HostPairingStore(std::move(executor), std::move(options)));
  store->load();
  return store;
}

HostPairingStore::HostPairingStore(asio::any_io_executor executor, Options options)
    : strand_(asio::make_strand(executor)),
      sessionTTL_(options.sessionTTL),
      codeGenerator_(std::move(options.codeGenerator)),
      now_(std::move(options.now)),
      clock_(std::move(options.clock)) {
  // NaN has to be caught first, since std::max would not reliably replace it. Any lifetime below
  // one second, zero and negative ones included, becomes one second.
  const double ttl = std::isnan(options.authTokenTTL) ? 1.0 : std::max(options.authTokenTTL, 1.0);
  authTokenTTL_ = std::chrono::duration<double>(ttl);
  // By default a token is renewed in the last quarter of its life, but no earlier than 12 hours
  // before expiry. A lifetime of 86,400 s gives a window of 21,600 s; one of 604,800 s would give
  // 151,200 s and is capped at 43,200 s.
  double window = options.authTokenRenewalWindow.value_or(std::min(ttl * 0.25, kDefaultRenewalCap));
  if (std::isnan(window) || window < 0) window = 0;
  // The window never exceeds the lifetime. When both are equal, each successful validation renews
  // the token; a window of zero turns renewal off.
  authTokenRenewalWindow_ = std::chrono::duration<double>(std::min(window, ttl));

  // An explicit persistence wins over the host ID. With neither given, the store works in memory
  // only, and load() and save() return at once.
  if (options.persistence) {
    persistence_ = std::move(options.persistence);
  } else if (options.hostID) {
    persistence_ = HostPairingPersistence::file(
        stateFileURL(*options.hostID), *options.hostID,
        HostSecretDataStore::keychain(std::string(HostPairingPersistence::kKeyService)), std::move(options.reportError));
  }
}

// Sets the persistence status first, for each outcome, and only then takes over the state. Without
// a loaded state the members keep their initial values. Clients that have already expired are
// taken over too; the first call that prunes removes them.
void HostPairingStore::load() {
  if (!persistence_) return;
  auto result = persistence_->load();
  using Outcome = HostPairingPersistence::LoadResult::Outcome;
  loadTrouble_ = result.trouble;
  // A state that cannot be read must not be replaced by this run's (empty)
  // state: persistence stays off until the next start.
  switch (result.outcome) {
    case Outcome::unavailable:
      persistenceStatus_ = PersistenceStatus::unavailable;
      log_.error("pairing state unavailable; pairings made until the next start are not saved");
      break;
    case Outcome::keyMissing:
    case Outcome::keyDamaged:
      persistenceStatus_ = PersistenceStatus::keyUnreadable;
      log_.error("paired devices kept, their key cannot be read; pairing is held until the key is restored or pairing is reset");
      break;
    // Covers loaded, noFile and unreadable. Saving stays on for an unreadable file because the
    // persistence moves that file aside before it writes a new one.
    default:
      persistenceStatus_ = PersistenceStatus::active;
      break;
  }
  if (result.outcome != Outcome::loaded || !result.state) return;

  const Date loadTime = now_();
  for (auto& [key, client] : result.state->clientsByAuthToken) {
    auto trimmedKey = BearerToken::normalized(key);
    auto trimmedToken = BearerToken::normalized(client.authToken);
    // The map key and the token inside the record must be the same, already normalized string. An
    // entry that fails this is skipped, and since save() rebuilds the file from memory, the next
    // save drops it from the file as well.
    if (!trimmedKey || *trimmedKey != key || !trimmedToken || *trimmedToken != key) continue;
    PairedClient kept = client;
    kept.deviceInfo = sanitizedDeviceInfo(client.deviceInfo);
    if (kept.authTokenExpiresAt == PairedClient::kUnknownExpiry) {
      // No stored expiry: a fresh lifetime from now, never "forever".
      kept.authTokenExpiresAt = storableDate(loadTime + std::chrono::duration_cast<Date::duration>(authTokenTTL_));
    }
    // The file is keyed by token, the memory map by the token's digest. That digest is the ID that
    // setRole() and revoke() take, so an owner's view can name a client without holding its token.
    clients_[tessaran::clientID(key)] = std::move(kept);
  }
  simulatorAccess_ = std::move(result.state->simulatorAccess);
  pairingEnabled_ = result.state->pairingEnabled;
}

// Writes a complete snapshot, not a change, so it must be called after the members are updated. It
// does nothing unless the status is active, which protects a file whose contents this run could
// not read. Codes and two-step sessions are not part of the snapshot and last only as long as the
// store.
void HostPairingStore::save() {
  if (!persistence_ || persistenceStatus_ != PersistenceStatus::active) return;
  PairingState state;
  for (const auto& [id, client] : clients_) state.clientsByAuthToken[client.authToken] = client;
  state.simulatorAccess = simulatorAccess_;
  state.pairingEnabled = pairingEnabled_;
  persistence_->save(state);
}

// ---- Pairing code

std::optional<std::string> HostPairingStore::issuePairingCode() {
  // The configured generator gets three tries, since its result may be missing or fail
  // normalization. After that, or when no generator is set, the built-in random code is used.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto code = normalizedCode(codeGenerator_ ? codeGenerator_() : std::nullopt)) return code;
  }
  // No built-in code: without a random code there is no pairing.
  return normalizedCode(randomSixDigitCode());
}

// Replaces the code, its issue time and the failure count together, so a new code starts with a
// full set of attempts. Code and issue time are either both set or both empty, which the expiry
// check relies on.
void HostPairingStore::storeNewCode() {
  pairingCode_ = issuePairingCode();
  codeUnavailable_ = !pairingCode_.has_value();
  if (codeUnavailable_) log_.error("pairing code unavailable: no secure random code could be made");
  pairingCodeIssuedAt_ = pairingCode_ ? std::optional<Date>(now_()) : std::nullopt;
  failedCodeAttempts_ = 0;
}

void HostPairingStore::expirePairingCodeIfNeeded(Date now) {
  // The limit is exclusive: with a TTL of 300 s a code still works at exactly 300 s. No
  // replacement is made here; the next call to currentPairingCodeNow() does that.
  if (pairingCodeIssuedAt_ && std::chrono::duration<double>(now - *pairingCodeIssuedAt_) > sessionTTL_) {
    pairingCode_.reset();
    pairingCodeIssuedAt_.reset();
  }
}

// Reading the code also creates it: after an expiry, a successful pairing or a re-enable, the
// first call here issues a new one. pairNow() does not issue one when none is present, so until
// someone asks for the code there is nothing to pair with.
std::optional<std::string> HostPairingStore::currentPairingCodeNow() {
  // No code while pairing is held: none would work.
  if (!pairingEnabled_ || persistenceStatus_ == PersistenceStatus::keyUnreadable) return std::nullopt;
  expirePairingCodeIfNeeded(now_());
  if (pairingCode_) {
    auto normalized = normalizedCode(pairingCode_);
    if (normalized) {
      pairingCode_ = normalized;
      return normalized;
    }
    pairingCode_.reset();
    pairingCodeIssuedAt_.reset();
  }
  storeNewCode();
  return pairingCode_;
}

// Replaces the code even if the current one is still valid, and clears its failure count. A
// running pause and the count of replaced codes are left alone, so rotating does not shorten the
// wait.
std::optional<std::string> HostPairingStore::rotatePairingCodeNow() {
  if (!pairingEnabled_ || persistenceStatus_ == PersistenceStatus::keyUnreadable) return std::nullopt;
  storeNewCode();
  return pairingCode_;
}

void HostPairingStore::setPairingEnabledNow(bool enabled) {
  pairingEnabled_ = enabled;
  // Switching pairing off discards the code and all open sessions, so none of them works again
  // after it is switched back on. Devices already paired keep their access, because token
  // validation does not look at this switch.
  if (!enabled) {
    pairingCode_.reset();
    pairingCodeIssuedAt_.reset();
    failedCodeAttempts_ = 0;
    sessions_.clear();
    sessionFailures_.clear();
  }
  save();
}

// Builds the record without storing it; the caller inserts it and saves. Both expiry and creation
// time come from the same storable date, and each new client starts as a controller until
// setRole() changes that.
PairedClient HostPairingStore::makeClient(std::string clientPublicKey, ClientDeviceInfo deviceInfo, Date now) {
  std::string authToken = BearerToken::generate(32);
  std::string refreshToken = BearerToken::generate(32);
  const Date created = storableDate(now);
  return PairedClient{
      .clientPublicKey = std::move(clientPublicKey),
      .deviceInfo = std::move(deviceInfo),
      .authToken = std::move(authToken),
      .refreshToken = std::move(refreshToken),
      .createdAt = created,
      .authTokenExpiresAt = storableDate(created + std::chrono::duration_cast<Date::duration>(authTokenTTL_)),
      .role = HostClientRole::controller,
  };
}

// Always ends by throwing invalidCode, and pairNow() depends on it: returning normally would let a
// wrong code go on to pair.
void HostPairingStore::refuseCode(ContinuousClock::time_point now) {
  lastFailedAttempt_ = now;
  // Bound guessing: after too many wrong codes this code is gone (the owner
  // sees the new one at the next poll), and for a pause no code is checked.
  const int failures = ++failedCodeAttempts_;
  log_.warning("pairing code rejected", [&] { return LogFields{{"failedAttempts", failures}}; });
  if (failures >= kMaxFailedCodeAttempts) {
    storeNewCode();
    ++codesReplacedInARow_;
    // 1 s, 2 s, 4 s ... doubling up to the cap (reached at the eleventh
    // replacement; the shift stops there too).
    const int doublings = std::min(codesReplacedInARow_ - 1, 10);
    const auto pause = std::min<std::chrono::seconds>(kFirstPairingPause * (1 << doublings), kMaxPairingPause);
    // The pause is enforced against clock_ alone. The second value, taken from now_, is only the
    // date shown to the owner, so the two must be set together.
    pauseEnd_ = now + pause;
    pauseEndShown_ = now_() + pause;
    log_.notice("pairing code replaced after repeated failed attempts; pairing paused", [&] {
      return LogFields{{"failedAttempts", failures}, {"pauseSeconds", static_cast<std::int64_t>(pause.count())}};
    });
  }
  throw HostPairingError(HostPairingError::Case::invalidCode);
}

std::optional<Date> HostPairingStore::pairingPausedUntilNow() {
  // The end of a pause is not cleared when it passes, only by a successful pairing, so it has to
  // be compared with the clock here.
  if (!pairingEnabled_ || !pauseEnd_ || clock_() >= *pauseEnd_) return std::nullopt;
  return pauseEndShown_;
}

// The order of checks matters: pairing switch, held state, code expiry, quiet period, pause, and
// only then the code itself. A request that finds no code gets sessionNotFound and does not count
// as a failed attempt.
PairResponse HostPairingStore::pairNow(const PairRequest& request, const std::optional<std::string>& fingerprint) {
  if (!pairingEnabled_) throw HostPairingError(HostPairingError::Case::sessionNotFound);
  // Saving a new client would replace the devices the owner may still get back.
  if (persistenceStatus_ == PersistenceStatus::keyUnreadable) throw HostPairingHeldError();
  expirePairingCodeIfNeeded(now_());
  if (!pairingCode_) throw HostPairingError(HostPairingError::Case::sessionNotFound);
  const auto now = clock_();
  if (lastFailedAttempt_ && now - *lastFailedAttempt_ >= kPairingPauseReset) {
    // A quiet hour: whoever guessed has gone, and the pauses start again small.
    codesReplacedInARow_ = 0;
    lastFailedAttempt_.reset();
  }
  if (pauseEnd_ && now < *pauseEnd_) {
    // No code is checked, the right one included; the answer is a wrong
    // code's. Not logged one by one: the pause's start was.
    lastFailedAttempt_ = now;
    throw HostPairingError(HostPairingError::Case::invalidCode);
  }
  auto submitted = normalizedCode(request.pairingCode);
  // A missing or malformed code counts as a wrong one. Past this line the code has matched,
  // because refuseCode() throws.
  if (!submitted || !sameCode(*submitted, *pairingCode_)) refuseCode(now);
  // A code pairs one device only. It is used up here, and the whole failure and pause history goes
  // with it.
  pairingCode_.reset();
  pairingCodeIssuedAt_.reset();
  failedCodeAttempts_ = 0;
  codesReplacedInARow_ = 0;
  lastFailedAttempt_.reset();
  pauseEnd_.reset();
  pauseEndShown_.reset();

  PairedClient client = makeClient("", sanitizedDeviceInfo(request), now_());
  // Copied first because the record is moved into the map on the next line, while the response
  // still needs the token.
  const std::string token = client.authToken;
  clients_[tessaran::clientID(token)] = std::move(client);
  save();
  return PairResponse{
      .deviceToken = token,
      .serverCertificateFingerprint = fingerprint,
      .expiresInSeconds = static_cast<std::int64_t>(authTokenTTL_.count()),
      .protocolVersion = TessaranProtocol::currentVersion,
      .minimumSupportedProtocolVersion = TessaranProtocol::minimumSupportedVersion,
  };
}

// ---- Two-step pairing

void HostPairingStore::pruneSessions(Date now) {
  // Sessions expire on reaching the TTL exactly. The failure count is erased with its session so
  // that the two maps stay in step.
  std::erase_if(sessions_, [&](const auto& entry) {
    bool expired = std::chrono::duration<double>(now - entry.second.createdAt) >= sessionTTL_;
    if (expired) sessionFailures_.erase(entry.first);
    return expired;
  });
}

std::vector<PairingSessionSummary> HostPairingStore::sessionSummariesNow() {
  pruneSessions(now_());
  std::vector<PairingSessionSummary> summaries;
  for (const auto& [id, session] : sessions_) summaries.push_back({session.id, session.code, session.createdAt});
  std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
  return summaries;
}

PairingStartResponse HostPairingStore::startSessionNow(const PairingStartRequest& request) {
  // The flag in the reply tells two failures apart: false means pairing is off or held, while true
  // with an empty ID means pairing is open but no random ID or code could be made.
  if (!pairingEnabled_ || persistenceStatus_ == PersistenceStatus::keyUnreadable) return {"", false};
  std::string id;
  try {
    id = BearerToken::generate(16);
  } catch (const BearerTokenGenerationError&) {
    return {"", true};
  }
  auto code = issuePairingCode();
  if (!code) return {"", true};
  sessions_[id] = PairingSession{id, *code, request.clientPublicKey, sanitizedDeviceInfo(request.deviceInfo), storableDate(now_())};
  return {id, true};
}

// Unlike the shared code, each session counts its own failures and is removed at the limit, with
// no pause for others. An expired, removed or unknown session gets the same sessionNotFound
// answer.
PairingConfirmResponse HostPairingStore::confirmSessionNow(const PairingConfirmRequest& request) {
  if (!pairingEnabled_) throw HostPairingError(HostPairingError::Case::sessionNotFound);
  if (persistenceStatus_ == PersistenceStatus::keyUnreadable) throw HostPairingHeldError();
  pruneSessions(now_());
  auto found = sessions_.find(request.pairingSessionID);
  if (found == sessions_.end()) throw HostPairingError(HostPairingError::Case::sessionNotFound);
  auto submitted = normalizedCode(request.code);
  if (!submitted || !sameCode(*submitted, found->second.code)) {
    const int failures = ++sessionFailures_[found->first];
    log_.warning("pairing session code rejected", [&] { return LogFields{{"failedAttempts", failures}}; });
    if (failures >= kMaxFailedCodeAttempts) {
      // The counter must go first: found->first is the key, and it is gone once the session is
      // erased.
      sessionFailures_.erase(found->first);
      sessions_.erase(found);
    }
    throw HostPairingError(HostPairingError::Case::invalidCode);
  }
  // Moved out before the erase, which would destroy it. Removing the session here also means that
  // it can be confirmed only once.
  PairingSession session = std::move(found->second);
  sessions_.erase(found);
  sessionFailures_.erase(session.id);

  PairedClient client = makeClient(session.clientPublicKey, session.deviceInfo, now_());
  // The tokens are copied into the response before the client is moved into the map below.
  PairingConfirmResponse response{
      .authToken = client.authToken,
      .refreshToken = client.refreshToken,
      .expiresInSeconds = static_cast<std::int64_t>(authTokenTTL_.count()),
      .protocolVersion = TessaranProtocol::currentVersion,
      .minimumSupportedProtocolVersion = TessaranProtocol::minimumSupportedVersion,
  };
  clients_[tessaran::clientID(client.authToken)] = std::move(client);
  save();
  return response;
}

// ---- Tokens, roles and access

bool HostPairingStore::pruneExpiredClientsNow(Date now) {
  // A token whose expiry equals now counts as expired. The file is rewritten only if something was
  // removed.
  auto removed = std::erase_if(clients_, [&](const auto& entry) { return !(entry.second.authTokenExpiresAt > now); });
  if (removed > 0) save();
  return removed > 0;
}

// Validation is not a pure read: it removes expired clients and may extend this one, and either
// change is saved. The caller gets a copy, so later changes to the map do not affect it.
std::optional<PairedClient> HostPairingStore::validatedClientNow(const std::optional<std::string>& token) {
  auto trimmed = BearerToken::normalized(token ? std::optional<std::string_view>(*token) : std::nullopt);
  if (!trimmed) return std::nullopt;
  pruneExpiredClientsNow(now_());
  // Looked up by digest; the stored token is then compared in constant time.
  auto found = clients_.find(tessaran::clientID(*trimmed));
  if (found == clients_.end() || !crypto::constantTimeEquals(found->second.authToken, *trimmed)) return std::nullopt;

  const Date now = now_();
  PairedClient& client = found->second;
  // The clock is read again after the pruning above, so a token that ran out in between is still
  // caught here.
  if (!(client.authTokenExpiresAt > now)) {
    clients_.erase(found);
    save();
    return std::nullopt;
  }
  // With a lifetime of 24 h and a window of 6 h, a token used with 5 h left is valid for 24 h from
  // now, while one with 7 h left is unchanged. The token string stays the same.
  if (std::chrono::duration<double>(client.authTokenExpiresAt - now) <= authTokenRenewalWindow_) {
    client.authTokenExpiresAt = storableDate(now + std::chrono::duration_cast<Date::duration>(authTokenTTL_));
    PairedClient renewed = client;
    save();
    return renewed;
  }
  return client;
}

bool HostPairingStore::canControlNow(const std::optional<std::string>& token, const std::string& udid) {
  auto client = validatedClientNow(token);
  if (!client) return false;
  // Both the simulator's setting and the client's role must allow control. A simulator without an
  // entry sets no restriction, so only the role decides.
  if (auto access = simulatorAccess_.find(udid); access != simulatorAccess_.end() && !access->second.controlAllowed) return false;
  return tessaran::canControl(client->role);
}

bool HostPairingStore::setRoleNow(HostClientRole role, const std::string& id) {
  pruneExpiredClientsNow(now_());
  auto found = clients_.find(id);
  if (found == clients_.end()) return false;
  // Validated as its token would be: an expired client is dropped, a client
  // inside its renewal window is renewed.
  if (!validatedClientNow(found->second.authToken)) return false;
  clients_.at(id).role = role;
  save();
  return true;
}

// Takes the client ID, not the token. The entry is gone at once, so the device's next validation
// fails.
bool HostPairingStore::revokeNow(const std::string& id) {
  if (clients_.erase(id) == 0) return false;
  save();
  return true;
}

std::vector<PairedClientSummary> HostPairingStore::summariesNow() {
  pruneExpiredClientsNow(now_());
  std::vector<PairedClientSummary> summaries;
  for (const auto& [id, client] : clients_) {
    summaries.push_back({id, client.deviceInfo.deviceName, client.deviceInfo.systemName, client.deviceInfo.systemVersion,
                         client.deviceInfo.model, client.createdAt, client.role});
  }
  std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) { return a.pairedAt > b.pairedAt; });
  return summaries;
}

// ---- Strand wrappers

asio::awaitable<std::optional<std::string>> HostPairingStore::currentPairingCode() {
  // The captured shared_ptr keeps the store alive until the work has run on the strand. The
  // wrappers below follow the same pattern and take their arguments by value, since an awaitable
  // may start after the caller's own objects are gone.
  return runOnStrand(strand_, [self = shared_from_this()] { return self->currentPairingCodeNow(); });
}
asio::awaitable<std::optional<std::string>> HostPairingStore::rotatePairingCode() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->rotatePairingCodeNow(); });
}
asio::awaitable<void> HostPairingStore::setPairingEnabled(bool enabled) {
  return runOnStrand(strand_, [self = shared_from_this(), enabled] { self->setPairingEnabledNow(enabled); });
}
asio::awaitable<bool> HostPairingStore::isPairingEnabled() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->pairingEnabled_; });
}
asio::awaitable<bool> HostPairingStore::isPairingCodeUnavailable() {
  // The flag keeps its value when pairing is switched off, so it is reported only while pairing is
  // enabled.
  return runOnStrand(strand_, [self = shared_from_this()] { return self->pairingEnabled_ && self->codeUnavailable_; });
}
asio::awaitable<std::optional<Date>> HostPairingStore::pairingPausedUntil() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->pairingPausedUntilNow(); });
}
asio::awaitable<HostPairingStore::PersistenceStatus> HostPairingStore::persistenceStatus() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->persistenceStatus_; });
}
asio::awaitable<PairResponse> HostPairingStore::pair(PairRequest request, std::optional<std::string> fingerprint) {
  return runOnStrand(strand_, [self = shared_from_this(), request = std::move(request), fingerprint = std::move(fingerprint)] {
    return self->pairNow(request, fingerprint);
  });
}
asio::awaitable<std::vector<PairingSessionSummary>> HostPairingStore::pairingSessionSummaries() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->sessionSummariesNow(); });
}
asio::awaitable<PairingStartResponse> HostPairingStore::startPairingSession(PairingStartRequest request) {
  return runOnStrand(strand_, [self = shared_from_this(), request = std::move(request)] { return self->startSessionNow(request); });
}
asio::awaitable<PairingConfirmResponse> HostPairingStore::confirmPairingSession(PairingConfirmRequest request) {
  return runOnStrand(strand_, [self = shared_from_this(), request = std::move(request)] { return self->confirmSessionNow(request); });
}
asio::awaitable<std::optional<PairedClient>> HostPairingStore::validatedClient(std::optional<std::string> token) {
  return runOnStrand(strand_, [self = shared_from_this(), token = std::move(token)] { return self->validatedClientNow(token); });
}
asio::awaitable<bool> HostPairingStore::isAuthorized(std::optional<std::string> token) {
  return runOnStrand(strand_, [self = shared_from_this(), token = std::move(token)] {
    return self->validatedClientNow(token).has_value();
  });
}
asio::awaitable<bool> HostPairingStore::canStream(std::optional<std::string> token, std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), token = std::move(token), udid = std::move(udid)] {
    // Streaming needs a valid token and no simulator entry that forbids it; the role is not
    // consulted.
    if (!self->validatedClientNow(token)) return false;
    auto access = self->simulatorAccess_.find(udid);
    return access == self->simulatorAccess_.end() || access->second.streamAllowed;
  });
}
asio::awaitable<bool> HostPairingStore::canControl(std::optional<std::string> token, std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), token = std::move(token), udid = std::move(udid)] {
    return self->canControlNow(token, udid);
  });
}
asio::awaitable<bool> HostPairingStore::isAdmin(std::optional<std::string> token) {
  return runOnStrand(strand_, [self = shared_from_this(), token = std::move(token)] {
    auto client = self->validatedClientNow(token);
    return client && tessaran::isAdmin(client->role);
  });
}
asio::awaitable<std::optional<std::string>> HostPairingStore::deviceName(std::optional<std::string> token) {
  // The return type is spelled out because the lambda returns both nullopt and a string, from
  // which no common type can be deduced.
  return runOnStrand(strand_, [self = shared_from_this(), token = std::move(token)]() -> std::optional<std::string> {
    auto client = self->validatedClientNow(token);
    if (!client) return std::nullopt;
    return client->deviceInfo.deviceName;
  });
}
asio::awaitable<std::optional<HostClientRole>> HostPairingStore::role(std::optional<std::string> token) {
  return runOnStrand(strand_, [self = shared_from_this(), token = std::move(token)]() -> std::optional<HostClientRole> {
    auto client = self->validatedClientNow(token);
    if (!client) return std::nullopt;
    return client->role;
  });
}
asio::awaitable<std::optional<std::string>> HostPairingStore::clientID(std::optional<std::string> token) {
  return runOnStrand(strand_, [self = shared_from_this(), token = std::move(token)]() -> std::optional<std::string> {
    auto client = self->validatedClientNow(token);
    if (!client) return std::nullopt;
    return tessaran::clientID(client->authToken);
  });
}
asio::awaitable<bool> HostPairingStore::setRole(HostClientRole role, std::string id) {
  return runOnStrand(strand_, [self = shared_from_this(), role, id = std::move(id)] { return self->setRoleNow(role, id); });
}
asio::awaitable<bool> HostPairingStore::revoke(std::string id) {
  return runOnStrand(strand_, [self = shared_from_this(), id = std::move(id)] { return self->revokeNow(id); });
}
asio::awaitable<std::vector<PairedClientSummary>> HostPairingStore::pairedClientSummaries() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->summariesNow(); });
}
asio::awaitable<std::size_t> HostPairingStore::pairedClientCount() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    // Pruned first, so expired devices are not counted.
    self->pruneExpiredClientsNow(self->now_());
    return self->clients_.size();
  });
}
asio::awaitable<HostSimulatorAccess> HostPairingStore::simulatorAccess(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    // Uses find, not the index operator, so that asking about an unknown simulator does not add an
    // entry that the next save would write.
    auto found = self->simulatorAccess_.find(udid);
    return found == self->simulatorAccess_.end() ? HostSimulatorAccess{} : found->second;
  });
}
asio::awaitable<void> HostPairingStore::setSimulatorAccess(HostSimulatorAccess access, std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), access, udid = std::move(udid)] {
    self->simulatorAccess_[udid] = access;
    self->save();
  });
}
asio::awaitable<void> HostPairingStore::pruneExpiredClients() {
  return runOnStrand(strand_, [self = shared_from_this()] { self->pruneExpiredClientsNow(self->now_()); });
}

}  // namespace tessaran
