// MorvikComCpp frames, rings, ports, requests, answers and transactions, driven frame by frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/morvik_com.h"
#include "protocol/mvp_test_network.h"

using namespace mvp_test;

namespace {

constexpr uint32_t MASTER = 0x01010064;  // 001-001-100
constexpr uint32_t NODE_A = 0xC8010005;  // 200-001-5
constexpr uint32_t NODE_B = 0x64010007;  // 100-001-7
constexpr uint8_t TCP = MVP_TCP_PORT;

MvpReadArgs readOf(uint32_t mvuid, uint32_t index = 3, uint32_t timeoutMs = 1000, uint8_t count = 1) {
    MvpReadArgs args;
    args.targetMvuid = mvuid;
    args.group = 0x0A;
    args.index = index;
    args.answerTimeoutMs = timeoutMs;
    args.answerCount = count;
    return args;
}

MvpWriteArgs writeOf(uint32_t mvuid, std::initializer_list<uint8_t> value, uint32_t index = 1,
                     uint32_t timeoutMs = 1000, uint8_t count = 1) {
    MvpWriteArgs args;
    args.targetMvuid = mvuid;
    args.group = 0x02;
    args.index = index;
    uint8_t i = 0;
    for (uint8_t byte : value) args.data[i++] = byte;
    args.length = static_cast<uint8_t>(value.size());
    args.answerTimeoutMs = timeoutMs;
    args.answerCount = count;
    return args;
}

void tickSlots(MorvikComCpp& engine, uint32_t elapsedMs) {
    for (uint16_t slot = 0; slot < MorvikComCpp::TRANSACTION_SLOTS; ++slot)
        if (engine.isTransactionInUse(slot)) engine.tickTransaction(slot, elapsedMs);
}

// An answer from the node at `from` to the master's request.
MvpFrame answerFrame(uint8_t type, uint8_t from, uint8_t group, uint32_t index, std::initializer_list<uint8_t> data) {
    MvpFrame f;
    f.type = type;
    f.requester = MVP_MASTER_ADDRESS;
    f.target = from;
    f.group = group;
    for (uint8_t byte : data) f.data[f.length++] = byte;
    for (uint32_t rest = index; rest != 0; rest >>= 8) {
        f.data[f.length++] = static_cast<uint8_t>(rest);
        ++f.indexLength;
    }
    return f;
}

// A master that knows node A at address 2, heard on the TCP port.
struct MasterWithNode : ::testing::Test {
    std::unique_ptr<TestNode> master = std::make_unique<TestNode>(MASTER, true);
    MorvikComCpp& engine = master->engine;
    RecordingCallback& calls = master->callback;
    uint8_t addressA = 0;

    void SetUp() override {
        addressA = joinByHand(engine, NODE_A, TCP);
        ASSERT_EQ(addressA, 2);
        calls.records.clear();
    }

    MvpFrame sendAndTake(uint32_t code) {
        EXPECT_EQ(code, MVP_OK);
        tickSlots(engine, 0);
        std::vector<MvpFrame> out = drain(engine, TCP);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? MvpFrame{} : out.front();
    }
};

// ---- Rings and ports ----------------------------------------------------------------------------

TEST(MvpRings, InputRingHolds199FramesAndRefusesThe200th) {
    MorvikComCpp engine(NODE_A, nullptr);
    MvpFrame frame;
    frame.type = 1;
    for (int i = 0; i < 199; ++i) ASSERT_EQ(engine.receiveFrame(frame, 0), MVP_OK) << i;
    EXPECT_EQ(engine.receiveFrame(frame, 0), MVP_RING_FULL);
    EXPECT_EQ(engine.clearReceiveRing(), MVP_OK);
    for (int i = 0; i < 199; ++i) ASSERT_EQ(engine.receiveFrame(frame, 0), MVP_OK) << i;
    EXPECT_EQ(engine.processReceived(), MVP_OK);
    EXPECT_EQ(engine.receiveFrame(frame, 0), MVP_OK);
}

TEST(MvpRings, EachOutputRingHolds99FramesAndLosesTheRestSilently) {
    TestNode master(MASTER, true);  // announces on every port once per round
    for (int round = 0; round < 150; ++round) master.engine.tick(10000);
    for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) {
        uint8_t length = 0;
        EXPECT_EQ(master.engine.peekTransmitLength(&length, port), MVP_OK);
        EXPECT_EQ(length, 8);
    }
    EXPECT_EQ(master.engine.resetPort(3), MVP_OK);
    EXPECT_TRUE(drain(master.engine, 3).empty());
    EXPECT_EQ(drain(master.engine, 4).size(), 99u);
}

TEST(MvpRings, ReceiveMarksTheArrivalPort) {
    MorvikComCpp engine(NODE_A, nullptr);
    MvpFrame frame;
    EXPECT_EQ(engine.receiveFrame(frame, 5), MVP_OK);
    EXPECT_EQ(frame.ports, 1u << 5);
}

TEST(MvpRings, PortArgumentsAreChecked) {
    MorvikComCpp engine(NODE_A, nullptr);
    MvpFrame frame;
    uint8_t length = 0;
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"receive on port 9", [&] { return engine.receiveFrame(frame, 9); }, MVP_BAD_PORT_IN},
        {"receive on port 255", [&] { return engine.receiveFrame(frame, 255); }, MVP_BAD_PORT_IN},
        {"pop port 9", [&] { return engine.popTransmitFrame(frame, 9); }, MVP_BAD_PORT_OUT},
        {"pop empty port", [&] { return engine.popTransmitFrame(frame, 8); }, MVP_RING_EMPTY},
        {"peek null", [&] { return engine.peekTransmitLength(nullptr, 0); }, MVP_NULL_ARGUMENT},
        {"peek port 9", [&] { return engine.peekTransmitLength(&length, 9); }, MVP_BAD_PORT_OUT},
        {"peek empty port", [&] { return engine.peekTransmitLength(&length, 0); }, MVP_RING_EMPTY},
        {"reset port 9", [&] { return engine.resetPort(9); }, MVP_BAD_PORT_OUT},
        {"reset port 8", [&] { return engine.resetPort(8); }, MVP_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

// ---- Sending requests ---------------------------------------------------------------------------

TEST_F(MasterWithNode, ArgumentErrorsAreRefusedWithTheirCodes) {
    struct Case {
        const char* name;
        std::function<uint32_t(MorvikComCpp&)> call;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"read null", [](MorvikComCpp& e) { return e.sendReadRequest(nullptr); }, MVP_NULL_ARGUMENT},
        {"write null", [](MorvikComCpp& e) { return e.sendWriteRequest(nullptr); }, MVP_NULL_ARGUMENT},
        {"data null", [](MorvikComCpp& e) { return e.sendData(nullptr); }, MVP_NULL_ARGUMENT},
        {"write answer null", [](MorvikComCpp& e) { return e.sendWriteResponse(nullptr); }, MVP_NULL_ARGUMENT},
        {"read answer null", [](MorvikComCpp& e) { return e.sendReadResponse(nullptr); }, MVP_NULL_ARGUMENT},
        {"read of self", [](MorvikComCpp& e) { auto a = readOf(MASTER); return e.sendReadRequest(&a); },
         MVP_TARGET_IS_SELF},
        {"write to self", [](MorvikComCpp& e) { auto a = writeOf(MASTER, {1}); return e.sendWriteRequest(&a); },
         MVP_TARGET_IS_SELF},
        {"answer to self",
         [](MorvikComCpp& e) {
             MvpReadAnswerArgs a;
             a.requesterMvuid = MASTER;
             return e.sendReadResponse(&a);
         },
         MVP_TARGET_IS_SELF},
        {"write count 1, time-out 0",
         [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {1}, 1, 0, 1); return e.sendWriteRequest(&a); },
         MVP_BAD_ARGUMENT},
        {"write count 0, time-out 100",
         [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {1}, 1, 100, 0); return e.sendWriteRequest(&a); },
         MVP_BAD_ARGUMENT},
        {"data count 1, time-out 0",
         [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {1}, 1, 0, 1); return e.sendData(&a); }, MVP_BAD_ARGUMENT},
        {"read count 0", [](MorvikComCpp& e) { auto a = readOf(NODE_A, 3, 1000, 0); return e.sendReadRequest(&a); },
         MVP_BAD_ARGUMENT},
        {"read time-out 0", [](MorvikComCpp& e) { auto a = readOf(NODE_A, 3, 0, 1); return e.sendReadRequest(&a); },
         MVP_BAD_ARGUMENT},
        {"MVUID and group address",
         [](MorvikComCpp& e) {
             auto a = readOf(NODE_A);
             a.targetGroup = 3;
             return e.sendReadRequest(&a);
         },
         MVP_BAD_ARGUMENT},
        {"group address 17",
         [](MorvikComCpp& e) {
             auto a = readOf(0);
             a.targetGroup = 17;
             return e.sendReadRequest(&a);
         },
         MVP_BAD_ARGUMENT},
        {"index wider than 24 bits",
         [](MorvikComCpp& e) { auto a = readOf(NODE_A, 0x1000000); return e.sendReadRequest(&a); },
         MVP_INDEX_TOO_WIDE},
        {"6 value bytes and 3 index bytes",
         [](MorvikComCpp& e) {
             auto a = writeOf(NODE_A, {1, 2, 3, 4, 5, 6}, 0x12345);
             return e.sendWriteRequest(&a);
         },
         MVP_DATA_TOO_LONG},
        {"9 value bytes",
         [](MorvikComCpp& e) {
             auto a = writeOf(NODE_A, {1, 2, 3, 4, 5, 6, 7, 8});
             a.length = 9;
             return e.sendWriteRequest(&a);
         },
         MVP_DATA_TOO_LONG},
        {"255 value bytes in data",
         [](MorvikComCpp& e) {
             auto a = writeOf(0, {1}, 0, 0, 0);
             a.length = 255;
             return e.sendData(&a);
         },
         MVP_DATA_TOO_LONG},
        {"answer with 9 value bytes",
         [](MorvikComCpp& e) {
             MvpReadAnswerArgs a;
             a.requesterMvuid = NODE_A;
             a.length = 9;
             return e.sendReadResponse(&a);
         },
         MVP_DATA_TOO_LONG},
        {"unknown MVUID", [](MorvikComCpp& e) { auto a = readOf(0xC8019999); return e.sendReadRequest(&a); },
         MVP_TARGET_UNKNOWN},
        {"answer without request",
         [](MorvikComCpp& e) {
             MvpWriteAnswerArgs a;
             a.requesterMvuid = NODE_A;
             a.group = 2;
             a.index = 1;
             return e.sendWriteResponse(&a);
         },
         MVP_NO_TRANSACTION},
        {"valid read", [](MorvikComCpp& e) { auto a = readOf(NODE_A); return e.sendReadRequest(&a); }, MVP_OK},
        {"valid group read", [](MorvikComCpp& e) { auto a = readOf(0); return e.sendReadRequest(&a); }, MVP_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(engine), c.expected) << c.name;
}

