#include "protocol/mv_socket.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kMagic = "MVP";
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMaxPacketSize = kHeaderSize + MVP_MAX_DATA;
constexpr std::size_t kLengthOffset = 3;  // magic and total length decide whether a header is plausible

void appendPacket(std::string& out, const MvpFrame& frame) {
    const uint8_t length = std::min(frame.length, MVP_MAX_DATA);
    out.append(kMagic);
    out.push_back(static_cast<char>(length + kHeaderSize));
    out.push_back(static_cast<char>(frame.requester));
    out.push_back(static_cast<char>(frame.target));
    out.push_back(static_cast<char>(frame.group));
    out.push_back(static_cast<char>(((frame.indexLength & 3) << 5) | (frame.type & 0x1F)));
    out.append(reinterpret_cast<const char*>(frame.data), length);
}

struct DecodeStep {
    std::size_t consumed;  // noise skipped, plus the packet when one was complete
    bool complete;
};

// Looks for the next packet. Bytes that cannot start a packet (wrong magic, a total length outside
// 8..16) are skipped one at a time; a plausible header whose packet has not fully arrived waits for
// the rest, since TCP may split the stream anywhere.
DecodeStep decodePacket(std::string_view bytes, MvpFrame& frame) {
    std::size_t start = 0;
    while (bytes.size() - start > kLengthOffset) {
        const auto total = static_cast<uint8_t>(bytes[start + kLengthOffset]);
        if (bytes.substr(start, kMagic.size()) != kMagic || total < kHeaderSize || total > kMaxPacketSize) {
            ++start;
            continue;
        }
        if (bytes.size() - start < total) {
            return {start, false};
        }
        const auto* packet = reinterpret_cast<const uint8_t*>(bytes.data() + start);
        frame = MvpFrame{};
        frame.requester = packet[4];
        frame.target = packet[5];
        frame.group = packet[6];
        frame.indexLength = (packet[7] >> 5) & 3;
        frame.type = packet[7] & 0x1F;
        frame.length = static_cast<uint8_t>(total - kHeaderSize);
        std::memcpy(frame.data, packet + kHeaderSize, frame.length);
        return {start + total, true};
    }
    return {start, false};
}

constexpr uint8_t kAddressRequest = 3;  // management sub-type: a node asks for or confirms its address

bool isAnswer(uint8_t type) {
    return (type >= MVP_T_GROUP_READ_ANSWER && type <= MVP_T_GROUP_DATA_ANSWER) ||
           (type >= MVP_T_READ_ANSWER && type <= MVP_T_ERROR_ANSWER);
}

bool isNodeAddress(uint8_t address) { return address != 0 && address < MVP_NO_ADDRESS; }

// The node address a received frame comes from, 0 when it names none for sure: a request's
// requester, an answer's responder (it travels in the target byte; an error answer to a by-group
// request carries the group there instead), and the address a node confirms.
uint8_t senderOf(const MvpFrame& frame) {
    uint8_t sender = 0;
    if (frame.type == MVP_T_MANAGEMENT) {
        sender = frame.group == kAddressRequest ? frame.target : 0;
    } else if (frame.type >= MVP_T_GROUP_READ && frame.type <= MVP_T_DATA_NA && !isAnswer(frame.type)) {
        sender = frame.requester;
    } else if (frame.type == MVP_T_ERROR_ANSWER) {
        sender = frame.length > 0 && frame.data[0] >= MVP_T_READ ? frame.target : 0;
    } else if (isAnswer(frame.type)) {
        sender = frame.target;
    }
    return isNodeAddress(sender) ? sender : 0;
}

// The node address an outgoing frame is for, 0 for frames meant for everyone (management, by-group
// requests): a by-MVUID request's target, an answer's requester.
uint8_t recipientOf(const MvpFrame& frame) {
    uint8_t recipient = 0;
    if (frame.type >= MVP_T_READ && frame.type <= MVP_T_DATA_NA) {
        recipient = frame.target;
    } else if (isAnswer(frame.type)) {
        recipient = frame.requester;
    }
    return isNodeAddress(recipient) ? recipient : 0;
}

}  // namespace

MvSocket::MvSocket(const std::string& host, uint16_t port, MvpPortInterface& engine)
    : socket_(std::make_unique<SocketClient>(host, port)), engine_(engine) {}

