// Whole networks of real engines joined by in-memory links: joins, elections, requests, time-outs,
// relays and departures, all on simulated time.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "protocol/morvik_com.h"
#include "protocol/mvp_test_network.h"

using namespace mvp_test;

namespace {

// Drives real protocol engines inside an MvpTestNetwork on simulated time and checks joins, the
// master election, read and write requests, time-outs, relaying and departures. Each test adds
// nodes, joins them with hub or link, runs the network either for a fixed time or until a
// condition holds, then inspects engine state, the callback records and the frames recorded on the
// wire. The helpers derive connection status from callback records, decode the announced period
// and build read arguments. The fixture gives a master with one joined node, and runChain replays
// one relayed scenario so repeated runs can be compared.
constexpr uint32_t MASTER = 0x01010064;  // 001-001-100
constexpr uint32_t NODE_A = 0xC8010005;  // 200-001-5
constexpr uint32_t NODE_B = 0x64010007;  // 100-001-7
constexpr uint32_t NODE_C = 0xC9010009;  // 201-001-9
constexpr uint8_t TCP = MVP_TCP_PORT;
// Scaled up where a wait covers many joins or departures, as in 10 * LIMIT_MS and 2 * LIMIT_MS
// below.
constexpr uint32_t LIMIT_MS = 30000;  // bound of every wait

// Adds one per Connected record and takes one away per Disconnected record for this mvuid, so
// Connected, Disconnected, Connected gives 1 and counts as connected. Clearing the records makes
// every node count as not connected until a new Connected arrives.
bool connected(const TestNode& observer, uint32_t mvuid) {
    int balance = 0;
    for (const Record& r : observer.callback.records) {
        if (r.event == Event::Connected && r.value == mvuid) ++balance;
        if (r.event == Event::Disconnected && r.value == mvuid) --balance;
    }
    return balance > 0;
}

// Joins the low 7 bits of target with the low 2 bits of indexLength as bits 7 and 8, giving a
// count of 100 ms units: target 0x0A with indexLength 0 gives 10 * 100 = 1000.
uint32_t periodOf(const MvpFrame& announce) {
    return ((announce.target & 0x7Fu) | ((announce.indexLength & 3u) << 7)) * 100;
}

// The group field carries the management subtype; below, 2 marks announces, 3 confirmations and 4
// the assignment.
bool isManagement(const WireFrame& w, uint8_t subType) {
    return w.frame.type == MVP_T_MANAGEMENT && w.frame.group == subType;
}

// Only these fields are set; others such as targetGroup keep their defaults until a test changes
// them.
MvpReadArgs readOf(uint32_t mvuid, uint8_t group, uint32_t index, uint32_t timeoutMs, uint8_t count = 1) {
    MvpReadArgs args;
    args.targetMvuid = mvuid;
    args.group = group;
    args.index = index;
    args.answerTimeoutMs = timeoutMs;
    args.answerCount = count;
    return args;
}

// Master with a TCP server, node A as its client.
struct MasterAndNode : ::testing::Test {
    // Members are initialised in declaration order, so net must come first for the two add calls
    // below.
    MvpTestNetwork net;
    TestNode& master = net.add(MASTER, true);
    TestNode& a = net.add(NODE_A, false);