TEST(MvpRequests, ByGroupWithoutAnyKnownNodeGives22) {
    MorvikComCpp engine(NODE_A, nullptr);
    auto read = readOf(0);
    EXPECT_EQ(engine.sendReadRequest(&read), MVP_NO_NODE);
    auto data = writeOf(0, {1}, 8, 0, 0);
    EXPECT_EQ(engine.sendData(&data), MVP_NO_NODE);
}

TEST_F(MasterWithNode, AnAddressWhoseEntryIsNoLongerLiveGives21) {
    masterRounds(engine, 3);  // A stops confirming
    ASSERT_EQ(engine.getNodeEntry(addressA)->lifetime, 0);
    auto read = readOf(NODE_A);
    EXPECT_EQ(engine.sendReadRequest(&read), MVP_TARGET_UNKNOWN);
}

TEST_F(MasterWithNode, AFullTransactionTableGives33) {
    for (uint32_t i = 0; i < MorvikComCpp::TRANSACTION_SLOTS; ++i) {
        auto read = readOf(NODE_A, i + 1);
        ASSERT_EQ(engine.sendReadRequest(&read), MVP_OK) << i;
    }
    auto read = readOf(NODE_A, 9999);
    EXPECT_EQ(engine.sendReadRequest(&read), MVP_NO_FREE_SLOT);
    EXPECT_EQ(engine.countTransactionsInUse(), MorvikComCpp::TRANSACTION_SLOTS);
}

TEST_F(MasterWithNode, EachRequestKindLeavesAsItsFrameType) {
    struct Case {
        const char* name;
        std::function<uint32_t(MorvikComCpp&)> send;
        uint8_t type;
        uint8_t target;
        bool slotKept;
    };
    const std::vector<Case> cases = {
        {"read by MVUID", [](MorvikComCpp& e) { auto a = readOf(NODE_A); return e.sendReadRequest(&a); }, 10, 2, true},
        {"write", [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {7}); return e.sendWriteRequest(&a); }, 11, 2, true},
        {"write, no answer",
         [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {7}, 1, 0, 0); return e.sendWriteRequest(&a); }, 12, 2, false},
        {"data", [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {7}); return e.sendData(&a); }, 13, 2, true},
        {"data, no answer", [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {7}, 1, 0, 0); return e.sendData(&a); },
         14, 2, false},
        {"group read", [](MorvikComCpp& e) { auto a = readOf(0); a.targetGroup = 5; return e.sendReadRequest(&a); },
         2, 5, true},
        {"group write", [](MorvikComCpp& e) { auto a = writeOf(0, {7}); return e.sendWriteRequest(&a); }, 3, 0, true},
        {"group write, no answer",
         [](MorvikComCpp& e) { auto a = writeOf(0, {7}, 1, 0, 0); return e.sendWriteRequest(&a); }, 4, 0, false},
        {"group data", [](MorvikComCpp& e) { auto a = writeOf(0, {7}); return e.sendData(&a); }, 5, 0, true},
        {"group data, no answer", [](MorvikComCpp& e) { auto a = writeOf(0, {7}, 1, 0, 0); return e.sendData(&a); },
         6, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MvpFrame sent = sendAndTake(c.send(engine));
        EXPECT_EQ(sent.type, c.type);
        EXPECT_EQ(sent.target, c.target);
        EXPECT_EQ(sent.requester, MVP_MASTER_ADDRESS);
        EXPECT_EQ(engine.countTransactionsInUse(), c.slotKept ? 1u : 0u);
        // Clear it out: the time-out, the wait for a late answer of a by-MVUID request, then the time
        // its answer is still owed.
        for (int pass = 0; pass < 2 + static_cast<int>(MorvikComCpp::OWED_ANSWER_TIMEOUTS); ++pass) {
            for (uint16_t slot = 0; slot < MorvikComCpp::TRANSACTION_SLOTS; ++slot)
                if (engine.isTransactionInUse(slot)) engine.tickTransaction(slot, 5000);
        }
    }
}

TEST_F(MasterWithNode, IndexBytesFollowTheValueLowByteFirstAndAsFewAsNeeded) {
    struct Case {
        uint32_t index;
        uint8_t indexLength;
    };
    for (const Case c : {Case{0, 0}, Case{0xFF, 1}, Case{0x100, 2}, Case{0x12345, 3}}) {
        SCOPED_TRACE(c.index);
        auto write = writeOf(NODE_A, {0xAA, 0xBB}, c.index, 0, 0);
        const MvpFrame sent = sendAndTake(engine.sendWriteRequest(&write));
        EXPECT_EQ(sent.indexLength, c.indexLength);
        EXPECT_EQ(sent.length, 2 + c.indexLength);
        EXPECT_EQ(sent.data[0], 0xAA);
        EXPECT_EQ(sent.data[1], 0xBB);
        uint32_t index = 0;
        for (uint8_t i = 0; i < sent.indexLength; ++i) index |= uint32_t{sent.data[2 + i]} << (8 * i);
        EXPECT_EQ(index, c.index);
    }
}

// ---- Answers to own requests --------------------------------------------------------------------

TEST_F(MasterWithNode, AnswersCompleteTheirRequestWithTheRightOutcome) {
    struct Case {
        const char* name;
        std::function<uint32_t(MorvikComCpp&)> send;
        MvpFrame answer;
        Event event;
        std::vector<uint8_t> value;
        mvp_error_t error;
    };
    const std::vector<Case> cases = {
        {"read answered", [](MorvikComCpp& e) { auto a = readOf(NODE_A, 3); return e.sendReadRequest(&a); },
         answerFrame(15, 2, 0x0A, 3, {9, 8}), Event::ReadResponse, {9, 8}, 0},
        {"write answered reports the value sent",
         [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {7, 6, 5}, 0x1234); return e.sendWriteRequest(&a); },
         answerFrame(16, 2, 0x02, 0x1234, {}), Event::WriteResponse, {7, 6, 5}, 0},
        {"data answered reports the value sent",
         [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {5, 6}); return e.sendData(&a); },
         answerFrame(17, 2, 0x02, 1, {}), Event::DataResponse, {5, 6}, 0},
        {"read error-answered", [](MorvikComCpp& e) { auto a = readOf(NODE_A, 3); return e.sendReadRequest(&a); },
         answerFrame(18, 2, 0x0A, 3, {15, 0, 0, 0, 10}), Event::ReadResponse, {}, 10},
        {"write error-answered",
         [](MorvikComCpp& e) { auto a = writeOf(NODE_A, {7}); return e.sendWriteRequest(&a); },
         answerFrame(18, 2, 0x02, 1, {16, 1, 2, 3, 4}), Event::WriteResponse, {7}, 0x01020304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.records.clear();
        sendAndTake(c.send(engine));
        feed(engine, c.answer, TCP);
        const std::vector<Record> got = calls.of(c.event);
        ASSERT_EQ(got.size(), 1u);
        const MvpResponseInfo& info = got[0].response;
        EXPECT_EQ(info.responderMvuid, NODE_A);
        EXPECT_EQ(info.error, c.error);
        EXPECT_EQ(info.group, c.answer.group);
        EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.length), c.value);
        EXPECT_EQ(engine.countTransactionsInUse(), 0u);
        EXPECT_EQ(calls.count(Event::Error), 0u);
    }
}

