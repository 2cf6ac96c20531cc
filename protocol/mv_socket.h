#pragma once
// MVP frames over local TCP. All TCP traffic is engine port 8 (MVP_TCP_PORT). One frame on the byte
// stream ("MVP" packet):
//   "MVP" | total length = data length + 8 | requester | target | group |
//   (index length & 3) << 5 | type (bits 0..4) | data bytes (value bytes, then index bytes)
// The in-memory index and port mask are not sent; the engine takes the index from the data.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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
    // packet that arrived to the engine's receiveFrame(frame, 8), as many as its input ring takes; the
    // rest waits for the next turn.
    void process() override;
    // Queues a copy of the frame for the next process().
    void send(const MvpFrame& frame) override;
    bool isConnected() const override;

    // Encoded bytes the socket has not taken yet.
    std::size_t pendingBytes() const noexcept { return output_.size(); }

private:
    void encodeQueue();
    void flush();
    void decodeInput();

    std::unique_ptr<Socket> socket_;
    std::deque<MvpFrame> sendQueue_;
    std::string output_;
    std::string input_;
    MvpPortInterface& engine_;
};

// Connects to host:port and keeps trying once per turn while there is no connection.
class MvSocketClient : public MvSocketInterface {
public:
    MvSocketClient(std::string host, uint16_t port, MvpPortInterface& engine);

    // Connected: a turn of the connection, then every frame of engine port 8 is queued on it.
    // Connection lost: it is dropped. No connection: one connect attempt; its failure is swallowed.
    // Whenever the link is down, engine port 8 is reset.
    void process() override;
    void send(const MvpFrame& frame) override;
    bool isConnected() const override;

private:
    std::unique_ptr<MvSocket> socket_;
    std::string host_;
    uint16_t port_;
    MvpPortInterface& engine_;
};

// Listens on "localhost":port; every frame of engine port 8 goes to every connection.
class MvSocketServer : public MvSocketInterface {
public:
    // SocketServer's exceptions pass through (a port that cannot be bound: "INVALID_SOCKET").
    MvSocketServer(uint16_t port, MvpPortInterface& engine);

    // Accepts at most one new connection, runs a turn of every connection, sends every frame of engine
    // port 8 to all of them and drops the connections that are no longer connected.
    void process() override;
    void send(const MvpFrame& frame) override;
    bool isConnected() const override { return true; }

private:
    SocketServer listener_;  // declared first: closed after every connection
    std::vector<std::unique_ptr<MvSocket>> connections_;
    MvpPortInterface& engine_;
};
