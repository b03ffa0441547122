// host_http_server.h: the host's API server as an actor: its listener and
// Bonjour advertisement, the connections it accepts, and their dispatch to the
// route and channel tables it is handed (host_route_table.h) with the route
// context it builds from its collaborators (host_route_context.h).
//
// A connection carries one request and its response, or one WebSocket upgrade
// after which it belongs to a channel loop (signaling, video, command). The
// server admits a peer by the bind mode, reads the request within the reader's
// limits and deadlines, authorises it through its row's access and answers,
// then ends the connection. It writes no per-request log lines; only a failed
// listener, a failed connection and the connection limits are logged, at level
// error on the "http" logger.
//
// Actor: the server's state (bind mode, Bonjour info, listener, open
// connections and channels, connection limits, screen bounds) lives on its
// strand and is touched nowhere else, but for the table of open connections
// and their counts, which the accept loops share under a mutex. On the strand
// run: every public awaitable below (call it from any executor); the record of
// each channel and its removal; the lifecycle event handler; the route
// context's screen-bounds updates. The listener is one listening socket that
// every event loop the connections live on (Settings::connectionExecutors)
// accepts from, each with an accept loop of its own: a loop that is free
// takes the next peer while another is busy with a handshake (with a socket
// per loop, the kernel would hand each peer to a loop by its address, busy
// or not, and it would wait there). At the connection cap, while room can
// only come from connections still under way, a loop holds its newcomer and
// accepts no other until a connection ends, is answered or stalls
// (Settings::maxConnections). A connection is admitted, handshaken,
// served, closed and forgotten on the thread that accepted it, so its TLS
// state and buffers never cross threads and no wake-up does either. Each
// loop's handshakes are made in a TLS context of its own, and each loop
// after the first, which makes its context at its first connection, in an
// OpenSSL library context of its own, whose locks no other loop takes; the
// contexts share their session ticket keys, so a session
// resumes on any loop. Each connection is one task, from its TLS handshake to
// its end, that owns its stream: the request read and its time limits (one
// timer for them all, TaskDeadline), the access checks and the route handler
// (the route context may be awaited from any executor), the answer or the
// channel's loop, and the close, with no hop to the server's strand and
// back. It runs on its loop itself, which one thread runs, or on a strand of
// its own over the server's executor. It goes there only to record its channel and
// to forget it, and its end is reported there, where the server forgets the
// connection. An owner's decision or a stop reaches a channel's loop through
// its thread-safe close request. A connection's task suspends at every read,
// write and call to another actor, so connections interleave and a slow one
// never holds up another. The collaborators are actors of their own.
//
// The owner's decisions about a paired device or a simulator (revoke, role,
// per-simulator access, stop viewers) go through the server's administration
// operations (host_client_admin.cpp): they change the pairing store, then end
// in the registry, the control locks and the session manager whatever the
// change no longer allows, and close with 1008 the open WebSocket channels
// whose right is gone. The server records every open channel (its kind, its
// simulator or session, its client) for that.
//
// Lifecycle: built once per server start by the runtime; start(port) listens
// (dual-stack, any free port for 0 or none) and advertises; stop() stops
// listening, withdraws the advertisement, closes every open connection
// and channel, and stops the simulator log streams of the log streamer it
// built. Both can be repeated; a stopped server can start again. A
// listening server keeps itself alive (its accept loop holds it) until stop()
// or a listener failure, so drop it only after stopping it.
//
//   auto server = HostHTTPServer::create(executor, std::move(collaborators), settings);
//   std::uint16_t port = co_await server->start(4280);   // throws HostHTTPServerError
//   co_await server->updateBindMode(HostNetworkBinding::lanOnly);
//   co_await server->stop();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/async/deadline.h"
#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "host_core/host_control_lock_manager.h"
#include "host_core/host_network.h"
#include "host_core/host_pairing_store.h"
#include "host_core/host_stream_registry.h"
#include "host_core/simulator_log_streamer.h"
#include "host_services/host_bonjour_info.h"
#include "host_services/host_route_context.h"
#include "host_services/host_route_table.h"
#include "host_services/host_server_collaborators.h"
#include "host_services/host_signaling_hub.h"
#include "host_services/host_tls_identity.h"
#include "host_services/host_websocket_channel.h"
#include "logging/log.h"
#include "models/host_descriptors.h"
#include "models/session_messages.h"
#include "net/host_stream_connection.h"
#include "net/http_io.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "platform/bonjour/bonjour_advertiser.h"

namespace asio::ssl {
class context;
}