TEST_F(MasterWithNode, ARequestWithoutAnswerTimesOutWithItsOwnGroupIndexAndValue) {
    auto write = writeOf(NODE_A, {1, 2}, 0x77, 100, 1);
    sendAndTake(engine.sendWriteRequest(&write));
    tickSlots(engine, 60);
    tickSlots(engine, 40);  // 100 ms used up, but not more
    EXPECT_EQ(calls.count(Event::WriteResponse), 0u);
    tickSlots(engine, 1);
    const std::vector<Record> got = calls.of(Event::WriteResponse);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].response.error, MVP_TIMEOUT);
    EXPECT_EQ(got[0].response.responderMvuid, NODE_A);
    EXPECT_EQ(got[0].response.group, 0x02);
    EXPECT_EQ(got[0].response.index, 0x77u);
    EXPECT_EQ(got[0].response.length, 2);
    // Its slot waits one more time-out for a late answer, then counts its answer as owed for a while,
    // then is free.
    EXPECT_EQ(engine.countTransactionsInUse(), 1u);
    tickSlots(engine, 101);
    EXPECT_EQ(engine.countTransactionsInUse(), 1u);
    tickSlots(engine, MorvikComCpp::OWED_ANSWER_TIMEOUTS * 100 + 1);
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);
    EXPECT_EQ(calls.count(Event::WriteResponse), 1u);
}

TEST_F(MasterWithNode, AnAnswerAfterItsTimeOutIsReportedAsAnError) {
    struct Case {
        MvpFrame late;
        uint32_t code;
    };
    for (const Case& c : {Case{answerFrame(15, 2, 0x0A, 3, {1}), MVP_NO_TRANSACTION},
                          Case{answerFrame(18, 2, 0x0A, 3, {15, 0, 0, 0, 10}), 10}}) {
        calls.records.clear();
        auto read = readOf(NODE_A, 3, 50);
        sendAndTake(engine.sendReadRequest(&read));
        tickSlots(engine, 51);
        ASSERT_EQ(calls.count(Event::ReadResponse), 1u);
        feed(engine, c.late, TCP);
        EXPECT_EQ(calls.values(Event::Error), std::vector<uint32_t>{c.code});
        EXPECT_EQ(calls.count(Event::ReadResponse), 1u);
    }
}

TEST_F(MasterWithNode, EqualRequestsAreSentOneAfterAnother) {
    auto read = readOf(NODE_A, 3, 1000);
    ASSERT_EQ(engine.sendReadRequest(&read), MVP_OK);
    ASSERT_EQ(engine.sendReadRequest(&read), MVP_OK);
    auto other = readOf(NODE_A, 4, 1000);
    ASSERT_EQ(engine.sendReadRequest(&other), MVP_OK);
    tickSlots(engine, 10);
    EXPECT_EQ(drain(engine, TCP).size(), 2u);  // the first of the equal pair and the other index
    tickSlots(engine, 10);
    EXPECT_TRUE(drain(engine, TCP).empty());

    feed(engine, answerFrame(15, 2, 0x0A, 3, {1}), TCP);  // the first completes
    tickSlots(engine, 10);
    const std::vector<MvpFrame> second = drain(engine, TCP);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].type, MVP_T_READ);
    EXPECT_EQ(second[0].data[0], 3);

    tickSlots(engine, 1001);  // the second (and the other) time out
    EXPECT_EQ(calls.count(Event::ReadResponse), 3u);
    tickSlots(engine, 1001);  // and their late answers are no longer waited for
    tickSlots(engine, MorvikComCpp::OWED_ANSWER_TIMEOUTS * 1000 + 1);  // nor counted as owed
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);
}

// After a time-out the device may still answer the earlier transmission. The next request of the same
// parameter goes out only once the late answer has come or one more time-out has passed, and the late
// answer completes it only when it asks the same.
TEST_F(MasterWithNode, ALateAnswerCompletesOnlyAnEqualRequest) {
    // A first request times out; a second of the same parameter is held back behind the wait for its
    // late answer. The late answer, or the second's own answer once the wait is over, ends it.
    struct Case {
        const char* name;
        bool write;
        uint8_t secondValue;        // a write's value; equal to the first's 0xA1 or not
        bool lateAnswerComes;       // within the wait for it, or lost
        bool lateAnswerCompletes;   // the held second request, without sending it
        bool ownAnswerCompletes;    // the second's own answer, once it went out
    };
    const std::vector<Case> cases = {
        {"read, late answer", false, 0, true, true, false},
        {"read, answer lost", false, 0, false, false, true},
        {"write of the same value, late answer", true, 0xA1, true, true, false},
        {"write of the same value, answer lost", true, 0xA1, false, false, true},
        {"write of another value, late answer", true, 0xB2, true, false, true},
        // The answer that comes may be the lost one's: it completes nothing, and the second waits on.
        {"write of another value, answer lost", true, 0xB2, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.records.clear();
        const Event outcome = c.write ? Event::WriteResponse : Event::ReadResponse;
        const auto send = [&](uint8_t value) {
            if (c.write) {
                auto write = writeOf(NODE_A, {value}, 3, 50);
                return engine.sendWriteRequest(&write);
            }
            auto read = readOf(NODE_A, 3, 50);
            return engine.sendReadRequest(&read);
        };
        const MvpFrame answer = c.write ? answerFrame(16, 2, 0x02, 3, {}) : answerFrame(15, 2, 0x0A, 3, {0xA1});

        sendAndTake(send(0xA1));
        tickSlots(engine, 51);
        ASSERT_EQ(calls.of(outcome).size(), 1u);
        EXPECT_EQ(calls.of(outcome)[0].response.error, MVP_TIMEOUT);

        ASSERT_EQ(send(c.secondValue), MVP_OK);
        tickSlots(engine, 10);
        EXPECT_TRUE(drain(engine, TCP).empty()) << "held back while the first may still be answered";
        if (c.lateAnswerComes) {
            feed(engine, answer, TCP);
        } else {
            tickSlots(engine, 41);  // one time-out after the first one's
            const std::vector<MvpFrame> second = drain(engine, TCP);
            ASSERT_EQ(second.size(), 1u);
            EXPECT_EQ(second[0].data[0], c.write ? c.secondValue : 3);
            feed(engine, answer, TCP);
        }
        tickSlots(engine, 0);
        if (c.lateAnswerComes && !c.lateAnswerCompletes) {
            EXPECT_EQ(calls.values(Event::Error), std::vector<uint32_t>{MVP_NO_TRANSACTION});
            const std::vector<MvpFrame> second = drain(engine, TCP);
            ASSERT_EQ(second.size(), 1u) << "the second goes out once the late answer came";
            feed(engine, answer, TCP);
            if (c.write) {
                // Its answer may be a second copy of the late one: the parameter is read back, and the
                // device holds the second's value.
                tickSlots(engine, 0);
                const std::vector<MvpFrame> readBack = drain(engine, TCP);
                ASSERT_EQ(readBack.size(), 1u);
                EXPECT_EQ(readBack[0].type, MVP_T_READ);
                feed(engine, answerFrame(15, 2, 0x02, 3, {c.secondValue}), TCP);
            }
        } else {
            // Nothing is sent again. A write answered while the first one's answer is owed has its
            // parameter read back (left unanswered here) to settle whose answer that was.
            const std::vector<MvpFrame> after = drain(engine, TCP);
            const bool readBack = c.write && !c.lateAnswerComes;
            ASSERT_EQ(after.size(), readBack ? 1u : 0u) << "nothing is sent again";
            if (readBack) {
                EXPECT_EQ(after[0].type, MVP_T_READ);
                EXPECT_EQ(after[0].group, 0x02);
                EXPECT_EQ(after[0].length, 1);
                EXPECT_EQ(after[0].data[0], 3);
            }
        }
        const bool completed = c.lateAnswerCompletes || c.ownAnswerCompletes;
        ASSERT_EQ(calls.of(outcome).size(), completed ? 2u : 1u);
        if (completed) {
            const MvpResponseInfo info = calls.of(outcome)[1].response;
            EXPECT_EQ(info.error, MVP_OK);
            const std::vector<uint8_t> expected = c.write ? std::vector<uint8_t>{c.secondValue} : std::vector<uint8_t>{0xA1};
            EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.length), expected);
        } else {
            EXPECT_EQ(calls.values(Event::Error), std::vector<uint32_t>{MVP_NO_TRANSACTION});
            tickSlots(engine, 51);
            ASSERT_EQ(calls.of(outcome).size(), 2u);
            EXPECT_EQ(calls.of(outcome)[1].response.error, MVP_TIMEOUT) << "its own answer never came";
        }
        // Whatever is still owed is forgotten in time, and so is what the engine remembers of answers.
        for (int pass = 0; pass < 2 + static_cast<int>(MorvikComCpp::OWED_ANSWER_TIMEOUTS); ++pass) tickSlots(engine, 51);
        EXPECT_EQ(engine.countTransactionsInUse(), 0u);
        engine.tick(300);
        drain(engine, TCP);
    }
}

