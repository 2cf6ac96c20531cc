// Network management of MorvikComCpp, frame by frame: timers, announces, addresses, node table,
// generations and master hand-over.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/morvik_com.h"
#include "protocol/mvp_test_network.h"

using namespace mvp_test;

namespace {

constexpr uint32_t MASTER = 0x01010064;  // 001-001-100
constexpr uint32_t NODE_A = 0xC8010005;  // 200-001-5
constexpr uint32_t OTHER = 0xC8010077;
constexpr uint8_t TCP = MVP_TCP_PORT;

// A read of node A's parameter 0x0A/index, answered within the time-out.
MvpReadArgs readOfNodeA(uint32_t index, uint32_t answerTimeoutMs) {
    MvpReadArgs read;
    read.targetMvuid = NODE_A;
    read.group = 0x0A;
    read.index = index;
    read.answerTimeoutMs = answerTimeoutMs;
    read.answerCount = 1;
    return read;
}

uint32_t announcedPeriodMs(const MvpFrame& announce) {
    return ((announce.target & 0x7Fu) | ((announce.indexLength & 3u) << 7)) * 100;
}

// ---- MvpTimer -----------------------------------------------------------------------------------

TEST(MvpTimer, PeriodicTickCarriesTheOvershootIntoTheNextPeriod) {
    struct Case {
        uint32_t remaining, reload, elapsed;
        bool expired;
        uint32_t after;
    };
    const Case cases[] = {
        {500, 500, 100, false, 400},  {500, 500, 500, false, 0},   {0, 500, 1, true, 499},
        {100, 500, 150, true, 450},   {100, 500, 800, true, 500},  {900, 500, 100, false, 400},  // clamped first
        {0, 0, 1, true, 0},           {0, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        MvpTimer timer{c.remaining, c.reload};
        EXPECT_EQ(timer.tickPeriodic(c.elapsed), c.expired) << c.remaining << '/' << c.elapsed;
        EXPECT_EQ(timer.remaining, c.after) << c.remaining << '/' << c.elapsed;
    }
}

TEST(MvpTimer, OneShotFiresOnceAndStaysSilentAtZero) {
    struct Case {
        uint32_t remaining, reload, elapsed;
        bool expired;
        uint32_t after;
    };
    const Case cases[] = {
        {300, 300, 100, false, 200}, {300, 300, 300, true, 0}, {300, 300, 1000, true, 0},
        {0, 300, 1000, false, 0},    {900, 300, 100, false, 200},
    };
    for (const Case& c : cases) {
        MvpTimer timer{c.remaining, c.reload};
        EXPECT_EQ(timer.tickOneShot(c.elapsed), c.expired) << c.remaining << '/' << c.elapsed;
        EXPECT_EQ(timer.remaining, c.after) << c.remaining << '/' << c.elapsed;
    }
    MvpTimer timer;
    timer.set(50);
    EXPECT_TRUE(timer.tickOneShot(60));
    EXPECT_FALSE(timer.tickOneShot(60));
    timer.restart();
    EXPECT_TRUE(timer.tickOneShot(50));
}

// ---- Period ---------------------------------------------------------------------------------------

TEST(MvpManagement, SetPeriodClampsToItsRange) {
    struct Case {
        uint32_t ms;
        uint32_t result;
        uint32_t period;
        size_t errors;
    };
    for (const Case c : {Case{0, MVP_OK, 500, 0}, Case{100, MVP_OK, 500, 0}, Case{2000, MVP_OK, 2000, 0},
                         Case{102300, MVP_OK, 102300, 0}, Case{102301, MVP_BAD_PORT_IN, 102300, 1}}) {
        TestNode node(NODE_A, false);
        EXPECT_EQ(node.engine.setPeriod(c.ms), c.result) << c.ms;
        EXPECT_EQ(node.engine.period, c.period) << c.ms;
        EXPECT_EQ(node.callback.values(Event::Error), std::vector<uint32_t>(c.errors, MVP_NO_FREE_ADDRESS)) << c.ms;
    }
}

// ---- The master ---------------------------------------------------------------------------------

TEST(MvpManagement, ALoneMasterCountsItselfAndAnnounces1000Ms) {
    TestNode master(MASTER, true);
    MorvikComCpp& engine = master.engine;
    EXPECT_EQ(engine.getState(), MVP_STATE_MASTER);
    EXPECT_EQ(engine.getOwnAddress(), MVP_MASTER_ADDRESS);
    EXPECT_EQ(master.callback.values(Event::Connected), std::vector<uint32_t>{MASTER});
    EXPECT_EQ(engine.countNodes(), 1u);

    // Entering state 4 announces the configured period on every port.
    for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) {
        const std::vector<MvpFrame> first = drain(engine, port);
        ASSERT_EQ(first.size(), 1u) << int(port);
        const MvpFrame& a = first[0];
        EXPECT_EQ(a.type, MVP_T_MANAGEMENT);
        EXPECT_EQ(a.group, 2);
        EXPECT_EQ(a.requester, MVP_MASTER_ADDRESS);
        EXPECT_EQ(announcedPeriodMs(a), 500u);
        EXPECT_EQ(a.length, 8);
        EXPECT_EQ(mvp_be::read32(a.data), MASTER);
        EXPECT_EQ(a.data[4], MVP_MASTER_ADDRESS);
        EXPECT_EQ(mvp_be::read16(&a.data[5]), 0);
        EXPECT_EQ(a.data[7], 1);
    }
    // From the first round on: (1 node + 3) x 250 ms. The first round comes after the configured
    // 500 ms; each round after it lasts the period its announce carries.
    engine.tick(499);
    EXPECT_TRUE(drain(engine, 0).empty());
    engine.tick(2);
    std::vector<MvpFrame> round = drain(engine, 0);
    ASSERT_EQ(round.size(), 1u);
    EXPECT_EQ(announcedPeriodMs(round[0]), 1000u);
    EXPECT_EQ(round[0].data[7], 2);
    masterRounds(engine, 1);
    drainAll(engine);
    for (uint8_t generation = 4; generation <= 6; ++generation) {
        engine.tick(999);
        EXPECT_TRUE(drain(engine, 0).empty());
        engine.tick(1);
        round = drain(engine, 0);
        ASSERT_EQ(round.size(), 1u);
        EXPECT_EQ(announcedPeriodMs(round[0]), 1000u);
        EXPECT_EQ(round[0].data[7], generation);
    }
    EXPECT_EQ(master.callback.count(Event::Connected), 1u);
    EXPECT_EQ(master.callback.count(Event::ManagementSend), 6u);
}

TEST(MvpManagement, ExclusionMaskAndAnnounceSelector) {
    TestNode master(MASTER, true);
    drainAll(master.engine);
    master.engine.managementExclusionMask = 1u << 3;
    master.engine.announceSelector = 1;
    masterRounds(master.engine, 1);
    EXPECT_TRUE(drain(master.engine, 3).empty());
    const std::vector<MvpFrame> announce = drain(master.engine, 4);
    ASSERT_EQ(announce.size(), 1u);
    EXPECT_EQ(announce[0].group, 1);

    TestNode node(NODE_A, false);
    feed(node.engine, announce[0], TCP);
    EXPECT_EQ(node.callback.count(Event::AnnounceReceived), 1u);
    EXPECT_EQ(node.engine.getNodeEntry(MVP_MASTER_ADDRESS)->mvuid, MASTER);
}

TEST(MvpManagement, ANodeIsConnectedAtItsFirstConfirmationOfTheCurrentGenerationAndAgesOutAfter3Rounds) {
    TestNode master(MASTER, true);
    MorvikComCpp& engine = master.engine;
    drainAll(engine);
    const uint8_t g = engine.getGeneration();

    feed(engine, addressRequestFrame(NODE_A, MVP_NO_ADDRESS, g), TCP);
    std::vector<MvpFrame> out = drain(engine, TCP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].group, 4);
    EXPECT_EQ(mvp_be::read32(out[0].data), NODE_A);
    EXPECT_EQ(out[0].data[4], 2);
    EXPECT_EQ(out[0].data[5], static_cast<uint8_t>(g + 1));
    EXPECT_EQ(engine.getNodeEntry(2)->mvuid, NODE_A);
    EXPECT_EQ(engine.getNodeEntry(2)->known, 0);

