#pragma once
// Helpers for tests over real TCP on 127.0.0.1: a free port, a recording engine stand-in and a
// bounded turn loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "protocol/mvp_frame.h"

namespace loopback {

using test_support::freePort;

// Runs turns until done() holds; after the first quick turns it pauses 1 ms per turn, so a loaded
// machine gets time to move the bytes. Gives up after maxTurns and reports false.
template <typename Turn, typename Done>
bool turnUntil(Turn&& turn, Done&& done, int maxTurns = 5000) {
    for (int i = 0; i < maxTurns; ++i) {
        turn();
        if (done()) {
            return true;
        }
        if (i >= 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return false;
}

// The engine's stand-in where a test looks at single bytes and frames: records what a transport
// hands in and serves `outgoing` as the transmit ring of port 8 (which resetPort(8) empties).
class RecordingEngine final : public MvpPortInterface {
public:
    std::vector<MvpFrame> received;
    std::vector<uint8_t> receivedPorts;
    std::deque<MvpFrame> outgoing;
    // Frames the input ring still takes, like the engine's ring between two turns.
    std::size_t room = SIZE_MAX;

    uint32_t receiveFrame(MvpFrame& frame, uint8_t port) override {
        if (room == 0) {
            return MVP_RING_FULL;
        }
        --room;
        received.push_back(frame);
        receivedPorts.push_back(port);
        return MVP_OK;
    }
    uint32_t popTransmitFrame(MvpFrame& out, uint8_t port) override {
        if (port != MVP_TCP_PORT || outgoing.empty()) {
            return MVP_RING_EMPTY;
        }
        out = outgoing.front();
        outgoing.pop_front();
        return MVP_OK;
    }
    uint32_t peekTransmitLength(uint8_t*, uint8_t) override { return MVP_RING_EMPTY; }
    uint32_t clearReceiveRing() override { return MVP_OK; }
    uint32_t resetPort(uint8_t port) override {
        if (port == MVP_TCP_PORT) outgoing.clear();
        return MVP_OK;
    }
    uint32_t getOwnMvuid() override { return 0; }
    uint8_t getOwnAddress() override { return 0; }
    void sendErrorResponse(const MvpFrame&, uint32_t, uint16_t) override {}
    void sendErrorResponseTo(uint32_t, uint32_t, uint16_t) override {}
    void sendErrorToMaster(uint32_t, uint16_t) override {}
};

inline MvpFrame makeFrame(uint8_t type, uint8_t requester, uint8_t target, uint8_t group, uint8_t indexLength,
                          std::initializer_list<uint8_t> data) {
    MvpFrame frame;
    frame.type = type;
    frame.requester = requester;
    frame.target = target;
    frame.group = group;
    frame.indexLength = indexLength;
    for (const uint8_t byte : data) {
        frame.data[frame.length++] = byte;
    }
    return frame;
}

// A frame carrying a running number in its first four data bytes.
inline MvpFrame numberedFrame(uint8_t requester, uint32_t number) {
    return makeFrame(MVP_T_DATA, requester, 1, 0, 0,
                     {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                      static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)});
}

inline uint32_t frameNumber(const MvpFrame& frame) {
    return frame.data[0] | frame.data[1] << 8 | frame.data[2] << 16 | static_cast<uint32_t>(frame.data[3]) << 24;
}

// The fields that travel, as text, so that a mismatch shows which one differs.
inline std::string describe(const MvpFrame& frame) {
    std::ostringstream text;
    text << "type " << int(frame.type) << " requester " << int(frame.requester) << " target " << int(frame.target)
         << " group " << int(frame.group) << " indexLength " << int(frame.indexLength) << " data [";
    for (int i = 0; i < frame.length && i < MVP_MAX_DATA; ++i) {
        text << ' ' << int(frame.data[i]);
    }
    text << " ]";
    return text.str();
}

}  // namespace loopback
