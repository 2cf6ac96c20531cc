#pragma once
// MVP frames over local TCP. All TCP traffic is engine port 8 (MVP_TCP_PORT). One frame on the byte
// stream ("MVP" packet):
//   "MVP" | total length = data length + 8 | requester | target | group |
//   (index length & 3) << 5 | type (bits 0..4) | data bytes (value bytes, then index bytes)
// The in-memory index and port mask are not sent; the engine takes the index from the data.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/mvp_frame.h"
#include "protocol/socket.h"

class MvSocketInterface {
public:
    virtual ~MvSocketInterface() = default;
    virtual void process() = 0;  // one turn of the owner's loop
    virtual void send(const MvpFrame& frame) = 0;
    virtual bool isConnected() const = 0;
    // Adds to `poll` what the owner's wait should watch so that the next process() comes as soon as
    // there is work: the sockets (for room to send too where output waits), and work that is due
    // without any of them becoming ready.
    virtual void watch(SocketPoll& poll) const = 0;
};

// One TCP connection. Frames leave on process(); what the socket cannot take at once waits and goes
// out first on the next turn.
class MvSocket : public MvSocketInterface {
public:
    // Bytes kept for a peer that does not read; beyond this the connection is given up.
    static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

    // Connects through SocketClient (host, port); its exceptions pass through.
    MvSocket(const std::string& host, uint16_t port, MvpPortInterface& engine);
    // Takes an accepted socket; null raises "nullptr not accepted".
    MvSocket(std::unique_ptr<Socket> accepted, MvpPortInterface& engine);

    // Sends what is queued (frames queued while not connected are dropped), then hands every complete
    // packet that arrived to the engine's receiveFrame(frame, 8), as many as its input ring takes (and
    // as the share per turn allows); the rest waits for the next turn.
    void process() override;
    // The same turn; `mayReceive` false skips the receive call (the owner polled: nothing waits).
    void turn(bool mayReceive);
    // Sends what is queued, without receiving.
    void sendQueued();
    // Queues a copy of the frame for the next process().
    void send(const MvpFrame& frame) override;
    bool isConnected() const override;
    // The socket while connected; due now while received frames wait for the engine.
    void watch(SocketPoll& poll) const override;

    // Most frames one turn hands to the engine, so that one busy peer cannot fill its input ring
    // before the others are read. Unlimited unless set.
    void limitFramesPerTurn(std::size_t frames) { frameShare_ = frames; }
    // Called with every frame this connection hands to the engine (none unless set).
    using Heard = std::function<void(const MvpFrame&)>;
    void onFrameHeard(Heard heard) { heard_ = std::move(heard); }

    // Encoded bytes the socket has not taken yet.
    std::size_t pendingBytes() const noexcept { return output_.size(); }
    // Received bytes not yet handed to the engine (a ring that was full, a share used up).
    bool hasWaitingInput() const noexcept { return waitingFrames_; }
    // Whole packets received since the connection was made (a peer is heard only through these:
    // bytes that never make a packet say nothing about it).
    std::size_t framesReceived() const noexcept { return framesReceived_; }
    const Socket& socket() const { return *socket_; }
    void close() { socket_->close(); }

private:
    void encodeQueue();
    void flush();
    void decodeInput();

    std::unique_ptr<Socket> socket_;
    std::deque<MvpFrame> sendQueue_;
    std::string output_;
    std::string input_;
    std::size_t frameShare_ = SIZE_MAX;
    std::size_t framesReceived_ = 0;
    bool waitingFrames_ = false;
    Heard heard_;
    MvpPortInterface& engine_;
};

// Connects to host:port and keeps the link: a connect never blocks (it is started, then looked at
// once per turn, and given up after a time-out), failed attempts are retried after a growing pause,
// and a link on which no frame arrives for longer than any master round is dropped and made again
// (a connection the server's system completed but never handed over stays silent for good). The host
// is resolved once, when the client is made, so a turn never waits on the resolver; only while it does
// not resolve is it asked again, at the attempts, after the same growing pauses.
class MvSocketClient : public MvSocketInterface {
public:
    struct Timing {
        std::chrono::milliseconds connectTimeout{2000};
        std::chrono::milliseconds firstRetry{50};     // doubled after every failed attempt ...
        std::chrono::milliseconds longestRetry{2000};  // ... up to this
        // Longer than the longest round an announce can carry (511 x 100 ms).
        std::chrono::milliseconds silenceLimit{60000};
    };

    // A numeric address is taken as it is, without the resolver.
    MvSocketClient(const std::string& host, uint16_t port, MvpPortInterface& engine);
    MvSocketClient(const std::string& host, uint16_t port, MvpPortInterface& engine, Timing timing);

    // Connected: every frame of engine port 8 is queued and sent, then what arrived goes to the
    // engine. Connection lost or silent too long: it is dropped. No connection: the connect under way
    // is looked at, or a new one started once the pause after the last failure is over; failures are
    // swallowed. Whenever the link is down, engine port 8 is reset.
    void process() override;
    void send(const MvpFrame& frame) override;
    bool isConnected() const override;
    // The link's socket and its silence limit; while connecting, the connect's socket (ready to write:
    // it has an outcome) and its time-out; without either, the next attempt. Due now when the link is
    // lost or received frames wait for the engine.
    void watch(SocketPoll& poll) const override;