    // The node's immediate confirmation carries the next generation: not yet.
    feed(engine, addressRequestFrame(NODE_A, 2, static_cast<uint8_t>(g + 1)), TCP);
    EXPECT_EQ(master.callback.values(Event::Connected), std::vector<uint32_t>{MASTER});

    masterRounds(engine, 1);
    ASSERT_EQ(engine.getGeneration(), static_cast<uint8_t>(g + 1));
    feed(engine, addressRequestFrame(NODE_A, 2, engine.getGeneration()), TCP);
    EXPECT_EQ(master.callback.values(Event::Connected), (std::vector<uint32_t>{MASTER, NODE_A}));
    EXPECT_EQ(engine.getNodeEntry(2)->ports, 1u << TCP);
    EXPECT_EQ(engine.countNodes(), 2u);

    masterRounds(engine, 2);
    EXPECT_EQ(master.callback.count(Event::Disconnected), 0u);
    masterRounds(engine, 1);
    EXPECT_EQ(master.callback.values(Event::Disconnected), std::vector<uint32_t>{NODE_A});
    EXPECT_EQ(engine.countNodes(), 1u);
}

// A node that turns up behind another dongle or link (a restart there, or a move) is reached there from
// the first frame heard on it: a confirmation, an address request without an address, or data.
TEST(MvpManagement, ANodeHeardOnANewPortIsRoutedThereAtOnce) {
    struct Case {
        const char* name;
        std::function<MvpFrame(MorvikComCpp&, uint8_t address)> heard;
    };
    const std::vector<Case> cases = {
        {"its confirmation",
         [](MorvikComCpp& e, uint8_t address) { return addressRequestFrame(NODE_A, address, e.getGeneration()); }},
        {"its request without an address (a restart)",
         [](MorvikComCpp& e, uint8_t) { return addressRequestFrame(NODE_A, MVP_NO_ADDRESS, e.getGeneration()); }},
        {"its data",
         [](MorvikComCpp&, uint8_t address) {
             MvpFrame data;
             data.type = MVP_T_DATA_NA;
             data.requester = address;
             data.target = MVP_MASTER_ADDRESS;
             data.group = 0x29;
             data.data[0] = 1;
             data.length = 1;
             return data;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestNode master(MASTER, true);
        MorvikComCpp& engine = master.engine;
        const uint8_t address = joinByHand(engine, NODE_A, TCP);
        ASSERT_EQ(engine.getNodeEntry(address)->ports, 1u << TCP);

        constexpr uint8_t DONGLE = 3;  // where nothing was heard before
        feed(engine, c.heard(engine, address), DONGLE);
        EXPECT_EQ(engine.getNodeEntry(address)->ports, 1u << DONGLE);
        drainAll(engine);

        const MvpReadArgs read = readOfNodeA(3, 1000);
        ASSERT_EQ(engine.sendReadRequest(&read), MVP_OK);
        engine.process(0);
        EXPECT_EQ(drain(engine, DONGLE).size(), 1u);
        EXPECT_TRUE(drain(engine, TCP).empty());
    }
}

// A node that restarted answers nothing it was asked before: what is in flight to it ends at once as
// timed out, so that its owner sends it again, and no late answer of it is waited for.
TEST(MvpManagement, RequestsInFlightToANodeThatAsksAnewEndAtOnce) {
    TestNode master(MASTER, true);
    MorvikComCpp& engine = master.engine;
    const uint8_t address = joinByHand(engine, NODE_A, TCP);
    masterRounds(engine, 1);
    feed(engine, addressRequestFrame(NODE_A, address, engine.getGeneration()), TCP);
    ASSERT_EQ(engine.getNodeEntry(address)->known, 1);
    drainAll(engine);

    MvpReadArgs read = readOfNodeA(4, 3000);
    ASSERT_EQ(engine.sendReadRequest(&read), MVP_OK);  // to time out: its late answer awaited
    engine.process(0);
    engine.process(2000);
    read.index = 3;
    ASSERT_EQ(engine.sendReadRequest(&read), MVP_OK);  // in flight
    engine.process(0);
    engine.process(1001);
    drainAll(engine);
    ASSERT_EQ(engine.countTransactionsInUse(), 2u);
    ASSERT_EQ(master.callback.count(Event::ReadResponse), 1u);
    master.callback.records.clear();

    feed(engine, addressRequestFrame(NODE_A, MVP_NO_ADDRESS, engine.getGeneration()), TCP);
    const std::vector<Record> outcomes = master.callback.of(Event::ReadResponse);
    ASSERT_EQ(outcomes.size(), 1u) << "the one in flight";
    EXPECT_EQ(outcomes[0].response.error, MVP_TIMEOUT);
    EXPECT_EQ(outcomes[0].response.index, 3u);
    EXPECT_EQ(master.callback.values(Event::Readdressed), std::vector<uint32_t>{NODE_A});
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);

    // Sent again, it goes out at once.
    read.index = 4;
    ASSERT_EQ(engine.sendReadRequest(&read), MVP_OK);
    drainAll(engine);
    engine.process(0);
    EXPECT_EQ(drain(engine, TCP).size(), 1u);
}

TEST(MvpManagement, With125KnownNodesThePeriodIs32250MsAndThe126thAskerGetsNoAddress) {
    TestNode master(MASTER, true);
    MorvikComCpp& engine = master.engine;
    for (uint32_t i = 0; i < 125; ++i) ASSERT_EQ(joinByHand(engine, 0xC8020000 + i, TCP), 2 + i);
    EXPECT_EQ(engine.countNodes(), 126u);

    masterRounds(engine, 1);
    const std::vector<MvpFrame> announce = drain(engine, 0);
    ASSERT_EQ(announce.size(), 1u);
    EXPECT_EQ(engine.period, 32250u);
    EXPECT_EQ(announcedPeriodMs(announce[0]), 32200u);  // whole 100-ms units on the wire
    EXPECT_EQ(announce[0].indexLength, 2);               // the two upper bits of the 9-bit field

    master.callback.records.clear();
    feed(engine, addressRequestFrame(0xC8030000, MVP_NO_ADDRESS, engine.getGeneration()), TCP);
    EXPECT_EQ(master.callback.values(Event::Error), std::vector<uint32_t>{MVP_NO_FREE_ADDRESS});
    for (const MvpFrame& f : drain(engine, TCP)) EXPECT_NE(f.group, 4);
}

TEST(MvpManagement, AnAskerWithoutAddressGetsTheLowerOfItsOldAndTheFirstFreeAddress) {
    TestNode master(MASTER, true);
    MorvikComCpp& engine = master.engine;
    std::vector<uint32_t> mvuids;
    for (uint8_t address = 2; address <= 9; ++address) {
        mvuids.push_back(0xC8020000 + address);
        ASSERT_EQ(joinByHand(engine, mvuids.back(), TCP), address);
    }
    // Address 4 falls silent for three rounds; the others keep confirming.
    for (int round = 0; round < 3; ++round) {
        masterRounds(engine, 1);
        for (uint8_t address = 2; address <= 9; ++address)
            if (address != 4) feed(engine, addressRequestFrame(mvuids[address - 2], address, engine.getGeneration()), TCP);
    }
    ASSERT_EQ(engine.getNodeEntry(4)->lifetime, 0);
    drainAll(engine);

    // The node at 9 restarts and asks without an address while its entry still lives.
    const uint32_t node9 = mvuids[7];
    master.callback.records.clear();
    feed(engine, addressRequestFrame(node9, MVP_NO_ADDRESS, engine.getGeneration()), TCP);
    std::vector<MvpFrame> out = drain(engine, TCP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data[4], 4);
    // It moves silently: the known device carries on at 4 and nothing is left behind at 9.
    EXPECT_EQ(engine.getNodeEntry(4)->mvuid, node9);
    EXPECT_EQ(engine.getNodeEntry(4)->known, 1);
    EXPECT_EQ(engine.getNodeEntry(4)->ports, 1u << TCP);
    EXPECT_EQ(engine.getNodeEntry(4)->lifetime, 3);
    EXPECT_EQ(engine.getNodeEntry(9)->mvuid, 0u);
    EXPECT_EQ(engine.getNodeEntry(9)->lifetime, 0);
    EXPECT_EQ(master.callback.count(Event::Connected) + master.callback.count(Event::Disconnected), 0u);
    // Its owner learns that the device is to be set up again.
    EXPECT_EQ(master.callback.values(Event::Readdressed), std::vector<uint32_t>{node9});

    // A confirmation at the recorded address changes nothing but the entry's lifetime.
    masterRounds(engine, 1);
    drainAll(engine);
    master.callback.records.clear();
    const MvpNodeEntry before = *engine.getNodeEntry(5);
    ASSERT_EQ(before.lifetime, 2);
    feed(engine, addressRequestFrame(mvuids[3], 5, engine.getGeneration()), TCP);
    EXPECT_TRUE(drain(engine, TCP).empty());
    const MvpNodeEntry& after = *engine.getNodeEntry(5);
    EXPECT_EQ(after.lifetime, 3);
    EXPECT_EQ(after.mvuid, before.mvuid);
    EXPECT_EQ(after.known, before.known);
    EXPECT_EQ(after.ports, before.ports);
    EXPECT_EQ(after.generation, engine.getGeneration());
    EXPECT_EQ(master.callback.count(Event::Connected) + master.callback.count(Event::Disconnected), 0u);

    // The moved node confirms at 4 from now on: it is neither reported gone nor reported anew.
    const std::pair<uint8_t, uint32_t> confirming[] = {{2, mvuids[0]}, {3, mvuids[1]}, {4, node9},
                                                       {5, mvuids[3]}, {6, mvuids[4]}, {7, mvuids[5]},
                                                       {8, mvuids[6]}};
    for (int round = 0; round < 6; ++round) {
        masterRounds(engine, 1);
        for (const auto& [address, mvuid] : confirming)
            feed(engine, addressRequestFrame(mvuid, address, engine.getGeneration()), TCP);
        drainAll(engine);
    }
    EXPECT_EQ(master.callback.count(Event::Connected) + master.callback.count(Event::Disconnected), 0u);
    EXPECT_EQ(engine.getNodeEntry(4)->mvuid, node9);
    EXPECT_EQ(engine.getNodeEntry(4)->known, 1);
    EXPECT_EQ(engine.countNodes(), 8u);
    EXPECT_EQ(master.callback.count(Event::Readdressed), 0u) << "confirmations are no restarts";
}

TEST(MvpManagement, ANodeThatAsksAgainAtItsOwnAddressStaysTheSameDevice) {
    TestNode master(MASTER, true);
    MorvikComCpp& engine = master.engine;
    const uint32_t nodes[] = {0xC8020002, 0xC8020003};
    ASSERT_EQ(joinByHand(engine, nodes[0], TCP), 2);
    ASSERT_EQ(joinByHand(engine, nodes[1], TCP), 3);
    masterRounds(engine, 1);
    for (uint8_t address = 2; address <= 3; ++address)
        feed(engine, addressRequestFrame(nodes[address - 2], address, engine.getGeneration()), TCP);
    ASSERT_EQ(engine.getNodeEntry(3)->known, 1);
    drainAll(engine);
    master.callback.records.clear();

    // The node at 3 restarts and asks without an address; no lower one is free, so it keeps 3.
    feed(engine, addressRequestFrame(nodes[1], MVP_NO_ADDRESS, engine.getGeneration()), TCP);
    std::vector<MvpFrame> out = drain(engine, TCP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data[4], 3);
    EXPECT_EQ(engine.getNodeEntry(3)->mvuid, nodes[1]);
    EXPECT_EQ(engine.getNodeEntry(3)->known, 1);
    EXPECT_EQ(engine.getNodeEntry(3)->lifetime, 3);
    EXPECT_EQ(master.callback.values(Event::Readdressed), std::vector<uint32_t>{nodes[1]});

    // It confirms 3 from the next round on: never reported gone, never reported anew.
    for (int round = 0; round < 4; ++round) {
        masterRounds(engine, 1);
        for (uint8_t address = 2; address <= 3; ++address)
            feed(engine, addressRequestFrame(nodes[address - 2], address, engine.getGeneration()), TCP);
        drainAll(engine);
    }
    EXPECT_EQ(master.callback.count(Event::Connected) + master.callback.count(Event::Disconnected), 0u);
    EXPECT_EQ(master.callback.count(Event::Readdressed), 1u);
    EXPECT_EQ(engine.countNodes(), 3u);
}

TEST(MvpManagement, ThePeriodCoversTheHighestLiveAddressWhenTheNodesBelowHaveLeft) {
    TestNode master(MASTER, true);
    MorvikComCpp& engine = master.engine;
    for (uint32_t i = 0; i < 125; ++i) ASSERT_EQ(joinByHand(engine, 0xC8020000 + i, TCP), 2 + i);
    // Only the node at 126 keeps confirming; it does so at 126 x 250 ms after each announce.
    for (int round = 0; round < 3; ++round) {
        masterRounds(engine, 1);
        feed(engine, addressRequestFrame(0xC8020000 + 124, 126, engine.getGeneration()), TCP);
    }
    ASSERT_EQ(engine.countNodes(), 2u);
    drainAll(engine);
    masterRounds(engine, 1);
    EXPECT_EQ(engine.period, (126u + 3) * 250);
    const std::vector<MvpFrame> announce = drain(engine, 0);
    ASSERT_EQ(announce.size(), 1u);
    EXPECT_EQ(announcedPeriodMs(announce[0]), 32200u);
    EXPECT_TRUE(master.callback.of(Event::Error).empty());
}

TEST(MvpManagement, AConfirmationOfAnAddressHeldByAnotherNodeDoesNotPushThatNodeOut) {
    TestNode master(MASTER, true);
    MorvikComCpp& engine = master.engine;
    ASSERT_EQ(joinByHand(engine, NODE_A, TCP), 2);
    master.callback.records.clear();
    feed(engine, addressRequestFrame(OTHER, 2, engine.getGeneration()), TCP);
    const std::vector<MvpFrame> out = drain(engine, TCP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(mvp_be::read32(out[0].data), OTHER);
    EXPECT_EQ(out[0].data[4], 3);
    EXPECT_EQ(engine.getNodeEntry(2)->mvuid, NODE_A);
    EXPECT_EQ(engine.getNodeEntry(2)->known, 1);
    EXPECT_EQ(master.callback.count(Event::Disconnected), 0u);
}

TEST(MvpManagement, RequestsOfAnotherGenerationAreIgnoredByTheMaster) {
    TestNode master(MASTER, true);
    drainAll(master.engine);
    feed(master.engine, addressRequestFrame(NODE_A, MVP_NO_ADDRESS, static_cast<uint8_t>(master.engine.getGeneration() + 1)), TCP);
    EXPECT_TRUE(drain(master.engine, TCP).empty());
    EXPECT_EQ(master.engine.getNodeEntry(2)->lifetime, 0);
}

TEST(MvpManagement, ALowerMvuidTakesOverAndTheOldMasterWaitsForAnAddress) {
    TestNode master(MASTER, true);
    const uint32_t lower = 0x01010001;
    feed(master.engine, announceFrame(MASTER + 1, 7), TCP);  // higher: ignored
    EXPECT_EQ(master.engine.getState(), MVP_STATE_MASTER);
    drainAll(master.engine);
    feed(master.engine, announceFrame(lower, 7), TCP);
    EXPECT_EQ(master.engine.getState(), MVP_STATE_WAITING);
    // It asks the new master for an address at once, on the port the announce came in on.
    const std::vector<MvpFrame> asked = drain(master.engine, TCP);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].type, MVP_T_MANAGEMENT);
    EXPECT_EQ(asked[0].group, 3);
    EXPECT_EQ(mvp_be::read32(asked[0].data), MASTER);
    EXPECT_EQ(master.engine.getOwnAddress(), MVP_NO_ADDRESS);
    EXPECT_EQ(master.callback.values(Event::Disconnected), std::vector<uint32_t>{MASTER});
    EXPECT_EQ(master.engine.getNodeEntry(MVP_MASTER_ADDRESS)->mvuid, lower);
}