namespace tessaran {

struct ListenerTLS;  // the first loop's TLS context, and what the others make theirs from
class PacedLogLine;  // one error line a peer can make repeat, once a second

class HostHTTPServer : public Actor<HostHTTPServer> {
 public:
  // What the runtime learns of the listener, from inside the server.
  struct ListenerReady {
    std::uint16_t port = 0;
    bool operator==(const ListenerReady&) const = default;
  };
  struct ListenerFailed {
    std::string message;
    bool operator==(const ListenerFailed&) const = default;
  };
  struct ListenerStopped {
    bool operator==(const ListenerStopped&) const = default;
  };
  using LifecycleEvent = std::variant<ListenerReady, ListenerFailed, ListenerStopped>;
  // Called on the server's strand; must return promptly and never call back
  // into the server synchronously.
  using LifecycleEventHandler = std::function<void(const LifecycleEvent&)>;

  enum class Transport { tcp, tls };
  // The running listener as seen from outside.
  struct ListenerInfo {
    Transport transport = Transport::tcp;
    std::string id;  // upper-case UUID, new for every listener
    std::uint16_t port = 0;
    bool operator==(const ListenerInfo&) const = default;
  };

  // A port opened before the server that serves it is built. The kernel
  // queues the connections that come meanwhile (their TLS handshake not yet
  // begun) until start(socket) takes them in; a socket dropped unstarted
  // closes the port and resets them. Move-only; owns its descriptor.
  //
  //   auto opened = HostHTTPServer::ListeningSocket::open("::", 4280);  // connections wait from here
  //   ... build the server's collaborators ...
  //   co_await server->start(std::move(opened));                       // and are served from here
  class ListeningSocket {
   public:
    // Binds `listenAddress` ("::": dual-stack) on `port` (nothing or 0: any
    // free port) and listens, holding `sockets` descriptors of the socket:
    // one for each of the server's event loops (Settings::connectionExecutors).
    // Throws std::system_error when it cannot. The socket shares its port
    // with nobody (no SO_REUSEPORT): a port that somebody else listens on
    // cannot be taken.
    static ListeningSocket open(const std::string& listenAddress, std::optional<std::uint16_t> port,
                                std::size_t sockets = 1);
    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ~ListeningSocket();

    std::uint16_t port() const { return port_; }
    bool isV6() const { return v6_; }
    // The descriptor, now the caller's.
    int release();

   private:
    friend class HostHTTPServer;
    // Where opening stopped: making the socket, or taking the port with it
    // (options, bind, listen).
    enum class Step { socket, listen };
    // open() without the throw: nothing, with the failed step and its error.
    static std::optional<ListeningSocket> tryOpen(const asio::ip::address& address, std::uint16_t port, Step& failed,
                                                  int& error, std::size_t sockets = 1);
    // Duplicates the socket until it holds `sockets` descriptors of it;
    // false with the failed step and its error.
    bool grow(std::size_t sockets, Step& failed, int& error);
    // Closes every descriptor it still holds.
    void closeAll();
    ListeningSocket(int descriptor, const asio::ip::address& address)
        : descriptor_(descriptor), address_(address), v6_(address.is_v6()) {}
    int descriptor_ = -1;
    std::vector<int> siblings_;  // its duplicates, for the server's other event loops
    asio::ip::address address_;
    bool v6_ = false;
    std::uint16_t port_ = 0;
  };

  using SocketChannels = tessaran::SocketChannels;
  using HostInfoProvider = tessaran::HostInfoProvider;

  // The services the server is given. `pairing` is required; an absent
  // inventory makes every simulator check answer 500 "simulators_unavailable".
  struct Collaborators {
    std::shared_ptr<SimulatorInventory> inventory;
    std::shared_ptr<ThumbnailManager> thumbnails;
    std::shared_ptr<HostCommandQueue> commandQueue;  // the simctl queue
    std::shared_ptr<HostPairingStore> pairing;
    HostServerSecurity security = HostServerSecurity::plaintext();
    std::string serviceName;  // the Bonjour instance name: the host's display name
    HostInfoProvider hostInfoProvider;
    HostNetworkBinding bindMode = HostNetworkBinding::all;
    std::optional<HostBonjourInfo> bonjourInfo;
    std::shared_ptr<HostSignalingHub> signalingHub;
    std::shared_ptr<HostStreamRegistry> streamRegistry;
    std::shared_ptr<HostControlLockManager> controlLocks;
    // Absent: the server builds its own with Builders::makeSessionManager.
    std::shared_ptr<StreamingSessionManager> webRTCManager;
    std::vector<SessionICEServer> iceServers;
    LifecycleEventHandler lifecycleEventHandler;
  };