    // Waits until something may have arrived or may be sent, the client has work due (the outcome
    // of a connect, the next attempt, the silence limit), `limit` has passed, or `wake` is given.
    void wait(std::chrono::milliseconds limit, const WakeSignal* wake) const;

private:
    using Clock = std::chrono::steady_clock;

    // Looks the host up; false (and no addresses) when it does not resolve.
    bool resolve();
    void startConnect(Clock::time_point now);
    void lookAtConnect(Clock::time_point now);
    void linkDown(Clock::time_point now);
    void retryLater(Clock::time_point now);

    std::unique_ptr<MvSocket> socket_;
    std::unique_ptr<PendingConnect> connecting_;
    std::string host_;
    uint16_t port_;
    std::optional<HostAddresses> addresses_;  // empty while the host does not resolve
    MvpPortInterface& engine_;
    Timing timing_;
    std::chrono::milliseconds pause_{0};     // before the next attempt
    Clock::time_point nextAttempt_{};        // no attempt before this
    Clock::time_point connectDeadline_{};
    Clock::time_point lastHeard_{};
    std::size_t framesSeen_ = 0;
};

// Listens on "localhost":port. A frame of engine port 8 for one node (a by-MVUID request, an answer)
// goes only to the connection on which that node's address was last heard, while one is known;
// management and by-group frames, and frames for an address not heard on any open connection, go to
// every connection. A node on one connection is not woken by the traffic of all the others.
class MvSocketServer : public MvSocketInterface {
public:
    // Most MVP connections held at once: a full device network (125 nodes) and room to spare, while
    // the process stays far below the descriptor numbers that select() can watch. Connections beyond
    // it are closed at once, so that their peers retry instead of waiting on a link nobody serves.
    static constexpr std::size_t kMaxConnections = 256;
    // Frames one connection hands to the engine per turn (its input ring holds 199).
    static constexpr std::size_t kFramesPerConnectionPerTurn = 16;
    // Connections refused in one turn while at the cap; the rest wait for the next turn.
    static constexpr std::size_t kMostRefusedPerTurn = 64;
    // Silence after which a connection is dropped when the owner gives no limit of its own: four
    // rounds of a full network (126 nodes + 3 at 250 ms = 32.25 s).
    static constexpr std::chrono::milliseconds kDefaultSilenceLimit{4 * 32250};

    using SilenceLimit = std::function<std::chrono::milliseconds()>;
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // SocketServer's exceptions pass through (a port that cannot be bound: "INVALID_SOCKET").
    // `silenceLimit`, asked once per turn, says how long a connection may go without sending a whole
    // frame before it is dropped (its node would have been given up by the master long before).
    // `now` is the clock that silence is measured on (the steady clock unless given), so that an
    // owner can measure it on the clock that times its rounds.
    MvSocketServer(uint16_t port, MvpPortInterface& engine, SilenceLimit silenceLimit = {}, Now now = {});

    // Accepts every waiting connection (up to the cap), runs a turn of every connection (a bounded
    // share of frames each, starting one further every turn), sends every frame of engine port 8 to
    // its node's connection or to all of them (see above), and drops the connections that are no
    // longer connected or sent no whole frame for longer than the silence limit (bytes that never
    // make a frame do not count).
    void process() override;
    void send(const MvpFrame& frame) override;
    bool isConnected() const override { return true; }
    // One entry, the set of the listener and all connections (a wait costs the same however many there
    // are); the listener is left out while a waiting connection cannot be taken for want of
    // descriptors (it would end every wait; the turns still try it). Due now while a connection's
    // received frames wait for the engine.
    void watch(SocketPoll& poll) const override;

    std::size_t connectionCount() const { return connections_.size(); }
    // Encoded bytes the connections' sockets have not taken yet, over all connections.
    std::size_t pendingBytes() const;

private:
    struct Connection {
        std::unique_ptr<MvSocket> socket;
        std::chrono::steady_clock::time_point lastHeard;
        std::size_t framesSeen = 0;
        bool watchingRoom = false;  // its socket is watched for room to send
    };

    void acceptWaiting(std::chrono::steady_clock::time_point now);
    void hear(const MvpFrame& frame, MvSocket* connection);
    void forget(const MvSocket* connection);

    SocketServer listener_;  // declared first: closed after every connection
    SocketSet set_;          // the listener and every connection, for a turn's look and the owner's wait
    bool listenerWatched_ = false;  // the listener is in the set
    std::vector<Connection> connections_;
    // The connection on which each node address was last heard; null when none is known.
    std::array<MvSocket*, MVP_NO_ADDRESS + 1> routes_{};
    MvpPortInterface& engine_;
    SilenceLimit silenceLimit_;
    Now now_;
    std::size_t firstToRead_ = 0;
    std::vector<const void*> readable_;  // the connections with input in this turn's look, sorted
};