// The nodes time their confirmations and the master's silence by the period an announce carries, so
// the round that starts with it must last that long, also when the network has just grown.
TEST(MvpManagement, EveryRoundLastsThePeriodItsAnnounceCarries) {
    TestNode master(MASTER, true);
    MorvikComCpp& engine = master.engine;
    masterRounds(engine, 1);
    ASSERT_EQ(joinByHand(engine, NODE_A, TCP), 2);
    ASSERT_EQ(joinByHand(engine, OTHER, TCP), 3);
    drainAll(engine);
    uint32_t announcedMs = 0;
    uint32_t sinceAnnounce = 0;
    for (int round = 0; round < 4; ++round) {
        for (int guard = 0; guard < 100000; ++guard) {
            engine.tick(1);
            ++sinceAnnounce;
            const std::vector<MvpFrame> out = drain(engine, TCP);
            if (out.empty()) continue;
            if (round > 0) {
                EXPECT_EQ(sinceAnnounce, announcedMs) << "round " << round;
            }
            announcedMs = announcedPeriodMs(out.back());
            sinceAnnounce = 0;
            break;
        }
        // Two nodes, the highest at address 3: (3 + 3) x 250 ms.
        EXPECT_EQ(announcedMs, 1500u);
        // The nodes go on confirming, so that they stay.
        feed(engine, addressRequestFrame(NODE_A, 2, engine.getGeneration()), TCP);
        feed(engine, addressRequestFrame(OTHER, 3, engine.getGeneration()), TCP);
        drainAll(engine);
    }
}

