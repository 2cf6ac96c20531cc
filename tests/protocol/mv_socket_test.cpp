#include "protocol/mv_socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "loopback.h"

// Every lookup that may ask the resolver (one that is not for a numeric address), counted; the test
// binary is linked with --wrap=getaddrinfo.
std::atomic<int> resolverLookups{0};
constexpr std::string_view unresolvableHost = "no-such-host.invalid";
extern "C" int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    if (hints == nullptr || (hints->ai_flags & AI_NUMERICHOST) == 0) ++resolverLookups;
    if (node != nullptr && std::string_view(node) == unresolvableHost) {
        return EAI_NONAME;  // without asking a name server this machine may not reach
    }
    return __real_getaddrinfo(node, service, hints, result);
}

namespace {

using loopback::describe;
using loopback::frameNumber;
using loopback::freePort;
using loopback::makeFrame;
using loopback::numberedFrame;
using loopback::RecordingEngine;
using loopback::turnUntil;

// The packet bytes of a frame, written out by hand.
std::string packet(const MvpFrame& frame) {
    std::string bytes = "MVP";
    bytes += static_cast<char>(frame.length + 8);
    bytes += static_cast<char>(frame.requester);
    bytes += static_cast<char>(frame.target);
    bytes += static_cast<char>(frame.group);
    bytes += static_cast<char>(frame.indexLength << 5 | frame.type);
    bytes.append(reinterpret_cast<const char*>(frame.data), frame.length);
    return bytes;
}

std::unique_ptr<Socket> acceptOne(SocketServer& server) {
    std::unique_ptr<Socket> accepted;
    turnUntil([&] { accepted = server.accept(); }, [&] { return accepted != nullptr; });
    return accepted;
}

std::vector<std::string> descriptions(const std::vector<MvpFrame>& frames) {
    std::vector<std::string> texts;
    for (const MvpFrame& frame : frames) {
        texts.push_back(describe(frame));
    }
    return texts;
}

// A plain socket writing raw bytes into an accepted MvSocket on 127.0.0.1.
struct RawLink {
    RecordingEngine engine;
    uint16_t port = freePort();
    SocketServer listener{port, "localhost"};
    SocketClient writer{"localhost", port};
    std::unique_ptr<MvSocket> reader;

    RawLink() {
        std::unique_ptr<Socket> accepted = acceptOne(listener);
        if (accepted) {
            reader = std::make_unique<MvSocket>(std::move(accepted), engine);
        }
    }

    bool write(std::string_view bytes) {
        std::size_t sent = 0;
        return turnUntil(
            [&] {
                const std::ptrdiff_t count = writer.send(bytes.substr(sent));
                if (count > 0) sent += static_cast<std::size_t>(count);
            },
            [&] { return sent == bytes.size(); });
    }

    // Turns until `count` frames reached the engine; when that many are there already, a few turns
    // show that no further one appears.
    void settle(std::size_t count) {
        if (engine.received.size() < count) {
            turnUntil([&] { reader->process(); }, [&] { return engine.received.size() >= count; });
        }
        for (int i = 0; i < 5; ++i) {
            reader->process();
        }
    }
};

const MvpFrame kRead = makeFrame(MVP_T_READ, 1, 5, 0, 2, {0x34, 0x12});
const MvpFrame kAnswer = makeFrame(MVP_T_READ_ANSWER, 5, 1, 0, 2, {0xAA, 0xBB, 0xCC, 0xDD, 0x34, 0x12});
const MvpFrame kFull = makeFrame(0x1F, 0xFE, 0x7F, 0xFF, 3, {1, 2, 3, 4, 5, 6, 7, 8});
const MvpFrame kEmpty = makeFrame(MVP_T_MANAGEMENT, 1, 0xFF, 2, 0, {});

struct Step {
    std::string bytes;
    std::size_t framesAfter;  // frames delivered once these bytes are in
};

struct DecoderCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<MvpFrame> expected;
};

std::vector<DecoderCase> decoderCases() {
    std::vector<DecoderCase> cases = {
        {"StrayBytesBeforeAPacket", {{"\x01\x02" + packet(kRead), 1}}, {kRead}},
        {"PacketSplitOverTwoReceives",
         {{packet(kAnswer).substr(0, 5), 0}, {packet(kAnswer).substr(5), 1}},
         {kAnswer}},
        {"MagicSplitOverTwoReceives", {{"xyMV", 0}, {packet(kRead).substr(2), 1}}, {kRead}},
        {"PacketAndTheStartOfTheNext",
         {{packet(kRead) + packet(kAnswer).substr(0, 9), 1}, {packet(kAnswer).substr(9), 2}},
         {kRead, kAnswer}},
        {"TotalLengthBelow8IsSkipped",
         {{std::string("MVP\x07zzz") + std::string("MVP\0", 4) + packet(kRead), 1}},
         {kRead}},
        {"TotalLengthAbove16IsSkipped",
         {{"MVP\x11" + packet(kRead) + "MVP\xFF" + packet(kAnswer), 2}},
         {kRead, kAnswer}},
        {"GarbageBetweenPackets",
         {{packet(kRead) + "garbage MV M" + packet(kAnswer) + std::string("\0\xFFMVP", 5) + packet(kFull), 3}},
         {kRead, kAnswer, kFull}},
        {"SeveralPacketsInOneReceive",
         {{packet(kRead) + packet(kAnswer) + packet(kFull) + packet(kEmpty), 4}},
         {kRead, kAnswer, kFull, kEmpty}},
    };
    DecoderCase byteWise{"PacketSplitByteByByte", {}, {kFull}};
    const std::string bytes = packet(kFull);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        byteWise.steps.push_back({bytes.substr(i, 1), i + 1 == bytes.size() ? 1u : 0u});
    }
    cases.push_back(byteWise);
    return cases;
}