  // How the server builds what it owns.
  struct Builders {
    // A HID command queue when the simulator frameworks load, else nothing.
    // Called for the server's own queue and, when the server builds the
    // session manager, once more for that manager's separate queue.
    std::function<std::shared_ptr<HostCommandQueue>()> makeHIDQueue;
    // The session manager, from the inventory, the simctl queue, its own HID
    // queue (or none), the control locks and the server's log streamer.
    std::function<std::shared_ptr<StreamingSessionManager>(
        std::shared_ptr<SimulatorInventory>, std::shared_ptr<HostCommandQueue>, std::shared_ptr<HostCommandQueue>,
        std::shared_ptr<HostControlLockManager>, std::shared_ptr<SimulatorLogStreamer>)>
        makeSessionManager;
  };

  // What the kernel knows of a connection's transport that its task cannot:
  // the round trip to its peer, and whether bytes from the peer have
  // arrived that the server has not read yet (then it is the server's turn,
  // however long ago the connection last read).
  struct PeerTransport {
    std::chrono::microseconds roundTrip{};
    bool bytesUnread = false;
  };
  // TCP_INFO's smoothed round trip and SIOCINQ of a connected TCP socket;
  // nothing when the socket cannot tell (closed, not TCP).
  static std::optional<PeerTransport> socketPeerTransport(int descriptor);
  // At most this much of two round trips is added to a connection's stall
  // limit: a peer can make its round trip look as long as it likes.
  static constexpr auto kRoundTripAllowance = std::chrono::seconds(2);

  struct Settings {
    // Where the listener binds: "::" is dual-stack (IPv4 peers arrive
    // IPv4-mapped). Tests bind loopback only ("::1", "::ffff:127.0.0.1").
    std::string listenAddress = "::";
    // The event loops connections live on, each run by exactly one thread:
    // one listening socket each, and every connection it accepts stays on it
    // to its end and runs on the loop itself, with no strand of its own.
    // Empty: the server's executor alone (which any number of threads may
    // run), each connection on a strand of its own.
    std::vector<asio::any_io_executor> connectionExecutors;
    // At most this many open connections. A connection accepted at the cap
    // makes room by closing the oldest one that has written its whole
    // answer and end (or failed to and only closes), which loses nothing;
    // else, among those still opening (TLS handshake, request head or body
    // unfinished), the one that has waited longest on its peer, once that
    // wait has reached openingStallLimit: a client makes progress every
    // round trip, a stalled connection does not. While every connection
    // still opening is under way, the loops stop accepting, and newcomers
    // wait in the listen queue, until a connection ends, is answered or
    // stalls. Connections with a request being served or a channel are
    // never closed for this; only when every open connection is one of
    // those is a newcomer closed.
    std::size_t maxConnections = 256;
    // How long a connection still opening may wait on its peer's next byte
    // before a newcomer at the cap may close it, beyond two of its round
    // trips (as the kernel measures them, counted up to
    // kRoundTripAllowance): the pause a client may take before its request,
    // or between the steps of its handshake when its machine is busy. A
    // phone on a path with an 800 ms round trip so gets 2.1 s, a peer on
    // the same machine 0.5 s; either is far below the 10 s a handshake or
    // head is given. A connection whose bytes have arrived but wait unread
    // waits on the server, not on its peer.
    std::chrono::nanoseconds openingStallLimit = std::chrono::milliseconds(500);
    // Reads what the kernel knows of a connection's transport (`descriptor`,
    // its socket) and its task cannot; nothing when it cannot say. Empty:
    // the socket's own (socketPeerTransport).
    std::function<std::optional<PeerTransport>(int descriptor)> peerTransport;
    // Called, on the loop where the last of them ended, once a burst of TLS
    // handshakes or of connections has ended: their number fell from a peak
    // of at least kConnectionBurst to a quarter of it. What they freed (a
    // handshake's buffers, a connection's all) went back to the allocator's
    // per-thread arenas, which keep it while a few live blocks pin the pages
    // around it; this hands the free pages back to the system. Empty:
    // malloc_trim.
    std::function<void()> releaseFreedMemory;
    // At most this many open connections from one address; one more is closed
    // before the TLS handshake. Loopback peers are exempt while
    // exemptLoopbackFromAddressLimit holds: the tailnet serve proxy reaches the
    // host from loopback and carries every tailnet client.
    std::size_t maxConnectionsPerAddress = 32;
    bool exemptLoopbackFromAddressLimit = true;
    // How long start() waits for the listener to report ready or failed.
    std::chrono::nanoseconds listenerReadyTimeout = std::chrono::seconds(10);
    std::chrono::nanoseconds tlsHandshakeTimeout = std::chrono::seconds(10);
    RequestReadOptions requestRead;
    StreamSettings stream;
    SleepFunction sleep;  // empty: steadySleep()
    // Times the stalls at the cap and paces the lines a peer can make repeat
    // (a limit's, a failed connection's: each once a second at most, the
    // per-address one per address); `sleep` awaits a held-back line's turn.
    ContinuousNow clock = ContinuousClock::now;
    // Nothing: the server does not advertise.
    std::shared_ptr<BonjourAdvertiser> advertiser;
    // The API's tables (the runtime passes HostRoutes::standardRoutes() and
    // standardChannels()) and the loops the channel rows lead to. Without a
    // command loop the server runs its own command socket
    // (host_command_socket.h) on its route context; without a video loop its
    // own video socket (host_video_socket.h).
    std::vector<HostRoute> routes;
    std::vector<ChannelRoute> channelRoutes;
    SocketChannels channels;
    // The command socket ends after this long without a whole frame.
    std::chrono::nanoseconds commandSocketIdleTimeout = std::chrono::seconds(60);
    // So does the signaling socket, and with it its session. Without a
    // signaling loop the server runs its own (host_signaling_socket.h).
    std::chrono::nanoseconds signalingSocketIdleTimeout = std::chrono::seconds(60);
    // The log streamer the server builds when it is given no session manager.
    SimulatorLogStreamer::Settings logStreamer;
  };