TEST(MvpManagement, MsUntilDueNamesTheNextTimerOrWaitingWork) {
    {
        TestNode lone(NODE_A, false);
        EXPECT_EQ(lone.engine.msUntilDue(), MorvikComCpp::NOTHING_DUE) << "no master heard: nothing to time";
        feed(lone.engine, announceFrame(MASTER, 9, 1000), TCP);
        EXPECT_EQ(lone.engine.msUntilDue(), 5u * 6) << "its staggered first request";
        MvpFrame frame = announceFrame(MASTER, 10, 1000);
        lone.engine.receiveFrame(frame, TCP);
        EXPECT_EQ(lone.engine.msUntilDue(), 0u) << "a frame waits in the input ring";
    }
    {
        TestNode master(MASTER, true);
        // The periodic round timer fires once the elapsed time exceeds what remains.
        EXPECT_EQ(master.engine.msUntilDue(), 501u);
        master.engine.tick(100);
        EXPECT_EQ(master.engine.msUntilDue(), 401u);
        ASSERT_EQ(joinByHand(master.engine, NODE_A, TCP), 2);
        MvpReadArgs read;
        read.targetMvuid = NODE_A;
        read.group = 0;
        read.index = 2;
        read.answerTimeoutMs = 50;
        read.answerCount = 1;
        ASSERT_EQ(master.engine.sendReadRequest(&read), MVP_OK);
        EXPECT_EQ(master.engine.msUntilDue(), 0u) << "a request waits to go out";
        master.engine.process(0);
        EXPECT_EQ(master.engine.msUntilDue(), 51u) << "its answer time-out";
        ASSERT_EQ(master.engine.sendReadRequest(&read), MVP_OK);
        master.engine.process(0);
        EXPECT_EQ(master.engine.msUntilDue(), 51u) << "an equal request waits for the first one's outcome";
    }
}

