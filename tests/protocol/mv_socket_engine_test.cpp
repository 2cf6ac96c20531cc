// Real engines talking over real TCP on 127.0.0.1: the server's master-capable engine behind an
// MvSocketServer, emulated-device engines behind MvSocketClients.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "mvp_test_network.h"
#include "protocol/morvik_com.h"
#include "protocol/mv_socket.h"

namespace {

using loopback::freePort;
using loopback::turnUntil;
using mvp_test::Event;
using mvp_test::TestNode;

// One simulated step of 50 ms keeps timeouts deterministic: a 3000 ms answer timeout spans 60
// turns, however fast the machine runs.
constexpr uint32_t kTurnMs = 50;  // simulated time per turn; the engines never read a clock
constexpr uint32_t kMasterMvuid = 0x01000001;

// One turn of an engine, as its owner runs it.
void engineTurn(MorvikComCpp& engine) {
    // Frames the socket delivered are handled before time advances, so a reply can still be
    // produced within the same turn's timers.
    engine.processReceived();
    engine.tick(kTurnMs);
    // Only slots in use are ticked, each by the same simulated step as the engine.
    for (uint16_t slot = 0; slot < MorvikComCpp::TRANSACTION_SLOTS; ++slot) {
        if (engine.isTransactionInUse(slot)) {
            engine.tickTransaction(slot, kTurnMs);
        }
    }
}

// Members are built in declaration order: port, then master, then the server that takes both. They
// are destroyed in reverse, so clients go before the nodes whose engines they hold.
struct TcpNetwork {
    uint16_t port = freePort();
    std::unique_ptr<TestNode> master = std::make_unique<TestNode>(kMasterMvuid, true);
    std::unique_ptr<MvSocketServer> server = std::make_unique<MvSocketServer>(port, master->engine);
    std::vector<std::unique_ptr<TestNode>> nodes;
    std::vector<std::unique_ptr<MvSocketClient>> clients;

    // Each node gets its own client connecting to the shared port; the two vectors stay
    // index-aligned, which turn() relies on.
    TestNode& addNode(uint32_t mvuid) {
        nodes.push_back(std::make_unique<TestNode>(mvuid, false));
        clients.push_back(std::make_unique<MvSocketClient>("localhost", port, nodes.back()->engine));
        return *nodes.back();
    }

    // Each engine runs before its socket is processed, so frames an engine queued in this turn are
    // sent in the same turn. The master is skipped while stopped.
    void turn() {
        if (server) {
            engineTurn(master->engine);
            server->process();
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            engineTurn(nodes[i]->engine);
            clients[i]->process();
        }
    }

    // The server application restarts: a new engine behind a new server on the same port.
    void stopServer() {
        // The server is dropped before the master because it was built around the master's engine.
        server.reset();
        master.reset();
    }
    void startServer() {
        // The new master keeps the same MVUID but starts with an empty callback record, so earlier
        // Connected reports do not count for it.
        master = std::make_unique<TestNode>(kMasterMvuid, true);
        server = std::make_unique<MvSocketServer>(port, master->engine);
    }

    bool masterReported(uint32_t mvuid) const {
        // The check goes only to the current master's recorded Connected events, matched by MVUID.
        for (const uint32_t connected : master->callback.values(Event::Connected)) {
            if (connected == mvuid) return true;
        }
        return false;
    }
};

TEST(MvSocketEngineTest, NodesJoinTheMasterAndAnswerItsReadsOverTcp) {
    TcpNetwork net;
    const std::vector<uint32_t> mvuids = {0x0A000002, 0x0A000003};
    for (const uint32_t mvuid : mvuids) {
        net.addNode(mvuid);
    }
    // Only node 1 changes its first read byte, so its answer can be told apart from node 0's.
    net.nodes[1]->callback.readValue[0] = 0x55;

    ASSERT_TRUE(turnUntil([&] { net.turn(); },
                          [&] { return net.masterReported(mvuids[0]) && net.masterReported(mvuids[1]); }))
        << "nodes never reported connected";
    EXPECT_EQ(net.master->engine.getState(), MVP_STATE_MASTER);
    for (const auto& node : net.nodes) {
        EXPECT_EQ(node->engine.getState(), MVP_STATE_ADDRESS_HELD);
        EXPECT_NE(node->engine.getOwnAddress(), MVP_NO_ADDRESS);
    }

    for (std::size_t i = 0; i < mvuids.size(); ++i) {
        MvpReadArgs read;
        read.targetMvuid = mvuids[i];
        read.group = 3;
        read.index = 0x0107;
        read.answerTimeoutMs = 3000;
        read.answerCount = 1;
        // Both requests are sent before any turn, so the two transactions run at the same time.
        ASSERT_EQ(net.master->engine.sendReadRequest(&read), MVP_OK);
    }
    ASSERT_TRUE(turnUntil([&] { net.turn(); },
                          [&] { return net.master->callback.count(Event::ReadResponse) >= mvuids.size(); }));

    const auto responses = net.master->callback.of(Event::ReadResponse);
    ASSERT_EQ(responses.size(), mvuids.size());
    for (const auto& record : responses) {
        const MvpResponseInfo& answer = record.response;
        EXPECT_EQ(answer.error, 0u);
        EXPECT_EQ(answer.group, 3);
        EXPECT_EQ(answer.index, 0x0107u);
        ASSERT_EQ(answer.length, 4);
        // The answer carries 4 bytes. Node 1's first byte is the 0x55 set above; node 0's is 1.
        const uint8_t expectedFirst = answer.responderMvuid == mvuids[1] ? 0x55 : 1;
        EXPECT_EQ(answer.data[0], expectedFirst);
        EXPECT_EQ(answer.data[3], 4);
    }
    // With exactly two responses, differing responder MVUIDs show that each node answered once.
    EXPECT_NE(responses[0].response.responderMvuid, responses[1].response.responderMvuid);
    for (const auto& node : net.nodes) {
        const auto requests = node->callback.of(Event::ReadRequest);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].read.requesterMvuid, net.master->engine.getOwnMvuid());
        EXPECT_EQ(requests[0].read.index, 0x0107u);
    }
}

TEST(MvSocketEngineTest, ANodeJoinsAgainAfterTheServerRestarts) {
    TcpNetwork net;
    constexpr uint32_t kNode = 0x0A000002;
    net.addNode(kNode);
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return net.masterReported(kNode); }));

    net.stopServer();
    // A node whose master has gone silent may have nothing to send, so the lost connection must
    // show without a send.
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return !net.clients[0]->isConnected(); }));

    net.startServer();
    // A report from the old master cannot satisfy this check, because masterReported reads only
    // the restarted master's events.
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return net.masterReported(kNode); }))
        << "the node never joined the restarted server";
    MvpReadArgs read;
    read.targetMvuid = kNode;
    read.index = 1;
    read.answerTimeoutMs = 3000;
    read.answerCount = 1;
    // The group field is left at its default, so only the target and index matter for this read.
    ASSERT_EQ(net.master->engine.sendReadRequest(&read), MVP_OK);
    ASSERT_TRUE(turnUntil([&] { net.turn(); }, [&] { return net.master->callback.count(Event::ReadResponse) == 1; }));
    EXPECT_EQ(net.master->callback.of(Event::ReadResponse)[0].response.error, 0u);
}

}  // namespace