  // One open WebSocket channel as the administration operations see it.
  struct OpenChannel {
    ChannelKind kind = ChannelKind::signaling;
    std::string udid;       // the simulator; a signaling socket's is its session's ("" when gone)
    std::string sessionID;  // signaling sockets only
    std::string clientID;   // the client's non-secret id
    bool operator==(const OpenChannel&) const = default;
  };

  // How long stop() waits for the open channels to send their close frames.
  static constexpr std::chrono::seconds kGoingAwayGrace{2};
  // The fewest handshakes or connections at once whose end hands their
  // memory back (Settings::releaseFreedMemory).
  static constexpr std::size_t kConnectionBurst = 64;

  static std::shared_ptr<HostHTTPServer> create(asio::any_io_executor executor, Collaborators collaborators,
                                                Settings settings, Builders builders);
  static std::shared_ptr<HostHTTPServer> create(asio::any_io_executor executor, Collaborators collaborators,
                                                Settings settings);
  static std::shared_ptr<HostHTTPServer> create(asio::any_io_executor executor, Collaborators collaborators);
  ~HostHTTPServer();

  // The variable fields.
  asio::awaitable<HostNetworkBinding> bindMode();
  asio::awaitable<std::optional<HostBonjourInfo>> bonjourInfo();
  asio::awaitable<std::optional<ListenerInfo>> listener();
  asio::awaitable<std::map<std::string, WindowBounds>> screenBoundsCache();
  asio::awaitable<std::size_t> openConnectionCount();

  // Stores the value; a running listener re-publishes its TXT record.
  // Connections already open keep the bind mode they were admitted under.
  asio::awaitable<void> updateBindMode(HostNetworkBinding bindMode);
  asio::awaitable<void> updateBonjourInfo(HostBonjourInfo info);

  // Listens on `port` (nothing or 0: any free port) and advertises; returns
  // the bound port and sends ListenerReady. Throws HostHTTPServerError
  // listenerUnavailable (already running, port taken, no readiness in time),
  // invalidTLSIdentity, or the socket's std::system_error when it cannot be
  // made. A failed start leaves nothing running and sends no event.
  asio::awaitable<std::uint16_t> start(std::optional<std::uint16_t> port);
  // The same on a port opened ahead: the connections waiting in its queue are
  // the first ones served. Its port is the bound one. A failed start closes it.
  asio::awaitable<std::uint16_t> start(ListeningSocket opened);
  // Stops listening, withdraws the advertisement, has every open WebSocket
  // channel send its close frame 1001 (going away; waiting kGoingAwayGrace
  // at most for them), closes every open connection, sends ListenerStopped
  // (also when idle), and then stops the log streamer's children (when it
  // built one).
  asio::awaitable<void> stop();
  // A running listener's unexpected end: logged, forgotten and reported as
  // ListenerFailed. A report naming another listener is ignored.
  asio::awaitable<void> handleListenerFailure(std::error_code error, std::string listenerID);

  // Serves one connection: admission by the bind mode, one request, its
  // answer or channel, then the end of the connection. Never throws.
  asio::awaitable<void> handleConnection(HostStreamConnection connection);