// ---- A node -------------------------------------------------------------------------------------

TEST(MvpManagement, ANodeAsksStaggeredByItsMvuidAndTakesItsAssignment) {
    struct Case {
        uint32_t mvuid;
        uint32_t delayMs;  // (MVUID AND 127) x (1000 ms x 3.3 >> 9)
    };
    for (const Case c : {Case{NODE_A, 5 * 6}, Case{0xC8010080, 1} /* a delay of 0 would never fire */}) {
        SCOPED_TRACE(c.mvuid);
        TestNode node(c.mvuid, false);
        MorvikComCpp& engine = node.engine;
        feed(engine, announceFrame(MASTER, 9, 1000), TCP);
        EXPECT_EQ(engine.getGeneration(), 9);
        EXPECT_EQ(engine.getLivePortMask(), 1u << TCP);
        if (c.delayMs > 1) {
            engine.tick(c.delayMs - 1);
            EXPECT_TRUE(drain(engine, TCP).empty());
        }
        engine.tick(1);
        std::vector<MvpFrame> out = drain(engine, TCP);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].group, 3);
        EXPECT_EQ(out[0].target, MVP_NO_ADDRESS);
        EXPECT_EQ(mvp_be::read32(out[0].data), c.mvuid);
        EXPECT_EQ(out[0].data[4], 1);  // heard directly from the master
        EXPECT_EQ(out[0].data[5], 9);
        for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) EXPECT_TRUE(drain(engine, port).empty());

        feed(engine, assignmentFrame(c.mvuid, 6, 10), TCP);
        EXPECT_EQ(engine.getState(), MVP_STATE_ADDRESS_HELD);
        EXPECT_EQ(engine.getOwnAddress(), 6);
        EXPECT_EQ(engine.getGeneration(), 10);
        out = drain(engine, TCP);  // the immediate confirmation
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].target, 6);
        EXPECT_EQ(out[0].data[5], 10);
    }
}