void PrintTo(const DecoderCase& decoderCase, std::ostream* out) {
    *out << decoderCase.name;
}

class DecoderTest : public testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderTest, DeliversEveryCompletePacketOnPort8) {
    RawLink link;
    ASSERT_NE(link.reader, nullptr);
    for (const Step& step : GetParam().steps) {
        ASSERT_TRUE(link.write(step.bytes));
        link.settle(step.framesAfter);
        ASSERT_EQ(link.engine.received.size(), step.framesAfter);
    }
    EXPECT_EQ(descriptions(link.engine.received), descriptions(GetParam().expected));
    EXPECT_EQ(link.engine.receivedPorts, std::vector<uint8_t>(GetParam().expected.size(), MVP_TCP_PORT));
    EXPECT_TRUE(link.reader->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Cases, DecoderTest, testing::ValuesIn(decoderCases()),
                         [](const testing::TestParamInfo<DecoderCase>& info) { return info.param.name; });

TEST(MvSocketTest, EncodesTheFieldsInThePacketLayout) {
    RecordingEngine engine;
    const uint16_t port = freePort();
    SocketServer listener(port, "localhost");
    MvSocket sender("localhost", port, engine);
    std::unique_ptr<Socket> raw = acceptOne(listener);
    ASSERT_NE(raw, nullptr);

    MvpFrame frame = makeFrame(MVP_T_READ_ANSWER, 0x05, 0x01, 0x03, 2, {0x11, 0x22, 0x34, 0x12});
    frame.index = 0x1234;  // kept in memory only
    frame.ports = 0xFFFF;
    sender.send(frame);
    sender.process();
    const std::string expected("MVP\x0C\x05\x01\x03\x4F\x11\x22\x34\x12", 12);
    std::string got;
    ASSERT_TRUE(turnUntil([&] { got += raw->receive(); }, [&] { return got.size() >= expected.size(); }));
    EXPECT_EQ(got, expected);
}

TEST(MvSocketTest, EveryFieldSurvivesTheRoundTrip) {
    RecordingEngine senderEngine;
    RecordingEngine readerEngine;
    const uint16_t port = freePort();
    SocketServer listener(port, "localhost");
    MvSocket sender("localhost", port, senderEngine);
    std::unique_ptr<Socket> accepted = acceptOne(listener);
    ASSERT_NE(accepted, nullptr);
    MvSocket reader(std::move(accepted), readerEngine);

    // Every 5-bit type, every index length, every data length and the extreme address bytes.
    std::vector<MvpFrame> frames;
    for (uint8_t type = 0; type < 32; ++type) {
        MvpFrame frame;
        frame.type = type;
        frame.indexLength = type % 4;
        frame.length = type % (MVP_MAX_DATA + 1);
        frame.requester = static_cast<uint8_t>(type * 8 + 7);
        frame.target = static_cast<uint8_t>(255 - type);
        frame.group = static_cast<uint8_t>(type * 37);
        for (uint8_t i = 0; i < frame.length; ++i) {
            frame.data[i] = static_cast<uint8_t>(0xF0 + i + type);
        }
        frame.index = 0xDEADBEEF;
        frames.push_back(frame);
        sender.send(frame);
    }
    ASSERT_TRUE(turnUntil([&] { sender.process(); reader.process(); },
                          [&] { return readerEngine.received.size() >= frames.size(); }));
    EXPECT_EQ(descriptions(readerEngine.received), descriptions(frames));
    for (const MvpFrame& frame : readerEngine.received) {
        EXPECT_EQ(frame.index, 0u) << "the engine takes the index from the data";
    }
}

TEST(MvSocketTest, ANullSocketIsNotAccepted) {
    RecordingEngine engine;
    try {
        MvSocket socket(std::unique_ptr<Socket>{}, engine);
        FAIL();
    } catch (const char* text) {
        EXPECT_STREQ(text, "nullptr not accepted");
    }
}

// A sender on the accepted side of a connection whose client end is an MvSocket that only reads
// when the test lets it.
struct StalledLink {
    RecordingEngine senderEngine;
    RecordingEngine readerEngine;
    uint16_t port = freePort();
    SocketServer listener{port, "localhost"};
    MvSocket reader{"localhost", port, readerEngine};
    std::unique_ptr<MvSocket> sender;
    uint32_t offered = 0;

    StalledLink() {
        std::unique_ptr<Socket> accepted = acceptOne(listener);
        if (accepted) {
            sender = std::make_unique<MvSocket>(std::move(accepted), senderEngine);
        }
    }

