// MVP over TCP: arbitrary bytes on a connection decode into well-formed frames, a full engine ring
// holds them back without loss, and every decoded frame, sent back out, decodes to itself.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/mv_socket.h"
#include "protocol/socket.h"

namespace {

// Takes `capacity` frames per turn and reports a full ring beyond that.
class RecordingEngine final : public MvpPortInterface {
public:
    explicit RecordingEngine(unsigned capacity) : capacity_(capacity) {}
    void nextTurn() { taken_ = 0; }
    const std::vector<MvpFrame>& frames() const { return frames_; }

    uint32_t receiveFrame(MvpFrame& frame, uint8_t port) override {
        if (port != MVP_TCP_PORT || frame.length > MVP_MAX_DATA || frame.indexLength > 3 || frame.type > 0x1F) {
            std::abort();
        }
        if (taken_ == capacity_) {
            return MVP_RING_FULL;
        }
        ++taken_;
        frames_.push_back(frame);
        return MVP_OK;
    }
    uint32_t popTransmitFrame(MvpFrame&, uint8_t) override { return MVP_RING_FULL; }
    uint32_t peekTransmitLength(uint8_t*, uint8_t) override { return MVP_RING_FULL; }
    uint32_t clearReceiveRing() override { return MVP_OK; }
    uint32_t resetPort(uint8_t) override { return MVP_OK; }
    uint32_t getOwnMvuid() override { return 0x01010064; }
    uint8_t getOwnAddress() override { return 1; }
    void sendErrorResponse(const MvpFrame&, uint32_t, uint16_t) override {}
    void sendErrorResponseTo(uint32_t, uint32_t, uint16_t) override {}
    void sendErrorToMaster(uint32_t, uint16_t) override {}

private:
    unsigned capacity_;
    unsigned taken_ = 0;
    std::vector<MvpFrame> frames_;
};

// An MvSocket on one end of a socket pair; the test holds the other end.
struct Link {
    int peer = -1;
    std::unique_ptr<MvSocket> socket;

    explicit Link(RecordingEngine& engine) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
            std::abort();
        }
        peer = ends[1];
        socket = std::make_unique<MvSocket>(std::make_unique<Socket>(ends[0]), engine);
    }
    ~Link() { ::close(peer); }

    void write(const std::string& bytes) const {
        if (!bytes.empty() && ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            std::abort();  // the inputs are far below a socket pair's buffer
        }
    }
    std::string readAll() const {
        std::string bytes;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) {
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }
};

// Turns until a turn hands the engine nothing: every input here arrives in the first receive, and the
// engine takes at least one frame per turn while any waits.
void drain(Link& link, RecordingEngine& engine) {
    size_t before = 0;
    do {
        before = engine.frames().size();
        engine.nextTurn();
        link.socket->process();
    } while (engine.frames().size() > before);
}

bool same(const MvpFrame& a, const MvpFrame& b) {
    return a.type == b.type && a.requester == b.requester && a.target == b.target && a.group == b.group &&
           a.indexLength == b.indexLength && a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) {
        return 0;
    }
    const unsigned capacity = data[0] % 4 + 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    RecordingEngine engine(capacity);
    Link link(engine);
    link.write(bytes);
    drain(link, engine);
    if (engine.frames().size() > bytes.size() / 8) {
        std::abort();  // every frame takes at least its 8 header bytes
    }

    // Back out through the encoder, then in again through a fresh connection.
    for (const MvpFrame& frame : engine.frames()) {
        link.socket->send(frame);
    }
    link.socket->process();
    const std::string echoed = link.readAll();

    RecordingEngine again(4);
    Link second(again);
    second.write(echoed);
    drain(second, again);
    if (again.frames().size() != engine.frames().size()) {
        std::abort();
    }
    for (size_t i = 0; i < engine.frames().size(); ++i) {
        if (!same(engine.frames()[i], again.frames()[i])) {
            std::abort();
        }
    }
    return 0;
}
