#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "net/http_io.h"
#include "net/memory_stream.h"
#include "net/socket_stream.h"
#include "net/support/loopback.h"
#include "net/support/test_io.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;
using testing::ManualSleeper;
using testing::runToCompletion;
using testing::settle;
using testing::spawn;
using testing::textOf;
using Bytes = std::vector<std::uint8_t>;

std::error_code errorOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return error.code();
  } catch (...) {
  }
  return {};
}

// Receives until the end of the stream.
asio::awaitable<std::string> receiveAll(HostStreamConnection connection) {
  std::string all;
  while (auto bytes = co_await connection.receive(1, 65536)) all += textOf(*bytes);
  co_return all;
}

TEST(HostStreamConnection, BytesThatComeWithTheEndOfTheStream) {
  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor());
  runToCompletion(io, pipe.client.send(bytesOf("hello"), true));
  auto first = runToCompletion(io, pipe.server.receive(1, 65536));
  ASSERT_TRUE(first);
  EXPECT_EQ(textOf(*first), "hello");
  EXPECT_EQ(runToCompletion(io, pipe.server.receive(1, 65536)), std::nullopt);
  EXPECT_EQ(runToCompletion(io, pipe.server.receive(1, 65536)), std::nullopt);
}

TEST(HostStreamConnection, ReceiveFailurePassesTheErrorOnUnchanged) {
  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor());
  pipe.serverEndpoint->failNextReceive(asio::error::connection_reset);
  auto task = spawn(io, pipe.server.receive(1, 65536));
  settle(io);
  ASSERT_TRUE(task->failed());
  EXPECT_EQ(errorOf(task->error()), asio::error::connection_reset);
}

TEST(HostStreamConnection, ReceiveHonoursItsBounds) {
  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor());
  auto task = spawn(io, pipe.server.receive(4, 6));
  runToCompletion(io, pipe.client.send(bytesOf("ab")));
  EXPECT_FALSE(task->done());  // fewer than the minimum
  runToCompletion(io, pipe.client.send(bytesOf("cdefgh")));
  settle(io);
  EXPECT_EQ(textOf(*task->get()), "abcdef");
  EXPECT_EQ(pipe.serverEndpoint->unreadByteCount(), 2u);
}

TEST(HostStreamConnection, RemoteDescription) {
  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor());
  EXPECT_EQ(pipe.server.remoteDescription(), "unknown");
  EXPECT_EQ(pipe.server.remoteEndpoint(), std::nullopt);

  pipe.serverEndpoint->setRemoteEndpoint(NetworkEndpoint{"::1", 4280});
  auto withEndpoint = HostStreamConnection(pipe.serverEndpoint);
  EXPECT_EQ(withEndpoint.remoteDescription(), "[::1]:4280");

  auto [client, server] = testing::connectedTCPPair(io);
  const auto clientPort = client.local_endpoint().port();
  auto connection = makeTCPConnection(std::move(server));
  EXPECT_EQ(connection.remoteDescription(), "127.0.0.1:" + std::to_string(clientPort));
}

TEST(HostStreamConnection, CloseEndsTheStreamForThePeer) {
  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor());
  auto received = spawn(io, receiveAll(pipe.client));
  runToCompletion(io, pipe.server.send(bytesOf("response")));
  runToCompletion(io, pipe.server.close());
  settle(io);
  EXPECT_EQ(received->get(), "response");
  EXPECT_FALSE(pipe.serverEndpoint->aborted());
  // Sending after the end of the stream is refused; closing again is harmless.
  auto late = spawn(io, pipe.server.send(bytesOf("late")));
  EXPECT_EQ(errorOf(late->error()), asio::error::shut_down);
  EXPECT_NO_THROW(runToCompletion(io, pipe.server.close()));
}