    void SetUp() override {
        net.hub(master, TCP, {&a}, TCP);
        // An ASSERT failure in SetUp stops the test before its body runs.
        ASSERT_TRUE(net.runUntil([&] { return connected(master, NODE_A); }, LIMIT_MS));
    }
};

// ---- Management ---------------------------------------------------------------------------------

TEST(MvpNetwork, ALoneMasterAnnouncesA1000MsPeriodOnceASecond) {
    MvpTestNetwork net;
    TestNode& master = net.add(MASTER, true);
    // An empty client list leaves the master alone on its server port.
    net.hub(master, TCP, {}, TCP);
    net.run(6000);
    std::vector<WireFrame> announces;
    for (const WireFrame& w : net.wire)
        if (isManagement(w, 2)) announces.push_back(w);
    ASSERT_GE(announces.size(), 6u);
    EXPECT_EQ(periodOf(announces[0].frame), 500u);  // the configured period before the first count
    // Each later announce carries 1000 and a byte data[7] one higher than the one before.
    for (size_t i = 1; i < announces.size(); ++i) {
        EXPECT_EQ(periodOf(announces[i].frame), 1000u);
        EXPECT_EQ(announces[i].frame.data[7], announces[i - 1].frame.data[7] + 1);
        // Spacing is checked only from the fourth announce on; the early intervals are not
        // required to be 1000 ms.
        if (i >= 3) {
            EXPECT_EQ(announces[i].timeMs - announces[i - 1].timeMs, 1000u);
        }
    }
}

TEST(MvpNetwork, ANodeJoinsIsConnectedOnItsFirstCurrentConfirmationAndAgesOutWhenItLeaves) {
    MvpTestNetwork net;
    TestNode& master = net.add(MASTER, true);
    TestNode& a = net.add(NODE_A, false);
    net.hub(master, TCP, {&a}, TCP);
    ASSERT_TRUE(net.runUntil([&] { return connected(master, NODE_A); }, LIMIT_MS));
    EXPECT_EQ(a.engine.getState(), MVP_STATE_ADDRESS_HELD);
    // The only client takes address 2.
    EXPECT_EQ(a.engine.getOwnAddress(), 2);
    EXPECT_EQ(master.engine.countNodes(), 2u);
    EXPECT_EQ(a.engine.getNodeEntry(MVP_MASTER_ADDRESS)->mvuid, MASTER);

    // On the wire: request without address, assignment, then confirmations. Only the confirmation
    // carrying the generation of the master's latest round made the node known. A frame moved at
    // time t is handled at t; a round started at t shows its announce at t + 10.
    const uint32_t connectedAt = master.callback.of(Event::Connected).back().timeMs;
    // Later matched against the generation byte each confirmation carries.
    std::vector<std::pair<uint32_t, uint8_t>> rounds;  // (wire time, generation)
    bool assigned = false;
    for (const WireFrame& w : net.wire) {
        if (w.fromMvuid == MASTER && isManagement(w, 2)) rounds.emplace_back(w.timeMs, w.frame.data[7]);
        // True if any assignment from the master came out by the time A was reported connected.
        if (w.fromMvuid == MASTER && isManagement(w, 4) && w.timeMs <= connectedAt) assigned = true;
    }
    // Keeps the last announce at or before t in wire order, so with frames recorded in time order
    // it is the latest round; 0 if no announce came that early.
    auto generationAt = [&](uint32_t t) {
        uint8_t generation = 0;
        for (const auto& [time, g] : rounds)
            if (time <= t) generation = g;
        return generation;
    };
    std::vector<std::pair<uint8_t, uint8_t>> confirmations;  // (carried, master's current)
    // Pairs the byte data[5] of each of A's confirmations up to the connection with the master's
    // generation at that moment.
    for (const WireFrame& w : net.wire)
        if (w.fromMvuid == NODE_A && isManagement(w, 3) && w.frame.target == 2 && w.timeMs <= connectedAt)
            confirmations.emplace_back(w.frame.data[5], generationAt(w.timeMs));
    EXPECT_TRUE(assigned);
    ASSERT_GE(confirmations.size(), 2u);
    // The last confirmation matched and earlier ones did not, so only the current one made A
    // known.
    EXPECT_EQ(confirmations.back().first, confirmations.back().second);
    for (size_t i = 0; i + 1 < confirmations.size(); ++i) EXPECT_NE(confirmations[i].first, confirmations[i].second);

    // A stays for a while without any change, then leaves.
    net.run(10000);
    EXPECT_EQ(master.callback.count(Event::Disconnected), 0u);
    // A disappears from the network; from here on only the master's view changes.
    net.remove(a);
    ASSERT_TRUE(net.runUntil([&] { return !connected(master, NODE_A); }, LIMIT_MS));
    net.run(10);  // the announce of the dropping round reaches the wire
    uint32_t lastConfirmation = 0;
    for (const WireFrame& w : net.wire)
        if (w.fromMvuid == NODE_A && isManagement(w, 3)) lastConfirmation = w.timeMs;
    const uint32_t disconnectedAt = master.callback.of(Event::Disconnected).back().timeMs;
    // Counts master announces strictly after A's last confirmation, up to the announce of the
    // round that dropped it at disconnectedAt + 10.
    size_t silentRounds = 0;
    for (const WireFrame& w : net.wire)
        if (w.fromMvuid == MASTER && isManagement(w, 2) && w.timeMs > lastConfirmation && w.timeMs <= disconnectedAt + 10)
            ++silentRounds;
    // Three rounds without a confirmation are needed, the third dropping A.
    EXPECT_EQ(silentRounds, 3u);
    EXPECT_EQ(master.engine.countNodes(), 1u);
}

TEST(MvpNetwork, TwoMasterCapableNodesElectTheLowerMvuid) {
    MvpTestNetwork net;
    TestNode& high = net.add(0x01010020, true);
    TestNode& low = net.add(0x01010010, true);
    // Port TCP of the higher mvuid is joined to port 0 of the lower one.
    net.link(high, TCP, low, 0);
    ASSERT_TRUE(net.runUntil([&] { return connected(low, high.mvuid()); }, LIMIT_MS));
    net.run(20000);  // and it stays that way
    EXPECT_EQ(low.engine.getState(), MVP_STATE_MASTER);
    EXPECT_EQ(high.engine.getState(), MVP_STATE_ADDRESS_HELD);
    EXPECT_EQ(high.engine.getOwnAddress(), 2);
    EXPECT_EQ(high.engine.getNodeEntry(MVP_MASTER_ADDRESS)->mvuid, low.mvuid());
    EXPECT_TRUE(connected(low, high.mvuid()));
    EXPECT_EQ(low.callback.count(Event::Disconnected), 0u);
    // Exactly two Connected records on the winner over the whole run, with no Disconnected.
    EXPECT_EQ(low.callback.count(Event::Connected), 2u);
    // Giving way dropped its own master entry.
    EXPECT_EQ(high.callback.values(Event::Disconnected).front(), high.mvuid());
}

// ---- Requests -------------------------------------------------------------------------------------

TEST(MvpNetwork, ANodeAtAHighAddressStaysWhenTheNodesBelowItLeave) {
    MvpTestNetwork net;
    TestNode& master = net.add(MASTER, true);
    std::vector<TestNode*> nodes;
    // Twelve clients with consecutive mvuids from 0xC8050000.
    for (uint32_t i = 0; i < 12; ++i) nodes.push_back(&net.add(0xC8050000 + i, false));
    net.hub(master, TCP, nodes, TCP);
    // Thirteen entries: the master and all twelve clients.
    ASSERT_TRUE(net.runUntil([&] { return master.engine.countNodes() == 13; }, 10 * LIMIT_MS));

    // Picks the node holding the highest address.
    TestNode& survivor = **std::max_element(nodes.begin(), nodes.end(), [](TestNode* x, TestNode* y) {
        return x->engine.getOwnAddress() < y->engine.getOwnAddress();
    });
    const uint8_t address = survivor.engine.getOwnAddress();
    // With twelve clients after the master the highest address is 13.
    ASSERT_EQ(address, 13);
    for (TestNode* node : nodes)
        if (node != &survivor) net.remove(*node);
    // From here the records hold only events after the removals, so connected() cannot be used on
    // these nodes.
    master.callback.records.clear();
    net.run(2 * LIMIT_MS);

    // The others are reported gone once each; the survivor keeps confirming in time at its address.
    std::vector<uint32_t> gone = master.callback.values(Event::Disconnected);
    std::sort(gone.begin(), gone.end());
    std::vector<uint32_t> left;
    for (TestNode* node : nodes)
        if (node != &survivor) left.push_back(node->mvuid());
    std::sort(left.begin(), left.end());
    // Sorting ignores order; any node reported twice would lengthen gone and fail the comparison.
    EXPECT_EQ(gone, left);
    EXPECT_EQ(master.callback.count(Event::Connected), 0u);
    EXPECT_EQ(survivor.engine.getOwnAddress(), address);
    EXPECT_EQ(survivor.engine.getState(), MVP_STATE_ADDRESS_HELD);
    // Only the master and the survivor remain.
    EXPECT_EQ(master.engine.countNodes(), 2u);
}

TEST_F(MasterAndNode, RequestsAreAnsweredErrorAnsweredOrTimedOut) {
    struct Case {
        const char* name;
        AnswerMode mode;
        bool write;
        Event expected;
        mvp_error_t error;
        std::vector<uint8_t> value;
    };
    // Reads return data only when answered; writes get the written four bytes back in every mode,
    // time-out included. 10 is the error the node's callback gives in Error mode.
    const std::vector<Case> cases = {
        {"read answered", AnswerMode::Value, false, Event::ReadResponse, 0, {1, 2, 3, 4}},
        {"read error-answered", AnswerMode::Error, false, Event::ReadResponse, 10, {}},
        {"read timed out", AnswerMode::None, false, Event::ReadResponse, MVP_TIMEOUT, {}},
        {"write answered", AnswerMode::Value, true, Event::WriteResponse, 0, {0x0F, 0, 0, 0}},
        {"write error-answered", AnswerMode::Error, true, Event::WriteResponse, 10, {0x0F, 0, 0, 0}},
        {"write timed out", AnswerMode::None, true, Event::WriteResponse, MVP_TIMEOUT, {0x0F, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so count() and front() refer to this case alone.
        master.callback.records.clear();
        a.callback.records.clear();
        a.callback.answerMode = c.mode;
        uint32_t sent = 0;
        if (c.write) {
            MvpWriteArgs args;
            args.targetMvuid = NODE_A;
            args.group = 0x02;
            args.index = 1;
            args.data[0] = 0x0F;
            args.length = 4;
            args.answerTimeoutMs = 500;
            args.answerCount = 1;
            // Four bytes written, only the first set here.
            sent = master.engine.sendWriteRequest(&args);
        } else {
            const MvpReadArgs args = readOf(NODE_A, 0x0A, 3, 500);
            sent = master.engine.sendReadRequest(&args);
        }
        ASSERT_EQ(sent, MVP_OK);
        // Waits for the completion whether it comes from an answer, an error answer or the 500 ms
        // time-out.
        ASSERT_TRUE(net.runUntil([&] { return master.callback.count(c.expected) > 0; }, LIMIT_MS));
        const MvpResponseInfo info = master.callback.of(c.expected).front().response;
        EXPECT_EQ(info.error, c.error);
        EXPECT_EQ(info.responderMvuid, NODE_A);
        EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.length), c.value);
        // The node saw the request with the master as requester.
        const Event delivered = c.write ? Event::WriteRequest : Event::ReadRequest;
        ASSERT_EQ(a.callback.count(delivered), 1u);
        const Record request = a.callback.of(delivered).front();
        EXPECT_EQ(c.write ? request.write.requesterMvuid : request.read.requesterMvuid, MASTER);
        // An unanswered request expires at the node too.
        EXPECT_EQ(a.callback.values(Event::Error),
                  c.mode == AnswerMode::None ? std::vector<uint32_t>{MVP_TIMEOUT} : std::vector<uint32_t>{});
        // Past the wait for a late answer after a time-out, and the time its answer is still owed.
        net.run(600 + MorvikComCpp::OWED_ANSWER_TIMEOUTS * 500);
        // Both sides must have freed every transaction before the next case starts.
        EXPECT_EQ(master.engine.countTransactionsInUse(), 0u);
        EXPECT_EQ(a.engine.countTransactionsInUse(), 0u);
    }
}

TEST_F(MasterAndNode, EqualRequestsGoOutOneAfterAnother) {
    // The node leaves the request unanswered so the test can answer by hand.
    a.callback.answerMode = AnswerMode::None;
    a.callback.openMs = 5000;
    const MvpReadArgs read = readOf(NODE_A, 0x0A, 3, 3000);
    ASSERT_EQ(master.engine.sendReadRequest(&read), MVP_OK);
    // The same read twice; both are accepted, yet only one may be outstanding.
    ASSERT_EQ(master.engine.sendReadRequest(&read), MVP_OK);
    net.run(200);
    // The second equal request is held back while the first is open.
    EXPECT_EQ(net.countOnWire(MASTER, MVP_T_READ), 1u);

    MvpReadAnswerArgs answer;
    answer.requesterMvuid = MASTER;
    answer.group = 0x0A;
    answer.index = 3;
    answer.length = 1;
    // Each manual answer completes one request; after the first the held read goes out, so the
    // wire shows two reads from then on.
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(a.engine.sendReadResponse(&answer), MVP_OK);
        net.run(200);
        EXPECT_EQ(master.callback.count(Event::ReadResponse), static_cast<size_t>(i));
        EXPECT_EQ(net.countOnWire(MASTER, MVP_T_READ), 2u);
    }
    for (const Record& r : master.callback.of(Event::ReadResponse)) EXPECT_EQ(r.response.error, 0u);
}