MvSocket::MvSocket(std::unique_ptr<Socket> accepted, MvpPortInterface& engine)
    : socket_(std::move(accepted)), engine_(engine) {
    if (!socket_) {
        throw "nullptr not accepted";
    }
}

void MvSocket::send(const MvpFrame& frame) {
    sendQueue_.push_back(frame);
}

bool MvSocket::isConnected() const {
    return socket_->isConnected();
}

void MvSocket::watch(SocketPoll& poll) const {
    if (socket_->isConnected()) {
        poll.add(*socket_, !output_.empty());
    }
    if (waitingFrames_) {
        poll.dueIn(std::chrono::milliseconds{0});
    }
}

void MvSocket::process() {
    turn(true);
}

void MvSocket::turn(bool mayReceive) {
    sendQueued();
    // While the engine's input ring is full the bytes wait here, and beyond one receive's worth they
    // wait in the socket: TCP then slows the peer down instead of frames being lost.
    if (mayReceive && input_.size() < Socket::kReceiveLimit) {
        input_ += socket_->receive();
    }
    decodeInput();
}

void MvSocket::sendQueued() {
    flush();  // room the peer made since the last turn goes to the older bytes first
    encodeQueue();
    flush();
}

void MvSocket::encodeQueue() {
    for (; !sendQueue_.empty(); sendQueue_.pop_front()) {
        if (!socket_->isConnected()) {
            continue;
        }
        if (output_.size() + kMaxPacketSize > kMaxPendingBytes) {
            // The peer has stopped reading: give the connection up rather than hoard its frames.
            socket_->close();
            output_.clear();
            continue;
        }
        appendPacket(output_, sendQueue_.front());
    }
}

void MvSocket::flush() {
    std::size_t sent = 0;
    while (sent < output_.size()) {
        const std::ptrdiff_t count = socket_->send(std::string_view(output_).substr(sent));
        if (count < 0) {
            output_.clear();  // the connection failed; the socket has cleared its connected flag
            return;
        }
        if (count == 0) {
            break;  // the socket's buffer is full
        }
        sent += static_cast<std::size_t>(count);
    }
    output_.erase(0, sent);
}

void MvSocket::decodeInput() {
    std::size_t offset = 0;
    std::size_t handed = 0;
    waitingFrames_ = false;
    MvpFrame frame;
    for (;;) {
        if (handed == frameShare_) {
            // This connection's share of the turn is used up; the rest waits for the next turn.
            waitingFrames_ = decodePacket(std::string_view(input_).substr(offset), frame).complete;
            break;
        }
        const DecodeStep step = decodePacket(std::string_view(input_).substr(offset), frame);
        if (!step.complete) {
            offset += step.consumed;
            break;
        }
        if (engine_.receiveFrame(frame, MVP_TCP_PORT) == MVP_RING_FULL) {
            // Keep the packet for the next turn, after the engine has drained its ring.
            offset += step.consumed - (frame.length + kHeaderSize);
            waitingFrames_ = true;
            break;
        }
        offset += step.consumed;
        ++handed;
        ++framesReceived_;
        if (heard_) {
            heard_(frame);
        }
    }
    input_.erase(0, offset);
}

MvSocketClient::MvSocketClient(const std::string& host, uint16_t port, MvpPortInterface& engine)
    : MvSocketClient(host, port, engine, Timing{}) {}

MvSocketClient::MvSocketClient(const std::string& host, uint16_t port, MvpPortInterface& engine, Timing timing)
    : host_(host), port_(port), engine_(engine), timing_(timing) {
    resolve();
}

bool MvSocketClient::resolve() {
    try {
        addresses_.emplace(host_, port_);
    } catch (const std::string&) {
        addresses_.reset();  // asked again at the next attempt
    }
    return addresses_.has_value();
}

void MvSocketClient::process() {
    const Clock::time_point now = Clock::now();
    if (!socket_) {
        // Frames the engine queues while there is no link would go out stale on the next connect.
        engine_.resetPort(MVP_TCP_PORT);
        if (connecting_) {
            lookAtConnect(now);
        } else if (now >= nextAttempt_) {
            startConnect(now);
        }
        if (!socket_) {
            return;
        }
    }
    if (!socket_->isConnected()) {
        linkDown(now);
        return;
    }
    MvpFrame frame;
    while (engine_.popTransmitFrame(frame, MVP_TCP_PORT) == MVP_OK) {
        socket_->send(frame);
    }
    socket_->process();
    if (socket_->framesReceived() != framesSeen_ || socket_->hasWaitingInput()) {
        framesSeen_ = socket_->framesReceived();
        lastHeard_ = now;
        // Only a link that carries something ends the pauses: a server that takes connections and
        // closes them at once (one at its connection cap) is not asked again and again.
        pause_ = std::chrono::milliseconds{0};
    } else if (now - lastHeard_ > timing_.silenceLimit) {
        linkDown(now);
    }
}