TEST(MvpManagement, OwnAssignmentsOutsideTheNodeRangeAreIgnored) {
    for (const uint8_t address : {uint8_t{0}, uint8_t{1}, uint8_t{127}, uint8_t{200}}) {
        TestNode node(NODE_A, false);
        feed(node.engine, announceFrame(MASTER, 9), TCP);
        feed(node.engine, assignmentFrame(NODE_A, address, 10), TCP);
        EXPECT_EQ(node.engine.getState(), MVP_STATE_NO_ADDRESS) << int(address);
        EXPECT_EQ(node.engine.getOwnAddress(), MVP_NO_ADDRESS) << int(address);
    }
}

// A node at address 2 holding generation 0 hears the master's next announces.
TEST(MvpManagement, Generation255CountsAsThePredecessorOf0) {
    struct Case {
        uint8_t generation;
        bool accepted;
    };
    for (const Case c : {Case{255, false}, Case{0, false}, Case{1, true}, Case{2, true}, Case{128, true}, Case{254, true}}) {
        SCOPED_TRACE(int(c.generation));
        TestNode node(NODE_A, false);
        MorvikComCpp& engine = node.engine;
        ASSERT_EQ(giveAddress(engine, MASTER, 2, 255, TCP), 0);
        feed(engine, announceFrame(MASTER, 0), TCP);  // the first after the assignment settles the path
        drainAll(engine);
        ASSERT_EQ(engine.getGeneration(), 0);

        feed(engine, announceFrame(MASTER, c.generation), TCP);
        EXPECT_EQ(engine.getGeneration(), c.accepted ? c.generation : 0);
        const std::vector<MvpFrame> relayed = drain(engine, 0);
        ASSERT_EQ(relayed.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(relayed[0].data[4], 2);  // relayed as coming through this node
            EXPECT_EQ(relayed[0].data[7], c.generation);
        }
        EXPECT_TRUE(drain(engine, TCP).empty());  // never back where it came from
    }
}

