// signaling_v2_data_channel.h: moving signaling-v2 envelopes over one
// WebRTC data channel, given as a plain sender callable.
//
// Sends before a sender is attached wait in a queue and go out, oldest first,
// when one is attached. Received bytes are decoded and offered on `incoming`,
// an awaitable queue for one consumer; bytes that do not decode are counted
// in decodeFailures() and dropped. Both queues are bounded: the sender side
// by simulator log lines, the receiving side by whatever the viewer sends.
// Past a bound the oldest entry is dropped and counted in droppedEnvelopes();
// a send never fails because of it.
//
// Thread-safe. One mutex guards the fields; it is never held while encoding,
// decoding, calling the sender or waking the consumer, so a sender may take
// its time and may call back into the channel.
//
//   auto channel = std::make_shared<SignalingV2DataChannel>();
//   channel->send(SignalingV2::LogLineFrame{ms, line});      // queued until attached
//   channel->attach([dc](std::span<const std::uint8_t> b) { dc->sendBinary(b); });
//   auto incoming = channel->incoming();
//   while (auto envelope = co_await incoming.next()) ...      // nullopt once ended
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/typed_error.h"
#include "webrtc/signaling_v2.h"

namespace tessaran {

class SignalingV2DataChannel {
 public:
  enum class SendError { noTransport, underlying };

  class SendFailure : public TypedError<SendError> {
   public:
    explicit SendFailure(SendError error)
        : TypedError(error, error == SendError::noTransport ? "No data channel is attached."
                                                            : "The envelope could not be sent.") {}
    SendError error() const noexcept { return errorCase(); }
  };

  // Takes the bytes of one message; may throw (reported as `underlying`).
  using Sender = std::function<void(std::span<const std::uint8_t>)>;

  struct Limits {
    std::size_t maxPendingEnvelopes = 1000;     // queued while detached
    std::size_t maxUndeliveredEnvelopes = 256;  // received, not yet taken by the consumer
  };

  // The consuming end of the received envelopes. next() waits for the next
  // envelope and gives nullopt once the channel is finished or destroyed and
  // everything buffered has been taken. Cancelling the waiting coroutine
  // abandons the wait (no envelope is lost).
  class Incoming {
   public:
    asio::awaitable<std::optional<SignalingV2::Envelope>> next();

   private:
    friend class SignalingV2DataChannel;
    struct State;
    explicit Incoming(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  SignalingV2DataChannel();
  explicit SignalingV2DataChannel(Limits limits);
  ~SignalingV2DataChannel();
  SignalingV2DataChannel(const SignalingV2DataChannel&) = delete;
  SignalingV2DataChannel& operator=(const SignalingV2DataChannel&) = delete;

  // Installs the sender (replacing any other) and flushes the queue through
  // it. The first envelope that fails to encode or send ends the flush: it
  // and the rest of the flushed queue are discarded and SendFailure(underlying)
  // is thrown; the channel stays attached.
  void attach(Sender sender);
  void detach();
  // Sends through the attached sender, or queues while detached.
  // Throws SendFailure(underlying) when encoding or the sender fails.
  void send(const SignalingV2::Envelope& envelope);
  // Never fails.
  void receive(std::span<const std::uint8_t> bytes);
  // Ends `incoming` after what is buffered.
  void finish();

  Incoming incoming() const { return Incoming(incoming_); }

  std::vector<SignalingV2::Envelope> pendingEnvelopes() const;
  std::int64_t decodeFailures() const;
  std::int64_t droppedEnvelopes() const;
  bool isAttached() const;

 private:
  static void sendThrough(const Sender& sender, const SignalingV2::Envelope& envelope);
  void countDropped();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::deque<SignalingV2::Envelope> pendingEnvelopes_;
  std::int64_t decodeFailures_ = 0;
  std::int64_t droppedEnvelopes_ = 0;
  bool isAttached_ = false;
  std::shared_ptr<const Sender> sender_;
  std::shared_ptr<Incoming::State> incoming_;
};

}  // namespace tessaran