TEST_F(MasterAndNode, AnAnswerAfterItsTimeOutComesAsAnError) {
    struct Case {
        AnswerMode late;  // how the node finally answers
        uint32_t reported;
    };
    // A late value answer is reported as MVP_NO_TRANSACTION, a late error answer with its own
    // error 10; neither adds a ReadResponse.
    for (const Case c : {Case{AnswerMode::Value, MVP_NO_TRANSACTION}, Case{AnswerMode::Error, 10}}) {
        master.callback.records.clear();
        a.callback.answerMode = AnswerMode::None;
        a.callback.openMs = 5000;
        const MvpReadArgs read = readOf(NODE_A, 0x0A, 3, 300);
        ASSERT_EQ(master.engine.sendReadRequest(&read), MVP_OK);
        // 400 ms passes the 300 ms time-out, which produces the only ReadResponse.
        net.run(400);
        ASSERT_EQ(master.callback.count(Event::ReadResponse), 1u);
        EXPECT_EQ(master.callback.of(Event::ReadResponse).front().response.error, MVP_TIMEOUT);

        MvpReadAnswerArgs answer;
        answer.requesterMvuid = MASTER;
        answer.group = 0x0A;
        answer.index = 3;
        answer.length = 1;
        // 10 in Error mode, 0 for a value answer.
        answer.result = c.late == AnswerMode::Error ? 10 : 0;
        ASSERT_EQ(a.engine.sendReadResponse(&answer), MVP_OK);
        net.run(100);
        EXPECT_EQ(master.callback.values(Event::Error), std::vector<uint32_t>{c.reported});
        EXPECT_EQ(master.callback.count(Event::ReadResponse), 1u);
    }
}