TEST(MvpManagement, AnAssignmentForAnotherNodeCountsOnlyWithANewGeneration) {
    struct Case {
        int offset;  // relative to the node's generation
        bool taken;
    };
    for (const Case c : {Case{0, false}, Case{-1, false}, Case{1, true}, Case{5, true}}) {
        SCOPED_TRACE(c.offset);
        TestNode node(NODE_A, false);
        MorvikComCpp& engine = node.engine;
        const uint8_t g = giveAddress(engine, MASTER, 2, 40, TCP);
        node.callback.records.clear();
        feed(engine, assignmentFrame(OTHER, 7, static_cast<uint8_t>(g + c.offset)), TCP);
        EXPECT_EQ(engine.getNodeEntry(7)->mvuid, c.taken ? OTHER : 0u);
        EXPECT_EQ(drain(engine, 0).size(), c.taken ? 1u : 0u);
        EXPECT_EQ(node.callback.count(Event::ManagementSend), c.taken ? 1u : 0u);
        EXPECT_EQ(engine.getOwnAddress(), 2);
    }
}

TEST(MvpManagement, ANodeConfirmsOncePerAcceptedAnnounceAtItsAddressTimesMsPerNode) {
    TestNode node(NODE_A, false);
    MorvikComCpp& engine = node.engine;
    uint8_t g = giveAddress(engine, MASTER, 3, 40, TCP);
    for (int round = 0; round < 3; ++round) {
        g = static_cast<uint8_t>(g + 1);
        feed(engine, announceFrame(MASTER, g), TCP);
        drainAll(engine);
        engine.tick(3 * 250 - 1);
        EXPECT_TRUE(drain(engine, TCP).empty());
        engine.tick(1);
        const std::vector<MvpFrame> out = drain(engine, TCP);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].target, 3);
        EXPECT_EQ(out[0].data[5], g);
        engine.tick(1000);
        EXPECT_TRUE(drain(engine, TCP).empty());  // once per round
    }
    EXPECT_EQ(engine.getState(), MVP_STATE_ADDRESS_HELD);
}

TEST(MvpManagement, ANodeWhoseConfirmationsStopGoesBackToNoAddress) {
    TestNode node(NODE_A, false);
    MorvikComCpp& engine = node.engine;
    uint8_t g = giveAddress(engine, MASTER, 3, 40, TCP);
    feed(engine, announceFrame(MASTER, ++g), TCP);  // the first after the assignment settles the path
    feed(engine, announceFrame(MASTER, ++g), TCP);  // a request went out since: the watchdog is full
    // Rounds come faster than the node's turn to confirm: the watchdog runs down.
    for (int round = 0; round < 2; ++round) {
        feed(engine, announceFrame(MASTER, ++g), TCP);
        EXPECT_EQ(engine.getState(), MVP_STATE_ADDRESS_HELD);
    }
    feed(engine, announceFrame(MASTER, ++g), TCP);
    EXPECT_EQ(engine.getState(), MVP_STATE_NO_ADDRESS);
    EXPECT_EQ(engine.getOwnAddress(), MVP_NO_ADDRESS);
}