TEST(HostStreamConnection, CloseAfterThePeerIsGoneDoesNotFail) {
  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor());
  pipe.clientEndpoint->abort();
  EXPECT_NO_THROW(runToCompletion(io, pipe.server.close()));

  auto [client, server] = testing::connectedTCPPair(io);
  auto connection = makeTCPConnection(std::move(server));
  client.close();
  EXPECT_NO_THROW(runToCompletion(io, connection.send(bytesOf("x"))));  // may still be taken by the kernel
  EXPECT_NO_THROW(runToCompletion(io, connection.close()));
}

// A peer that stops reading must not hold close() for ever.
TEST(HostStreamConnection, CloseIsBoundedWhenThePeerDoesNotRead) {
  asio::io_context io;
  ManualSleeper clock;
  auto pipe = makeMemoryStreamPair(io.get_executor(), {.closeTimeout = 3s, .sleep = clock.function()});
  pipe.serverEndpoint->holdSends(true);
  auto pending = spawn(io, pipe.server.send(bytesOf("stuck")));
  auto closing = spawn(io, pipe.server.close());
  clock.advance(2999ms);
  settle(io);
  EXPECT_FALSE(closing->done());
  clock.advance(1ms);
  settle(io);
  EXPECT_TRUE(closing->done());
  EXPECT_FALSE(closing->failed());
  EXPECT_TRUE(pipe.serverEndpoint->aborted());
  EXPECT_TRUE(pending->failed());
}

TEST(HostStreamConnection, WriteQueueIsBoundedAndKeepsOrder) {
  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor(), {.maxQueuedWrites = 2, .maxQueuedBytes = 10});
  pipe.serverEndpoint->holdSends(true);
  auto inFlight = spawn(io, pipe.server.send(bytesOf("a large first write")));  // taken whatever its size
  auto second = spawn(io, pipe.server.send(bytesOf("1234")));
  auto third = spawn(io, pipe.server.send(bytesOf("5678")));
  auto overCount = spawn(io, pipe.server.send(bytesOf("9")));
  EXPECT_EQ(errorOf(overCount->error()), asio::error::no_buffer_space);
  EXPECT_FALSE(second->done());
  EXPECT_FALSE(third->done());

  pipe.serverEndpoint->holdSends(false);
  settle(io);
  EXPECT_NO_THROW(inFlight->get());
  EXPECT_NO_THROW(second->get());
  EXPECT_NO_THROW(third->get());

  pipe.serverEndpoint->holdSends(true);
  auto flight = spawn(io, pipe.server.send(bytesOf("x")));
  auto overBytes = spawn(io, pipe.server.send(bytesOf("eleven byte")));
  EXPECT_EQ(errorOf(overBytes->error()), asio::error::no_buffer_space);
  pipe.serverEndpoint->holdSends(false);
  runToCompletion(io, pipe.server.close());
  EXPECT_EQ(runToCompletion(io, receiveAll(pipe.client)), "a large first write12345678x");
}

// Tasks that already run on the connection's strand call it directly rather
// than through a hop: the same queue, bound and order apply.
TEST(HostStreamConnection, TasksOnTheConnectionsStrandShareItsQueueAndOrder) {
  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor(), {.maxQueuedWrites = 2, .maxQueuedBytes = 10});
  auto onStrand = [&pipe](Bytes bytes) {
    return asio::co_spawn(pipe.server.executor(), pipe.server.send(std::move(bytes)), asio::use_awaitable);
  };
  pipe.serverEndpoint->holdSends(true);
  auto inFlight = spawn(io, onStrand(bytesOf("first")));
  auto second = spawn(io, onStrand(bytesOf("2nd")));
  auto third = spawn(io, onStrand(bytesOf("3rd")));
  auto overCount = spawn(io, onStrand(bytesOf("4")));
  settle(io);
  EXPECT_EQ(errorOf(overCount->error()), asio::error::no_buffer_space);
  EXPECT_FALSE(second->done());
  pipe.serverEndpoint->holdSends(false);
  settle(io);
  EXPECT_NO_THROW(inFlight->get());
  EXPECT_NO_THROW(second->get());
  EXPECT_NO_THROW(third->get());

  runToCompletion(io, pipe.client.send(bytesOf("answer"), true));
  auto received = runToCompletion(
      io, asio::co_spawn(pipe.server.executor(), receiveAll(pipe.server), asio::use_awaitable));
  EXPECT_EQ(received, "answer");
  runToCompletion(io, asio::co_spawn(pipe.server.executor(), pipe.server.close(), asio::use_awaitable));
  EXPECT_EQ(runToCompletion(io, receiveAll(pipe.client)), "first2nd3rd");
}

