#include "support/test_support.h"
#include "devices/mvp_stack.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device_network.h"
#include "devices/device_registry.h"
#include "devices/pc_interface.h"
#include "protocol/morvik_com.h"
#include "protocol/mv_socket.h"
#include "protocol/pm_exception.h"
#include "protocol/socket.h"

namespace {

using namespace device_test;

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}


// A scripted device that reaches the server as a TCP client. Its frames pass through a gate so that
// the test can make it fall silent at a known point.
class TcpDevice {
public:
    TcpDevice(uint32_t mvuid, uint16_t port) : scripted(mvuid), client("localhost", port, scripted.engine) {}

    void turn(uint32_t elapsedMs)
    {
        scripted.engine.process(elapsedMs);
        MvpFrame frame;
        while (scripted.engine.popTransmitFrame(frame, MVP_TCP_PORT) == MVP_OK) {
            if (silent) {
                continue;
            }
            client.send(frame);
            if (silentAfterConfirmation && isAddressConfirmation(frame)) {
                silent = true;
            }
        }
        client.process();
    }

    ScriptedDevice scripted;
    MvSocketClient client;
    bool silentAfterConfirmation = false;
    bool silent = false;
};

TEST(MvpStackOverTcp, ReportsTheDeviceReadsItAndDropsItThreeRoundsAfterItFellSilent)
{
    const uint16_t port = test_support::freePort();
    uint32_t now = 1000;
    testing::internal::CaptureStdout();
    {
        MvpStack stack(SERVER_MVUID, port, true, true, false, [&now] { return now; });
        TcpDevice device(0x64010007, port);
        fillPcInterfaceValues(device.scripted);
        DeviceRegistry& registry = DeviceRegistry::instance();
        auto runUntil = [&](const std::function<bool()>& done) {
            for (int turn = 0; turn < 3000 && !done(); ++turn) {
                now += 10;
                stack.process();
                device.turn(10);
            }
            return done();
        };

        ASSERT_TRUE(runUntil([&] {
            return registry.isConnected(0x64010007) && registry.getDevice(0x64010007).getRequests().empty();
        }));
        const PcInterface& pc = registry.getPcInterface(0x64010007);
        EXPECT_EQ(device.scripted.seenIds(), (std::vector<uint32_t>{STACK_VERSION, CAN_BITRATE, RADIO_PLUGGED,
                                                                      HARDWARE_VERSION, FIRMWARE_VERSION}));
        EXPECT_EQ(pc.getStackVersionText(), "1.5.0");
        EXPECT_EQ(pc.canBitrate.value, 250000u);
        EXPECT_EQ(pc.hardwareVersion.value, 2u << 24);
        EXPECT_EQ(pc.firmwareVersion.value, 1u << 24 | 2u << 16 | 3);

        // Last heard with this confirmation; a node not heard for three rounds is gone.
        device.silentAfterConfirmation = true;
        ASSERT_TRUE(runUntil([&] { return device.silent; }));
        const uint8_t lastHeardRound = stack.getEngine().getGeneration();
        auto roundsSince = [&] { return static_cast<uint8_t>(stack.getEngine().getGeneration() - lastHeardRound); };

        ASSERT_TRUE(runUntil([&] { return roundsSince() == 2; }));
        EXPECT_TRUE(registry.isConnected(0x64010007));
        ASSERT_TRUE(runUntil([&] { return roundsSince() == 3; }));
        EXPECT_FALSE(registry.isConnected(0x64010007));
    }
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(lines, "MVP\tMorvik Device Connected (MVUID: 100-001-7)\n"), 1u);
    EXPECT_EQ(countOf(lines, "MVP\tMorvik Device Disconnected (MVUID: 100-001-7)\n"), 1u);
    EXPECT_LT(lines.find("Connected (MVUID: 100-001-7)"), lines.find("Disconnected (MVUID: 100-001-7)"));
}