// The round right after a node's assignment carries the generation the node already holds, and the
// network may have grown in the round before: the node must keep its master by the period announced.
TEST(MvpManagement, ANodeKeepsItsMasterWhenTheRoundsGrowLongerThanItsFirstTimeOut) {
    TestNode node(NODE_A, false);
    MorvikComCpp& engine = node.engine;
    const uint8_t g = giveAddress(engine, MASTER, 40, 40, TCP);  // adopted at 1000 ms: 3.3 s of silence
    constexpr uint32_t kLongRound = 13500;                        // 51 nodes joined meanwhile
    feed(engine, announceFrame(MASTER, g, kLongRound), TCP);      // the path through the new address
    engine.tick(40000);
    EXPECT_EQ(engine.getState(), MVP_STATE_ADDRESS_HELD);
    feed(engine, announceFrame(MASTER, g, kLongRound), TCP);  // the same round heard again
    engine.tick(40000);
    EXPECT_EQ(engine.getState(), MVP_STATE_ADDRESS_HELD);
    feed(engine, announceFrame(MASTER, static_cast<uint8_t>(g + 1), kLongRound), TCP);
    EXPECT_EQ(engine.getGeneration(), static_cast<uint8_t>(g + 1)) << "and takes the next round";
    EXPECT_EQ(engine.getOwnAddress(), 40);
    engine.tick(kLongRound * 33 / 10 + 1);
    EXPECT_EQ(engine.getState(), MVP_STATE_MASTER_LOST) << "silence of 3.3 announced periods still counts";
}

TEST(MvpManagement, SilenceOfTheMasterLeadsToState2AndTheNextAnnounceIsAdopted) {
    TestNode node(NODE_A, false);
    MorvikComCpp& engine = node.engine;
    uint8_t g = giveAddress(engine, MASTER, 2, 40, TCP);
    feed(engine, announceFrame(MASTER, ++g, 1000), TCP);
    engine.tick(3300);
    EXPECT_EQ(engine.getState(), MVP_STATE_ADDRESS_HELD);
    engine.tick(1);
    EXPECT_EQ(engine.getState(), MVP_STATE_MASTER_LOST);
    engine.tick(100000);
    EXPECT_EQ(engine.getState(), MVP_STATE_MASTER_LOST);  // not master-capable: waits

    node.callback.records.clear();
    const uint32_t newMaster = 0x01010002;
    feed(engine, announceFrame(newMaster, 3), TCP);
    EXPECT_EQ(engine.getState(), MVP_STATE_NO_ADDRESS);
    EXPECT_EQ(engine.getNodeEntry(MVP_MASTER_ADDRESS)->mvuid, newMaster);
    EXPECT_EQ(engine.getGeneration(), 3);
}

TEST(MvpManagement, AMasterCapableNodeTakesOverWhenTheMasterFallsSilent) {
    TestNode node(0x01010050, false);
    MorvikComCpp& engine = node.engine;
    uint8_t g = giveAddress(engine, 0x01010001, 2, 40, TCP);
    feed(engine, announceFrame(0x01010001, ++g, 1000), TCP);
    engine.masterFlag = 1;
    engine.tick(3301);
    EXPECT_EQ(engine.getState(), MVP_STATE_MASTER_LOST);
    engine.tick(1);
    EXPECT_EQ(engine.getState(), MVP_STATE_MASTER);
    EXPECT_EQ(engine.getOwnAddress(), MVP_MASTER_ADDRESS);

    // The old master's port is no longer kept live: nobody has been heard there since.
    masterRounds(engine, 5);
    EXPECT_EQ(engine.getLivePortMask(), 0u);
}

TEST(MvpManagement, ACheaperPathToTheSameMasterIsTaken) {
    TestNode node(NODE_A, false);
    MorvikComCpp& engine = node.engine;
    uint8_t g = giveAddress(engine, MASTER, 2, 40, TCP);
    feed(engine, announceFrame(MASTER, ++g), TCP);
    drainAll(engine);
    // The same master through a neighbour at address 5 on port 3: cost 0 + 2 x (1 << 3) + 1 = 17.
    feed(engine, announceFrame(MASTER, g, 1000, 5, 0), 3);
    EXPECT_EQ(engine.getLivePortMask(), 1u << 3);
    drainAll(engine);
    engine.tick(2 * 250);
    EXPECT_TRUE(drain(engine, TCP).empty());
    const std::vector<MvpFrame> out = drain(engine, 3);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].group, 3);
    EXPECT_EQ(out[0].data[4], 5);  // the new via
}

TEST(MvpManagement, ARelayingNodeForwardsANewcomersRequestToTheMaster) {
    TestNode node(NODE_A, false);
    MorvikComCpp& engine = node.engine;
    uint8_t g = giveAddress(engine, MASTER, 2, 40, TCP);
    feed(engine, announceFrame(MASTER, ++g), TCP);
    drainAll(engine);
    // A newcomer behind us (port 0) heard our relayed announce: its via is our address.
    feed(engine, addressRequestFrame(OTHER, MVP_NO_ADDRESS, g, 2), 0);
    std::vector<MvpFrame> out = drain(engine, TCP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(mvp_be::read32(out[0].data), OTHER);
    EXPECT_EQ(out[0].data[4], 0);
    // One that did not come through us and arrives on a port that is not live: not forwarded.
    feed(engine, addressRequestFrame(OTHER, MVP_NO_ADDRESS, g, 9), 4);
    EXPECT_TRUE(drain(engine, TCP).empty());
}

}  // namespace