  // The owner's operations. A client is named by its id
  // (PairedClientSummary::id), which is also how the registry names a
  // stream's owner and the lock manager a lock's. Each step is awaited before
  // the next: the pairing store first, then the registry, the locks, the
  // channels (closed with 1008) and the sessions, one after another.
  //
  // Revokes the client, then disconnects it.
  asio::awaitable<void> revokeClient(std::string clientID);
  // Ends all the client's streams, releases all its control locks (whether or
  // not it streams), closes all its channels and closes its sessions.
  asio::awaitable<void> disconnectClient(std::string clientID);
  // Stores the simulator's access. Streaming forbidden: its streams end (with
  // the simulator's lock when there were any) and its video and signaling
  // sockets close. Control forbidden: its lock goes and its command sockets close.
  asio::awaitable<void> setSimulatorAccess(HostSimulatorAccess access, std::string udid);
  // Ends every stream of the simulator (closeSimulatorStreams).
  asio::awaitable<void> stopStreams(std::string udid);
  // False when no client has that id. A role that cannot control releases
  // the client's locks and closes its command sockets; its streams stay.
  asio::awaitable<bool> setRole(HostClientRole role, std::string clientID);
  // The session manager's statistics of the session; nothing without one.
  asio::awaitable<std::optional<SessionStatsResponse>> sessionStats(std::string sessionID);
  // Removes the simulator's streams; when there were any, drops its lock and
  // closes their sessions.
  asio::awaitable<void> closeSimulatorStreams(std::string udid);
  // Closes the streams' sessions one after another, in list order.
  asio::awaitable<void> stopSessions(std::vector<HostStreamRegistry::Stream> streams);
  // The WebSocket channels open now.
  asio::awaitable<std::vector<OpenChannel>> openChannels();

  // Answers a request from the route table, on the strand, as a connection
  // would (dispatchRoute: a failure is answered, not thrown).
  asio::awaitable<HTTPResponse> route(HTTPRequest request);
  // The TXT record data for the current security, bind mode and Bonjour info.
  asio::awaitable<std::vector<std::uint8_t>> bonjourTXTRecord(std::optional<std::uint16_t> port);

  // The server's HID queue: present only when the simulator frameworks load.
  const std::shared_ptr<HostCommandQueue>& hidQueue() const { return hidQueue_; }
  // The session manager given or built (or none).
  const std::shared_ptr<StreamingSessionManager>& webRTCManager() const { return webRTCManager_; }
  // The log streamer built for that session manager: only when none was given.
  const std::shared_ptr<SimulatorLogStreamer>& logStreamer() const { return logStreamer_; }
  // What routes and channels are handed; made at create(), then unchanged.
  const HostRouteContext& routeContext() const { return *routeContext_; }

 private:
  struct Listener;  // the sockets, their service and their accept loops
  struct Acceptor;  // one listening socket and its accept loop's event loop
  struct ListenerState {
    Transport transport = Transport::tcp;
    std::string id;
    std::shared_ptr<Listener> listener;
  };
  // What an accepted connection's own task and the server's strand share.
  struct ConnectionControl {
    // Silent until its peer's first bytes are in; handshaking until its TLS
    // handshake is complete; opening until its whole request is read (head
    // and body); then served; answered once its answer is written and the
    // end of its stream goes out (it may still drop bytes its peer sent
    // unread, until the peer ends its stream too), or once neither its
    // answer nor a 400 could be written and it only closes; closed once the
    // server closes it (stop(), or to make room). A plain TCP connection
    // goes from silent to opening with its first bytes. The connection's
    // task and the admission each move it with one compare-and-swap, so a
    // connection pushed out is never also served, and one being served is
    // never pushed out.
    enum class Phase { silent, handshaking, opening, served, answered, closed };
    // Admitted, and its task has not begun: the server owes it a step.
    static constexpr ContinuousClock::rep kNotStarted = std::numeric_limits<ContinuousClock::rep>::max();

    explicit ConnectionControl(const ContinuousNow& now) : clock(now) {}

    std::atomic<Phase> phase = Phase::silent;
    // When (the server's clock) it last moved on while opening: its task
    // stamps it as it begins and each time its peer's bytes reach the TLS
    // handshake or the request reader; from then on it waits on its peer.
    // The admission stamps it too when it finds the peer's bytes waiting
    // unread.
    std::atomic<ContinuousClock::rep> lastProgress = kNotStarted;
    // How long it may wait on its peer before it counts as stalled, once
    // its round trip is known (the admission reads it when the connection
    // first looks stalled); 0 until then: the stall limit alone.
    std::atomic<ContinuousClock::rep> stallLimit = 0;
    // Its socket, for what the kernel knows of its transport; -1 until its
    // task begins and once it has ended. The admission reads it on another
    // thread: a socket that closes meanwhile can at most mislead one judgement.
    std::atomic<int> descriptor = -1;
    const ContinuousNow& clock;  // the server's settings'
    // The connection's strand only: how to close its transport now.
    std::function<void()> closeTransport;