// A node that restarts while a read to it is in flight, and is given a lower address (the node that
// held it has left meanwhile), gets that read again at its new address: the time-out reaches its
// proxy, whose re-send goes where the node now is.
TEST(MvpStackMovedNode, ItsHeadRequestIsSentAgainToTheNewAddressAndCompletes)
{
    const test_support::CoutCapture deviceLines;
    {
        SimulatedNetwork network;
        ScriptedDevice leaving(0x64010002);
        ScriptedDevice moving(0x64010003);
        fillPcInterfaceValues(leaving);
        fillPcInterfaceValues(moving);
        ASSERT_TRUE(network.connect(leaving));
        moving.unanswered[STACK_VERSION] = 1000;  // its proxy's first read stays in flight
        network.link(moving);
        ASSERT_TRUE(network.runUntil([&] { return network.proxy(moving) != nullptr && !moving.seen.empty(); }));
        ASSERT_EQ(leaving.engine.getOwnAddress(), 2);
        ASSERT_EQ(moving.engine.getOwnAddress(), 3);

        network.muteAfterNextConfirmation(leaving);
        ASSERT_TRUE(network.runUntil([&] { return network.proxy(leaving) == nullptr; }));
        MvpDevice* proxy = network.proxy(moving);
        ASSERT_NE(proxy, nullptr);
        ASSERT_FALSE(proxy->getRequests().empty());
        ASSERT_TRUE(proxy->getRequests().front().sent);

        // The restart: no address, an empty table; the master still holds it at 3 and moves it to 2.
        moving.engine.setState(MVP_STATE_NO_ADDRESS);
        moving.unanswered.clear();
        moving.seen.clear();
        ASSERT_TRUE(network.runUntil([&] { return moving.engine.getOwnAddress() == 2; }));
        EXPECT_EQ(network.proxy(moving), proxy) << "a moved node is the same device";

        ASSERT_TRUE(network.runUntil([&] { return proxy->getRequests().empty(); }));
        // The head is sent again at the new address, and the queue goes on; behind it the restarted
        // device's set-up (its radio-state chain is still queued from before).
        EXPECT_EQ(moving.seenIds(), (std::vector<uint32_t>{STACK_VERSION, CAN_BITRATE, RADIO_PLUGGED, HARDWARE_VERSION,
                                                           FIRMWARE_VERSION, STACK_VERSION, HARDWARE_VERSION,
                                                           FIRMWARE_VERSION}));
        EXPECT_EQ(proxy->getStackVersionText(), "1.5.0");
        EXPECT_EQ(network.proxy(moving), proxy);
    }
}

TEST(MvpStackBadFrames, AreDroppedWithOneLineWhileEveryDeviceKeepsItsState)
{
    SimulatedNetwork network;
    ScriptedDevice a{0x64010007};
    ScriptedDevice b{0x64010008};
    fillPcInterfaceValues(a);
    fillPcInterfaceValues(b);
    b.values[HARDWARE_VERSION] = le32(3u << 24);
    ASSERT_TRUE(network.connect(a));
    ASSERT_TRUE(network.connect(b));
    MvpDevice& proxyA = *network.proxy(a);
    auto& proxyB = static_cast<PcInterface&>(*network.proxy(b));

    testing::internal::CaptureStdout();
    // An unsolicited value for a parameter the proxy does not hold, and one of the wrong length.
    EXPECT_EQ(a.sendData(0x0A000063, le32(1)), MVP_OK);
    EXPECT_EQ(a.sendData(CAN_BITRATE, {1, 2}), MVP_OK);
    // An answer of the wrong length to a queued read: the read fails instead of waiting for ever.
    a.values[CAN_BITRATE] = {9, 9};
    std::vector<mvp_error_t> failed;
    proxyA.queueRead(proxyA.canBitrate, {}, [&failed](mvp_error_t code) { failed.push_back(code); });
    proxyA.queueRead(proxyA.stackVersion);
    // Meanwhile the other device goes on being served.
    b.values[FIRMWARE_VERSION] = le32(7u << 24);
    proxyB.queueRead(proxyB.firmwareVersion);

    bool idle = false;
    EXPECT_NO_THROW(idle = network.runUntil(
                        [&] { return proxyA.getRequests().empty() && proxyB.getRequests().empty(); }));
    const std::string lines = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(idle);

    EXPECT_EQ(countOf(lines, "Frame dropped: Parameter Unknown (MVUID: 100-001-7, Parameter: 10,99)\n"), 1u);
    EXPECT_EQ(countOf(lines, "Length missmatch: (expected: 4/ received: 2)"), 2u);
    EXPECT_EQ(countOf(lines, "\n"), 3u);
    EXPECT_EQ(failed, (std::vector<mvp_error_t>{MVP_WRONG_FRAME}));
    EXPECT_EQ(proxyA.canBitrate.value, 250000u);
    EXPECT_EQ(a.seenIds().back(), STACK_VERSION);  // the queue went on behind the failed read

    EXPECT_TRUE(network.registry().isConnected(0x64010007));
    EXPECT_TRUE(network.registry().isConnected(0x64010008));
    EXPECT_EQ(proxyB.hardwareVersion.value, 3u << 24);
    EXPECT_EQ(proxyB.firmwareVersion.value, 7u << 24);
    EXPECT_EQ(proxyB.canBitrate.value, 250000u);
}