// A device whose every answer comes long after its request: the answers that arrive count against the
// transmissions that owe them, oldest first, and complete only a request that asks what they answer.
TEST_F(MasterWithNode, AnswersMoreThanTwoTimeOutsLateCompleteNoWriteOfAnotherValue) {
    const auto write = [&](uint8_t value) {
        auto args = writeOf(NODE_A, {value}, 3, 50);
        return engine.sendWriteRequest(&args);
    };
    const MvpFrame answer = answerFrame(16, 2, 0x02, 3, {});
    const auto writeOutcomes = [&] { return calls.of(Event::WriteResponse); };

    // W1 and its re-send: the first transmission's wait runs out, so the re-send goes out.
    sendAndTake(write(0xA1));
    tickSlots(engine, 51);
    ASSERT_EQ(write(0xA1), MVP_OK);
    tickSlots(engine, 51);
    ASSERT_EQ(drain(engine, TCP).size(), 1u);
    feed(engine, answer, TCP);  // the first transmission's answer: the device holds A1 either way
    ASSERT_EQ(writeOutcomes().size(), 2u);
    EXPECT_EQ(writeOutcomes()[1].response.error, MVP_OK);

    // W2 goes out, and the parameter is read back (that answer may have been the re-send's). The
    // device answers in order: the re-send's answer comes, then those of W2 and the read-back.
    ASSERT_EQ(write(0xB2), MVP_OK);
    tickSlots(engine, 0);
    const std::vector<MvpFrame> out = drain(engine, TCP);
    ASSERT_EQ(out.size(), 2u);
    feed(engine, answer, TCP);
    EXPECT_EQ(writeOutcomes().size(), 2u) << "the re-send's answer does not complete W2";
    uint8_t held = 0xA1;
    for (const MvpFrame& sent : out) {
        if (sent.type == MVP_T_WRITE) {
            held = sent.data[0];
            feed(engine, answer, TCP);
        } else {
            ASSERT_EQ(sent.type, MVP_T_READ);
            feed(engine, answerFrame(15, 2, 0x02, 3, {held}), TCP);
        }
    }
    // W2's answer came after an answer taken for its parameter: it may be a copy of that one, and the
    // parameter is read back once more.
    tickSlots(engine, 0);
    for (const MvpFrame& sent : drain(engine, TCP)) {
        ASSERT_EQ(sent.type, MVP_T_READ);
        feed(engine, answerFrame(15, 2, 0x02, 3, {held}), TCP);
    }
    ASSERT_EQ(writeOutcomes().size(), 3u);
    EXPECT_EQ(writeOutcomes()[2].response.error, MVP_OK);
    EXPECT_EQ(writeOutcomes()[2].response.data[0], 0xB2);
    tickSlots(engine, 0);
    EXPECT_TRUE(drain(engine, TCP).empty()) << "nothing sent again";
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);
}

// A write answered while an answer of an earlier one of its parameter is owed cannot tell whose answer
// came: the owed one's, or its own if the earlier frame was lost. The parameter is read back: the
// device answers in order, so the read's answer comes after every answer to what went out before it.
TEST_F(MasterWithNode, AWriteAnswerInDoubtIsSettledByReadingTheParameterBack) {
    constexpr int ALWAYS = MorvikComCpp::READ_BACK_RETRIES + 1;
    struct Case {
        const char* name;
        bool ownAnswerFirst;         // the owed answer was real: W2's own comes before the read-back's
        uint8_t read;                // the read-back's answer: the value the device holds
        // expected
        size_t w2Transmissions;
        int copies = 1;              // of the answer that came for W2: two when the wire doubled it
        int refusals = 0;            // the read-back refused this often before it is answered
    };
    const std::vector<Case> cases = {
        {"the owed answer was lost, the device holds W2's value", false, 0xB2, 1},
        {"the owed answer came, then W2's own", true, 0xB2, 1},
        {"W2's frame was lost: the device still holds W1's value", false, 0xA1, 2},
        // The second copy cannot be told from W2's own answer: the read-back still settles it.
        {"W2's frame was lost and W1's late answer came twice", false, 0xA1, 2, 2},
        // A refused read settles nothing: it is read again rather than W2 sent again (which could reach
        // the device twice); refused every time, W2 goes out again.
        {"the read-back refused once", false, 0xA1, 2, 1, 1},
        {"the read-back refused once, the device holds W2's value", false, 0xB2, 1, 1, 1},
        {"the read-back refused every time", false, 0, 2, 1, ALWAYS},
    };
    const MvpFrame writeAnswer = answerFrame(16, 2, 0x02, 3, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.records.clear();
        // W1 times out, and its wait for a late answer runs out: its answer is owed.
        auto w1 = writeOf(NODE_A, {0xA1}, 3, 50);
        sendAndTake(engine.sendWriteRequest(&w1));
        tickSlots(engine, 51);
        tickSlots(engine, 51);
        ASSERT_EQ(engine.countTransactionsInUse(), 1u);

        auto w2 = writeOf(NODE_A, {0xB2}, 3, 50);
        sendAndTake(engine.sendWriteRequest(&w2));
        for (int copy = 0; copy < c.copies; ++copy) {  // the owed one's, or W2's; copies in one turn
            MvpFrame frame = writeAnswer;
            ASSERT_EQ(engine.receiveFrame(frame, TCP), MVP_OK);
        }
        engine.processReceived();
        EXPECT_TRUE(calls.of(Event::WriteResponse).size() == 1u) << "W2 is not done on it";
        tickSlots(engine, 0);
        std::vector<MvpFrame> out = drain(engine, TCP);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type, MVP_T_READ);
        if (c.ownAnswerFirst) feed(engine, writeAnswer, TCP);
        for (int refused = 0; refused < c.refusals; ++refused) {
            feed(engine, answerFrame(18, 2, 0x02, 3, {15, 0, 0, 0, 10}), TCP);
            tickSlots(engine, 0);
            out = drain(engine, TCP);
            if (refused + 1 == ALWAYS) break;
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].type, MVP_T_READ) << "read again";
        }
        if (c.refusals < ALWAYS) {
            feed(engine, answerFrame(15, 2, 0x02, 3, {c.read}), TCP);
            tickSlots(engine, 0);
            out = drain(engine, TCP);
        }
        ASSERT_EQ(out.size(), c.w2Transmissions - 1);
        if (!out.empty()) {
            EXPECT_EQ(out[0].type, MVP_T_WRITE);
            EXPECT_EQ(out[0].data[0], 0xB2);
            feed(engine, writeAnswer, TCP);  // nothing is owed now: this answer is W2's
        }
        const std::vector<Record> outcomes = calls.of(Event::WriteResponse);
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[1].response.error, MVP_OK);
        EXPECT_EQ(outcomes[1].response.data[0], 0xB2);
        EXPECT_EQ(calls.count(Event::ReadResponse), 0u) << "the read-back is the engine's own";
        EXPECT_EQ(engine.countTransactionsInUse(), 0u) << "no debt is left to pass on";
        tickSlots(engine, 51);
        EXPECT_TRUE(drain(engine, TCP).empty());
        engine.tick(300);  // what it remembers of the answers runs out
        drain(engine, TCP);
    }
}