    void offer(int frames) {
        for (int i = 0; i < frames; ++i) {
            sender->send(numberedFrame(2, offered++));
        }
        sender->process();
    }
};

TEST(MvSocketTest, BytesTheSocketRefusesAreKeptAndDeliveredInOrder) {
    StalledLink link;
    ASSERT_NE(link.sender, nullptr);
    // Until the system's buffers are full the kernel takes everything; then bytes start to wait.
    ASSERT_TRUE(turnUntil([&] { link.offer(1024); }, [&] { return link.sender->pendingBytes() > 0; }, 20000));
    for (int i = 0; i < 8; ++i) {
        link.offer(256);
    }
    ASSERT_TRUE(link.sender->isConnected());
    ASSERT_GT(link.sender->pendingBytes(), 0u);

    ASSERT_TRUE(turnUntil([&] { link.reader.process(); link.sender->process(); },
                          [&] { return link.readerEngine.received.size() >= link.offered; }, 20000));
    ASSERT_EQ(link.readerEngine.received.size(), link.offered);
    for (uint32_t i = 0; i < link.offered; ++i) {
        ASSERT_EQ(frameNumber(link.readerEngine.received[i]), i);
    }
    EXPECT_EQ(link.sender->pendingBytes(), 0u);
    EXPECT_TRUE(link.sender->isConnected());
}

// A burst larger than the engine's input ring waits in the connection until the ring has room.
TEST(MvSocketTest, FramesBeyondAFullInputRingWaitForTheNextTurn) {
    constexpr std::size_t kRing = 199;  // frames the engine's input ring holds
    StalledLink link;
    ASSERT_NE(link.sender, nullptr);
    link.offer(1000);
    link.readerEngine.room = kRing;
    std::size_t mostInOneTurn = 0;
    ASSERT_TRUE(turnUntil(
        [&] {
            const std::size_t before = link.readerEngine.received.size();
            link.sender->process();
            link.reader.process();
            mostInOneTurn = std::max(mostInOneTurn, link.readerEngine.received.size() - before);
            link.readerEngine.room = kRing;  // the engine drains its ring on its turn
        },
        [&] { return link.readerEngine.received.size() >= link.offered; }, 20000));
    EXPECT_EQ(mostInOneTurn, kRing);
    ASSERT_EQ(link.readerEngine.received.size(), link.offered);
    for (uint32_t i = 0; i < link.offered; ++i) {
        ASSERT_EQ(frameNumber(link.readerEngine.received[i]), i);
    }
}

TEST(MvSocketTest, APeerThatNeverReadsIsDroppedAtTheCap) {
    StalledLink link;
    ASSERT_NE(link.sender, nullptr);
    std::size_t mostPending = 0;
    ASSERT_TRUE(turnUntil(
        [&] {
            EXPECT_NO_THROW(link.offer(4096));
            mostPending = std::max(mostPending, link.sender->pendingBytes());
        },
        [&] { return !link.sender->isConnected(); }, 5000));
    EXPECT_LE(mostPending, MvSocket::kMaxPendingBytes);
    EXPECT_GT(mostPending, MvSocket::kMaxPendingBytes - 4096 * 16) << "dropped before the cap was reached";
    EXPECT_EQ(link.sender->pendingBytes(), 0u);
    // Frames for a dropped connection go nowhere.
    EXPECT_NO_THROW(link.offer(10));
    EXPECT_EQ(link.sender->pendingBytes(), 0u);
}

// What an owner's wait watches for one connection: its socket, for room to send only while bytes wait
// for it, and no wait at all while received frames wait for the engine.
TEST(MvSocketTest, WatchAsksForRoomOnlyWhileBytesWaitAndForNoWaitWhileFramesWaitForTheEngine) {
    constexpr std::chrono::milliseconds kBound{1000};
    StalledLink link;
    ASSERT_NE(link.sender, nullptr);
    SocketPoll sender;
    link.sender->watch(sender);
    ASSERT_EQ(sender.size(), 1u);
    EXPECT_FALSE(sender.watchesWrite(0));
    EXPECT_EQ(sender.limit(kBound), kBound);

    ASSERT_TRUE(turnUntil([&] { link.offer(1024); }, [&] { return link.sender->pendingBytes() > 0; }, 20000));
    sender.clear();
    link.sender->watch(sender);
    EXPECT_TRUE(sender.watchesWrite(0));
    EXPECT_EQ(sender.limit(kBound), kBound) << "bytes waiting for room are no work for now";

    SocketPoll reader;
    link.readerEngine.room = 0;
    link.reader.process();
    link.reader.watch(reader);
    EXPECT_EQ(reader.limit(kBound), std::chrono::milliseconds{0}) << "frames wait for the engine's ring";
    link.readerEngine.room = SIZE_MAX;
    ASSERT_TRUE(turnUntil([&] { link.reader.process(); link.sender->process(); },
                          [&] { return link.readerEngine.received.size() >= link.offered; }, 20000));
    reader.clear();
    link.reader.watch(reader);
    EXPECT_EQ(reader.limit(kBound), kBound);
}

// Server and clients with their recording engines, all turned from this thread.
struct Network {
    uint16_t port = freePort();
    RecordingEngine serverEngine;
    std::unique_ptr<MvSocketServer> server;
    std::vector<std::unique_ptr<RecordingEngine>> clientEngines;
    std::vector<std::unique_ptr<MvSocketClient>> clients;

    void listen() { server = std::make_unique<MvSocketServer>(port, serverEngine); }

    void addClients(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            clientEngines.push_back(std::make_unique<RecordingEngine>());
            clients.push_back(std::make_unique<MvSocketClient>("localhost", port, *clientEngines.back()));
        }
    }

    void turn() {
        if (server) {
            server->process();
        }
        for (const auto& client : clients) {
            if (client) client->process();
        }
    }

    bool allConnected() const {
        for (const auto& client : clients) {
            if (!client->isConnected()) return false;
        }
        return true;
    }

    // Each client sends one frame (requester 100 + its number); once all have arrived the server
    // has accepted every client and its own frames reach all of them.
    bool greet() {
        if (!turnUntil([&] { turn(); }, [&] { return allConnected(); })) {
            return false;
        }
        const std::size_t before = serverEngine.received.size();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clientEngines[i]->outgoing.push_back(numberedFrame(static_cast<uint8_t>(100 + i), 0));
        }
        return turnUntil([&] { turn(); },
                         [&] { return serverEngine.received.size() >= before + clients.size(); });
    }
};

