// paired_client.h: the client of a running tessaran-host that the session
// benchmarks drive (tessaran_session_churn, tessaran_frame_path_load): the
// live client stack on an io_context of its own, paired with the host's code
// on loopback and keeping the one host's token, and a strand for its viewers.
//
//   bench::PairedClient client;
//   client.pair({.port = port, .fingerprint = hex, .code = code, .deviceName = "session churn"});
//   auto sessionID = client.await(client.api.createSession(client.ref, udid, body)).sessionId;
//   auto viewer = client.await(testing::startViewer(client.signaling, client.ref, sessionID, client.strand));
#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench_command_line.h"
#include "client/host_api_client.h"
#include "client/host_socket_clients.h"
#include "support/context_thread.h"
#include "support/loopback_viewer.h"

namespace tessaran::bench {

// The flags every paired client takes: which host process to watch and how
// to pair with it.
struct HostFlags {
  int pid = 0;
  int port = 0;
  std::string fingerprint;
  std::string code;

  void addReaders(FlagReaders& readers) {
    readers["--pid"] = [this](const std::string& value) { pid = std::atoi(value.c_str()); };
    readers["--port"] = [this](const std::string& value) { port = std::atoi(value.c_str()); };
    readers["--fingerprint"] = [this](const std::string& value) { fingerprint = value; };
    readers["--code"] = [this](const std::string& value) { code = value; };
  }
  bool complete() const { return pid > 0 && port > 0 && !fingerprint.empty() && !code.empty(); }
};

struct PairingTarget {
  int port = 0;
  std::string fingerprint;
  std::string code;
  std::string deviceName;
};

class PairedClient {
 public:
  PairedClient() : strand(asio::make_strand(context.context())) {}
  // What the client's handlers use goes after the context has stopped.
  ~PairedClient() { context.stop(); }
  PairedClient(const PairedClient&) = delete;
  PairedClient& operator=(const PairedClient&) = delete;

  void pair(const PairingTarget& target) {
    fingerprint_ = target.fingerprint;
    const testing::LoopbackHost host{.id = "H", .displayName = "host", .port = target.port, .fingerprint = target.fingerprint};
    const PairRequest request{.pairingCode = target.code, .deviceName = target.deviceName, .model = "bench"};
    testing::LoopbackPairing paired = context.await(testing::pairOnLoopback(credentials(), host, request));
    sockets = std::move(paired.sockets);
    api = std::move(paired.api);
    ref = std::move(paired.ref);
    signaling = HostSignalingClient::live(credentials(), std::chrono::seconds(10), false, sockets);
  }

  template <class T>
  T await(asio::awaitable<T> awaitable) {
    return context.await(std::move(awaitable));
  }

  testing::ContextThread context;
  const asio::strand<asio::io_context::executor_type> strand;
  SocketClientEnvironment sockets;
  HostAPIClient api;
  HostSignalingClient signaling;
  HostRef ref;

 private:
  // The one host's token, kept once paired.
  HostCredentialsStore credentials() {
    auto stored = stored_;
    const std::string fingerprint = fingerprint_;
    return HostCredentialsStore{
        .load = [stored, fingerprint](const std::string&) -> std::optional<HostCredentials> {
          return HostCredentials{.deviceToken = stored->deviceToken, .certificateFingerprint = fingerprint};
        },
        .save = [stored](const std::string&, const HostCredentials& paired) { stored->deviceToken = paired.deviceToken; },
        .remove = [](const std::string&) {},
    };
  }

  std::string fingerprint_;
  std::shared_ptr<HostCredentials> stored_ = std::make_shared<HostCredentials>();
};

}  // namespace tessaran::bench