    bool closedByServer() const { return phase.load() == Phase::closed; }
    // From a phase before `later` that is still one of the opening ones
    // (silent, handshaking, opening) to `later`; any other phase stays.
    void advance(Phase later);
    // It moved on now (its task: a plain store, its stamps only grow).
    void progressed() { lastProgress.store(clock().time_since_epoch().count(), std::memory_order_relaxed); }
    // It moved on at `when`, unless a later stamp is there (the admission's).
    void progressedBy(ContinuousClock::rep when);
  };
  // An accept loop that waits for room at the cap, as the connections'
  // loops wake it: only on its own strand, by cancelling its wait.
  struct RoomWaiter {
    asio::any_io_executor strand;
    asio::cancellation_signal wake;
    bool waiting = false;     // its strand only
    bool registered = false;  // in roomWaiters_; connectionsLock_
  };
  // What stop() and the admission need of a connection, whatever phase it is in.
  struct OpenConnection {
    // The executor its task runs on, where closing it from elsewhere goes
    // (abortConnection); none for a connection another path serves.
    asio::any_io_executor executor;
    bool aborted = false;
    std::string address;            // as admission reads it; "" when unknown
    std::shared_ptr<ConnectionControl> control;
    bool counted = true;            // in liveConnections_ and connectionsPerAddress_
  };
  using ConnectionsLock = std::lock_guard<std::mutex>;

  // An open channel's record: what it is, and how to end it.
  struct ChannelRecord {
    OpenChannel channel;
    ChannelCloseRequest close;
  };

  HostHTTPServer(asio::any_io_executor executor, Collaborators collaborators, Settings settings, Builders builders);

