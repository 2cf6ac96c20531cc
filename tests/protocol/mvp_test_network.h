#pragma once
// An in-memory MVP network for tests: several real engines, each with a recording callback, joined
// by links that carry frames from one engine's output port to another engine's input on each turn.
// Time is simulated: every turn hands the same elapsed milliseconds to every engine.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/morvik_com.h"

namespace mvp_test {

enum class Event {
    WriteRequest,
    WriteResponse,
    DataReceived,
    DataResponse,
    ReadRequest,
    ReadResponse,
    Connected,
    Disconnected,
    ManagementReceived,
    ManagementSend,
    FrameReceived,
    FrameSend,
    Error,
    AnnounceReceived,
    Readdressed,
};

struct Record {
    explicit Record(Event e = Event::Error, uint32_t v = 0) : event(e), value(v) {}
    Event event;
    uint32_t value;  // MVUID for Connected/Disconnected/Readdressed, code for Error
    uint32_t timeMs = 0;
    MvpReadRequestInfo read;
    MvpWriteRequestInfo write;
    MvpResponseInfo response;
};

// How a node treats read and write requests delivered to it.
enum class AnswerMode {
    Value,  // answer at once from inside the callback, as emulated devices do
    Error,  // answer at once with `errorCode`
    None,   // leave the request open for `openMs`; a test may answer it later
};

class RecordingCallback final : public MvpCallback {
public:
    std::vector<Record> records;
    MorvikComCpp* engine = nullptr;
    AnswerMode answerMode = AnswerMode::Value;
    uint32_t errorCode = 10;
    uint8_t readValue[MVP_MAX_DATA] = {1, 2, 3, 4};
    uint8_t readLength = 4;
    uint32_t openMs = 0;
    const uint32_t* clock = nullptr;  // simulated time of the network, when in one

    uint32_t onWriteRequest(const MvpWriteRequestInfo& info) override {
        Record r{Event::WriteRequest};
        r.write = info;
        push(r);
        if (info.answerExpected && answerMode != AnswerMode::None) {
            MvpWriteAnswerArgs answer;
            answer.requesterMvuid = info.requesterMvuid;
            answer.group = info.group;
            answer.index = info.index;
            answer.result = answerMode == AnswerMode::Error ? errorCode : 0;
            lastAnswerResult = engine->sendWriteResponse(&answer);
        }
        return openMs;
    }
    void onWriteResponse(const MvpResponseInfo& info) override { pushResponse(Event::WriteResponse, info); }
    uint32_t onDataReceived(const MvpWriteRequestInfo& info) override {
        Record r{Event::DataReceived};
        r.write = info;
        push(r);
        return openMs;
    }
    void onDataResponse(const MvpResponseInfo& info) override { pushResponse(Event::DataResponse, info); }
    uint32_t onReadRequest(const MvpReadRequestInfo& info) override {
        Record r{Event::ReadRequest};
        r.read = info;
        push(r);
        if (answerMode != AnswerMode::None) {
            MvpReadAnswerArgs answer;
            answer.requesterMvuid = info.requesterMvuid;
            answer.group = info.group;
            answer.index = info.index;
            for (uint8_t i = 0; i < MVP_MAX_DATA; ++i) answer.data[i] = readValue[i];
            answer.length = readLength;
            answer.result = answerMode == AnswerMode::Error ? errorCode : 0;
            lastAnswerResult = engine->sendReadResponse(&answer);
        }
        return openMs;
    }
    void onReadResponse(const MvpResponseInfo& info) override { pushResponse(Event::ReadResponse, info); }
    void onDeviceConnected(uint32_t mvuid) override { push(Record{Event::Connected, mvuid}); }
    void onDeviceDisconnected(uint32_t mvuid) override { push(Record{Event::Disconnected, mvuid}); }
    void onDeviceReaddressed(uint32_t mvuid) override { push(Record{Event::Readdressed, mvuid}); }
    void onManagementReceived() override { push(Record{Event::ManagementReceived}); }
    void onManagementSend() override { push(Record{Event::ManagementSend}); }
    void onFrameReceived() override { push(Record{Event::FrameReceived}); }
    void onFrameSend() override { push(Record{Event::FrameSend}); }
    void onError(uint32_t code) override { push(Record{Event::Error, code}); }
    void onAnnounceReceived() override { push(Record{Event::AnnounceReceived}); }

    uint32_t lastAnswerResult = 0;