TEST(MvSocketServerTest, EveryServerFrameReachesBothClientsAndClientFramesEnterPort8) {
    Network net;
    net.listen();
    net.addClients(2);
    ASSERT_TRUE(net.greet());

    constexpr uint32_t kFrames = 50;
    for (uint32_t i = 0; i < kFrames; ++i) {
        net.serverEngine.outgoing.push_back(numberedFrame(1, i));
        net.clientEngines[i % 2]->outgoing.push_back(numberedFrame(static_cast<uint8_t>(10 + i % 2), i));
    }
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] {
        return net.clientEngines[0]->received.size() >= kFrames && net.clientEngines[1]->received.size() >= kFrames &&
               net.serverEngine.received.size() >= 2 + kFrames;
    }));
    for (const auto& engine : net.clientEngines) {
        ASSERT_EQ(engine->received.size(), kFrames);
        for (uint32_t i = 0; i < kFrames; ++i) {
            EXPECT_EQ(frameNumber(engine->received[i]), i);
        }
        EXPECT_EQ(engine->receivedPorts, std::vector<uint8_t>(kFrames, MVP_TCP_PORT));
    }
    EXPECT_EQ(net.serverEngine.received.size(), 2 + kFrames);
    EXPECT_EQ(net.serverEngine.receivedPorts, std::vector<uint8_t>(2 + kFrames, MVP_TCP_PORT));
    std::map<uint8_t, std::vector<uint32_t>> numbersBySender;
    for (std::size_t i = 2; i < net.serverEngine.received.size(); ++i) {
        const MvpFrame& frame = net.serverEngine.received[i];
        numbersBySender[frame.requester].push_back(frameNumber(frame));
    }
    ASSERT_EQ(numbersBySender.size(), 2u);
    for (const auto& [sender, numbers] : numbersBySender) {
        ASSERT_EQ(numbers.size(), kFrames / 2);
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            EXPECT_EQ(numbers[k], 2 * k + (sender - 10));
        }
    }
}

TEST(MvSocketServerTest, AClientStartedBeforeTheServerConnectsOnceTheServerListens) {
    Network net;
    net.addClients(1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NO_THROW(net.turn());
        EXPECT_FALSE(net.clients[0]->isConnected());
    }
    net.listen();
    // Failed attempts are retried after a pause that grows up to its longest (2 s).
    EXPECT_TRUE(turnUntil([&] { net.turn(); }, [&] { return net.clients[0]->isConnected(); }));
    EXPECT_TRUE(net.greet());
}

TEST(MvSocketServerTest, AClientReconnectsWhenItsServerComesBack) {
    Network net;
    net.listen();
    net.addClients(1);
    ASSERT_TRUE(net.greet());

    net.server.reset();
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return !net.clients[0]->isConnected(); }))
        << "the server's close went unnoticed";
    for (int i = 0; i < 3; ++i) {
        net.turn();
        EXPECT_FALSE(net.clients[0]->isConnected());
    }

    net.listen();  // same port, at once
    ASSERT_TRUE(net.greet());
    net.serverEngine.outgoing.push_back(numberedFrame(1, 77));
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return !net.clientEngines[0]->received.empty(); }));
    EXPECT_EQ(frameNumber(net.clientEngines[0]->received.back()), 77u);
}

TEST(MvSocketServerTest, FramesQueuedWhileAClientHasNoLinkAreDroppedNotSentLater) {
    Network net;
    net.addClients(1);
    RecordingEngine& engine = *net.clientEngines[0];
    const auto queueStale = [&] {
        for (uint32_t i = 0; i < 5; ++i) engine.outgoing.push_back(numberedFrame(7, i));
    };
    queueStale();
    net.turn();
    EXPECT_TRUE(engine.outgoing.empty()) << "before the first connection";

    net.listen();
    ASSERT_TRUE(net.greet());
    net.server.reset();
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return !net.clients[0]->isConnected(); }));
    queueStale();
    net.turn();
    EXPECT_TRUE(engine.outgoing.empty()) << "after the link went down";

    queueStale();
    net.listen();
    ASSERT_TRUE(net.greet());
    const std::string greeting = describe(numberedFrame(100, 0));
    EXPECT_EQ(descriptions(net.serverEngine.received), (std::vector<std::string>{greeting, greeting}));
}

TEST(MvSocketServerTest, APeerThatDisappearsHarmsNobody) {
    Network net;
    net.listen();
    net.addClients(2);
    ASSERT_TRUE(net.greet());

    net.clients[0].reset();
    constexpr uint32_t kTurns = 50;
    constexpr uint32_t kPerTurn = 20;
    uint32_t number = 0;
    for (uint32_t turn = 0; turn < kTurns; ++turn) {
        for (uint32_t i = 0; i < kPerTurn; ++i) {
            net.serverEngine.outgoing.push_back(numberedFrame(1, number++));
        }
        ASSERT_NO_THROW(net.turn());
    }
    const RecordingEngine& survivor = *net.clientEngines[1];
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return survivor.received.size() >= number; }));
    ASSERT_EQ(survivor.received.size(), number);
    for (uint32_t i = 0; i < number; ++i) {
        ASSERT_EQ(frameNumber(survivor.received[i]), i);
    }
}

