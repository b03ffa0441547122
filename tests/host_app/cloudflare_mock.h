// cloudflare_mock.h: a loopback HTTPS server standing in for Cloudflare's
// TURN credential API, built on the host's own wire code (src/net). It
// listens on 127.0.0.1 with a certificate made in-process for 127.0.0.1 and
// localhost, which it also writes as a PEM trust anchor, so clients verify
// it like the real service. It records every request and plays scripted
// answers in order (the last one repeats); with none scripted it answers 500.
//
//   CloudflareMock mock;
//   mock.script({.status = 200, .body = R"({"iceServers":{"urls":["turn:t.example:3478"]}})"});
//   CloudflareTurnSettings settings{.baseURL = mock.baseURL(), .caFile = mock.caFile().string()};
//   mock.requests();   // what came in
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_request.h"
#include "support/temp_folder.h"

namespace tessaran::testing {

class CloudflareMock {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // A 3xx's Location; empty: a port nobody listens on.
    std::string location;
  };

  CloudflareMock();
  ~CloudflareMock();
  CloudflareMock(const CloudflareMock&) = delete;
  CloudflareMock& operator=(const CloudflareMock&) = delete;

  void script(Answer answer);
  std::vector<HTTPRequest> requests() const;

  // "https://127.0.0.1:<port>"
  std::string baseURL() const;
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& caFile() const { return caFile_; }

 private:
  Answer nextAnswer();
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveOne(asio::ip::tcp::socket socket);

  TempFolder folder_;
  std::filesystem::path caFile_;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  std::size_t answered_ = 0;
  std::vector<HTTPRequest> requests_;
  std::thread thread_;
};

}  // namespace tessaran::testing