// W1 is answered, and the wire doubles that answer: its second copy comes turns later, while W2 of
// another value is in flight. A write's answer carries no value, so the copy cannot be told from W2's
// own: W2 is not done on it; reading the parameter back settles it. Beside it the cases where nothing is
// in doubt: W2 asks W1's value and nothing else went out meanwhile (the device took it either way), W2
// writes a clock the device runs on (no read-back could tell, and its answer nearly always is its own),
// or W1's answer came longer ago than a late answer is waited for. W2 asking W1's value after another
// value went out unanswered is in doubt: the device may hold that one.
TEST_F(MasterWithNode, AWriteAnswerThatMayBeAnEarlierAnswersLaterCopyIsSettledByReadingBack) {
    struct Case {
        const char* name;
        uint8_t w2Value;
        uint32_t sinceW1Ms;    // from W1's answer to W2's send
        bool w2FrameLost;      // the answer that comes is the copy: the device still holds W1's value
        // expected
        bool doneAtOnce;       // W2 done on the answer that comes, without a read-back
        size_t w2Transmissions;
        bool otherBetween = false;  // a write of 0xC3 without answer goes out between W1 and W2
        bool clock = false;         // W2 writes a value the device changes by itself
    };
    const std::vector<Case> cases = {
        {"W2's frame lost, the copy comes", 0xB2, 100, true, false, 2},
        {"W2's own answer comes", 0xB2, 100, false, false, 1},
        {"W2 asks W1's value", 0xA1, 100, true, true, 1},
        {"W2 asks W1's value after another went out", 0xA1, 100, true, false, 2, true},
        {"W2 writes a clock", 0xB2, 100, false, true, 1, false, true},
        {"W1's answer came long before", 0xB2, 5 * 50 + 10, false, true, 1},
    };
    const MvpFrame writeAnswer = answerFrame(16, 2, 0x02, 3, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.records.clear();
        auto w1 = writeOf(NODE_A, {0xA1}, 3, 50);
        sendAndTake(engine.sendWriteRequest(&w1));
        feed(engine, writeAnswer, TCP);
        ASSERT_EQ(calls.of(Event::WriteResponse).size(), 1u);
        for (uint32_t ms = 0; ms < c.sinceW1Ms; ms += 10) engine.tick(10);  // no request is due meanwhile
        drain(engine, TCP);
        if (c.otherBetween) {
            auto other = writeOf(NODE_A, {0xC3}, 3, 0, 0);
            sendAndTake(engine.sendWriteRequest(&other));
        }

        auto w2 = writeOf(NODE_A, {c.w2Value}, 3, 50);
        w2.changesByItself = c.clock ? 1 : 0;
        sendAndTake(engine.sendWriteRequest(&w2));
        feed(engine, writeAnswer, TCP);  // the copy of W1's answer, or W2's own
        EXPECT_EQ(calls.of(Event::WriteResponse).size(), c.doneAtOnce ? 2u : 1u);
        tickSlots(engine, 0);
        std::vector<MvpFrame> out = drain(engine, TCP);
        if (!c.doneAtOnce) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].type, MVP_T_READ);
            const uint8_t before = c.otherBetween ? 0xC3 : 0xA1;
            feed(engine, answerFrame(15, 2, 0x02, 3, {c.w2FrameLost ? before : c.w2Value}), TCP);
            tickSlots(engine, 0);
            out = drain(engine, TCP);
            ASSERT_EQ(out.size(), c.w2Transmissions - 1);
            if (!out.empty()) {
                EXPECT_EQ(out[0].type, MVP_T_WRITE);
                EXPECT_EQ(out[0].data[0], c.w2Value);
                feed(engine, writeAnswer, TCP);
            }
        } else {
            EXPECT_TRUE(out.empty());
        }
        const std::vector<Record> outcomes = calls.of(Event::WriteResponse);
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[1].response.error, MVP_OK);
        EXPECT_EQ(outcomes[1].response.data[0], c.w2Value);
        EXPECT_EQ(calls.count(Event::ReadResponse), 0u) << "the read-back is the engine's own";
        EXPECT_EQ(engine.countTransactionsInUse(), 0u);
        engine.tick(300);  // what it remembers runs out
        drain(engine, TCP);
    }
}

// W2's answer is in doubt (it may be a later copy of W1's), and the read-back that is to settle it is
// lost: W2 does not time out and go out again (it could reach the device twice), the parameter is read
// once more. Lost again, W2 is done on the answer it had, as it nearly always is its own; that answer's
// own may still come, and completes no later write.
TEST_F(MasterWithNode, AWriteWhoseReadBackIsLostIsNotSentAgain) {
    struct Case {
        const char* name;
        int readBacksLost;
    };
    const MvpFrame writeAnswer = answerFrame(16, 2, 0x02, 3, {});
    for (const Case c : {Case{"the first read-back lost", 1}, Case{"both read-backs lost", 2}}) {
        SCOPED_TRACE(c.name);
        calls.records.clear();
        auto w1 = writeOf(NODE_A, {0xA1}, 3, 50);
        sendAndTake(engine.sendWriteRequest(&w1));
        feed(engine, writeAnswer, TCP);
        auto w2 = writeOf(NODE_A, {0xB2}, 3, 50);
        sendAndTake(engine.sendWriteRequest(&w2));
        feed(engine, writeAnswer, TCP);  // W2's own, or a copy of W1's
        size_t w2Sends = 1;
        size_t reads = 0;
        for (int pass = 0; pass < 20 && calls.of(Event::WriteResponse).size() < 2; ++pass) {
            tickSlots(engine, 10);
            for (const MvpFrame& sent : drain(engine, TCP)) {
                if (sent.type == MVP_T_WRITE) ++w2Sends;
                if (sent.type != MVP_T_READ) continue;
                if (++reads > static_cast<size_t>(c.readBacksLost)) feed(engine, answerFrame(15, 2, 0x02, 3, {0xB2}), TCP);
            }
        }
        const std::vector<Record> outcomes = calls.of(Event::WriteResponse);
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[1].response.error, MVP_OK);
        EXPECT_EQ(outcomes[1].response.data[0], 0xB2);
        EXPECT_EQ(w2Sends, 1u) << "W2 is not sent again";
        EXPECT_EQ(reads, 2u);

        if (c.readBacksLost == 2) {
            // W3's frame is lost, and W2's own answer comes after all: it does not complete W3.
            auto w3 = writeOf(NODE_A, {0xC3}, 3, 50);
            sendAndTake(engine.sendWriteRequest(&w3));
            feed(engine, writeAnswer, TCP);
            EXPECT_EQ(calls.of(Event::WriteResponse).size(), 2u) << "W3 is not done on W2's answer";
            for (int pass = 0; pass < 40 && calls.of(Event::WriteResponse).size() < 3; ++pass) {
                tickSlots(engine, 10);
                for (const MvpFrame& sent : drain(engine, TCP)) {
                    ASSERT_EQ(sent.type, MVP_T_READ);
                    feed(engine, answerFrame(15, 2, 0x02, 3, {0xB2}), TCP);  // the device still holds W2's value
                }
            }
            ASSERT_EQ(calls.of(Event::WriteResponse).size(), 3u);
            EXPECT_EQ(calls.of(Event::WriteResponse)[2].response.error, MVP_TIMEOUT) << "its owner sends it again";
        }
        for (int pass = 0; pass < 2 + static_cast<int>(MorvikComCpp::OWED_ANSWER_TIMEOUTS); ++pass) tickSlots(engine, 51);
        drain(engine, TCP);
        EXPECT_EQ(engine.countTransactionsInUse(), 0u);
        engine.tick(300);  // what it remembers of the answers runs out
        drain(engine, TCP);
    }
}

// Values of one parameter reach the device in the order they were asked, whichever engine slot each
// holds. W2 is in doubt (its answer was taken for W1's owed one) and W3 waits behind it in a lower slot;
// the read-back finds the device still holding W1's value, so W2 goes out again: before W3, or the
// device would end up holding W2's older value. Beside it, W2's value read back: W3 simply follows.
TEST_F(MasterWithNode, AWriteSentAgainAfterItsReadBackGoesBeforeANewerValueInALowerSlot) {
    for (const uint8_t readBack : {uint8_t{0xB2}, uint8_t{0xA1}}) {
        SCOPED_TRACE(static_cast<int>(readBack));
        calls.records.clear();
        const MvpFrame writeAnswer = answerFrame(16, 2, 0x02, 3, {});
        auto w1 = writeOf(NODE_A, {0xA1}, 3, 50);
        sendAndTake(engine.sendWriteRequest(&w1));
        tickSlots(engine, 51);
        tickSlots(engine, 51);  // W1's answer owed
        // A write of another parameter without answer holds the slot after W1's until W2 has one.
        auto other = writeOf(NODE_A, {1}, 4, 0, 0);
        ASSERT_EQ(engine.sendWriteRequest(&other), MVP_OK);
        auto w2 = writeOf(NODE_A, {0xB2}, 3, 50);
        ASSERT_EQ(engine.sendWriteRequest(&w2), MVP_OK);
        tickSlots(engine, 0);
        ASSERT_EQ(drain(engine, TCP).size(), 2u);
        auto w3 = writeOf(NODE_A, {0xC3}, 3, 50);
        ASSERT_EQ(engine.sendWriteRequest(&w3), MVP_OK);
        feed(engine, writeAnswer, TCP);  // W1's owed answer, or W2's
        tickSlots(engine, 0);
        std::vector<MvpFrame> out = drain(engine, TCP);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].type, MVP_T_READ) << "W3 waits behind W2";

        std::vector<uint8_t> taken;  // the values the device takes, in order
        uint8_t held = readBack;
        feed(engine, answerFrame(15, 2, 0x02, 3, {held}), TCP);
        for (int turn = 0; turn < 5; ++turn) {
            tickSlots(engine, 0);
            for (const MvpFrame& sent : drain(engine, TCP)) {
                if (sent.type == MVP_T_READ) {
                    // W3 answered right after W2: its answer may be a copy of W2's, and is read back.
                    feed(engine, answerFrame(15, 2, 0x02, 3, {held}), TCP);
                    continue;
                }
                ASSERT_EQ(sent.type, MVP_T_WRITE);
                held = sent.data[0];
                taken.push_back(held);
                feed(engine, writeAnswer, TCP);
            }
        }
        const std::vector<uint8_t> expected =
            readBack == 0xA1 ? std::vector<uint8_t>{0xB2, 0xC3} : std::vector<uint8_t>{0xC3};
        EXPECT_EQ(taken, expected) << "in the order asked";
        EXPECT_EQ(held, 0xC3);
        const std::vector<Record> outcomes = calls.of(Event::WriteResponse);
        ASSERT_EQ(outcomes.size(), 3u);
        EXPECT_EQ(outcomes[1].response.data[0], 0xB2);
        EXPECT_EQ(outcomes[2].response.data[0], 0xC3);
        EXPECT_EQ(engine.countTransactionsInUse(), 0u);
        engine.tick(300);  // what it remembers of the answers runs out
        drain(engine, TCP);
    }
}

