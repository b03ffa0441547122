/*
 * Runs a small HTTPS server on the loopback address for tests of a client. The constructor makes
 * the certificate, binds a port and starts one thread that runs the io_context; the accept loop
 * there spawns a coroutine per connection. Each connection carries one exchange: handshake, read,
 * record, answer, close. The test's thread and the server's thread share the recorded requests,
 * the scripted answers and the answer counter, all guarded by mutex_. The destructor stops the
 * io_context before joining the thread.
 */
#include "cloudflare_mock.h"

#include <openssl/pem.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "net/http_io.h"
#include "net/http_response.h"
#include "net/socket_stream.h"
#include "support/test_certificate.h"

namespace tessaran::testing {
namespace {

using asio::ip::tcp;

// Like readRequest(), but the request target is recorded as sent: the host's
// own reader refuses targets such as "/keys/a%2F..%2Fb" that a client must
// still be seen to send.
asio::awaitable<HTTPRequest> readRecordedRequest(HostStreamConnection connection) {
  std::vector<std::uint8_t> buffer;
  HeadTerminatorScanner scanner;
  std::optional<HeadEnd> end;
  // Reads until the end of the head is found. The size check comes before each receive, so a
  // client that never finishes its head is cut off instead of growing the buffer without end.
  while (!(end = scanner.find(buffer))) {
    if (buffer.size() > HTTPRequestLimits::maxHeadLength) throw std::runtime_error("mock: head too long");
    auto bytes = co_await connection.receive(1, 65536);
    if (!bytes) throw std::runtime_error("mock: the client ended its stream");
    buffer.insert(buffer.end(), bytes->begin(), bytes->end());
  }
  std::string head(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end->headLength));
  const auto firstSpace = head.find(' ');
  const auto secondSpace = head.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) throw std::runtime_error("mock: request line");
  const std::string target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // The parser sees "/" in place of the real target, which is put back into path afterwards: "POST
  // /keys/a%2Fb HTTP/1.1" is parsed as "POST / HTTP/1.1".
  head.replace(firstSpace + 1, target.size(), "/");
  auto request = parseRequestHead(head);
  if (!request) throw std::runtime_error("mock: request head");
  request->path = target;
  // A receive may return more than the head, so whatever follows it is already the start of the
  // body; only the rest is read from the connection.
  request->body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(end->bodyStart), buffer.end());
  const std::size_t remaining = remainingBodyLength(*request, request->body.size());
  if (remaining > 0) {
    auto rest = co_await readExactly(static_cast<std::int64_t>(remaining), connection);
    request->body.insert(request->body.end(), rest.begin(), rest.end());
  }
  co_return std::move(*request);
}

}  // namespace

CloudflareMock::CloudflareMock() {
  TestIdentity identity = makeTestIdentity("Mock TURN API", "IP:127.0.0.1,DNS:localhost");
  caFile_ = folder_.path() / "mock-ca.pem";
  // The file holds the certificate alone. The private key stays in memory and goes straight into
  // the TLS context.
  FILE* file = std::fopen(caFile_.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("mock CA file");
  PEM_write_X509(file, identity.certificate.get());
  std::fclose(file);
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
  SSL_CTX_use_certificate(tls_.native_handle(), identity.certificate.get());
  SSL_CTX_use_PrivateKey(tls_.native_handle(), identity.key.get());

  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Binding to port 0 lets the system choose a free one, so the real number is known only after
  // bind.
  port_ = acceptor_.local_endpoint().port();

  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

CloudflareMock::~CloudflareMock() {
  // The accept loop always has work pending, so without stop() the thread would never leave run()
  // and join() would block forever.
  io_.stop();
  thread_.join();
}

asio::awaitable<void> CloudflareMock::acceptLoop() {
  for (;;) {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    // A client that gives up mid-request (a refused certificate) ends only its own connection.
    asio::co_spawn(io_, serveOne(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> CloudflareMock::serveOne(tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  HostStreamConnection connection = makeTLSConnection(std::move(stream));
  HTTPRequest request = co_await readRecordedRequest(connection);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is sent, so a client that has its answer will find its request in
    // requests().
    requests_.push_back(request);
  }
  Answer answer = nextAnswer();
  HTTPResponse response;
  response.status = {answer.status, answer.status == 200 ? "OK" : "Scripted"};
  response.headers["Content-Type"] = "application/json";
  if (answer.status >= 300 && answer.status < 400) {
    response.headers["Location"] = answer.location.empty() ? "https://127.0.0.1:1/elsewhere" : answer.location;
  }
  response.body.assign(answer.body.begin(), answer.body.end());
  co_await write(std::move(response), connection);
  co_await connection.close();
}

void CloudflareMock::script(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<HTTPRequest> CloudflareMock::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while the server goes on
  // recording.
  return requests_;
}

std::string CloudflareMock::baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

CloudflareMock::Answer CloudflareMock::nextAnswer() {
  std::lock_guard lock(mutex_);
  // The counter is left alone here, so answers scripted later still start with the first.
  if (answers_.empty()) return {500, "{}"};
  // With two answers, successive requests get index 0, 1, 1, 1.
  const std::size_t index = std::min(answered_, answers_.size() - 1);
  ++answered_;
  return answers_[index];
}

}  // namespace tessaran::testing