TEST(MvpNetwork, ARequestForTwoAnswersCompletesOncePerAnswerOrWithItsTimeOut) {
    MvpTestNetwork net;
    TestNode& master = net.add(MASTER, true);
    TestNode& a = net.add(NODE_A, false);
    TestNode& b = net.add(NODE_B, false);
    net.hub(master, TCP, {&a, &b}, TCP);
    ASSERT_TRUE(net.runUntil([&] { return connected(master, NODE_A) && connected(master, NODE_B); }, LIMIT_MS));

    // Everyone (group address 0): both answer.
    MvpReadArgs read = readOf(0, 0x0A, 3, 500, 2);
    ASSERT_EQ(master.engine.sendReadRequest(&read), MVP_OK);
    // 100 ms is well inside the 500 ms time-out, so both completions come from answers.
    net.run(100);
    std::vector<Record> got = master.callback.of(Event::ReadResponse);
    ASSERT_EQ(got.size(), 2u);
    std::vector<uint32_t> responders = {got[0].response.responderMvuid, got[1].response.responderMvuid};
    std::sort(responders.begin(), responders.end());
    // Sorted numerically NODE_B, 0x64010007, comes before NODE_A, 0xC8010005.
    EXPECT_EQ(responders, (std::vector<uint32_t>{NODE_B, NODE_A}));
    for (const Record& r : got) EXPECT_EQ(r.response.error, 0u);
    EXPECT_EQ(master.engine.countTransactionsInUse(), 0u);

    // Group 3, of which only A is a member: one answer, then the time-out.
    master.callback.records.clear();
    // Bit 2 makes A a member of group 3; B's mask is left unchanged.
    a.engine.groupMembershipMask = 1u << 2;
    read.targetGroup = 3;
    ASSERT_EQ(master.engine.sendReadRequest(&read), MVP_OK);
    // 1000 ms covers A's answer and then the 500 ms time-out that ends the wait for the second.
    net.run(1000);
    got = master.callback.of(Event::ReadResponse);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].response.error, 0u);
    EXPECT_EQ(got[0].response.responderMvuid, NODE_A);
    EXPECT_EQ(got[1].response.error, MVP_TIMEOUT);
    EXPECT_EQ(got[1].response.responderMvuid, 0u);  // a group has no single responder
    EXPECT_EQ(b.callback.count(Event::ReadRequest), 1u);  // only the first, addressed to everyone
}