// A write's frame and then the read-back that was to settle its debt are lost; the device answers
// everything else at once, in order. The lost read-back's debt takes the next read-back's answer, so
// that one times out too; owing afresh, it would take the one after in turn, and the writes in doubt
// would hold one another back for as long as they came. It owes only for the debt it stood in for:
// the chain ends within the first debt's time, and no write is done with a value the device does not hold.
TEST_F(MasterWithNode, AReadBackWhoseAnswerADebtTookOwesOnlyForThatDebtsTime) {
    constexpr uint32_t TIMEOUT_MS = 500;
    uint8_t held = 0;        // the device's value of the parameter
    uint8_t next = 1;        // the next value written, one write at a time like a client's queue
    bool writing = false;
    uint32_t frames = 0;     // frames sent: the first write and the first read-back are lost
    uint32_t lostReadBacks = 0;
    uint32_t readBacks = 0;
    uint32_t lastUnsettledMs = 0;  // the last time a write timed out or a debt was left
    for (uint32_t ms = 0; ms < 20000; ms += 10) {
        if (!writing && ms % 200 == 0) {
            auto write = writeOf(NODE_A, {next++}, 3, TIMEOUT_MS);
            ASSERT_EQ(engine.sendWriteRequest(&write), MVP_OK);
            writing = true;
        }
        tickSlots(engine, 10);
        for (const MvpFrame& sent : drain(engine, TCP)) {
            ++frames;
            if (sent.type == MVP_T_READ) ++readBacks;
            if (frames == 1) continue;  // the first write's frame
            if (sent.type == MVP_T_READ && lostReadBacks == 0) {
                ++lostReadBacks;
                continue;
            }
            if (sent.type == MVP_T_WRITE) {
                held = sent.data[0];
                feed(engine, answerFrame(16, addressA, 0x02, 3, {}), TCP);
            } else {
                feed(engine, answerFrame(15, addressA, 0x02, 3, {held}), TCP);
            }
        }
        for (const Record& done : calls.of(Event::WriteResponse)) {
            if (done.response.error == MVP_OK)
                EXPECT_EQ(done.response.data[0], held) << "done at " << ms << " ms with a value not held";
            else
                lastUnsettledMs = ms;
            writing = false;
        }
        calls.records.clear();
        if (engine.countTransactionsInState(MVP_TR_ANSWER_OWED) != 0) lastUnsettledMs = ms;
    }
    ASSERT_EQ(lostReadBacks, 1u) << "the chain starts with a lost read-back";
    EXPECT_GE(readBacks, 2u) << "the next read-back's answer was taken for the lost one's";
    // The first write times out and waits for its late answer (2 time-outs); the read-back goes out
    // then and is lost (2 more), and its debt lasts 3 time-outs: nothing is in doubt after that.
    EXPECT_LE(lastUnsettledMs, 7 * TIMEOUT_MS + 200);
    EXPECT_GE(next, 20) << "writes went on once it ended";
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);
}

// A node that restarted answers nothing it was asked before: the answers owed by it, and the read-back
// that was to settle them, are forgotten, and the next write's answer is its own.
TEST_F(MasterWithNode, ARestartedNodesDebtsAreForgotten) {
    const MvpFrame writeAnswer = answerFrame(16, 2, 0x02, 3, {});
    auto w1 = writeOf(NODE_A, {0xA1}, 3, 50);
    sendAndTake(engine.sendWriteRequest(&w1));
    tickSlots(engine, 51);
    tickSlots(engine, 51);  // W1's answer owed
    auto w2 = writeOf(NODE_A, {0xB2}, 3, 50);
    sendAndTake(engine.sendWriteRequest(&w2));
    feed(engine, writeAnswer, TCP);
    tickSlots(engine, 0);
    ASSERT_EQ(drain(engine, TCP).size(), 1u) << "the read-back";
    ASSERT_EQ(engine.countTransactionsInUse(), 2u) << "W2 and the read-back";
    calls.records.clear();

    feed(engine, addressRequestFrame(NODE_A, MVP_NO_ADDRESS, engine.getGeneration()), TCP);
    ASSERT_EQ(calls.values(Event::Readdressed), std::vector<uint32_t>{NODE_A});
    const std::vector<Record> ended = calls.of(Event::WriteResponse);
    ASSERT_EQ(ended.size(), 1u) << "W2, in flight";
    EXPECT_EQ(ended[0].response.error, MVP_TIMEOUT);
    EXPECT_EQ(calls.count(Event::ReadResponse), 0u);
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);

    drainAll(engine);
    auto w3 = writeOf(NODE_A, {0xC3}, 3, 50);
    sendAndTake(engine.sendWriteRequest(&w3));
    feed(engine, writeAnswer, TCP);
    const std::vector<Record> done = calls.of(Event::WriteResponse);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].response.error, MVP_OK);
    EXPECT_EQ(done[1].response.data[0], 0xC3);
    tickSlots(engine, 0);
    EXPECT_TRUE(drain(engine, TCP).empty()) << "nothing in doubt, nothing read back";
}

// A device that answers at once, and one frame lost on the way: the write it hit is sent again after
// its time-out and the wait for a late answer; each write after it goes out once and is done on its
// answer, with the value the device holds.
TEST_F(MasterWithNode, OneLostFrameCostsTheWriteItHitOneRoundAndNothingAfter) {
    struct Case {
        const char* name;
        bool requestLost;  // else only the answer is lost
    };
    for (const Case c : {Case{"request lost", true}, Case{"answer lost", false}}) {
        SCOPED_TRACE(c.name);
        calls.records.clear();
        uint8_t held = 0;
        int toLose = 1;
        size_t writesSent = 0;
        // One turn of 10 ms; node A answers what went out, in order.
        const auto turn = [&] {
            tickSlots(engine, 10);
            for (const MvpFrame& sent : drain(engine, TCP)) {
                const bool write = sent.type == MVP_T_WRITE;
                writesSent += write ? 1 : 0;
                if (toLose > 0 && c.requestLost) {
                    --toLose;
                    continue;
                }
                if (write) held = sent.data[0];
                const MvpFrame reply = write ? answerFrame(16, 2, 0x02, 3, {}) : answerFrame(15, 2, 0x02, 3, {held});
                if (toLose > 0) {
                    --toLose;
                    continue;
                }
                feed(engine, reply, TCP);
            }
        };
        // A write as the device layer makes it: sent again after each time-out until done. Returns the
        // simulated time it took.
        const auto writeUntilDone = [&](uint8_t value) {
            size_t seen = calls.count(Event::WriteResponse);
            auto args = writeOf(NODE_A, {value}, 3, 3000);
            EXPECT_EQ(engine.sendWriteRequest(&args), MVP_OK);
            uint32_t ms = 0;
            for (; ms < 60000; ms += 10) {
                turn();
                const std::vector<Record> outcomes = calls.of(Event::WriteResponse);
                if (outcomes.size() == seen) continue;
                if (outcomes.back().response.error == MVP_OK) break;
                seen = outcomes.size();
                EXPECT_EQ(engine.sendWriteRequest(&args), MVP_OK);
            }
            EXPECT_EQ(calls.of(Event::WriteResponse).back().response.data[0], value);
            EXPECT_EQ(held, value) << "done only once the device holds it";
            return ms;
        };

        EXPECT_LE(writeUntilDone(0xA1), 3000u + 3000u + 20u) << "the time-out and the wait for a late answer";
        EXPECT_EQ(writesSent, 2u);
        for (const uint8_t value : {0xB2, 0xC3, 0xD4, 0xE5}) {
            SCOPED_TRACE(value);
            writesSent = 0;
            EXPECT_LE(writeUntilDone(value), 20u);
            EXPECT_EQ(writesSent, 1u);
        }
        EXPECT_EQ(engine.countTransactionsInUse(), 0u) << "nothing left owed";
    }
}

