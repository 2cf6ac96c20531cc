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

void MvSocket::process() {
    flush();  // room the peer made since the last turn goes to the older bytes first
    encodeQueue();
    flush();
    // While the engine's input ring is full the bytes wait here, and beyond one receive's worth they
    // wait in the socket: TCP then slows the peer down instead of frames being lost.
    if (input_.size() < Socket::kReceiveLimit) {
        input_ += socket_->receive();
    }
    decodeInput();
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
    MvpFrame frame;
    for (;;) {
        const DecodeStep step = decodePacket(std::string_view(input_).substr(offset), frame);
        if (!step.complete) {
            offset += step.consumed;
            break;
        }
        if (engine_.receiveFrame(frame, MVP_TCP_PORT) == MVP_RING_FULL) {
            // Keep the packet for the next turn, after the engine has drained its ring.
            offset += step.consumed - (frame.length + kHeaderSize);
            break;
        }
        offset += step.consumed;
    }
    input_.erase(0, offset);
}

MvSocketClient::MvSocketClient(std::string host, uint16_t port, MvpPortInterface& engine)
    : host_(std::move(host)), port_(port), engine_(engine) {}

void MvSocketClient::process() {
    if (!socket_) {
        // Frames the engine queues while there is no link would go out stale on the next connect.
        engine_.resetPort(MVP_TCP_PORT);
        try {
            socket_ = std::make_unique<MvSocket>(host_, port_, engine_);
        } catch (...) {
            // Nobody listening yet (or the host does not resolve): the next turn tries again.
        }
        return;
    }
    if (!socket_->isConnected()) {
        socket_.reset();
        engine_.resetPort(MVP_TCP_PORT);
        return;
    }
    socket_->process();
    MvpFrame frame;
    while (engine_.popTransmitFrame(frame, MVP_TCP_PORT) == MVP_OK) {
        socket_->send(frame);
    }
}

void MvSocketClient::send(const MvpFrame& frame) {
    if (socket_) {
        socket_->send(frame);
    }
}

bool MvSocketClient::isConnected() const {
    return socket_ && socket_->isConnected();
}

MvSocketServer::MvSocketServer(uint16_t port, MvpPortInterface& engine)
    : listener_(port, "localhost"), engine_(engine) {}

void MvSocketServer::process() {
    if (std::unique_ptr<Socket> accepted = listener_.accept()) {
        connections_.push_back(std::make_unique<MvSocket>(std::move(accepted), engine_));
    }
    for (const auto& connection : connections_) {
        connection->process();
    }
    MvpFrame frame;
    while (engine_.popTransmitFrame(frame, MVP_TCP_PORT) == MVP_OK) {
        send(frame);
    }
    std::erase_if(connections_, [](const auto& connection) { return !connection->isConnected(); });
}

void MvSocketServer::send(const MvpFrame& frame) {
    for (const auto& connection : connections_) {
        connection->send(frame);
    }
}