void MvSocketClient::startConnect(Clock::time_point now) {
    if (!addresses_ && !resolve()) {
        retryLater(now);
        return;
    }
    try {
        connecting_ = std::make_unique<PendingConnect>(*addresses_);
    } catch (...) {
        retryLater(now);  // no socket could be had, or no address takes a connect
        return;
    }
    connectDeadline_ = now + timing_.connectTimeout;
    lookAtConnect(now);
}

void MvSocketClient::lookAtConnect(Clock::time_point now) {
    try {
        if (std::unique_ptr<Socket> connected = connecting_->poll()) {
            connecting_.reset();
            socket_ = std::make_unique<MvSocket>(std::move(connected), engine_);
            framesSeen_ = 0;
            lastHeard_ = now;
            return;
        }
    } catch (...) {
        // Refused (nobody listening yet): tried again after the pause.
        connecting_.reset();
        retryLater(now);
        return;
    }
    if (now >= connectDeadline_) {
        connecting_.reset();  // nobody completes it (a listener whose queue is full): start afresh later
        retryLater(now);
    }
}

void MvSocketClient::linkDown(Clock::time_point now) {
    socket_.reset();
    engine_.resetPort(MVP_TCP_PORT);
    retryLater(now);
}

void MvSocketClient::retryLater(Clock::time_point now) {
    pause_ = pause_.count() == 0 ? timing_.firstRetry : std::min(pause_ * 2, timing_.longestRetry);
    nextAttempt_ = now + pause_;
}

void MvSocketClient::send(const MvpFrame& frame) {
    if (socket_) {
        socket_->send(frame);
    }
}

bool MvSocketClient::isConnected() const {
    return socket_ && socket_->isConnected();
}

void MvSocketClient::watch(SocketPoll& poll) const {
    using std::chrono::milliseconds;
    const Clock::time_point now = Clock::now();
    const auto until = [&now](Clock::time_point due) {
        return std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(due - now));
    };
    if (socket_) {
        if (!socket_->isConnected()) {
            poll.dueIn(milliseconds{0});  // the link is to be dropped
            return;
        }
        socket_->watch(poll);
        poll.dueIn(until(lastHeard_ + timing_.silenceLimit) + milliseconds{1});
    } else if (connecting_) {
        poll.add(connecting_->socket(), true);
        poll.dueIn(until(connectDeadline_));
    } else {
        poll.dueIn(until(nextAttempt_));
    }
}

void MvSocketClient::wait(std::chrono::milliseconds limit, const WakeSignal* wake) const {
    SocketPoll poll;
    watch(poll);
    if (wake != nullptr) {
        poll.add(*wake);
    }
    poll.wait(limit);
}

MvSocketServer::MvSocketServer(uint16_t port, MvpPortInterface& engine, SilenceLimit silenceLimit, Now now)
    : listener_(port, "localhost"),
      engine_(engine),
      silenceLimit_(std::move(silenceLimit)),
      now_(now ? std::move(now) : Now{[] { return std::chrono::steady_clock::now(); }}) {
    listenerWatched_ = set_.add(listener_, &listener_);
}