// A read's answer lost, the parameter then read every 2 s (as a proxy refreshes it), node A answering
// everything at once and in order: the debt the lost answer leaves is passed from read to read, as
// either answer may be the owed one, but it stands for that one answer and ends with its time (15 s
// from the lost send); an answer to anything sent after it ends it at once.
TEST_F(MasterWithNode, AReadAnswerOwedAfterALostFrameEndsInItsTimeOrOnALaterAnswer) {
    struct Case {
        const char* name;
        bool otherWrite;  // a write of another parameter goes out at 7 s and is answered
        uint32_t owedUntilMs;  // a debt may be left until then, none after
    };
    for (const Case c : {Case{"only that parameter asked", false, 15000 + 20},
                         Case{"another parameter answered after it", true, 7000 + 20}}) {
        SCOPED_TRACE(c.name);
        calls.records.clear();
        bool lose = true;
        uint32_t lastOwedMs = 0;
        for (uint32_t ms = 0; ms < 40000; ms += 10) {
            if (ms % 2000 == 0) {
                auto read = readOf(NODE_A, 3, 3000);
                EXPECT_EQ(engine.sendReadRequest(&read), MVP_OK);
            }
            if (c.otherWrite && ms == 7000) {
                auto write = writeOf(NODE_A, {9}, 1, 3000);
                EXPECT_EQ(engine.sendWriteRequest(&write), MVP_OK);
            }
            tickSlots(engine, 10);
            for (const MvpFrame& sent : drain(engine, TCP)) {
                if (std::exchange(lose, false)) continue;
                feed(engine,
                     sent.type == MVP_T_WRITE ? answerFrame(16, addressA, 0x02, 1, {})
                                              : answerFrame(15, addressA, 0x0A, 3, {0x42}),
                     TCP);
            }
            if (engine.countTransactionsInState(MVP_TR_ANSWER_OWED) != 0) lastOwedMs = ms;
        }
        EXPECT_GT(lastOwedMs, 6000u) << "the lost answer was owed";
        EXPECT_LE(lastOwedMs, c.owedUntilMs);
        // The reads themselves: the first times out, every other one is answered.
        const std::vector<Record> reads = calls.of(Event::ReadResponse);
        ASSERT_EQ(reads.size(), 20u);
        EXPECT_EQ(reads.front().response.error, MVP_TIMEOUT);
        for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].response.error, MVP_OK) << i;
        tickSlots(engine, 10);
        EXPECT_EQ(engine.countTransactionsInUse(), 0u);
    }
}

TEST_F(MasterWithNode, RequestsHeldBackBehindASilentNodeTimeOutUnsentAndFreeTheirSlots) {
    // One equal write every 500 ms to a node that never answers, for 90 s.
    uint32_t mostInUse = 0;
    uint32_t refused = 0;
    for (uint32_t ms = 0; ms < 90000; ms += 10) {
        if (ms % 500 == 0) {
            auto write = writeOf(NODE_A, {7}, 1, 3000);
            refused += engine.sendWriteRequest(&write) != MVP_OK ? 1 : 0;
        }
        tickSlots(engine, 10);
        drain(engine, TCP);
        mostInUse = std::max(mostInUse, engine.countTransactionsInUse());
    }
    EXPECT_EQ(refused, 0u);
    // A request waits at most through one wait for a late answer and one answer time-out: what
    // arrives in those 6 s, the one in flight or waiting for its late answer, and the answers still
    // owed (equal transmissions count in one slot).
    EXPECT_LE(mostInUse, 2u * 3000 / 500 + 3);
    const std::vector<Record> outcomes = calls.of(Event::WriteResponse);
    EXPECT_GE(outcomes.size(), 180u - 2 * 3000 / 500);
    for (const Record& outcome : outcomes) EXPECT_EQ(outcome.response.error, MVP_TIMEOUT);
}

// ---- Requests of other nodes --------------------------------------------------------------------

TEST_F(MasterWithNode, RequestsFromANodeAreDeliveredAndAnsweredWithTheMatchingType) {
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t target;
        AnswerMode mode;
        Event delivered;
        int answerType;  // -1: nothing goes back
        uint8_t answeredType;
    };
    const std::vector<Case> cases = {
        {"read", 10, 1, AnswerMode::Value, Event::ReadRequest, 15, 0},
        {"group read", 2, 0, AnswerMode::Value, Event::ReadRequest, 7, 0},
        {"read refused", 10, 1, AnswerMode::Error, Event::ReadRequest, 18, 15},
        {"group read refused", 2, 0, AnswerMode::Error, Event::ReadRequest, 18, 7},
        {"write", 11, 1, AnswerMode::Value, Event::WriteRequest, 16, 0},
        {"group write", 3, 0, AnswerMode::Value, Event::WriteRequest, 8, 0},
        {"group write refused", 3, 0, AnswerMode::Error, Event::WriteRequest, 18, 8},
        {"write without answer", 12, 1, AnswerMode::Value, Event::WriteRequest, -1, 0},
        {"group write without answer", 4, 0, AnswerMode::Value, Event::WriteRequest, -1, 0},
        {"data without answer", 14, 1, AnswerMode::Value, Event::DataReceived, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.records.clear();
        calls.answerMode = c.mode;
        MvpFrame request;
        request.type = c.type;
        request.requester = addressA;
        request.target = c.target;
        request.group = 0x0A;
        request.data[0] = 0x42;  // value byte, then index 0x0203
        request.data[1] = 0x03;
        request.data[2] = 0x02;
        request.length = 3;
        request.indexLength = 2;
        feed(engine, request, TCP);

        const std::vector<Record> delivered = calls.of(c.delivered);
        ASSERT_EQ(delivered.size(), 1u);
        if (c.delivered == Event::ReadRequest) {
            EXPECT_EQ(delivered[0].read.requesterMvuid, NODE_A);
            EXPECT_EQ(delivered[0].read.index, 0x0203u);
        } else {
            EXPECT_EQ(delivered[0].write.requesterMvuid, NODE_A);
            EXPECT_EQ(delivered[0].write.index, 0x0203u);
            EXPECT_EQ(delivered[0].write.length, 1);
            EXPECT_EQ(delivered[0].write.data[0], 0x42);
            EXPECT_EQ(delivered[0].write.answerExpected, c.answerType < 0 ? 0 : 1);
        }
        const std::vector<MvpFrame> out = drain(engine, TCP);
        if (c.answerType < 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        EXPECT_EQ(calls.lastAnswerResult, MVP_OK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type, c.answerType);
        EXPECT_EQ(out[0].requester, addressA);
        EXPECT_EQ(out[0].target, MVP_MASTER_ADDRESS);
        if (c.answerType == MVP_T_ERROR_ANSWER) {
            EXPECT_EQ(out[0].data[0], c.answeredType);
            EXPECT_EQ(mvp_be::read32(&out[0].data[1]), 10u);
        }
        EXPECT_EQ(engine.countTransactionsInUse(), 0u);
    }
}

TEST_F(MasterWithNode, AnUnansweredRequestOfANodeExpiresWithError20) {
    calls.answerMode = AnswerMode::None;
    calls.openMs = 100;
    MvpFrame request;
    request.type = MVP_T_READ;
    request.requester = addressA;
    request.target = MVP_MASTER_ADDRESS;
    feed(engine, request, TCP);
    ASSERT_EQ(calls.count(Event::ReadRequest), 1u);
    tickSlots(engine, 100);
    EXPECT_EQ(calls.count(Event::Error), 0u);
    tickSlots(engine, 1);
    EXPECT_EQ(calls.values(Event::Error), std::vector<uint32_t>{MVP_TIMEOUT});
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);
}

TEST_F(MasterWithNode, AnEchoOfAnOwnRequestIsNotTakenForItsAnswer) {
    auto read = readOf(0, 3, 1000);
    const MvpFrame sent = sendAndTake(engine.sendReadRequest(&read));
    feed(engine, sent, TCP);  // a loop brings it back
    EXPECT_EQ(calls.count(Event::ReadResponse), 0u);
    EXPECT_EQ(calls.count(Event::ReadRequest), 0u);
    EXPECT_EQ(engine.countTransactionsInUse(), 1u);
}