  // strand_ only, below: the implementations of the public operations first.
  asio::awaitable<HTTPResponse> dispatchRequest(HTTPRequest request);
  asio::awaitable<void> admitAndServe(HostStreamConnection connection);
  asio::awaitable<void> revokeAndDisconnect(std::string clientID);
  asio::awaitable<void> endClientAccess(std::string clientID);
  asio::awaitable<void> applySimulatorAccess(HostSimulatorAccess access, std::string udid);
  asio::awaitable<void> endSimulatorStreams(std::string udid);
  asio::awaitable<void> closeSessions(std::vector<HostStreamRegistry::Stream> streams);
  asio::awaitable<bool> applyRole(HostClientRole role, std::string clientID);
  asio::awaitable<std::optional<SessionStatsResponse>> readSessionStats(std::string sessionID);
  // Throws listenerUnavailable while a listener runs or starts; else the TLS
  // TLS of a new listener's connections (none: plain TCP), or
  // invalidTLSIdentity. Checked before any port is taken.
  ListenerTLS startingTLS() const;
  // Takes `port` itself; a port it cannot take makes the listener unavailable.
  asio::awaitable<std::uint16_t> openListener(std::optional<std::uint16_t> port);
  asio::awaitable<std::uint16_t> openListenerAhead(ListeningSocket opened);
  asio::awaitable<std::uint16_t> openListenerOn(ListeningSocket opened, ListenerTLS tls);
  asio::awaitable<void> stopServing();
  asio::awaitable<void> closeListenerAndConnections();
  // Completes once no channel is open.
  static asio::awaitable<void> channelsEnded(std::shared_ptr<HostHTTPServer> self);
  void handleListenerFailureNow(std::error_code error, const std::string& listenerID);
  void publishService(std::uint16_t port);
  std::vector<std::uint8_t> bonjourTXTRecordNow(std::optional<std::uint16_t> port) const;
  std::optional<std::uint16_t> listenerPort() const;
  // A socket that could not be opened, as start() reports it.
  [[noreturn]] static void failOpening(ListeningSocket::Step failed, int error);
  // Gives the listener one of `first`'s sockets for each event loop, opening
  // those it lacks on its port, and each of them its TLS (`tls`: the first
  // loop's context, and what the others make theirs from); fails as
  // tryOpen() does.
  void openSiblings(Listener& listener, ListeningSocket first, ListenerTLS tls);
  // One socket's accept loop, on its event loop; the first one reports the
  // listener ready, the others make their own TLS context at their first
  // connection.
  static asio::awaitable<void> runAcceptor(std::shared_ptr<HostHTTPServer> self, std::shared_ptr<Listener> listener,
                                           std::size_t index, std::string listenerID);
  asio::awaitable<void> acceptConnection(std::shared_ptr<Listener> listener, Acceptor& acceptor,
                                         asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote);
  // Loop `index`'s own TLS context, made from the acceptor's material.
  void makeOwnTLS(Acceptor& acceptor, std::size_t index) const;
  // Accepts the connections already waiting, up to a batch, without blocking.
  asio::awaitable<void> acceptPending(std::shared_ptr<Listener> listener, Acceptor& acceptor);
  // An accepted connection as recorded in the table.
  struct Admitted {
    std::uint64_t id = 0;
    std::shared_ptr<ConnectionControl> control;
  };
  // What the admission of a newcomer decided.
  struct Admission {
    enum class Outcome { admitted, refused, waits };
    Outcome outcome = Outcome::refused;
    Admitted admitted;  // admitted
    // waits: when, at the latest, to ask again (a connection still opening
    // may have stalled by then); an end or an answer comes sooner.
    std::chrono::nanoseconds askAgainAfter{};
  };
  // When the peer passes the bind mode and the connection limits (making
  // room when it can), the connection is counted and recorded, to be served
  // on `connectionStrand`. Else it is refused (and a limit logged), or, at
  // the cap while the connections still opening are under way, it waits:
  // `waiter` is registered to be woken. Checked and recorded under one lock,
  // so the limits hold across the accept loops.
  Admission admit(const std::optional<NetworkEndpoint>& peer, const asio::any_io_executor& connectionStrand,
                  const std::shared_ptr<RoomWaiter>& waiter);
  // admit() again each time the accept loop is woken, until the newcomer is
  // admitted or refused; nothing when refused or when the listener ends meanwhile.
  asio::awaitable<std::optional<Admitted>> admitWhenRoom(std::shared_ptr<Listener> listener, Acceptor& acceptor,
                                                         const std::optional<NetworkEndpoint>& peer,
                                                         asio::any_io_executor connectionStrand);
  // Until a connection ends or is answered, the listener ends, or `atMost` has passed.
  asio::awaitable<void> waitForRoom(Acceptor& acceptor, std::chrono::nanoseconds atMost);
  void startConnection(const Acceptor& acceptor, asio::ip::tcp::socket socket, std::optional<NetworkEndpoint> peer,
                       Admitted admitted);
  // Whether the address's own limit leaves room for one more. connectionsLock_ held.
  bool addressHasRoom(const std::string& address) const;
  enum class Room { made, waits, none };
  // At the cap: closes the oldest connection answered, else the one still
  // opening that has waited longest on its peer once that reaches
  // openingStallLimit (made). Else, while some are still opening, `waits`
  // with when to look again in `askAgainAfter`; none when every connection
  // is served or a channel. connectionsLock_ held.
  Room makeRoom(std::chrono::nanoseconds& askAgainAfter);
  // Whether a connection whose stamp says it has stalled (its limit so far
  // from `baseLimit`) still has by what the kernel knows: it is given its
  // round trip's limit, and one whose peer's bytes wait unread is stamped
  // now and has not. connectionsLock_ held.
  bool stillStalled(ConnectionControl& control, ContinuousClock::rep now, ContinuousClock::rep baseLimit) const;
  // How many connections makeRoom() asks the kernel about for one newcomer.
  static constexpr int kStallLooks = 4;
  // Wakes the accept loops that wait for room; forgets one that no longer
  // waits (woken by its own time). connectionsLock_ held.
  void wakeRoomWaiters();
  void forgetRoomWaiter(RoomWaiter& waiter);
  // From its task: its whole request is in (then it is served, unless it
  // was closed first), and its answer is out, its end going. An accept loop
  // waiting for room learns of either.
  void markServed(ConnectionControl& control);
  void markAnswered(ConnectionControl& control);
  void forgetConnection(std::uint64_t connectionID);
  void uncount(OpenConnection& connection);  // connectionsLock_ held
  // Marks it closed and closes its transport on its own executor.
  static void abortConnection(const OpenConnection& connection);
  // An accepted connection's task from its TLS handshake (in `tls`, its
  // loop's context; nothing: plain TCP) to its end, on the socket's executor.
  // `deadline`: the task's, which times its handshake and its request.
  static asio::awaitable<void> serveAccepted(std::shared_ptr<HostHTTPServer> self,
                                             std::shared_ptr<asio::ssl::context> tls, asio::ip::tcp::socket socket,
                                             std::optional<NetworkEndpoint> peer,
                                             std::shared_ptr<ConnectionControl> control, TaskDeadline deadline);
  bool admits(const std::optional<NetworkEndpoint>& peer) const;
  // One request and its answer or channel, on the connection's executor,
  // its request timed by `deadline` (the task's). `control` nothing: a
  // connection the server did not accept itself.
  static asio::awaitable<void> serveConnection(std::shared_ptr<HostHTTPServer> self, HostStreamConnection connection,
                                               std::shared_ptr<ConnectionControl> control, TaskDeadline deadline);
  // Writes the answer (or a 400 when it cannot be written), marks the
  // connection answered (`control`) before its end goes out, and closes it.
  static asio::awaitable<void> answerAndClose(std::shared_ptr<HostHTTPServer> self, HTTPResponse response,
                                              HostStreamConnection connection,
                                              std::shared_ptr<ConnectionControl> control);
  static asio::awaitable<void> upgradeAndRun(std::shared_ptr<HostHTTPServer> self, HTTPRequest request,
                                             HostStreamConnection connection, ChannelRequest channel);
  struct RecordedChannel {
    std::uint64_t id;
    ChannelCloseRequest close;
    bool goingAway = false;  // recorded while a stop asked the open channels to go away
  };
  // Records the channel as open: from then on stop() and the owner's
  // operations find it. strand_ only.
  asio::awaitable<RecordedChannel> recordChannel(ChannelRequest channel);
  // Runs the recorded channel's loop on the connection's strand, then
  // forgets the channel.
  static asio::awaitable<void> runRecordedChannel(std::shared_ptr<HostHTTPServer> self, HTTPRequest request,
                                                  HostStreamConnection connection, ChannelRequest channel,
                                                  RecordedChannel recorded);
  // From the connection's strand: the channel is gone from the table.
  asio::awaitable<void> forgetChannel(std::uint64_t channelID);
  // Asks every matching open channel to end with 1008; strand_ only.
  void closeChannels(const std::function<bool(const OpenChannel&)>& matches);
  // A connection whose transport failed (a peer that left inside its TLS
  // handshake, say), from `peer`: paced, as every line a peer can make
  // repeat (failureLines_).
  void logConnectionFailure(std::string_view description, const std::optional<NetworkEndpoint>& peer) const;
  // connectionsLock_ held, for their numbers. The cap's three lines share
  // one pace (capLines_); the per-address one is paced per address.
  void logConnectionCapReached();
  void logAddressLimitReached(const std::string& address);
  void logStalledConnectionClosed(std::chrono::nanoseconds stalledFor, std::size_t opening);
  void logNewcomersWait(std::size_t opening);