TEST(HostStreamConnection, CancelledWaitingSendLeavesTheStreamIntact) {
  asio::io_context io;
  ManualSleeper clock;
  auto pipe = makeMemoryStreamPair(io.get_executor());
  pipe.serverEndpoint->holdSends(true);
  auto first = spawn(io, pipe.server.send(bytesOf("first")));
  auto given = spawn(io, withDeadline(pipe.server.send(bytesOf("given up")), 1s, clock.function()));
  clock.advance(1s);
  settle(io);
  EXPECT_FALSE(given->get());  // timed out while waiting its turn
  pipe.serverEndpoint->holdSends(false);
  settle(io);
  EXPECT_NO_THROW(first->get());
  runToCompletion(io, pipe.server.send(bytesOf(" then more"), true));
  EXPECT_EQ(runToCompletion(io, receiveAll(pipe.client)), "first then more");
}

TEST(HostStreamConnection, FailedWriteFailsEveryLaterSend) {
  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor());
  pipe.clientEndpoint->abort();
  auto first = spawn(io, pipe.server.send(bytesOf("lost")));
  EXPECT_EQ(errorOf(first->error()), asio::error::connection_reset);
  auto second = spawn(io, pipe.server.send(bytesOf("also lost")));
  EXPECT_EQ(errorOf(second->error()), asio::error::connection_reset);
}

