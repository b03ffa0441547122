// udp_link_relay.h: puts an emulated link between a WebRTC viewer and a host
// that both run on loopback. The relay owns two UDP ports on 127.0.0.1: the
// viewer is told (through its remote candidates) that the host lives on the
// first, the host that the viewer lives on the second. Whatever reaches one
// port leaves from the other towards the real peer, so each side sees its
// connectivity checks answered from the very address it sent them to and ICE
// pairs them as it would a direct path. Host → viewer packets cross a
// LinkShaper; viewer → host packets (feedback, NACKs, checks) pass untouched.
//
// Threads: one thread of its own moves the packets; the candidate rewriting
// and the readers may be called from any thread. The destructor stops the
// thread and closes the sockets.
//
//   UdpLinkRelay relay(LinkProfile::a());
//   // candidates from the host, before the viewer adds them:
//   if (auto shown = relay.hostCandidate(candidate)) viewer.addRemoteCandidate(*shown, ...);
//   // the viewer's own, before they are sent to the host:
//   if (auto shown = relay.viewerCandidate(candidate)) send(*shown);
//   relay.sentBits(from, to);   // what the host sent in that span
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link_shaper.h"

namespace tessaran::testing {

class UdpLinkRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // One packet the host sent: when it reached the relay, and its size.
  struct Sent {
    Clock::time_point at;
    std::size_t bytes;
  };

  explicit UdpLinkRelay(LinkProfile profile);
  ~UdpLinkRelay();
  UdpLinkRelay(const UdpLinkRelay&) = delete;
  UdpLinkRelay& operator=(const UdpLinkRelay&) = delete;

  // A candidate line ("candidate:1 1 UDP 2015363327 127.0.0.1 40001 typ
  // host") of the host, rewritten to point at the relay's viewer-facing
  // port; nothing for a candidate the link does not carry (TCP, IPv6, a
  // second address, RTCP), which the viewer must then never see.
  std::optional<std::string> hostCandidate(const std::string& candidate);
  // The same for the viewer's candidates, pointed at the host-facing port.
  std::optional<std::string> viewerCandidate(const std::string& candidate);

  // When the link came up (its rate step counts from there).
  Clock::time_point started() const { return started_; }
  // Bits the host sent within [from, to).
  std::int64_t sentBits(Clock::time_point from, Clock::time_point to) const;
  std::vector<Sent> sent() const;
  LinkShaper::Counts counts() const;
  // Packets the relay carried towards the host.
  std::uint64_t towardsHost() const { return towardsHost_; }

 private:
  struct Endpoint;
  void run();

  int viewerSide_ = -1;  // the viewer sends here; it stands for the host
  int hostSide_ = -1;    // the host sends here; it stands for the viewer
  int wake_ = -1;        // an eventfd that stops the thread
  std::uint16_t viewerSidePort_ = 0;
  std::uint16_t hostSidePort_ = 0;
  Clock::time_point started_;

  mutable std::mutex mutex_;
  // Guarded by mutex_: the real addresses, from the candidates and then from
  // where packets actually come from.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> host_;
  std::optional<std::pair<std::uint32_t, std::uint16_t>> viewer_;
  LinkShaper shaper_;                // guarded by mutex_
  std::vector<Sent> sent_;           // guarded by mutex_
  std::atomic<std::uint64_t> towardsHost_ = 0;
  std::thread thread_;
};

}  // namespace tessaran::testing