    std::vector<Record> of(Event event) const {
        std::vector<Record> found;
        for (const Record& r : records)
            if (r.event == event) found.push_back(r);
        return found;
    }
    size_t count(Event event) const { return of(event).size(); }
    std::vector<uint32_t> values(Event event) const {
        std::vector<uint32_t> found;
        for (const Record& r : records)
            if (r.event == event) found.push_back(r.value);
        return found;
    }
    // Everything except the per-frame notifications, as text: for comparing whole runs.
    std::string digest() const {
        std::ostringstream out;
        for (const Record& r : records) {
            switch (r.event) {
            case Event::ManagementReceived:
            case Event::ManagementSend:
            case Event::FrameReceived:
            case Event::FrameSend:
            case Event::AnnounceReceived:
                continue;
            default:
                break;
            }
            out << r.timeMs << '@' << static_cast<int>(r.event) << ':' << r.value << ':' << r.response.responderMvuid << ':'
                << r.response.error << ':' << int(r.response.length) << ':' << r.read.requesterMvuid << ':'
                << r.write.requesterMvuid << ';';
        }
        return out.str();
    }

private:
    void push(Record r) {
        r.timeMs = clock != nullptr ? *clock : 0;
        records.push_back(r);
    }
    void pushResponse(Event event, const MvpResponseInfo& info) {
        Record r{event};
        r.response = info;
        push(r);
    }
};

struct TestNode {
    RecordingCallback callback;
    MorvikComCpp engine;

    TestNode(uint32_t mvuid, bool masterCapable) : engine(mvuid, &callback) {
        callback.engine = &engine;
        if (masterCapable) {
            // What the server's stack does after building its engine.
            engine.masterFlag = 1;
            engine.clearNodeTable();
            engine.setState(MVP_STATE_NO_ADDRESS);
        }
    }
    uint32_t mvuid() { return engine.getOwnMvuid(); }
};

struct WireFrame {
    uint32_t timeMs = 0;
    uint32_t fromMvuid = 0;
    uint8_t fromPort = 0;
    MvpFrame frame;
};

class MvpTestNetwork {
public:
    // true: every turn uses MorvikComCpp::process; false: the three calls an owner makes.
    bool useProcessHelper = false;
    std::vector<WireFrame> wire;  // every frame that crossed a link, in order

    TestNode& add(uint32_t mvuid, bool masterCapable) {
        nodes_.push_back(std::make_unique<TestNode>(mvuid, masterCapable));
        nodes_.back()->callback.clock = &nowMs_;
        return *nodes_.back();
    }

    // A cable between two ports, both ways.
    void link(TestNode& a, uint8_t portA, TestNode& b, uint8_t portB) {
        routes_.push_back(Route{&a, portA, {{&b, portB}}});
        routes_.push_back(Route{&b, portB, {{&a, portA}}});
    }

    // A TCP server: what the server sends on its port reaches every client, what a client sends
    // reaches only the server.
    void hub(TestNode& server, uint8_t serverPort, const std::vector<TestNode*>& clients, uint8_t clientPort) {
        Route out{&server, serverPort, {}};
        for (TestNode* client : clients) {
            out.to.emplace_back(client, clientPort);
            routes_.push_back(Route{client, clientPort, {{&server, serverPort}}});
        }
        routes_.push_back(out);
    }

    // The node leaves: nothing it sends arrives anywhere, nothing reaches it, it no longer runs.
    void remove(TestNode& node) { node_off(node, true); }
    void restore(TestNode& node) { node_off(node, false); }

    void turn(uint32_t elapsedMs) {
        nowMs_ += elapsedMs;
        for (Route& route : routes_) {
            if (isOff(route.from)) continue;
            MvpFrame frame;
            while (route.from->engine.popTransmitFrame(frame, route.fromPort) == MVP_OK) {
                wire.push_back(WireFrame{nowMs_, route.from->mvuid(), route.fromPort, frame});
                for (auto& [to, port] : route.to) {
                    if (isOff(to)) continue;
                    MvpFrame copy = frame;
                    to->engine.receiveFrame(copy, port);
                }
            }
        }
        for (auto& node : nodes_) {
            if (isOff(node.get())) continue;
            MorvikComCpp& engine = node->engine;
            if (useProcessHelper) {
                engine.process(elapsedMs);
                continue;
            }
            engine.processReceived();
            engine.tick(elapsedMs);
            for (uint16_t slot = 0; slot < MorvikComCpp::TRANSACTION_SLOTS; ++slot) {
                if (engine.isTransactionInUse(slot)) engine.tickTransaction(slot, elapsedMs);
            }
        }
    }

    void run(uint32_t totalMs, uint32_t stepMs = 10) {
        for (uint32_t done = 0; done < totalMs; done += stepMs) turn(stepMs);
    }

    // Runs until the condition holds (true) or the time is used up (false).
    template <class Condition>
    bool runUntil(Condition condition, uint32_t maxMs, uint32_t stepMs = 10) {
        for (uint32_t done = 0; done < maxMs; done += stepMs) {
            if (condition()) return true;
            turn(stepMs);
        }
        return condition();
    }

    uint32_t now() const { return nowMs_; }