  asio::any_io_executor executor_;
  const Collaborators collaborators_;
  const Settings settings_;
  std::shared_ptr<HostCommandQueue> hidQueue_;
  std::shared_ptr<StreamingSessionManager> webRTCManager_;
  std::shared_ptr<SimulatorLogStreamer> logStreamer_;
  std::unique_ptr<HostRouteContext> routeContext_;  // made by create(), then unchanged
  const Log httpLogger_{"http"};

  // Written on strand_; read there and by the accept loops' admission.
  std::atomic<HostNetworkBinding> bindMode_;
  std::optional<HostBonjourInfo> bonjourInfo_;                  // strand_ only
  std::optional<ListenerState> listener_;                       // strand_ only
  std::map<std::string, WindowBounds> screenBoundsCache_;       // strand_ only
  // The open connections of every accept loop, and their limits' counts:
  // shared by the loops, held only for a table's update.
  // How many are under way, and the most since a burst of them last ended:
  // at a quarter of a peak of at least kConnectionBurst, once.
  class BurstCount {
   public:
    void add();
    // True when this one ends a burst.
    bool remove();

   private:
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> peak_{0};
  };
  // Hands the memory a burst freed back to the system (Settings::releaseFreedMemory).
  void releaseFreedMemory() const;

  mutable std::mutex connectionsLock_;
  BurstCount handshakes_;   // TLS handshakes under way
  BurstCount openConnections_;  // the entries of connections_
  std::map<std::uint64_t, OpenConnection> connections_;         // connectionsLock_
  std::uint64_t nextConnectionID_ = 1;                          // connectionsLock_
  std::size_t liveConnections_ = 0;                             // connectionsLock_
  std::map<std::string, std::size_t> connectionsPerAddress_;    // connectionsLock_
  // At most one line a second each, with the count of those held back:
  // the connection cap's (its kinds: CapLine), and the failed connections'.
  // Thread-safe.
  enum CapLine : std::size_t { capNewcomerClosed, capStalledClosed, capNewcomersWait };
  const std::shared_ptr<PacedLogLine> capLines_;
  const std::shared_ptr<PacedLogLine> failureLines_;
  // The accept loops that wait for room, woken once each; the flag says
  // whether there are any, for a connection's answer to look at unlocked.
  std::vector<std::shared_ptr<RoomWaiter>> roomWaiters_;                          // connectionsLock_
  std::atomic<bool> roomAwaited_{false};
  std::map<std::string, ContinuousClock::time_point> addressLimitLogged_;         // connectionsLock_
  bool starting_ = false;                                       // strand_ only
  std::uint64_t stopGeneration_ = 0;                            // strand_ only
  std::map<std::uint64_t, ChannelRecord> channels_;             // strand_ only
  std::uint64_t nextChannelID_ = 1;                             // strand_ only
  // Stops waiting for their channels' close frames; a channel recorded
  // meanwhile is asked to go away at once.
  int channelsGoingAway_ = 0;                                   // strand_ only
  asio::steady_timer channelEnded_;                             // strand_ only; cancelled as each channel ends
};

}  // namespace tessaran