TEST_F(MasterWithNode, ErrorFramesOfThePortInterfaceCarryTheCodeBigEndian) {
    MvpFrame received;
    received.type = MVP_T_READ;
    received.requester = addressA;
    received.target = MVP_MASTER_ADDRESS;
    received.group = 0x0A;
    received.index = 0x0203;
    received.indexLength = 2;
    engine.sendErrorResponse(received, 0x11223344, 1u << TCP);
    engine.sendErrorResponseTo(NODE_A, 7, 1u << TCP);
    engine.sendErrorToMaster(8, 1u << TCP);
    const std::vector<MvpFrame> out = drain(engine, TCP);
    ASSERT_EQ(out.size(), 3u);
    for (const MvpFrame& f : out) EXPECT_EQ(f.type, MVP_T_ERROR_ANSWER);
    EXPECT_EQ(out[0].data[0], MVP_T_READ);
    EXPECT_EQ(mvp_be::read32(&out[0].data[1]), 0x11223344u);
    EXPECT_EQ(out[0].length, 7);
    EXPECT_EQ(out[0].data[5], 0x03);
    EXPECT_EQ(out[0].data[6], 0x02);
    EXPECT_EQ(out[1].requester, addressA);
    EXPECT_EQ(out[1].target, MVP_MASTER_ADDRESS);
    EXPECT_EQ(mvp_be::read32(&out[1].data[1]), 7u);
    EXPECT_EQ(out[2].requester, MVP_MASTER_ADDRESS);
    EXPECT_EQ(calls.count(Event::FrameSend), 3u);
}

// ---- By-group frames and port liveness ----------------------------------------------------------

TEST_F(MasterWithNode, ByGroupFramesFromAPortThatIsNotLiveAreNeitherHandledNorRelayed) {
    ASSERT_EQ(joinByHand(engine, NODE_B, 0), 3);  // ports 0 and 8 are live now
    ASSERT_EQ(engine.getLivePortMask(), (1u << 0) | (1u << TCP));
    calls.records.clear();

    MvpFrame groupWrite;
    groupWrite.type = MVP_T_GROUP_WRITE_NA;
    groupWrite.requester = addressA;
    groupWrite.target = 0;
    groupWrite.data[0] = 1;
    groupWrite.length = 1;

    feed(engine, groupWrite, 5);
    EXPECT_EQ(calls.count(Event::WriteRequest), 0u);
    for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) EXPECT_TRUE(drain(engine, port).empty()) << int(port);

    feed(engine, groupWrite, TCP);
    EXPECT_EQ(calls.count(Event::WriteRequest), 1u);
    EXPECT_EQ(drain(engine, 0).size(), 1u);  // relayed to the other live port only
    EXPECT_TRUE(drain(engine, TCP).empty());
    EXPECT_TRUE(drain(engine, 5).empty());
}

TEST_F(MasterWithNode, GroupMembershipDecidesWhichGroupAddressesAreHandled) {
    engine.groupMembershipMask = 0x0005;  // groups 1 and 3
    struct Case {
        uint8_t target;
        bool handled;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, true}, Case{16, false},
                         Case{17, false}, Case{200, false}}) {
        calls.records.clear();
        MvpFrame groupWrite;
        groupWrite.type = MVP_T_GROUP_WRITE_NA;
        groupWrite.requester = addressA;
        groupWrite.target = c.target;
        feed(engine, groupWrite, TCP);
        EXPECT_EQ(calls.count(Event::WriteRequest), c.handled ? 1u : 0u) << int(c.target);
    }
}

// ---- Bad input from the network -----------------------------------------------------------------

MvpFrame frameOf(uint8_t type, uint8_t requester, uint8_t target, uint8_t length, uint8_t indexLength,
                 uint8_t group = 0x0A) {
    MvpFrame f;
    f.type = type;
    f.requester = requester;
    f.target = target;
    f.group = group;
    for (uint8_t i = 0; i < MVP_MAX_DATA; ++i) f.data[i] = static_cast<uint8_t>(0xF0 + i);
    f.length = length;
    f.indexLength = indexLength;
    return f;
}

struct MalformedCase {
    const char* name;
    MvpFrame frame;
    std::vector<uint32_t> errors;  // onError codes expected
};

std::vector<MalformedCase> malformedCases(uint8_t own, uint8_t other) {
    MvpFrame shortAnnounce = announceFrame(0x01010001, 9);
    shortAnnounce.length = 7;
    MvpFrame shortRequest = addressRequestFrame(0xC8017777, MVP_NO_ADDRESS, 1);
    shortRequest.length = 5;
    MvpFrame shortAssignment = assignmentFrame(0xC8017777, 9, 1);
    shortAssignment.length = 5;
    MvpFrame longAnnounce = announceFrame(0x01010001, 9);
    longAnnounce.length = 200;
    MvpFrame wideAddress = addressRequestFrame(0xC8017777, 200, 1);
    MvpFrame subType0 = announceFrame(0x01010001, 9);
    subType0.group = 0;
    MvpFrame subType5 = announceFrame(0x01010001, 9);
    subType5.group = 5;
    return {
        {"read with length 9", frameOf(MVP_T_READ, other, own, 9, 0), {}},
        {"read with length 255", frameOf(MVP_T_READ, other, own, 255, 3), {}},
        {"write with index length 4", frameOf(MVP_T_WRITE, other, own, 8, 4), {}},
        {"write with index length 255", frameOf(MVP_T_WRITE, other, own, 8, 255), {}},
        {"index longer than the frame", frameOf(MVP_T_WRITE, other, own, 2, 3), {}},
        {"answer with index longer than the frame", frameOf(MVP_T_READ_ANSWER, own, other, 1, 2), {}},
        {"error answer with 4 bytes", frameOf(MVP_T_ERROR_ANSWER, own, other, 4, 0), {}},
        {"error answer, code cut by the index", frameOf(MVP_T_ERROR_ANSWER, own, other, 6, 2), {}},
        {"type 1", frameOf(1, other, own, 2, 0), {}},
        {"type 19", frameOf(19, other, own, 2, 0), {}},
        {"type 31", frameOf(31, other, own, 2, 0), {}},
        {"type 200", frameOf(200, other, own, 8, 0), {}},
        {"group frame to group 200", frameOf(MVP_T_GROUP_WRITE_NA, other, 200, 1, 0), {}},
        {"answer for address 200", frameOf(MVP_T_READ_ANSWER, 200, other, 0, 0), {}},
        {"management with length 200", longAnnounce, {}},
        {"announce with 7 data bytes", shortAnnounce, {}},
        {"address request with 5 data bytes", shortRequest, {}},
        {"assignment with 5 data bytes", shortAssignment, {}},
        {"address request from address 200", wideAddress, {}},
        {"management sub-type 0", subType0, {MVP_BAD_SUBTYPE}},
        {"management sub-type 5", subType5, {MVP_BAD_SUBTYPE}},
    };
}

// Whatever arrives, the engine reads and writes only inside its tables (the sanitizer build checks
// the bounds); these frames must also leave no trace but the expected error reports.
void expectNoTrace(TestNode& node, uint8_t own, uint8_t other, uint8_t port) {
    MorvikComCpp& engine = node.engine;
    RecordingCallback& calls = node.callback;
    calls.answerMode = AnswerMode::None;
    const uint32_t state = engine.getState();
    const MvpNodeEntry before = *engine.getNodeEntry(other);
    for (const MalformedCase& c : malformedCases(own, other)) {
        SCOPED_TRACE(c.name);
        calls.records.clear();
        feed(engine, c.frame, port);
        tickSlots(engine, 1);
        EXPECT_EQ(calls.values(Event::Error), c.errors);
        EXPECT_EQ(calls.count(Event::ReadRequest) + calls.count(Event::WriteRequest) + calls.count(Event::Connected) +
                      calls.count(Event::Disconnected) + calls.count(Event::ReadResponse),
                  0u);
        EXPECT_EQ(engine.getState(), state);
        EXPECT_EQ(engine.getOwnAddress(), own);
        EXPECT_EQ(engine.countTransactionsInUse(), 0u);
        for (uint8_t p = 0; p < MVP_PORT_COUNT; ++p) EXPECT_TRUE(drain(engine, p).empty()) << int(p);
    }
    EXPECT_EQ(engine.getNodeEntry(other)->mvuid, before.mvuid);
    EXPECT_EQ(engine.getNodeEntry(other)->known, before.known);
}

TEST_F(MasterWithNode, MalformedFramesLeaveAMasterUntouched) { expectNoTrace(*master, MVP_MASTER_ADDRESS, addressA, TCP); }

TEST(MvpMalformed, MalformedFramesLeaveANodeUntouched) {
    TestNode node(NODE_A, false);
    giveAddress(node.engine, MASTER, 2, 40, TCP);
    ASSERT_EQ(node.engine.getState(), MVP_STATE_ADDRESS_HELD);
    expectNoTrace(node, 2, MVP_MASTER_ADDRESS, TCP);
}

}  // namespace