    // Frames of a type that a node put on the wire.
    size_t countOnWire(uint32_t fromMvuid, uint8_t type) const {
        size_t count = 0;
        for (const WireFrame& w : wire)
            if (w.fromMvuid == fromMvuid && w.frame.type == type) ++count;
        return count;
    }

private:
    struct Route {
        TestNode* from;
        uint8_t fromPort;
        std::vector<std::pair<TestNode*, uint8_t>> to;
    };

    void node_off(TestNode& node, bool off) {
        std::vector<TestNode*> kept;
        for (TestNode* n : off_)
            if (n != &node) kept.push_back(n);
        if (off) kept.push_back(&node);
        off_ = kept;
    }
    bool isOff(const TestNode* node) const {
        for (const TestNode* n : off_)
            if (n == node) return true;
        return false;
    }

    std::vector<std::unique_ptr<TestNode>> nodes_;
    std::vector<Route> routes_;
    std::vector<TestNode*> off_;
    uint32_t nowMs_ = 0;
};

// ---- Frame builders for tests that talk to one engine directly ---------------------------------

inline MvpFrame announceFrame(uint32_t masterMvuid, uint8_t generation, uint32_t periodMs = 1000, uint8_t via = 1,
                              uint16_t cost = 0) {
    MvpFrame f;
    const uint32_t units = periodMs / 100;
    f.type = MVP_T_MANAGEMENT;
    f.group = 2;
    f.requester = 1;
    f.target = static_cast<uint8_t>(units & 0x7F);
    f.indexLength = static_cast<uint8_t>((units >> 7) & 3);
    mvp_be::write32(f.data, masterMvuid);
    f.data[4] = via;
    mvp_be::write16(&f.data[5], cost);
    f.data[7] = generation;
    f.length = 8;
    return f;
}

inline MvpFrame addressRequestFrame(uint32_t mvuid, uint8_t currentAddress, uint8_t generation, uint8_t via = 1) {
    MvpFrame f;
    f.type = MVP_T_MANAGEMENT;
    f.group = 3;
    f.requester = 1;
    f.target = currentAddress;
    mvp_be::write32(f.data, mvuid);
    f.data[4] = via;
    f.data[5] = generation;
    f.length = 6;
    return f;
}

inline MvpFrame assignmentFrame(uint32_t mvuid, uint8_t address, uint8_t generation) {
    MvpFrame f;
    f.type = MVP_T_MANAGEMENT;
    f.group = 4;
    f.requester = 0;
    f.target = 1;
    mvp_be::write32(f.data, mvuid);
    f.data[4] = address;
    f.data[5] = generation;
    f.length = 6;
    return f;
}

// Feeds one frame on a port and lets the engine handle it.
inline uint32_t feed(MorvikComCpp& engine, MvpFrame frame, uint8_t port) {
    const uint32_t received = engine.receiveFrame(frame, port);
    engine.processReceived();
    return received;
}

inline std::vector<MvpFrame> drain(MorvikComCpp& engine, uint8_t port) {
    std::vector<MvpFrame> frames;
    MvpFrame frame;
    while (engine.popTransmitFrame(frame, port) == MVP_OK) frames.push_back(frame);
    return frames;
}

inline void drainAll(MorvikComCpp& engine) {
    for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) drain(engine, port);
}

// A node joined to a master by hand: asks without an address, then confirms with the master's
// current generation, so the master knows it at once. Returns the address it got.
inline uint8_t joinByHand(MorvikComCpp& master, uint32_t mvuid, uint8_t port) {
    drain(master, port);
    feed(master, addressRequestFrame(mvuid, MVP_NO_ADDRESS, master.getGeneration()), port);
    const std::vector<MvpFrame> sent = drain(master, port);
    if (sent.empty()) return 0;
    const uint8_t address = sent.back().data[4];
    feed(master, addressRequestFrame(mvuid, address, master.getGeneration()), port);
    drainAll(master);
    return address;
}

// Lets a master run the given number of management rounds (bounded).
inline void masterRounds(MorvikComCpp& master, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        const uint8_t generation = master.getGeneration();
        for (int guard = 0; guard < 100000 && master.getGeneration() == generation; ++guard) master.tick(10);
    }
}

// Brings a non-master engine to state 1 at `address` under `masterMvuid`, heard on `port`, as if the
// master had announced `generation`; returns the generation the node then holds.
inline uint8_t giveAddress(MorvikComCpp& node, uint32_t masterMvuid, uint8_t address, uint8_t generation,
                           uint8_t port) {
    feed(node, announceFrame(masterMvuid, generation), port);
    for (int guard = 0; guard < 10000 && drain(node, port).empty(); ++guard) node.tick(1);
    feed(node, assignmentFrame(node.getOwnMvuid(), address, static_cast<uint8_t>(generation + 1)), port);
    drainAll(node);
    return node.getGeneration();
}

}  // namespace mvp_test