TEST(MvSocketServerTest, TenClientsAtFullRateLoseNoFrame) {
    Network net;
    net.listen();
    net.addClients(10);
    ASSERT_TRUE(net.greet());

    constexpr uint32_t kFrames = 2000;
    for (uint32_t i = 0; i < kFrames; ++i) {
        net.serverEngine.outgoing.push_back(numberedFrame(1, i));
        for (std::size_t c = 0; c < net.clients.size(); ++c) {
            net.clientEngines[c]->outgoing.push_back(numberedFrame(static_cast<uint8_t>(10 + c), i));
        }
    }
    const std::size_t greetings = net.clients.size();
    const std::size_t expectedAtServer = greetings + kFrames * net.clients.size();
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] {
        if (net.serverEngine.received.size() < expectedAtServer) return false;
        for (const auto& engine : net.clientEngines) {
            if (engine->received.size() < kFrames) return false;
        }
        return true;
    }));

    EXPECT_EQ(net.serverEngine.received.size(), expectedAtServer);
    std::map<uint8_t, uint32_t> nextBySender;
    for (std::size_t i = greetings; i < net.serverEngine.received.size(); ++i) {
        const MvpFrame& frame = net.serverEngine.received[i];
        ASSERT_EQ(frameNumber(frame), nextBySender[frame.requester]++) << "from " << int(frame.requester);
    }
    EXPECT_EQ(nextBySender.size(), net.clients.size());
    for (const auto& engine : net.clientEngines) {
        ASSERT_EQ(engine->received.size(), kFrames);
        for (uint32_t i = 0; i < kFrames; ++i) {
            ASSERT_EQ(frameNumber(engine->received[i]), i);
        }
    }
}


// ---- frames for one node go to its connection ----

// Each client is heard as a node: client 0 confirms address 20, client 1 asks node 5 something as
// 21, client 2 answers the master as 22 and sends an error answer to a by-group request (its target
// byte holds group 5, no address).
void hearNodes(Network& net) {
    const std::vector<std::vector<MvpFrame>> heard = {
        {makeFrame(MVP_T_MANAGEMENT, 1, 20, 3, 0, {0x64, 0x01, 0x00, 0x14, 0x00, 0x07})},
        {makeFrame(MVP_T_READ, 21, 5, 0, 0, {})},
        {makeFrame(MVP_T_READ_ANSWER, 1, 22, 0, 0, {0x01}),
         makeFrame(MVP_T_ERROR_ANSWER, 1, 5, 0, 0, {MVP_T_GROUP_READ, 0, 0, 0, 10})},
    };
    std::size_t count = 0;
    for (std::size_t c = 0; c < heard.size(); ++c) {
        for (const MvpFrame& frame : heard[c]) net.clientEngines[c]->outgoing.push_back(frame);
        count += heard[c].size();
    }
    const std::size_t wanted = net.serverEngine.received.size() + count;
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return net.serverEngine.received.size() >= wanted; }));
}

// The clients that received `frame`. An announce to all follows it: bytes keep their order on a
// connection, so a client that has the announce has everything the server sent it before.
std::vector<std::size_t> receiversOf(Network& net, const MvpFrame& frame) {
    const MvpFrame marker = makeFrame(MVP_T_MANAGEMENT, 1, 5, 2, 0, {0xEE});
    for (const auto& engine : net.clientEngines) engine->received.clear();
    net.serverEngine.outgoing.push_back(frame);
    net.serverEngine.outgoing.push_back(marker);
    const auto hasMarker = [&marker](const RecordingEngine& engine) {
        return std::any_of(engine.received.begin(), engine.received.end(),
                           [&marker](const MvpFrame& f) { return describe(f) == describe(marker); });
    };
    EXPECT_TRUE(turnUntil([&] { net.turn(); }, [&] {
        for (std::size_t c = 0; c < net.clients.size(); ++c) {
            if (net.clients[c] && !hasMarker(*net.clientEngines[c])) return false;
        }
        return true;
    }));
    std::vector<std::size_t> receivers;
    for (std::size_t c = 0; c < net.clients.size(); ++c) {
        const auto& received = net.clientEngines[c]->received;
        if (std::any_of(received.begin(), received.end(), [&frame](const MvpFrame& f) {
                return describe(f) == describe(frame);
            })) {
            receivers.push_back(c);
        }
    }
    return receivers;
}

struct RouteCase {
    const char* name;
    MvpFrame frame;
    std::vector<std::size_t> receivers;
};

// A request sent to one node through the master would otherwise wake every node on the socket.
TEST(MvSocketServerTest, FramesForOneNodeGoOnlyToTheConnectionOnWhichItWasHeard) {
    Network net;
    net.listen();
    net.addClients(3);
    ASSERT_TRUE(net.greet());
    hearNodes(net);

    const std::vector<std::size_t> all = {0, 1, 2};
    const std::vector<RouteCase> cases = {
        {"a read for the node that confirmed its address", makeFrame(MVP_T_READ, 1, 20, 0, 1, {0x07}), {0}},
        {"a write for the node that sent a request", makeFrame(MVP_T_WRITE, 1, 21, 3, 0, {9}), {1}},
        {"unanswered data for the node that answered", makeFrame(MVP_T_DATA_NA, 1, 22, 0, 0, {1}), {2}},
        {"an answer to the node that asked", makeFrame(MVP_T_READ_ANSWER, 21, 1, 0, 0, {4}), {1}},
        {"an error answer to a node", makeFrame(MVP_T_ERROR_ANSWER, 22, 1, 0, 0, {MVP_T_READ, 0, 0, 0, 20}), {2}},
        {"an announce", makeFrame(MVP_T_MANAGEMENT, 1, 5, 2, 0, {0, 0, 0, 1, 1, 0, 0, 7}), all},
        {"an address assignment", makeFrame(MVP_T_MANAGEMENT, 0, 1, 4, 0, {0x64, 0x01, 0x00, 0x14, 20, 8}), all},
        {"a by-group read", makeFrame(MVP_T_GROUP_READ, 1, 0, 0, 0, {}), all},
        {"a by-group write to group 5", makeFrame(MVP_T_GROUP_WRITE, 1, 5, 0, 0, {1}), all},
        {"a read for an address never heard", makeFrame(MVP_T_READ, 1, 23, 0, 0, {}), all},
        {"a read for the group number in an error answer", makeFrame(MVP_T_READ, 1, 5, 0, 0, {}), all},
        {"a read for no address", makeFrame(MVP_T_READ, 1, MVP_NO_ADDRESS, 0, 0, {}), all},
    };
    for (const RouteCase& c : cases) {
        EXPECT_EQ(receiversOf(net, c.frame), c.receivers) << c.name;
    }
}