// ---- A relayed network ----------------------------------------------------------------------------

// Master with a TCP server for A and B; C hangs behind A's port 0 and is reached only through A.
struct ChainResult {
    std::string digests;
    size_t wireFrames = 0;
};

// Runs the whole relayed scenario and returns every node's callback digest and the wire frame
// count, so runs can be compared.
ChainResult runChain(bool useProcessHelper) {
    MvpTestNetwork net;
    net.useProcessHelper = useProcessHelper;
    TestNode& master = net.add(MASTER, true);
    TestNode& a = net.add(NODE_A, false);
    TestNode& b = net.add(NODE_B, false);
    TestNode& c = net.add(NODE_C, false);
    net.hub(master, TCP, {&a, &b}, TCP);
    // C hangs off A's port 0, its only path to the master.
    net.link(a, 0, c, TCP);

    // EXPECT is used throughout because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(net.runUntil(
        [&] { return connected(master, NODE_A) && connected(master, NODE_B) && connected(master, NODE_C); }, LIMIT_MS));
    EXPECT_EQ(c.engine.getState(), MVP_STATE_ADDRESS_HELD);
    // C comes after A and B and takes address 4.
    EXPECT_EQ(c.engine.getOwnAddress(), 4);
    EXPECT_EQ(master.engine.countNodes(), 4u);

    // The master reads from C through A; C's answer finds its way back.
    const MvpReadArgs read = readOf(NODE_C, 0x0A, 3, 1000);
    EXPECT_EQ(master.engine.sendReadRequest(&read), MVP_OK);
    net.run(100);
    std::vector<Record> got = master.callback.of(Event::ReadResponse);
    EXPECT_EQ(got.size(), 1u);
    // Guarded because the EXPECT above does not stop the run.
    if (!got.empty()) {
        EXPECT_EQ(got[0].response.error, 0u);
        EXPECT_EQ(got[0].response.responderMvuid, NODE_C);
        EXPECT_EQ(got[0].response.length, 4);
    }
    // The read addressed to C never reached B.
    EXPECT_EQ(b.callback.count(Event::ReadRequest), 0u);

    // C asks the master, which answers; then the master stays silent like the server does.
    const MvpReadArgs ask = readOf(MASTER, 0x00, 2, 1000);
    EXPECT_EQ(c.engine.sendReadRequest(&ask), MVP_OK);
    net.run(100);
    EXPECT_EQ(c.callback.count(Event::ReadResponse), 1u);
    // The master stops answering, so the next request from C must time out.
    master.callback.answerMode = AnswerMode::None;
    EXPECT_EQ(c.engine.sendReadRequest(&ask), MVP_OK);
    // 1100 ms passes the 1000 ms answer wait.
    net.run(1100);
    got = c.callback.of(Event::ReadResponse);
    EXPECT_EQ(got.size(), 2u);
    if (got.size() == 2) {
        EXPECT_EQ(got[1].response.error, MVP_TIMEOUT);
    }
    // The unanswered request also expires at the master.
    EXPECT_EQ(master.callback.values(Event::Error), std::vector<uint32_t>{MVP_TIMEOUT});

    // Long quiet run: nobody drops out.
    net.run(60000);
    EXPECT_EQ(master.callback.count(Event::Disconnected), 0u);

    // B leaves: only B is dropped.
    net.remove(b);
    EXPECT_TRUE(net.runUntil([&] { return !connected(master, NODE_B); }, LIMIT_MS));
    net.run(20000);
    EXPECT_TRUE(connected(master, NODE_A));
    EXPECT_TRUE(connected(master, NODE_C));
    // The only departure reported so far is B.
    EXPECT_EQ(master.callback.values(Event::Disconnected), std::vector<uint32_t>{NODE_B});

    // A leaves: C is cut off with it and loses its master; both come back when A returns.
    net.remove(a);
    EXPECT_TRUE(net.runUntil([&] { return !connected(master, NODE_A) && !connected(master, NODE_C); }, LIMIT_MS));
    // Cut off from the master, C ends in MVP_STATE_MASTER_LOST.
    EXPECT_TRUE(net.runUntil([&] { return c.engine.getState() == MVP_STATE_MASTER_LOST; }, LIMIT_MS));
    net.restore(a);
    // A's return brings C back with it.
    EXPECT_TRUE(net.runUntil([&] { return connected(master, NODE_A) && connected(master, NODE_C); }, LIMIT_MS));
    EXPECT_EQ(c.engine.getState(), MVP_STATE_ADDRESS_HELD);

    ChainResult result;
    // Nodes in a fixed order with a separator, so equal strings mean equal event logs on each
    // node.
    for (TestNode* node : {&master, &a, &b, &c}) result.digests += node->callback.digest() + "|";
    result.wireFrames = net.wire.size();
    return result;
}

TEST(MvpNetwork, ARelayedNetworkRunsThroughJoinsRequestsTimeOutsAndDepartures) {
    const ChainResult first = runChain(false);
    // Also catches failures recorded inside runChain, which do not stop it.
    EXPECT_FALSE(HasFailure());
    // The same network again, and once more turned by the engine's own process helper: the same
    // events at the same simulated times.
    const ChainResult second = runChain(false);
    EXPECT_EQ(second.digests, first.digests);
    EXPECT_EQ(second.wireFrames, first.wireFrames);
    // The process-helper run must match the plain run exactly too.
    const ChainResult helper = runChain(true);
    EXPECT_EQ(helper.digests, first.digests);
    EXPECT_EQ(helper.wireFrames, first.wireFrames);
}

}  // namespace