// Large frames from several tasks at once arrive whole over a real socket,
// where one write takes many partial writes.
TEST(HostStreamConnection, ConcurrentSendsNeverInterleaveOnTCP) {
  asio::io_context io;
  auto [client, server] = testing::connectedTCPPair(io);
  auto connection = makeTCPConnection(std::move(server));
  constexpr std::size_t kFrame = 256 * 1024;
  constexpr int kSenders = 4;
  constexpr int kFramesEach = 6;

  std::vector<std::shared_ptr<testing::Task<void>>> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.push_back(spawn(io, [](HostStreamConnection c, int id) -> asio::awaitable<void> {
      for (int i = 0; i < kFramesEach; ++i) co_await c.send(Bytes(kFrame, static_cast<std::uint8_t>('A' + id)));
    }(connection, sender)));
  }
  Bytes received(kFrame * kSenders * kFramesEach);
  bool readDone = false;
  asio::async_read(client, asio::buffer(received), [&](std::error_code error, std::size_t) {
    EXPECT_FALSE(error);
    readDone = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!readDone && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  ASSERT_TRUE(readDone);
  for (std::size_t frame = 0; frame < received.size() / kFrame; ++frame) {
    const auto begin = received.begin() + static_cast<std::ptrdiff_t>(frame * kFrame);
    EXPECT_EQ(std::count(begin, begin + kFrame, *begin), static_cast<std::ptrdiff_t>(kFrame)) << "frame " << frame;
  }
  for (auto& sender : senders) EXPECT_NO_THROW(sender->get());
}

TEST(HostStreamConnection, TCPEndOfStream) {
  asio::io_context io;
  auto [client, server] = testing::connectedTCPPair(io);
  auto connection = makeTCPConnection(std::move(server));
  asio::write(client, asio::buffer(std::string("tail")));
  client.shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_EQ(runToCompletion(io, receiveAll(connection)), "tail");

  runToCompletion(io, connection.send(bytesOf("bye")));
  runToCompletion(io, connection.close());
  std::string reply(3, '\0');
  asio::read(client, asio::buffer(reply));
  EXPECT_EQ(reply, "bye");
  std::error_code error;
  char extra;
  client.read_some(asio::buffer(&extra, 1), error);
  EXPECT_EQ(error, asio::error::eof);
}

TEST(HostStreamConnection, TLSPeerClosingWithoutCloseNotifyIsTheEndOfTheStream) {
  asio::io_context io;
  auto tls = testing::connectedTLSPair(io);
  auto connection = makeTLSConnection(std::move(*tls->server));
  asio::write(*tls->client, asio::buffer(std::string("ping")));
  // The end of its TCP stream, without close_notify (closing the socket
  // would reset it: the server's session tickets lie unread).
  tls->client->next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_EQ(runToCompletion(io, receiveAll(connection)), "ping");
}

// Runs `io` until `sleeps` sleeps are under way on `clock`: the point where
// only the time limit can end what the tasks wait for.
void runUntilSleeping(asio::io_context& io, const ManualSleeper& clock, std::size_t sleeps) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (clock.sleeping() < sleeps && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
}

TEST(HostStreamConnection, TLSCloseSendsCloseNotifyAndWaitsBoundedly) {
  asio::io_context io;
  ManualSleeper clock;
  auto tls = testing::connectedTLSPair(io);
  auto connection = makeTLSConnection(std::move(*tls->server), {.peerEndTimeout = 1s, .sleep = clock.function()});
  runToCompletion(io, connection.send(bytesOf("last words")));
  // The client never answers the close_notify: only the time limit ends the wait.
  auto closing = spawn(io, connection.close());
  runUntilSleeping(io, clock, 2);
  EXPECT_FALSE(closing->done());
  clock.advance(1s);
  testing::runUntilDone(io, closing);
  EXPECT_FALSE(closing->failed());

  // The client reads the data, then a clean end: close_notify, not truncation.
  std::string words(10, '\0');
  asio::read(*tls->client, asio::buffer(words));
  EXPECT_EQ(words, "last words");
  std::error_code error;
  char extra;
  tls->client->read_some(asio::buffer(&extra, 1), error);
  EXPECT_EQ(error, asio::error::eof);
}

// A socket the listener takes from accept4 is adopted as it is: non-blocking
// when accepted so (a read with nothing to give says so at once) or left as
// it is, and served on its loop as any other. Each round's descriptor takes
// the number the last one's close left free.
TEST(AcceptedSocket, AdoptedSocketsAreServedOnTheirLoopAndClose) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (const bool nonBlocking : {true, false}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(nonBlocking ? "non-blocking" : "blocking") + ", round " + std::to_string(round));
      asio::ip::tcp::socket client(io);
      client.connect(acceptor.local_endpoint());
      const int descriptor =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
      ASSERT_GE(descriptor, 0);
      asio::ip::tcp::socket server(io);
      server.assign(asio::ip::tcp::v4(), descriptor);
      adoptAcceptedSocket(server, nonBlocking);
      EXPECT_EQ(server.non_blocking(), nonBlocking);
      if (nonBlocking) {
        std::uint8_t byte = 0;
        std::error_code error;
        EXPECT_EQ(server.read_some(asio::buffer(&byte, 1), error), 0u);
        EXPECT_EQ(error, asio::error::would_block);
      }
      asio::write(client, asio::buffer("x", 1));
      std::uint8_t byte = 0;
      std::size_t received = 0;
      server.async_read_some(asio::buffer(&byte, 1), [&](std::error_code, std::size_t count) { received = count; });
      io.restart();
      for (int turn = 0; turn < 100 && received == 0; ++turn) io.run_one_for(50ms);
      EXPECT_EQ(received, 1u);
      EXPECT_EQ(byte, 'x');
      server.close();
      // The peer sees the close.
      std::error_code end;
      client.read_some(asio::buffer(&byte, 1), end);
      EXPECT_EQ(end, asio::error::eof);
    }
  }
}