TEST(MvSocketServerTest, ANodeIsFollowedToItsNewConnectionAndForgottenWithAClosedOne) {
    Network net;
    net.listen();
    net.addClients(3);
    ASSERT_TRUE(net.greet());
    hearNodes(net);
    const MvpFrame readNode20 = makeFrame(MVP_T_READ, 1, 20, 0, 0, {});
    ASSERT_EQ(receiversOf(net, readNode20), std::vector<std::size_t>{0});

    // Node 20 is heard on client 1's connection now (it reconnected, or its address moved there).
    const std::size_t wanted = net.serverEngine.received.size() + 1;
    net.clientEngines[1]->outgoing.push_back(makeFrame(MVP_T_READ_ANSWER, 1, 20, 0, 0, {2}));
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return net.serverEngine.received.size() >= wanted; }));
    EXPECT_EQ(receiversOf(net, readNode20), std::vector<std::size_t>{1});

    // Its connection closes: the frame goes to every connection left, as for a node never heard.
    net.clients[1].reset();
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return net.server->connectionCount() == 2; }));
    EXPECT_EQ(receiversOf(net, readNode20), (std::vector<std::size_t>{0, 2}));
}

// ---- a network at full size ----

// Raw clients that connect with the blocking SocketClient (a completed handshake waits in the
// listener's queue until it is accepted).
std::vector<std::unique_ptr<SocketClient>> rawClients(uint16_t port, std::size_t count) {
    std::vector<std::unique_ptr<SocketClient>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<SocketClient>("localhost", port));
    }
    return clients;
}

// Whether the server closed this raw client's connection (its receive sees the end).
bool closedByServer(Socket& client) {
    client.receive();
    return !client.isConnected();
}

TEST(MvSocketServerTest, EveryWaitingConnectionIsAcceptedInOneTurn) {
    const uint16_t port = freePort();
    RecordingEngine engine;
    MvSocketServer server(port, engine);
    // More than the old backlog of 10: the system completes them all and keeps them for accept.
    const auto clients = rawClients(port, 60);
    server.process();
    EXPECT_EQ(server.connectionCount(), 60u);
}

TEST(MvSocketServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    const uint16_t port = freePort();
    RecordingEngine engine;
    MvSocketServer server(port, engine);
    const auto clients = rawClients(port, MvSocketServer::kMaxConnections + 2);
    ASSERT_TRUE(turnUntil([&] { server.process(); }, [&] {
        std::size_t closed = 0;
        for (const auto& client : clients) closed += closedByServer(*client) ? 1 : 0;
        return closed == 2 && server.connectionCount() == MvSocketServer::kMaxConnections;
    }));
    for (int i = 0; i < 5; ++i) server.process();
    EXPECT_EQ(server.connectionCount(), MvSocketServer::kMaxConnections);
}

// A waiting connection that cannot be taken for want of descriptors keeps the listener readable: a
// wait on it would never wait, so it leaves the watch until an accept works again (the turns still try
// it). In a child process, whose descriptors can be used up (the exit code tells the step that failed).
TEST(MvSocketServerTest, AListenerThatCannotAcceptForWantOfDescriptorsEndsNoWaitUntilItCanAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__) || defined(MORVIK_SANITIZED)
    // The sanitizers' runtime opens a pipe to check memory it looks at: with every descriptor taken,
    // its type checks report objects as broken. The plain build runs this.
    GTEST_SKIP() << "needs a process whose descriptors can all be taken";