void MvSocketServer::process() {
    const auto now = now_();
    // One look at the set of the listener and the connections, instead of one receive call per
    // connection and turn. A listener outside the set is tried every turn.
    bool listenerReady = !listenerWatched_;
    readable_.clear();
    for (const SocketSet::Ready& ready : set_.look()) {
        if (ready.tag == &listener_) {
            listenerReady = true;
        } else if (ready.readable) {
            readable_.push_back(ready.tag);
        }
    }
    std::sort(readable_.begin(), readable_.end());

    // Reading starts one connection further every turn, so that whoever comes first while the
    // engine's ring fills up changes.
    const std::size_t count = connections_.size();
    if (count > 0) {
        firstToRead_ %= count;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t index = (firstToRead_ + i) % count;
            MvSocket& socket = *connections_[index].socket;
            socket.turn(std::binary_search(readable_.begin(), readable_.end(), static_cast<const void*>(&socket)));
        }
        ++firstToRead_;
    }
    if (listenerReady) {
        acceptWaiting(now);
    }
    // A listener that cannot take a waiting connection for want of descriptors stays ready, so it
    // leaves the set (it would end every wait) until a turn's accept works again.
    if (listener_.acceptStalled() && listenerWatched_) {
        set_.remove(listener_);
        listenerWatched_ = false;
    } else if (!listener_.acceptStalled() && !listenerWatched_) {
        listenerWatched_ = set_.add(listener_, &listener_);
    }

    MvpFrame frame;
    bool queued = false;
    while (engine_.popTransmitFrame(frame, MVP_TCP_PORT) == MVP_OK) {
        send(frame);
        queued = true;
    }
    if (queued) {
        for (const Connection& connection : connections_) {
            connection.socket->sendQueued();  // out in this turn, not the next
        }
    }

    const std::chrono::milliseconds silence = silenceLimit_ ? silenceLimit_() : kDefaultSilenceLimit;
    for (Connection& connection : connections_) {
        // Only a whole frame is heard: a peer that trickles bytes that never make one would otherwise
        // hold its slot for good.
        if (connection.socket->framesReceived() != connection.framesSeen || connection.socket->hasWaitingInput()) {
            connection.framesSeen = connection.socket->framesReceived();
            connection.lastHeard = now;
        } else if (now - connection.lastHeard > silence) {
            connection.socket->close();  // its peer is gone, or never was a node
        }
    }
    std::erase_if(connections_, [this](const Connection& connection) {
        if (connection.socket->isConnected()) {
            return false;
        }
        set_.remove(connection.socket->socket());
        forget(connection.socket.get());
        return true;
    });
    // Room to send is watched only while bytes wait for it; a writable socket would end every wait.
    for (Connection& connection : connections_) {
        const bool waiting = connection.socket->pendingBytes() > 0;
        if (waiting != connection.watchingRoom) {
            set_.watchWrite(connection.socket->socket(), connection.socket.get(), waiting);
            connection.watchingRoom = waiting;
        }
    }
}

std::size_t MvSocketServer::pendingBytes() const {
    std::size_t bytes = 0;
    for (const Connection& connection : connections_) {
        bytes += connection.socket->pendingBytes();
    }
    return bytes;
}

void MvSocketServer::watch(SocketPoll& poll) const {
    poll.add(set_);
    if (std::any_of(connections_.begin(), connections_.end(),
                    [](const Connection& connection) { return connection.socket->hasWaitingInput(); })) {
        poll.dueIn(std::chrono::milliseconds{0});
    }
}

void MvSocketServer::acceptWaiting(std::chrono::steady_clock::time_point now) {
    std::size_t refused = 0;
    while (refused < kMostRefusedPerTurn) {
        std::unique_ptr<Socket> accepted = listener_.accept();
        if (!accepted) {
            return;
        }
        if (connections_.size() >= kMaxConnections) {
            ++refused;
            continue;  // closed as it goes out of scope: its peer sees the close and retries later
        }
        auto socket = std::make_unique<MvSocket>(std::move(accepted), engine_);
        if (!set_.add(socket->socket(), socket.get())) {
            continue;  // a connection that is not watched would never be read: closed like one beyond the cap
        }
        socket->limitFramesPerTurn(kFramesPerConnectionPerTurn);
        socket->onFrameHeard([this, connection = socket.get()](const MvpFrame& frame) { hear(frame, connection); });
        connections_.push_back(Connection{std::move(socket), now, 0});
    }
}

void MvSocketServer::send(const MvpFrame& frame) {
    if (MvSocket* connection = routes_[recipientOf(frame)]) {
        connection->send(frame);
        return;
    }
    for (const Connection& connection : connections_) {
        connection.socket->send(frame);
    }
}

void MvSocketServer::hear(const MvpFrame& frame, MvSocket* connection) {
    if (const uint8_t sender = senderOf(frame); sender != 0) {
        routes_[sender] = connection;  // a node that moved to another link is followed there
    }
}

void MvSocketServer::forget(const MvSocket* connection) {
    std::replace_if(routes_.begin(), routes_.end(), [connection](const MvSocket* route) { return route == connection; },
                    nullptr);
}