// The host's listener drives its sessions through ServerTLSSocket: the same
// ends of the stream as over asio::ssl::stream, and a read waiting on the
// socket while a write goes out.
TEST(HostStreamConnection, ServerTLSSocketEndsOfTheStream) {
  asio::io_context io;
  auto tls = testing::connectedTLSPair(io, true);
  auto connection = makeTLSConnection(tls->serverSocket);
  asio::write(*tls->client, asio::buffer(std::string("ping")));
  tls->client->next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);  // no close_notify
  EXPECT_EQ(runToCompletion(io, receiveAll(connection)), "ping");

  auto clean = testing::connectedTLSPair(io, true);
  auto cleanConnection = makeTLSConnection(clean->serverSocket);
  asio::write(*clean->client, asio::buffer(std::string("bye")));
  clean->client->async_shutdown([](std::error_code) {});  // close_notify; the server never answers it here
  auto all = spawn(io, receiveAll(cleanConnection));
  testing::runUntilDone(io, all);
  EXPECT_EQ(all->get(), "bye");
}

TEST(HostStreamConnection, ServerTLSSocketReadsWhileItWrites) {
  asio::io_context io;
  ManualSleeper clock;
  auto tls = testing::connectedTLSPair(io, true);
  auto connection = makeTLSConnection(tls->serverSocket, {.peerEndTimeout = 1s, .sleep = clock.function()});
  auto reading = spawn(io, connection.receive(4, 4));  // waits on the socket
  const std::string big(100 * 1024, 'x');              // several records and writes
  auto writing = spawn(io, connection.send(bytesOf(big)));
  std::string received(big.size(), '\0');
  std::thread client([&] {
    asio::read(*tls->client, asio::buffer(received));
    asio::write(*tls->client, asio::buffer(std::string("pong")));
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(reading->done() && writing->done()) && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  client.join();
  EXPECT_NO_THROW(writing->get());
  ASSERT_TRUE(reading->done());
  EXPECT_EQ(textOf(*reading->get()), "pong");
  EXPECT_EQ(received, big);

  // The client never answers the close_notify, and the close does not wait
  // for it: it ends with no time passing. The client reads a clean end:
  // close_notify, then the end of the TCP stream.
  auto closing = spawn(io, connection.close());
  testing::runUntilDone(io, closing);
  EXPECT_FALSE(closing->failed());
  std::error_code error;
  char extra;
  tls->client->read_some(asio::buffer(&extra, 1), error);
  EXPECT_EQ(error, asio::error::eof);
  tls->client->next_layer().read_some(asio::buffer(&extra, 1), error);
  EXPECT_EQ(error, asio::error::eof);
}

// Bytes waiting in the socket's receive queue, for tests that need the peer's
// bytes to have arrived before the host acts.
std::size_t unreadBytes(int descriptor) {
  int count = 0;
  if (::ioctl(descriptor, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

void waitForUnreadBytes(int descriptor) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (unreadBytes(descriptor) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GT(unreadBytes(descriptor), 0u);
}

// A host's connection, accepted as the listener makes it (plain TCP, or TLS
// on a ServerTLSSocket), and the blocking client at its other end.
struct HostAndPeer {
  HostAndPeer(asio::io_context& io, bool useTLS, const StreamSettings& settings) {
    if (useTLS) {
      tls = testing::connectedTLSPair(io, true);
      hostDescriptor = tls->serverSocket->socket().native_handle();
      connection = makeTLSConnection(std::move(tls->serverSocket), settings);
    } else {
      auto [client, server] = testing::connectedTCPPair(io);
      plainClient.emplace(std::move(client));
      hostDescriptor = server.native_handle();
      connection = makeTCPConnection(std::move(server), settings);
    }
  }

  // Sends `bytes` as the peer and waits until they reach the host's socket.
  void sendUnread(const std::string& bytes) {
    if (tls) {
      asio::write(*tls->client, asio::buffer(bytes));
    } else {
      asio::write(*plainClient, asio::buffer(bytes));
    }
    waitForUnreadBytes(hostDescriptor);
  }
  std::size_t readSome(char* into, std::size_t size, std::error_code& error) {
    return tls ? tls->client->read_some(asio::buffer(into, size), error)
               : plainClient->read_some(asio::buffer(into, size), error);
  }
  std::string readExactly(std::size_t size) {
    std::string bytes(size, '\0');
    if (tls) {
      asio::read(*tls->client, asio::buffer(bytes));
    } else {
      asio::read(*plainClient, asio::buffer(bytes));
    }
    return bytes;
  }
  asio::ip::tcp::socket& peerSocket() { return tls ? tls->client->next_layer() : *plainClient; }

  std::unique_ptr<testing::TLSPair> tls;
  std::optional<asio::ip::tcp::socket> plainClient;
  std::optional<HostStreamConnection> connection;
  int hostDescriptor = -1;
};

// The host's last answer goes out with the end of the stream and the
// connection goes at once, as the server's task lets go of it. The answer
// arrives whole before a clean end (TLS: close_notify, then the TCP end),
// also when the peer sent bytes the host never reads: closing a socket over
// those resets the connection, and the reset drops the part of the answer
// still in the host's kernel (the answer is larger than the socket buffers
// hold, so a part always is when the send completes). In that case alone the
// host reads and drops them until the peer ends its side.
TEST(HostStreamConnection, TheLastAnswerArrivesWholeBeforeTheEnd) {
  struct Case {
    const char* name;
    bool tls;
    bool unread;  // the peer sent bytes the host never reads
  };
  const Case cases[] = {
      {"plain", false, false},
      {"plain, bytes unread", false, true},
      {"TLS", true, false},
      {"TLS, bytes unread", true, true},
  };
  const std::string answer(8 * 1024 * 1024, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ManualSleeper clock;
    const std::size_t before = lentReadBuffers();
    HostAndPeer pair(io, c.tls, {.peerEndTimeout = 1s, .sleep = clock.function()});
    if (c.unread) pair.sendUnread("GET /next HTTP/1.1\r\n\r\n");

    // As the server's task: the connection goes with it.
    std::atomic<bool> clientClosed = false;
    bool clientClosedFirst = false;
    auto serving = [](HostStreamConnection last, Bytes bytes, std::atomic<bool>& closed,
                      bool& closedFirst) -> asio::awaitable<void> {
      co_await last.send(std::move(bytes), true);
      closedFirst = closed.load();
    }(std::move(*pair.connection), bytesOf(answer), clientClosed, clientClosedFirst);
    pair.connection.reset();
    auto served = spawn(io, std::move(serving));

    std::string received;
    std::error_code end;
    std::error_code tcpEnd;
    std::thread client([&] {
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        const std::size_t read = pair.readSome(chunk.data(), chunk.size(), end);
        received.append(chunk.data(), read);
        if (end) break;
      }
      char extra;
      if (c.tls) pair.peerSocket().read_some(asio::buffer(&extra, 1), tcpEnd);
      clientClosed = true;
      pair.peerSocket().close();
    });
    testing::runUntilDone(io, served, 20s);
    client.join();
    EXPECT_NO_THROW(served->get());
    EXPECT_EQ(received.size(), answer.size());
    EXPECT_TRUE(received == answer);
    EXPECT_EQ(end, asio::error::eof) << end.message();
    if (c.tls) {
      EXPECT_EQ(tcpEnd, asio::error::eof) << tcpEnd.message();
    }
    // Only the peer's end let the host go on past unread bytes.
    if (c.unread) {
      EXPECT_TRUE(clientClosedFirst);
    }
    settle(io);
    EXPECT_EQ(lentReadBuffers(), before);
  }
}

// The sender is told its last bytes are out before the end can reach the
// peer: a peer that has read the end, and comes straight back for its next
// request, finds the sender told already (the server frees the connection's
// place at its cap then). Over TLS the last records wait for the
// close_notify, to share its packet: the peer has nothing to read yet.
TEST(HostStreamConnection, TheSenderIsToldItsBytesAreOutBeforeThePeerCanSeeTheEnd) {
  for (const bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "TLS" : "plain");
    asio::io_context io;
    HostAndPeer pair(io, useTLS, {});
    const int peer = pair.peerSocket().native_handle();
    std::optional<short> peerEvents;  // what the peer's socket held when the sender was told
    runToCompletion(io, pair.connection->send(bytesOf("answer"), true, [&] {
      pollfd ready{peer, POLLIN | POLLRDHUP, 0};
      ::poll(&ready, 1, 0);
      peerEvents = ready.revents;
    }));
    ASSERT_TRUE(peerEvents.has_value());
    EXPECT_EQ(*peerEvents & POLLRDHUP, 0) << "the TCP end had reached the peer";
    if (useTLS) {
      EXPECT_EQ(*peerEvents & POLLIN, 0) << "the close_notify may have reached the peer";
    }
    EXPECT_EQ(pair.readExactly(6), "answer");
    std::error_code end;
    char extra;
    pair.readSome(&extra, 1, end);
    EXPECT_EQ(end, asio::error::eof) << end.message();
  }
}

// A peer that sent bytes the host never reads, and then never ends its side,
// holds the host's end only until the time limit.
TEST(HostStreamConnection, TheWaitForAPeerWithUnreadBytesIsBounded) {
  for (const bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "TLS" : "plain");
    asio::io_context io;
    ManualSleeper clock;
    HostAndPeer pair(io, useTLS, {.peerEndTimeout = 1s, .sleep = clock.function()});
    pair.sendUnread("unread");
    auto sending = spawn(io, pair.connection->send(bytesOf("answer"), true));
    runUntilSleeping(io, clock, 1);
    EXPECT_FALSE(sending->done());
    clock.advance(1s);
    testing::runUntilDone(io, sending);
    EXPECT_NO_THROW(sending->get());
    EXPECT_EQ(pair.readExactly(6), "answer");
  }
}

TEST(HostStreamConnection, ServerTLSSocketAbortEndsAWaitingReceive) {
  asio::io_context io;
  auto tls = testing::connectedTLSPair(io, true);
  auto connection = makeTLSConnection(tls->serverSocket);
  auto reading = spawn(io, connection.receive(1, 16));
  connection.abort();
  testing::runUntilDone(io, reading);
  EXPECT_TRUE(reading->failed());
  auto again = spawn(io, connection.receive(1, 16));
  testing::runUntilDone(io, again);
  EXPECT_TRUE(again->failed());
}

// The session ticket the handshake made waits for the first answer and goes
// out in its send: reading the request, whether it was in already or is
// waited for, sends nothing (a send of its own would cost a packet and a
// wake-up of the peer for every connection). The ticket still arrives, and
// resumes.
TEST(HostStreamConnection, ServerTLSSocketSendsItsTicketWithTheFirstAnswer) {
  for (const bool requestFirst : {true, false}) {
    SCOPED_TRACE(requestFirst ? "the request in before the read" : "the read waits for the request");
    asio::io_context io;
    auto tls = testing::connectedTLSPair(io, true);
    const int clientDescriptor = tls->client->next_layer().native_handle();
    const int hostDescriptor = tls->serverSocket->socket().native_handle();
    auto connection = makeTLSConnection(tls->serverSocket);
    if (requestFirst) {
      asio::write(*tls->client, asio::buffer(std::string("ping")));
      waitForUnreadBytes(hostDescriptor);
    }
    auto reading = spawn(io, connection.receive(4, 4));
    settle(io);
    EXPECT_EQ(unreadBytes(clientDescriptor), 0u) << "the host sent something before its answer";
    if (!requestFirst) asio::write(*tls->client, asio::buffer(std::string("ping")));
    testing::runUntilDone(io, reading);
    EXPECT_EQ(textOf(*reading->get()), "ping");
    EXPECT_EQ(unreadBytes(clientDescriptor), 0u) << "the host sent something before its answer";

    auto answering = spawn(io, connection.send(bytesOf("pong"), true));
    testing::runUntilDone(io, answering);
    EXPECT_FALSE(answering->failed());
    std::string answer(4, '\0');
    asio::read(*tls->client, asio::buffer(answer));
    EXPECT_EQ(answer, "pong");
    SSL_SESSION* session = SSL_get1_session(tls->client->native_handle());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(SSL_SESSION_is_resumable(session), 1) << "no ticket came with the answer";
    SSL_SESSION_free(session);
  }
}

// An idle connection, parked in a read until its peer says something, holds
// no pooled read buffer; one takes a buffer only while bytes come, and gives
// it back with them. A request still arrives whole, its body sent apart from
// its head, and bytes that came ahead of a read are given without waiting for
// the peer again, whether they wait in the socket, in the session's raw input
// (a second record) or in a record the session decrypted already.
TEST(HostStreamConnection, IdleConnectionsHoldNoReadBuffer) {
  struct Case {
    const char* name;
    bool tls;
    bool oneWrite;  // the two messages in one write (one record), or one write each
  };
  const Case cases[] = {
      {"plain, one write", false, true},
      {"plain, two writes", false, false},
      {"TLS, one record", true, true},
      {"TLS, two records", true, false},
  };
  const std::string head = "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
  constexpr int kConnections = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const RequestReadOptions options{};
    const std::size_t before = lentReadBuffers();
    std::vector<std::unique_ptr<testing::TLSPair>> tlsPairs;
    std::vector<asio::ip::tcp::socket> plainClients;
    std::vector<HostStreamConnection> connections;
    for (int i = 0; i < kConnections; ++i) {
      if (c.tls) {
        tlsPairs.push_back(testing::connectedTLSPair(io, true));
        connections.push_back(makeTLSConnection(tlsPairs.back()->serverSocket));
      } else {
        auto [client, server] = testing::connectedTCPPair(io);
        plainClients.push_back(std::move(client));
        connections.push_back(makeTCPConnection(std::move(server)));
      }
    }
    auto send = [&](int i, const std::string& text) {
      if (c.tls) {
        asio::write(*tlsPairs[i]->client, asio::buffer(text));
      } else {
        asio::write(plainClients[i], asio::buffer(text));
      }
    };
    auto expectIdle = [&](const auto& waiting, const char* when) {
      settle(io);
      for (const auto& task : waiting) EXPECT_FALSE(task->done()) << when;
      EXPECT_EQ(lentReadBuffers(), before) << "idle connections hold read buffers " << when;
    };

    std::vector<std::shared_ptr<testing::Task<HTTPRequest>>> requests;
    for (auto& connection : connections) requests.push_back(spawn(io, readRequest(connection, options)));
    expectIdle(requests, "before their request");
    for (int i = 0; i < kConnections; ++i) {
      send(i, head);
      send(i, "hello");
    }
    for (const auto& request : requests) {
      testing::runUntilDone(io, request);
      const HTTPRequest received = request->get();
      EXPECT_EQ(received.path, "/first");
      EXPECT_EQ(textOf(received.body), "hello");
    }

    std::vector<std::shared_ptr<testing::Task<std::optional<Bytes>>>> receives;
    for (auto& connection : connections) receives.push_back(spawn(io, connection.receive(1, 5)));
    expectIdle(receives, "after their request");
    for (int i = 0; i < kConnections; ++i) {
      if (c.oneWrite) {
        send(i, "ping!pong!");
      } else {
        send(i, "ping!");
        send(i, "pong!");
      }
    }
    for (int i = 0; i < kConnections; ++i) {
      testing::runUntilDone(io, receives[i]);
      EXPECT_EQ(textOf(receives[i]->get().value_or(Bytes())), "ping!");
      // Already here: given without the peer saying more.
      auto next = spawn(io, connections[i].receive(1, 5));
      settle(io);
      ASSERT_TRUE(next->done());
      EXPECT_EQ(textOf(next->get().value_or(Bytes())), "pong!");
      receives[i] = spawn(io, connections[i].receive(1, 5));
    }
    expectIdle(receives, "once their bytes are read");

    for (auto& connection : connections) connection.abort();
    for (const auto& receive : receives) {
      testing::runUntilDone(io, receive);
      EXPECT_TRUE(receive->failed());
    }
    EXPECT_EQ(lentReadBuffers(), before);
  }
}

}  // namespace
}  // namespace tessaran
