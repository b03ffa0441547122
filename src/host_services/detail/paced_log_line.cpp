#include "host_services/detail/paced_log_line.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <numeric>
#include <utility>

namespace tessaran {

namespace {
// A held-back line is written once a second has passed since the last one.
constexpr auto kTurn = std::chrono::seconds(1);
}  // namespace

std::shared_ptr<PacedLogLine> PacedLogLine::create(Settings settings) {
  return std::shared_ptr<PacedLogLine>(new PacedLogLine(std::move(settings)));
}

PacedLogLine::PacedLogLine(Settings settings)
    : settings_(std::move(settings)),
      strand_(asio::make_strand(settings_.executor)),
      held_(std::max<std::size_t>(settings_.kinds.size(), 1), 0) {}

double PacedLogLine::now() const {
  return std::chrono::duration<double>(settings_.clock().time_since_epoch()).count();
}

std::string PacedLogLine::composed(const std::string& text, const std::string& note, std::uint64_t total,
                                   const std::vector<std::uint64_t>& held) const {
  std::string inside = note;
  if (total > 0) {
    if (!inside.empty()) inside += "; ";
    inside += LogRepeatLimiter::heldText(total);
    if (settings_.kinds.size() > 1) {
      std::string counts;
      for (std::size_t kind = 0; kind < held.size(); ++kind) {
        if (held[kind] == 0) continue;
        if (!counts.empty()) counts += ", ";
        const auto& names = settings_.kinds[kind];
        counts += std::to_string(held[kind]) + " " + (held[kind] == 1 ? names.one : names.many);
      }
      inside += ": " + counts;
    }
  }
  return inside.empty() ? text : text + " (" + inside + ")";
}

void PacedLogLine::write(std::size_t kind, std::string text, std::string note) {
  kind = std::min(kind, held_.size() - 1);
  std::lock_guard guard(lock_);
  if (const auto held = limiter_.admit(now())) {
    settings_.log.error(composed(text, note, *held, held_), LogMetadata{});
    std::fill(held_.begin(), held_.end(), 0);
    last_.reset();
    return;
  }
  ++held_[kind];
  last_ = Held{kind, std::move(text), std::move(note)};
  if (turnAwaited_) return;
  turnAwaited_ = true;
  // The task ends once nothing is held back, or at flush(); it holds this
  // line, not the server. It only sleeps and writes: an exception could only
  // be its sleep's end at the loop's, and nothing is left to do then.
  asio::co_spawn(strand_, awaitTurn(shared_from_this()),
                 asio::bind_cancellation_slot(turnEnds_.slot(), [](const std::exception_ptr&) {}));
}

void PacedLogLine::flush() {
  {
    std::lock_guard guard(lock_);
    writeHeld(true);
  }
  // Posted after the task's start, if it is starting: the strand runs them in order.
  asio::post(strand_, [self = shared_from_this()] { self->turnEnds_.emit(asio::cancellation_type::terminal); });
}

bool PacedLogLine::writeHeld(bool atOnce) {
  std::optional<std::uint64_t> total = limiter_.flushIfDue(now());
  // At once, before its turn: still told, as a notice, so that the error
  // lines keep their pace.
  const bool early = !total && atOnce;
  if (early) total = limiter_.flush();
  if (!total) {
    // Not due yet (a line was written since): wait another turn.
    if (last_ && !atOnce) return true;
    turnAwaited_ = false;
    return false;
  }
  // The last one held back is the line; the others are its count.
  auto others = held_;
  --others[last_->kind];
  const auto line = composed(last_->text, last_->note, *total - 1, others);
  if (early) {
    settings_.log.notice(line, LogMetadata{});
  } else {
    settings_.log.error(line, LogMetadata{});
  }
  std::fill(held_.begin(), held_.end(), 0);
  last_.reset();
  turnAwaited_ = false;
  return false;
}

asio::awaitable<void> PacedLogLine::awaitTurn(std::shared_ptr<PacedLogLine> self) {
  const SleepFunction sleep = self->settings_.sleep ? self->settings_.sleep : steadySleep();
  for (;;) {
    // GCC12-COAWAIT: the sleep is made in a statement of its own.
    auto turn = sleep(kTurn);
    co_await std::move(turn);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    std::lock_guard guard(self->lock_);
    if (!self->writeHeld(false)) co_return;
  }
}

}  // namespace tessaran