TEST(MvpStackSocket, AServerPortInUseEndsWithCode11AfterOneLine)
{
    const uint16_t port = test_support::freePort();
    MvpStack first(0x01010064, port, true, true, false);
    testing::internal::CaptureStderr();
    try {
        MvpStack second(0x01010065, port, true, true, false);
        ADD_FAILURE() << "bound a port in use";
    } catch (const PmException& error) {
        EXPECT_EQ(error.code(), 11);
        EXPECT_STREQ(error.what(), "can't bind socket");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error starting MVP socket server on port " + std::to_string(port) + "\n");
}

TEST(MvpStackSocket, AClientWithoutServerKeepsTurningSilently)
{
    const uint16_t port = test_support::freePort();
    testing::internal::CaptureStderr();
    MvpStack client(0x01010064, port, false, true, false);
    for (int turn = 0; turn < 3; ++turn) {
        client.process();  // one failed connect attempt per turn
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A master with a lower MVUID whose rounds last 30 s and more: while the server follows it, its link
// carries a frame once a round, far less often than the 10 s a link may be silent while the server is
// master. Time is simulated, on one clock for both; the server joins and stays joined for 150 s.
TEST(MvpStackSocket, WhileFollowingAMasterWithLongRoundsItsLinkAndTheServersAddressAreKept)
{
    const uint16_t port = test_support::freePort();
    uint32_t now = 1000;
    MvpStack stack(SERVER_MVUID, port, true, true, false, [&now] { return now; });
    struct : MvpQuietCallback {} quiet;
    MorvikComCpp master(SERVER_MVUID - 1, &quiet);
    master.masterFlag = 1;
    master.msPerNode = 7500;  // (nodes + 3) x 7.5 s: 30 s alone, 37.5 s once the server has its address
    master.clearNodeTable();
    master.setState(MVP_STATE_NO_ADDRESS);  // and on to master
    MvSocketClient link("localhost", port, master);

    int linksMade = 0;
    bool linked = false;
    uint32_t longestRound = 0;
    for (uint32_t elapsed = 0; elapsed < 150000; elapsed += 10) {
        now += 10;
        stack.process();
        master.process(10);
        link.process();
        linksMade += !linked && link.isConnected() ? 1 : 0;
        linked = link.isConnected();
        longestRound = std::max(longestRound, master.period);
    }
    EXPECT_EQ(linksMade, 1) << "the link was dropped and made again";
    EXPECT_GE(longestRound, 30000u);
    EXPECT_EQ(stack.getEngine().getState(), uint32_t{MVP_STATE_ADDRESS_HELD});
    const MvpNodeEntry* server = master.getNodeEntry(stack.getEngine().getOwnAddress());
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->mvuid, SERVER_MVUID);
    EXPECT_TRUE(server->known) << "the master has heard the server's confirmations";
}

// What the main loop's wait watches for the stack: its sockets, and no wait at all while the stack has
// work now (a queue step, a request for the engine to send, an answer waiting in the engine). Once the
// request is out, the wait is the device's answer arriving on its connection.
TEST(MvpStackWatch, TheWaitIsNoneWhileWorkIsDueAndEndsWhenTheAnswerArrives)
{
    const uint16_t port = test_support::freePort();
    uint32_t now = 1000;
    testing::internal::CaptureStdout();
    {
        MvpStack stack(SERVER_MVUID, port, true, true, false, [&now] { return now; });
        TcpDevice device(0x64010007, port);
        fillPcInterfaceValues(device.scripted);
        DeviceRegistry& registry = DeviceRegistry::instance();
        for (int turn = 0; turn < 3000 && !(registry.isConnected(0x64010007) &&
                                            registry.getDevice(0x64010007).getRequests().empty());
             ++turn) {
            now += 10;
            stack.process();
            device.turn(10);
        }
        ASSERT_TRUE(registry.isConnected(0x64010007));

        SocketPoll poll;
        const auto dueNow = [&] {
            poll.clear();
            stack.watch(poll);
            return poll.limit(std::chrono::milliseconds{1}) == std::chrono::milliseconds{0};
        };
        // The device falls quiet; once the stack has taken in what it sent, nothing is due.
        for (int turn = 0; turn < 100 && dueNow(); ++turn) {
            stack.process();
        }
        ASSERT_FALSE(dueNow());
        EXPECT_EQ(poll.size(), 1u) << "the set of the listener and the connection";

        PcInterface& pc = registry.getPcInterface(0x64010007);
        pc.queueRead(pc.hardwareVersion);
        EXPECT_TRUE(dueNow()) << "the queue's next step";
        stack.process();
        EXPECT_TRUE(dueNow()) << "the engine's request to send";
        stack.process();
        EXPECT_FALSE(dueNow()) << "the request is out";

        const size_t seen = device.scripted.seenIds().size();
        for (int turn = 0; turn < 3000 && device.scripted.seenIds().size() == seen; ++turn) {
            device.turn(0);  // takes the request in, then answers it
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(device.scripted.seenIds().back(), HARDWARE_VERSION);
        ASSERT_FALSE(dueNow());
        poll.wait(std::chrono::seconds(30));
        EXPECT_TRUE(poll.readable(0)) << "the answer ended the wait";
        stack.process();
        EXPECT_TRUE(dueNow()) << "the answer waits in the engine";
        stack.process();
        EXPECT_TRUE(pc.getRequests().empty());
        EXPECT_FALSE(dueNow());
    }
    testing::internal::GetCapturedStdout();
}

TEST(MvpStackLifetime, DestructionDeletesEveryProxy)
{
    testing::internal::CaptureStdout();
    {
        SimulatedNetwork network;
        ScriptedDevice device{0x64030002};
        fillPcInterfaceValues(device);
        ASSERT_TRUE(network.connect(device));
        EXPECT_EQ(network.stack.getMvuidText(), "001-001-100");
    }
    EXPECT_TRUE(DeviceRegistry::instance().getMvuids().empty());
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(lines, "MVP\tMorvik Device Disconnected (MVUID: 100-003-2)\n"), 1u);
}

}  // namespace