#endif
    const uint16_t port = freePort();
    EXPECT_EXIT(
        {
            RecordingEngine engine;
            MvSocketServer server(port, engine);
            SocketClient client("localhost", port);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> spare;
            spare.reserve(100000);
            for (int fd = 0; spare.size() < 100000 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                spare.push_back(fd);
            }
            if (errno != EMFILE) std::_Exit(3);
            server.process();
            SocketPoll watched;
            server.watch(watched);
            watched.wait(std::chrono::milliseconds{0});
            if (server.connectionCount() != 0 || watched.readable(0)) std::_Exit(4);

            for (int i = 0; i < 4; ++i) {
                ::close(spare.back());
                spare.pop_back();
            }
            server.process();
            if (server.connectionCount() != 1) std::_Exit(5);
            SocketClient another("localhost", port);
            watched.clear();
            server.watch(watched);
            watched.wait(std::chrono::seconds{30});
            std::_Exit(watched.readable(0) ? 0 : 6);  // the listener is watched again
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MvSocketServerTest, AFloodingConnectionGetsABoundedShareWhileTheOthersAreRead) {
    constexpr std::size_t kRing = 199;
    const uint16_t port = freePort();
    RecordingEngine engine;
    MvSocketServer server(port, engine);
    SocketClient flooder("localhost", port);
    std::string flood;
    for (uint32_t i = 0; i < 3000; ++i) flood += packet(numberedFrame(7, i));
    std::size_t offered = 0;
    const auto offer = [&] {
        if (offered < flood.size()) {
            const std::ptrdiff_t count = flooder.send(std::string_view(flood).substr(offered));
            if (count > 0) offered += static_cast<std::size_t>(count);
        }
    };
    offer();
    ASSERT_TRUE(turnUntil([&] { server.process(); }, [&] { return server.connectionCount() == 1; }));

    SocketClient quiet("localhost", port);
    ASSERT_TRUE(quiet.send(packet(numberedFrame(9, 0))) > 0);
    std::size_t mostFromTheFlooderInOneTurn = 0;
    const auto fromQuiet = [&] {
        return std::count_if(engine.received.begin(), engine.received.end(),
                             [](const MvpFrame& frame) { return frame.requester == 9; });
    };
    ASSERT_TRUE(turnUntil(
        [&] {
            offer();
            engine.room = kRing;  // the engine drains its ring on its turn
            const std::size_t before = engine.received.size();
            server.process();
            mostFromTheFlooderInOneTurn = std::max<std::size_t>(
                mostFromTheFlooderInOneTurn,
                std::count_if(engine.received.begin() + static_cast<std::ptrdiff_t>(before), engine.received.end(),
                              [](const MvpFrame& frame) { return frame.requester == 7; }));
        },
        [&] { return fromQuiet() == 1; }));
    EXPECT_LE(mostFromTheFlooderInOneTurn, MvSocketServer::kFramesPerConnectionPerTurn);
    // The flooder's frames all arrive in the end, in order.
    engine.room = SIZE_MAX;
    const auto fromFlooder = [&] {
        std::vector<uint32_t> numbers;
        for (const MvpFrame& frame : engine.received) {
            if (frame.requester == 7) numbers.push_back(frameNumber(frame));
        }
        return numbers;
    };
    ASSERT_TRUE(turnUntil([&] { offer(); server.process(); }, [&] { return fromFlooder().size() >= 3000; }, 20000))
        << fromFlooder().size() << " frames; bytes offered: " << offered;
    const std::vector<uint32_t> numbers = fromFlooder();
    for (uint32_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);
}

// Bytes waiting for a peer that does not read: the owner's wait watches for the room, and the room the
// peer makes ends it. Before, and once the bytes are out, a connection that can take bytes ends no wait.
TEST(MvSocketServerTest, TheWaitWatchesForRoomOnlyWhileBytesWaitForIt) {
    const uint16_t port = freePort();
    RecordingEngine engine;
    MvSocketServer server(port, engine);
    SocketClient peer("localhost", port);
    ASSERT_TRUE(turnUntil([&] { server.process(); }, [&] { return server.connectionCount() == 1; }));
    constexpr std::size_t kSet = 0;  // the server's one entry
    SocketPoll watched;
    const auto setReady = [&](std::chrono::milliseconds bound) {
        watched.clear();
        server.watch(watched);
        watched.wait(bound);
        return watched.readable(kSet);
    };
    EXPECT_FALSE(setReady(std::chrono::milliseconds{0})) << "room to send, but nothing waits for it";

    // Until the system's buffers are full it takes everything; then bytes start to wait.
    ASSERT_TRUE(turnUntil(
        [&] {
            for (uint32_t i = 0; i < 1024; ++i) engine.outgoing.push_back(numberedFrame(1, i));
            server.process();
        },
        [&] { return server.pendingBytes() > 0; }, 20000));
    ASSERT_FALSE(setReady(std::chrono::milliseconds{0})) << "bytes wait, and there is no room";
    ASSERT_TRUE(peer.isConnected());

    std::thread reader([&peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Makes room: the system counts a socket writable only once a good part of its buffer is free.
        for (int quiet = 0; quiet < 20;) {
            quiet = peer.receive().empty() ? quiet + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool woken = setReady(std::chrono::seconds{30});
    reader.join();
    EXPECT_TRUE(woken) << "the room ended the wait";
    ASSERT_TRUE(turnUntil([&] { peer.receive(); server.process(); }, [&] { return server.pendingBytes() == 0; }, 20000));
    EXPECT_FALSE(setReady(std::chrono::milliseconds{0})) << "once the bytes are out, room ends no wait";
}

TEST(MvSocketServerTest, AConnectionThatStaysSilentPastTheLimitIsDropped) {
    const uint16_t port = freePort();
    RecordingEngine engine;
    MvSocketServer server(port, engine, [] { return std::chrono::milliseconds{200}; });
    SocketClient silent("localhost", port);
    SocketClient talking("localhost", port);
    ASSERT_TRUE(turnUntil([&] { server.process(); }, [&] { return server.connectionCount() == 2; }));
    uint32_t number = 0;
    ASSERT_TRUE(turnUntil(
        [&] {
            talking.send(packet(numberedFrame(5, number++)));
            server.process();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        [&] { return closedByServer(silent); }));
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_FALSE(closedByServer(talking));
}

// Only a whole frame counts as hearing from a peer: bytes that never make one keep no connection.
// Time is simulated: every peer sends something each second, the limit is 3 s, 10 s pass.
TEST(MvSocketServerTest, OnlyWholeFramesCountAsHearingFromAPeer) {
    struct Peer {
        const char* name;
        std::function<std::string(int second)> bytes;
        bool stays;
    };
    const std::string frame = packet(numberedFrame(5, 0));
    const std::vector<Peer> peers = {
        {"a garbage byte each second", [](int) { return std::string("\x01"); }, false},
        // 14 of the 16 bytes it announces have come when the test ends.
        {"a header whose packet never completes", [](int second) { return second == 0 ? "MVP\x10" : "z"; }, false},
        {"a frame every 2 s, each in two halves",
         [&frame](int second) { return second % 2 == 0 ? frame.substr(0, 5) : frame.substr(5); }, true},
    };
    const uint16_t port = freePort();
    RecordingEngine engine;
    auto now = std::chrono::steady_clock::time_point{};
    MvSocketServer server(port, engine, [] { return std::chrono::seconds{3}; }, [&now] { return now; });
    std::vector<std::unique_ptr<SocketClient>> clients = rawClients(port, peers.size());
    ASSERT_TRUE(turnUntil([&] { server.process(); }, [&] { return server.connectionCount() == peers.size(); }));

    for (int second = 0; second <= 10; ++second) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (clients[i]->isConnected()) clients[i]->send(peers[i].bytes(second));
        }
        // Every byte is in before the clock moves on: a frame's second half arrives with it.
        const std::size_t frames = static_cast<std::size_t>(second + 1) / 2;
        ASSERT_TRUE(turnUntil([&] { server.process(); }, [&] { return engine.received.size() == frames; }));
        for (int i = 0; i < 5; ++i) server.process();
        if (second == 3) {
            EXPECT_EQ(server.connectionCount(), peers.size()) << "dropped before the limit";
        }
        now += std::chrono::seconds{1};
    }
    server.process();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(closedByServer(*clients[i]), !peers[i].stays) << peers[i].name;
    }
    EXPECT_EQ(server.connectionCount(), 1u);
}

// A listener that takes connections only when told to and never sends anything.
struct MuteListener {
    uint16_t port = freePort();
    SocketServer listener{port, "localhost"};
    std::vector<std::unique_ptr<Socket>> accepted;

    void take() {
        while (std::unique_ptr<Socket> socket = listener.accept()) accepted.push_back(std::move(socket));
    }
};

TEST(MvSocketClientTest, ALinkOnWhichNothingArrivesIsMadeAgain) {
    MuteListener mute;
    RecordingEngine engine;
    MvSocketClient::Timing timing;
    timing.silenceLimit = std::chrono::milliseconds{200};
    MvSocketClient client("localhost", mute.port, engine, timing);
    ASSERT_TRUE(turnUntil([&] { client.process(); mute.take(); }, [&] { return mute.accepted.size() >= 2; }));
    EXPECT_TRUE(closedByServer(*mute.accepted[0])) << "the first link was closed";
}

TEST(MvSocketClientTest, FailedAttemptsAreRetriedAfterAGrowingPause) {
    MuteListener closing;  // takes every connection and closes it at once: nothing ever arrives
    RecordingEngine engine;
    MvSocketClient client("localhost", closing.port, engine);  // pauses of 50, 100, 200, 400 ... ms
    std::size_t accepted = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        client.process();
        closing.take();
        accepted += closing.accepted.size();
        closing.accepted.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(accepted, 2u);
    EXPECT_LE(accepted, 6u) << "attempts at 0, 50, 150, 350, 750 ms and later at most";
}

TEST(MvSocketClientTest, TheHostIsLookedUpOnceWhenTheClientIsMadeAndANumericAddressNever) {
    struct Case {
        const char* host;
        int lookups;
    };
    for (const Case& host : {Case{"localhost", 1}, Case{"127.0.0.1", 0}}) {
        SCOPED_TRACE(host.host);
        MuteListener closing;  // takes every connection and closes it: the client tries again and again
        RecordingEngine engine;
        MvSocketClient::Timing timing;
        timing.firstRetry = std::chrono::milliseconds{1};
        timing.longestRetry = std::chrono::milliseconds{5};
        const int before = resolverLookups;
        MvSocketClient client(host.host, closing.port, engine, timing);
        EXPECT_EQ(resolverLookups - before, host.lookups);
        std::size_t attempts = 0;
        ASSERT_TRUE(turnUntil(
            [&] {
                client.process();
                closing.take();
                attempts += closing.accepted.size();
                closing.accepted.clear();
            },
            [&] { return attempts >= 5; }));
        EXPECT_EQ(resolverLookups - before, host.lookups) << "looked up again on an attempt";
    }
}

// A host that does not resolve is no failure of the client's making: it is asked again at the attempts,
// after their growing pauses, never on every turn.
TEST(MvSocketClientTest, AHostThatDoesNotResolveIsAskedAgainAfterThePauses) {
    RecordingEngine engine;
    const int before = resolverLookups;
    MvSocketClient client(std::string(unresolvableHost), 1, engine);  // pauses of 50, 100, 200, 400 ... ms
    EXPECT_EQ(resolverLookups - before, 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int turns = 0;
    while (std::chrono::steady_clock::now() < end) {
        client.process();
        ++turns;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(client.isConnected());
    EXPECT_GT(turns, 100);
    EXPECT_GE(resolverLookups - before, 2);
    EXPECT_LE(resolverLookups - before, 7) << "at 0, 50, 150, 350, 750 ms and later at most";
}

TEST(MvSocketClientTest, AConnectThatDoesNotCompleteNeverBlocksATurnAndIsGivenUp) {
    // A listener with a queue of one, which it never empties: further handshakes are not completed.
    const uint16_t port = freePort();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<std::unique_ptr<PendingConnect>> fillers;
    for (int i = 0; i < 4; ++i) fillers.push_back(std::make_unique<PendingConnect>(HostAddresses("127.0.0.1", port)));

    RecordingEngine engine;
    MvSocketClient::Timing timing;
    timing.connectTimeout = std::chrono::milliseconds{100};
    MvSocketClient client("127.0.0.1", port, engine, timing);
    auto longest = std::chrono::steady_clock::duration::zero();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < end) {
        const auto started = std::chrono::steady_clock::now();
        client.process();
        longest = std::max(longest, std::chrono::steady_clock::now() - started);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(client.isConnected());
    // A blocking connect would wait for the system's first retransmission (a second) or longer.
    EXPECT_LT(longest, std::chrono::milliseconds(500));

    // Once the listener takes what waits, the client gets through.
    ASSERT_TRUE(turnUntil(
        [&] {
            const int taken = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (taken >= 0) ::close(taken);
            client.process();
        },
        [&] { return client.isConnected(); }));
    ::close(listener);
}

}  // namespace
