#include "devices/mvp_device.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "device_network.h"
#include "devices/kd28.h"
#include "devices/pc_interface.h"
#include "protocol/morvik_com.h"
#include "protocol/mvp_test_network.h"
#include "protocol/socket.h"

namespace {

using namespace device_test;

constexpr uint32_t PC_MVUID = 0x64010007;  // 100-001-7

class ConnectedPcInterface : public testing::Test {
protected:
    void SetUp() override
    {
        fillPcInterfaceValues(device);
        ASSERT_TRUE(network.connect(device));
        proxy = network.proxy(device);
        device.seen.clear();
    }

    bool runUntilIdle(int maxTurns = 2000)
    {
        return network.runUntil([this] { return proxy->getRequests().empty(); }, maxTurns);
    }

    // W1 = 500000 then W2 = 125000 of "canBitrate": each done records what the device then holds.
    void queueTwoBitrateWrites(std::vector<Bytes>& deviceValueWhenDone, std::vector<mvp_error_t>& failed)
    {
        const auto onDone = [this, &deviceValueWhenDone] { deviceValueWhenDone.push_back(device.values[CAN_BITRATE]); };
        const auto onFailed = [&failed](mvp_error_t code) { failed.push_back(code); };
        proxy->queueWrite(proxy->canBitrate, 500000, onDone, onFailed);
        proxy->queueWrite(proxy->canBitrate, 125000, onDone, onFailed);
    }

    SimulatedNetwork network;
    ScriptedDevice device{PC_MVUID};
    MvpDevice* proxy = nullptr;
};

// --- the queue as a table ----------------------------------------------------------------------------

enum class Kind { read, write, unacknowledgedWrite };

struct QueueCase {
    const char* name;
    Kind kind;
    mvp_error_t deviceError;  // the device answers with this code (0: with the value)
    int unansweredSends;      // sends the device leaves without answer first
    // expected
    size_t sends;
    size_t readBacks;  // the engine's reads of a written parameter whose earlier answers were owed
    int done;
    std::vector<mvp_error_t> failed;
    uint32_t finalValue;  // of "canBitrate"; 250000 before the request
};

class QueueSemantics : public ConnectedPcInterface, public testing::WithParamInterface<QueueCase> {};

TEST_P(QueueSemantics, OneRequestInFlightCompletedByItsAnswer)
{
    const QueueCase& c = GetParam();
    ASSERT_EQ(proxy->canBitrate.value, 250000u);
    device.values[CAN_BITRATE] = le32(125000);
    if (c.deviceError != 0) {
        device.errors[CAN_BITRATE] = c.deviceError;
    }
    device.unanswered[CAN_BITRATE] = c.unansweredSends;

    int done = 0;
    std::vector<mvp_error_t> failed;
    auto onDone = [&done] { ++done; };
    auto onFailed = [&failed](mvp_error_t code) { failed.push_back(code); };
    MvpRequest request = c.kind == Kind::read ? MvpRequest::makeRead(proxy->canBitrate, onDone, onFailed)
                                              : MvpRequest::makeWrite(proxy->canBitrate, 500000, onDone, onFailed);
    request.acknowledged = c.kind == Kind::write;
    proxy->queueRequest(std::move(request));
    proxy->queueRead(proxy->stackVersion);  // must wait until the head has completed

    if (c.kind == Kind::unacknowledgedWrite) {
        // Done in the very step that sends it.
        proxy->process();
        EXPECT_EQ(done, 1);
        EXPECT_EQ(proxy->getRequests().size(), 1u);
    }
    ASSERT_TRUE(runUntilIdle());

    std::vector<uint32_t> expectedOrder(c.sends + c.readBacks, CAN_BITRATE);
    expectedOrder.push_back(STACK_VERSION);
    EXPECT_EQ(device.seenIds(), expectedOrder);
    // Every re-send carries the same bytes as the first send; a read-back follows them.
    const std::vector<SeenRequest> seen = device.seenFor(CAN_BITRATE);
    const std::vector<SeenRequest> sends(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(c.sends));
    for (const SeenRequest& send : sends) {
        EXPECT_EQ(send, sends.front());
        EXPECT_EQ(send.write, c.kind != Kind::read);
        EXPECT_EQ(send.data, c.kind == Kind::read ? Bytes{} : le32(500000));
    }
    for (size_t i = c.sends; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], (SeenRequest{false, CAN_BITRATE, {}}));
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(proxy->canBitrate.value, c.finalValue);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueSemantics,
    testing::Values(
        QueueCase{"readAnswered", Kind::read, 0, 0, 1, 0, 1, {}, 125000},
        QueueCase{"readTimesOutTwiceThenAnswered", Kind::read, 0, 2, 3, 0, 1, {}, 125000},
        QueueCase{"readErrorAnswer", Kind::read, 7, 0, 1, 0, 0, {7}, 250000},
        QueueCase{"writeAnswered", Kind::write, 0, 0, 1, 0, 1, {}, 500000},
        // The third answer may have been an earlier send's: the parameter is read back, after which
        // none is owed any more.
        QueueCase{"writeTimesOutTwiceThenAnswered", Kind::write, 0, 2, 3, 1, 1, {}, 500000},
        QueueCase{"writeErrorAnswer", Kind::write, 9, 0, 1, 0, 0, {9}, 250000},
        // No answer to wait for: the local value stays until someone reads it back.
        QueueCase{"unacknowledgedWrite", Kind::unacknowledgedWrite, 0, 0, 1, 0, 1, {}, 250000}),
    [](const testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

// Two writes of one parameter, each answered at once: the second's answer could be a late copy of the
// first's, and a value the device keeps is read back to settle it. A clock the device runs on (written
// with its value at send) never shows the value written: reading it back could not tell, so its writes
// are done on their answers. Beside it a plain value: read back.
TEST_F(ConnectedPcInterface, AClockWrittenTwiceIsNotReadBack)
{
    for (const bool clock : {true, false}) {
        SCOPED_TRACE(clock ? "clock" : "plain value");
        device.seen.clear();
        int done = 0;
        uint32_t next = 500000;
        for (int write = 0; write < 2; ++write) {
            if (clock) {
                proxy->queueRequest(MvpRequest::makeWriteAtSend(proxy->canBitrate, [&next] { return next++; },
                                                                [&done] { ++done; }));
            } else {
                proxy->queueWrite(proxy->canBitrate, next++, [&done] { ++done; });
            }
        }
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(done, 2);
        size_t reads = 0;
        for (const SeenRequest& request : device.seenFor(CAN_BITRATE)) reads += request.write ? 0 : 1;
        EXPECT_EQ(reads, clock ? 0u : 1u);
        network.runFor(20000);  // what the engine remembers of the answers runs out
    }
}

TEST_F(ConnectedPcInterface, ErrorAnswerWithoutFailedHandlerJustRemovesTheHead)
{
    device.errors[CAN_BITRATE] = 7;
    proxy->queueRead(proxy->canBitrate, {}, {});
    proxy->queueRead(proxy->stackVersion);
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(device.seenIds(), (std::vector<uint32_t>{CAN_BITRATE, STACK_VERSION}));
}

TEST_F(ConnectedPcInterface, TimedOutRequestIsResentWithoutLimit)
{
    device.unanswered[CAN_BITRATE] = 1000;
    int failures = 0;
    proxy->queueRead(proxy->canBitrate, {}, [&failures](mvp_error_t) { ++failures; });

    // Each re-send waits one more time-out for a late answer to the previous one before it goes out.
    network.runFor(5 * 2 * MvpDevice::ANSWER_TIMEOUT_MS + 500);

    EXPECT_EQ(device.seenFor(CAN_BITRATE).size(), 6u);
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(proxy->getRequests().size(), 1u);
    EXPECT_TRUE(proxy->getRequests().front().sent);
}

TEST_F(ConnectedPcInterface, AnswerForAnotherParameterStoresItsValueAndLeavesTheHeadInFlight)
{
    device.unanswered[CAN_BITRATE] = 1;
    proxy->queueRead(proxy->canBitrate);
    network.runFor(100);
    ASSERT_TRUE(proxy->getRequests().front().sent);

    MvpResponseInfo answer;
    answer.responderMvuid = PC_MVUID;
    answer.group = 0;
    answer.index = RADIO_PLUGGED;
    answer.data[0] = 1;
    answer.length = 1;
    network.stack.onReadResponse(answer);

    EXPECT_EQ(proxy->radioPlugged.value, 1);
    ASSERT_EQ(proxy->getRequests().size(), 1u);
    EXPECT_TRUE(proxy->getRequests().front().sent);
    EXPECT_EQ(proxy->getRequests().front().parameter, &proxy->canBitrate);
}

TEST_F(ConnectedPcInterface, RequestsQueuedByCallbacksGoToTheTail)
{
    auto& pc = static_cast<PcInterface&>(*proxy);
    std::vector<int> callOrder;
    pc.queueRead(pc.hardwareVersion, [&] {
        callOrder.push_back(1);
        pc.queueRead(pc.firmwareVersion);
        pc.queueCall([&] { callOrder.push_back(3); });
    }, {});
    pc.queueRead(pc.stackVersion);
    pc.queueCall([&] { callOrder.push_back(2); });

    ASSERT_TRUE(runUntilIdle());

    EXPECT_EQ(device.seenIds(), (std::vector<uint32_t>{HARDWARE_VERSION, STACK_VERSION, FIRMWARE_VERSION}));
    EXPECT_EQ(callOrder, (std::vector<int>{1, 2, 3}));
}

TEST_F(ConnectedPcInterface, OneQueueStepPerTurn)
{
    int calls = 0;
    for (int i = 0; i < 3; ++i) {
        proxy->queueCall([&calls] { ++calls; });
    }
    for (int expected = 1; expected <= 3; ++expected) {
        network.turn();
        EXPECT_EQ(calls, expected);
    }
}

// --- paced reads -------------------------------------------------------------------------------------

// A paced read waits for its time, and a request that is not paced queued behind it goes first
// meanwhile (it does not send the read sooner: that would poll a device that is not ready as often as
// others queue requests for it); while it only waits, the device network has no work now for the main
// loop's wait, and once due it has.
struct PaceCase {
    const char* name;
    bool pacedBehind;  // another paced read is queued behind it
    bool plainBehind;  // a read that is not paced is queued behind it
    // expected
    uint64_t dueInMs;      // the registry's next step right after queueing
    uint32_t sentAfterMs;  // the paced read reaches the device this long after it was queued
    uint32_t plainSentAfterMs = 0;  // the read that is not paced reaches it this long after
};

// The engine sends what the queue hands it in its next turn.
constexpr uint32_t kToTheWire = SimulatedNetwork::STEP_MS;

class PacedRead : public ConnectedPcInterface, public testing::WithParamInterface<PaceCase> {};

TEST_P(PacedRead, WaitsForItsTimeButHoldsUpNoOtherRequest)
{
    const PaceCase& c = GetParam();
    const uint32_t queuedAt = network.now;
    int done = 0;
    proxy->queueReadPaced(proxy->canBitrate, [&done] { ++done; }, {});
    if (c.pacedBehind) {
        proxy->queueReadPaced(proxy->radioPlugged, [&done] { ++done; }, {});
    }
    if (c.plainBehind) {
        proxy->queueRead(proxy->stackVersion, [&done] { ++done; }, {});
    }
    EXPECT_EQ(network.registry().msUntilNextStep(), c.dueInMs);
    EXPECT_EQ(network.registry().hasWorkNow(), c.dueInMs == 0);

    if (c.dueInMs > SimulatedNetwork::STEP_MS) {
        network.runFor(static_cast<uint32_t>(c.dueInMs) - SimulatedNetwork::STEP_MS);
        EXPECT_TRUE(device.seenFor(CAN_BITRATE).empty());
        EXPECT_EQ(network.registry().msUntilNextStep(), SimulatedNetwork::STEP_MS);
        // The main loop's wait: what the engine's timers ask for, and the read's time, not at once.
        SocketPoll poll;
        network.stack.watch(poll);
        const uint64_t engineDue = network.stack.getEngine().msUntilDue();
        EXPECT_EQ(static_cast<uint64_t>(poll.limit(std::chrono::milliseconds{1000}).count()),
                  std::min<uint64_t>({engineDue, SimulatedNetwork::STEP_MS, 1000}));
    }
    if (c.plainBehind) {
        ASSERT_TRUE(network.runUntil([&] { return !device.seenFor(STACK_VERSION).empty(); }));
        EXPECT_EQ(network.now - queuedAt, c.plainSentAfterMs);
        EXPECT_TRUE(device.seenFor(CAN_BITRATE).empty()) << "sent before its time";
    }
    ASSERT_TRUE(network.runUntil([&] { return !device.seenFor(CAN_BITRATE).empty(); }));
    EXPECT_EQ(network.now - queuedAt, c.sentAfterMs);
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(done, 1 + (c.pacedBehind ? 1 : 0) + (c.plainBehind ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacedRead,
    testing::Values(
        PaceCase{"Alone", false, false, MvpDevice::READ_PACE_MS, MvpDevice::READ_PACE_MS + kToTheWire},
        PaceCase{"BehindItAnotherPacedRead", true, false, MvpDevice::READ_PACE_MS,
                 MvpDevice::READ_PACE_MS + kToTheWire},
        // The read that is not paced is taken in the next turn; the paced one still at its time.
        PaceCase{"BehindItARequestNotPaced", false, true, 0, MvpDevice::READ_PACE_MS + kToTheWire,
                 SimulatedNetwork::STEP_MS + kToTheWire}),
    [](const testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

// --- refused sends -----------------------------------------------------------------------------------

TEST(RefusedSend, CompletesThroughFailedWithTheEngineCode)
{
    // A proxy for a node the engine does not know: every send is refused.
    auto engine = std::make_unique<MorvikComCpp>(device_test::SERVER_MVUID, nullptr);
    testing::internal::CaptureStdout();
    {
        PcInterface orphan(0x64010063, *engine);
        // stackVersion, canBitrate, radioPlugged, hardwareVersion, firmwareVersion: one step each.
        for (int i = 0; i < 5; ++i) {
            orphan.process();
        }
        EXPECT_TRUE(orphan.getRequests().empty());
        EXPECT_EQ(orphan.radioPlugged.value, MvpDevice::RADIO_PLUGGED_UNKNOWN);
        EXPECT_FALSE(orphan.radioBusy);

        std::vector<mvp_error_t> failed;
        int done = 0;
        auto onDone = [&done] { ++done; };
        auto onFailed = [&failed](mvp_error_t code) { failed.push_back(code); };
        orphan.queueRead(orphan.canBitrate, onDone, onFailed);
        orphan.queueWrite(orphan.canBitrate, 1, onDone, onFailed);
        MvpRequest unacknowledged = MvpRequest::makeWrite(orphan.canBitrate, 1, onDone, onFailed);
        unacknowledged.acknowledged = false;
        orphan.queueRequest(std::move(unacknowledged));
        for (int i = 0; i < 3; ++i) {
            orphan.process();
        }

        EXPECT_TRUE(orphan.getRequests().empty());
        EXPECT_EQ(done, 0);
        EXPECT_EQ(failed, (std::vector<mvp_error_t>{MVP_TARGET_UNKNOWN, MVP_TARGET_UNKNOWN, MVP_TARGET_UNKNOWN}));
    }
    testing::internal::GetCapturedStdout();
}

// --- outcomes that are not the head's ----------------------------------------------------------------

struct StrayOutcomeCase {
    const char* name;
    bool write;
    uint32_t id;
    Bytes bytes;  // reported by a write outcome
};

class StrayOutcome : public ConnectedPcInterface, public testing::WithParamInterface<StrayOutcomeCase> {};

// The head is a write of 500000 to "canBitrate", sent and not answered yet.
TEST_P(StrayOutcome, ATimeOutThatIsNotTheHeadsIsNotSentAgain)
{
    const StrayOutcomeCase& c = GetParam();
    device.unanswered[CAN_BITRATE] = 1;
    int done = 0;
    proxy->queueWrite(proxy->canBitrate, 500000, [&done] { ++done; });
    network.runFor(100);
    ASSERT_EQ(device.seenFor(CAN_BITRATE).size(), 1u);

    MvpResponseInfo timeOut;
    timeOut.responderMvuid = PC_MVUID;
    timeOut.group = static_cast<uint8_t>(c.id >> 24);
    timeOut.index = c.id & 0xFFFFFFu;
    std::copy(c.bytes.begin(), c.bytes.end(), timeOut.data);
    timeOut.length = static_cast<uint8_t>(c.bytes.size());
    timeOut.error = MVP_TIMEOUT;
    device.seen.clear();
    if (c.write) {
        network.stack.onWriteResponse(timeOut);
    } else {
        network.stack.onReadResponse(timeOut);
    }
    network.runFor(100);

    EXPECT_TRUE(device.seen.empty());
    ASSERT_EQ(proxy->getRequests().size(), 1u);
    EXPECT_TRUE(proxy->getRequests().front().sent);
    EXPECT_EQ(done, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayOutcome,
    testing::Values(StrayOutcomeCase{"readOfTheHeadsParameter", false, CAN_BITRATE, {}},
                    StrayOutcomeCase{"writeOfAnotherParameter", true, RADIO_STATE, {1}},
                    StrayOutcomeCase{"writeOfAnotherValue", true, CAN_BITRATE, le32(125000)}),
    [](const testing::TestParamInfo<StrayOutcomeCase>& info) { return info.param.name; });

// W1 goes out, the device takes it but its answer comes late, while W1's re-send is held back behind
// the wait for it: the late answer completes the re-send unsent. W2 of the same parameter follows, and
// its first transmission goes unanswered: its re-send's answer completes it once the device holds W2.
TEST_F(ConnectedPcInterface, ALateWriteAnswerCompletesTheEqualReSendButNoWriteWithAnotherValue)
{
    std::vector<Bytes> deviceValueWhenDone;
    std::vector<mvp_error_t> failed;
    queueTwoBitrateWrites(deviceValueWhenDone, failed);

    device.unanswered[CAN_BITRATE] = 1;
    ASSERT_TRUE(network.runUntil([&] { return device.seenFor(CAN_BITRATE).size() == 1; }));
    device.values[CAN_BITRATE] = le32(500000);  // taken; only the answer is late

    network.runFor(MvpDevice::ANSWER_TIMEOUT_MS + 100);  // W1 timed out, its re-send is held back
    MorvikComCpp& engine = network.stack.getEngine();
    uint8_t address = 0;
    for (uint8_t a = 2; a < MVP_NO_ADDRESS && address == 0; ++a) {
        address = engine.getNodeEntry(a)->mvuid == PC_MVUID ? a : 0;
    }
    ASSERT_NE(address, 0);
    MvpFrame lateAnswer;  // the device's answer to the first transmission, as the wire carries it
    lateAnswer.type = MVP_T_WRITE_ANSWER;
    lateAnswer.requester = MVP_MASTER_ADDRESS;
    lateAnswer.target = address;
    lateAnswer.group = 0;
    lateAnswer.data[0] = CAN_BITRATE & 0xFF;
    lateAnswer.length = 1;
    lateAnswer.indexLength = 1;
    device.unanswered[CAN_BITRATE] = 1;  // W2's first transmission
    engine.receiveFrame(lateAnswer, LINK_PORT);
    ASSERT_TRUE(runUntilIdle(20000));

    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(deviceValueWhenDone, (std::vector<Bytes>{le32(500000), le32(125000)}));
    EXPECT_EQ(device.values[CAN_BITRATE], le32(125000));
    EXPECT_EQ(proxy->canBitrate.value, 125000u);
    const std::vector<SeenRequest> sends = device.seenFor(CAN_BITRATE);
    ASSERT_EQ(sends.size(), 4u) << "W1 once, W2 twice, then one read-back";
    EXPECT_EQ(sends[1].data, le32(125000));
    EXPECT_EQ(sends[2].data, le32(125000)) << "W2 sent again after its time-out";
    EXPECT_EQ(sends[3], (SeenRequest{false, CAN_BITRATE, {}}))
        << "W2's re-send's answer may have been its first send's: read back, none is owed after it";
    network.runFor(100);
    EXPECT_EQ(network.stack.getEngine().countTransactionsInUse(), 0u);
}

// Two writes of "canBitrate" through the queue, W1's first frame lost (its request, or only its answer):
// W1 is sent again after its time-out and the wait for a late answer, and W2 follows in one send, done
// one turn after W1.
class OneLostFrame : public ConnectedPcInterface, public testing::WithParamInterface<bool> {};

TEST_P(OneLostFrame, CostsTheWriteItHitOneRoundAndTheNextWriteNothing)
{
    const bool requestLost = GetParam();
    (requestLost ? device.lost : device.unanswered)[CAN_BITRATE] = 1;
    std::vector<uint32_t> doneAt;
    std::vector<Bytes> deviceValueWhenDone;
    std::vector<mvp_error_t> failed;
    const auto onDone = [&] {
        doneAt.push_back(network.now);
        deviceValueWhenDone.push_back(device.values[CAN_BITRATE]);
    };
    const auto onFailed = [&failed](mvp_error_t code) { failed.push_back(code); };
    const uint32_t start = network.now;
    proxy->queueWrite(proxy->canBitrate, 500000, onDone, onFailed);
    proxy->queueWrite(proxy->canBitrate, 125000, onDone, onFailed);
    ASSERT_TRUE(runUntilIdle(2000));

    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(deviceValueWhenDone, (std::vector<Bytes>{le32(500000), le32(125000)}));
    ASSERT_EQ(doneAt.size(), 2u);
    EXPECT_LE(doneAt[0] - start, 2 * MvpDevice::ANSWER_TIMEOUT_MS + 100);
    EXPECT_LE(doneAt[1] - doneAt[0], 4 * SimulatedNetwork::STEP_MS) << "W2 is not held up by W1's loss";
    std::vector<SeenRequest> writes;
    for (const SeenRequest& request : device.seenFor(CAN_BITRATE)) {
        if (request.write) {
            writes.push_back(request);
        }
    }
    const std::vector<Bytes> values{le32(500000), le32(500000), le32(125000)};
    ASSERT_EQ(writes.size(), values.size() - (requestLost ? 1 : 0)) << "3 sends, the lost one among them";
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].data, values[i + (requestLost ? 1 : 0)]);
    }
    network.runFor(100);
    EXPECT_EQ(network.stack.getEngine().countTransactionsInUse(), 0u) << "nothing left owed";
}

INSTANTIATE_TEST_SUITE_P(Frames, OneLostFrame, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("requestLost") : std::string("answerLost");
});

// A device that takes every request at once but whose every answer comes a fixed time later, none
// lost: each write completes, and is reported done only once the device holds its value.
class SlowAnswers : public ConnectedPcInterface, public testing::WithParamInterface<uint32_t> {};

TEST_P(SlowAnswers, EveryWriteCompletesWithTheValueTheDeviceHolds)
{
    device.answerDelayMs = GetParam();
    std::vector<Bytes> deviceValueWhenDone;
    std::vector<mvp_error_t> failed;
    queueTwoBitrateWrites(deviceValueWhenDone, failed);
    proxy->queueRead(proxy->stackVersion);

    ASSERT_TRUE(runUntilIdle(6000)) << "all through within 60 s";
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(deviceValueWhenDone, (std::vector<Bytes>{le32(500000), le32(125000)}));
    EXPECT_EQ(device.values[CAN_BITRATE], le32(125000));
    EXPECT_EQ(proxy->canBitrate.value, 125000u);
    EXPECT_EQ(proxy->stackVersion.value, 1u << 24 | 5u << 16);
}

INSTANTIATE_TEST_SUITE_P(Delays, SlowAnswers, testing::Values(2500u, 3500u, 5000u, 6500u, 7000u, 8000u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return "answers" + std::to_string(info.param) + "msLate";
                         });

// Writes A, B, A of one parameter, then a read, to a device whose every answer comes late: each write
// is done while the device holds its value, and the read shows the value the device held when it went
// out (A), never the older B.
class SlowAnswersBehindWrites : public ConnectedPcInterface, public testing::WithParamInterface<uint32_t> {};

TEST_P(SlowAnswersBehindWrites, AReadShowsNoValueOlderThanTheDeviceHeldWhenItWentOut)
{
    device.answerDelayMs = GetParam();
    std::vector<Bytes> deviceValueWhenDone;
    std::vector<mvp_error_t> failed;
    const auto onDone = [this, &deviceValueWhenDone] { deviceValueWhenDone.push_back(device.values[CAN_BITRATE]); };
    const auto onFailed = [&failed](mvp_error_t code) { failed.push_back(code); };
    for (const uint32_t value : {500000u, 125000u, 500000u}) {
        proxy->queueWrite(proxy->canBitrate, value, onDone, onFailed);
    }
    std::optional<uint32_t> read;
    const size_t readsBefore = device.seenFor(CAN_BITRATE).size();
    proxy->queueRead(
        proxy->canBitrate, [this, &read] { read = proxy->canBitrate.value; }, onFailed);

    ASSERT_TRUE(runUntilIdle(30000)) << "all through within 300 s";
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(deviceValueWhenDone, (std::vector<Bytes>{le32(500000), le32(125000), le32(500000)}));
    EXPECT_GT(device.seenFor(CAN_BITRATE).size(), readsBefore);
    EXPECT_EQ(device.values[CAN_BITRATE], le32(500000));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, 500000u) << "the device held A from before the read went out";
}

INSTANTIATE_TEST_SUITE_P(Delays, SlowAnswersBehindWrites, testing::Values(5000u, 8000u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return "answers" + std::to_string(info.param) + "msLate";
                         });

// --- writes past the queue ---------------------------------------------------------------------------

// A PC interface that can make writes past the queue (the models make theirs from their own events).
class DirectWritingPc final : public PcInterface {
public:
    using PcInterface::PcInterface;
    using MvpDevice::sendWrite;
};

// The server's engine, the node known at an address and confirming it every round, and a proxy that
// gets the engine's outcomes. The node itself answers nothing unless the test answers for it.
class DirectWrites : public testing::Test {
protected:
    struct Forward final : MvpQuietCallback {
        MvpDevice* device = nullptr;
        void onWriteResponse(const MvpResponseInfo& info) override { device->onWriteResponse(info); }
        void onReadResponse(const MvpResponseInfo& info) override { device->onReadResponse(info); }
    };

    void SetUp() override
    {
        engine.masterFlag = 1;
        engine.clearNodeTable();
        engine.setState(MVP_STATE_NO_ADDRESS);
        address = mvp_test::joinByHand(engine, PC_MVUID, LINK_PORT);
        ASSERT_NE(address, 0);
        testing::internal::CaptureStdout();  // the connected line
        proxy = std::make_unique<DirectWritingPc>(PC_MVUID, engine);
        testing::internal::GetCapturedStdout();
        forward.device = proxy.get();
    }
    void TearDown() override
    {
        testing::internal::CaptureStdout();  // the disconnected line
        proxy.reset();
        testing::internal::GetCapturedStdout();
    }

    // One turn; returns the writes (and, if asked, the reads) that went out on it. The proxy's own
    // queue is not run.
    std::vector<MvpFrame> turn(bool withReads = false)
    {
        engine.process(10);
        if (engine.getGeneration() != confirmed) {
            confirmed = engine.getGeneration();
            mvp_test::feed(engine, mvp_test::addressRequestFrame(PC_MVUID, address, confirmed), LINK_PORT);
        }
        std::vector<MvpFrame> requests;
        for (const MvpFrame& frame : mvp_test::drain(engine, LINK_PORT)) {
            if (frame.type == MVP_T_WRITE || (withReads && frame.type == MVP_T_READ)) {
                requests.push_back(frame);
            }
        }
        return requests;
    }

    void answerRead(const MvpFrame& read, const Bytes& value)
    {
        MvpFrame frame;
        frame.type = MVP_T_READ_ANSWER;
        frame.requester = MVP_MASTER_ADDRESS;
        frame.target = address;
        frame.group = read.group;
        std::copy(value.begin(), value.end(), frame.data);
        frame.length = static_cast<uint8_t>(value.size());
        for (uint8_t i = 0; i < read.indexLength; ++i) {
            frame.data[frame.length++] = read.data[read.length - read.indexLength + i];
        }
        frame.indexLength = read.indexLength;
        mvp_test::feed(engine, frame, LINK_PORT);
    }

    void answer(const MvpFrame& write, std::optional<mvp_error_t> error)
    {
        MvpFrame frame;
        frame.requester = MVP_MASTER_ADDRESS;
        frame.target = address;
        frame.group = write.group;
        if (error) {
            frame.type = MVP_T_ERROR_ANSWER;
            frame.data[0] = MVP_T_WRITE_ANSWER;
            mvp_be::write32(&frame.data[1], *error);
            frame.length = 5;
        } else {
            frame.type = MVP_T_WRITE_ANSWER;
        }
        for (uint8_t i = 0; i < write.indexLength; ++i) {
            frame.data[frame.length++] = write.data[write.length - write.indexLength + i];
        }
        frame.indexLength = write.indexLength;
        mvp_test::feed(engine, frame, LINK_PORT);
    }

    Forward forward;
    MorvikComCpp engine{SERVER_MVUID, &forward};
    uint8_t address = 0;
    uint8_t confirmed = 0;
    std::unique_ptr<DirectWritingPc> proxy;
};

struct DirectWriteCase {
    const char* name;
    int answeredTransmission;  // 1-based; 0: none is answered
    std::optional<mvp_error_t> error;
    // expected
    size_t transmissions;
    std::vector<mvp_error_t> failed;
    uint32_t value;  // "canBitrate" afterwards; 0 before
};

class DirectWriteOutcome : public DirectWrites, public testing::WithParamInterface<DirectWriteCase> {};

TEST_P(DirectWriteOutcome, IsSentAgainABoundedNumberOfTimesThenFailsThroughItsCallback)
{
    const DirectWriteCase& c = GetParam();
    std::vector<mvp_error_t> failed;
    const Bytes value = le32(500000);
    ASSERT_EQ(proxy->sendWrite(proxy->canBitrate, value.data(), true, [&failed](mvp_error_t code) {
        failed.push_back(code);
    }), MVP_OK);

    size_t transmissions = 0;
    for (uint32_t ms = 0; ms < 6 * 2 * MvpDevice::ANSWER_TIMEOUT_MS; ms += 10) {
        for (const MvpFrame& write : turn()) {
            ++transmissions;
            EXPECT_EQ(Bytes(write.data, write.data + 4), value);
            if (static_cast<int>(transmissions) == c.answeredTransmission) {
                answer(write, c.error);
            }
        }
    }

    EXPECT_EQ(transmissions, c.transmissions);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(proxy->canBitrate.value, c.value);
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);
    EXPECT_TRUE(proxy->getRequests().front().sent == false) << "the queue is not touched";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectWriteOutcome,
    testing::Values(DirectWriteCase{"answered", 1, std::nullopt, 1, {}, 500000},
                    DirectWriteCase{"answeredAfterATimeOut", 2, std::nullopt, 2, {}, 500000},
                    DirectWriteCase{"errorAnswer", 1, 9, 1, {9}, 0},
                    DirectWriteCase{"silent", 0, std::nullopt, 1 + MvpDevice::DIRECT_RESENDS, {MVP_TIMEOUT}, 0}),
    [](const testing::TestParamInfo<DirectWriteCase>& info) { return info.param.name; });

// Writes past the queue of one parameter, a new value each time (as a KD 60's speeds), to a device that
// answers everything at once, in order; the first write's frame is lost (the request, or its answer).
// Only that write is sent again, after its time-out and the wait for a late answer; those made meanwhile
// wait behind it, then go out once each. None is refused for want of places and none fails.
struct StreamCase {
    const char* name;
    uint32_t periodMs;
    bool requestLost;  // else the device takes it and only its answer is lost
};

class DirectWriteStream : public DirectWrites, public testing::WithParamInterface<StreamCase> {};

TEST_P(DirectWriteStream, LosesAtMostTheValueWhoseFrameWasLost)
{
    const StreamCase& c = GetParam();
    constexpr uint32_t STREAM_MS = 60000;
    Bytes held = le32(0);
    uint32_t lastValue = 0;
    bool lose = true;
    size_t sent = 0;
    size_t refused = 0;
    size_t writesOnTheWire = 0;
    std::vector<Bytes> taken;  // by the device, in order
    std::vector<mvp_error_t> failed;
    for (uint32_t ms = 0; ms < STREAM_MS + 10 * MvpDevice::ANSWER_TIMEOUT_MS; ms += 10) {
        if (ms < STREAM_MS && ms % c.periodMs == 0) {
            lastValue = 1000 + ms;
            const Bytes value = le32(lastValue);
            ++sent;
            refused += proxy->sendWrite(proxy->canBitrate, value.data(), true,
                                        [&failed](mvp_error_t code) { failed.push_back(code); }) != MVP_OK;
        }
        for (const MvpFrame& request : turn(true)) {
            if (request.type == MVP_T_READ) {
                answerRead(request, held);
                continue;
            }
            ++writesOnTheWire;
            if (lose && c.requestLost) {
                lose = false;
                continue;
            }
            held.assign(request.data, request.data + 4);
            taken.push_back(held);
            if (lose) {
                lose = false;
                continue;
            }
            answer(request, std::nullopt);
        }
    }
    EXPECT_EQ(refused, 0u);
    EXPECT_TRUE(failed.empty()) << "the lost one too is done on its re-send";
    EXPECT_EQ(writesOnTheWire, sent + 1) << "the lost one sent again, every other one once";
    EXPECT_EQ(held, le32(lastValue));
    const auto valueOf = [](const Bytes& bytes) { return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24; };
    for (size_t i = 1; i < taken.size(); ++i) {
        EXPECT_LE(valueOf(taken[i - 1]), valueOf(taken[i])) << "the values reach the device in the order asked";
    }
    EXPECT_EQ(proxy->canBitrate.value, lastValue);
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, DirectWriteStream,
                         testing::Values(StreamCase{"every500msRequestLost", 500, true},
                                         StreamCase{"every500msAnswerLost", 500, false},
                                         StreamCase{"every2sRequestLost", 2000, true},
                                         StreamCase{"every2sAnswerLost", 2000, false},
                                         StreamCase{"every4sRequestLost", 4000, true},
                                         StreamCase{"every4sAnswerLost", 4000, false}),
                         [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// The same parameter written through the queue and past it, one refused with an error answer: the
// answer ends the request it answers, told by the bytes it refuses, and the other is answered on its own.
class ErrorAnswer : public DirectWrites, public testing::WithParamInterface<bool> {};

TEST_P(ErrorAnswer, EndsTheWriteItRefusesQueuedOrPastTheQueue)
{
    const bool directFirst = GetParam();
    // The proxy's first reads out of the way: each refused at once.
    for (int step = 0; step < 50 && !proxy->getRequests().empty(); ++step) {
        proxy->process();
        engine.process(0);
        for (const MvpFrame& frame : mvp_test::drain(engine, LINK_PORT)) {
            if (frame.type == MVP_T_READ) {
                MvpFrame refusal = frame;
                refusal.type = MVP_T_ERROR_ANSWER;
                refusal.data[0] = MVP_T_READ_ANSWER;
                mvp_be::write32(&refusal.data[1], 10);
                refusal.length = 5;
                for (uint8_t i = 0; i < frame.indexLength; ++i) {
                    refusal.data[refusal.length++] = frame.data[frame.length - frame.indexLength + i];
                }
                refusal.indexLength = frame.indexLength;
                mvp_test::feed(engine, refusal, LINK_PORT);
            }
        }
    }
    ASSERT_TRUE(proxy->getRequests().empty());

    std::vector<mvp_error_t> directFailed;
    std::vector<mvp_error_t> queuedFailed;
    bool queuedDone = false;
    const Bytes direct = le32(500000);
    const auto sendDirect = [&] {
        proxy->sendWrite(proxy->canBitrate, direct.data(), true,
                         [&directFailed](mvp_error_t code) { directFailed.push_back(code); });
    };
    const auto queueOne = [&] {
        proxy->queueWrite(
            proxy->canBitrate, 125000, [&queuedDone] { queuedDone = true; },
            [&queuedFailed](mvp_error_t code) { queuedFailed.push_back(code); });
        proxy->process();  // handed to the engine: sent, as far as the queue knows
    };
    if (directFirst) {
        sendDirect();
        queueOne();
    } else {
        queueOne();
        sendDirect();
    }
    std::vector<MvpFrame> writes = turn();
    ASSERT_EQ(writes.size(), 1u) << "one at a time: their answers look alike";
    answer(writes[0], 9);
    writes = turn();
    ASSERT_EQ(writes.size(), 1u);
    answer(writes[0], std::nullopt);

    EXPECT_EQ(directFailed, directFirst ? std::vector<mvp_error_t>{9} : std::vector<mvp_error_t>{});
    EXPECT_EQ(queuedFailed, directFirst ? std::vector<mvp_error_t>{} : std::vector<mvp_error_t>{9});
    EXPECT_EQ(queuedDone, directFirst);
    EXPECT_TRUE(proxy->getRequests().empty());
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);
    // No place for writes past the queue is lost: all of them can still be taken.
    for (size_t i = 0; i < MvpDevice::MAX_DIRECT_WRITES; ++i) {
        EXPECT_EQ(proxy->sendWrite(proxy->radioState, direct.data(), true), MVP_OK) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Refused, ErrorAnswer, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("thePastTheQueueWrite") : std::string("theQueuedWrite");
});

TEST_F(DirectWrites, ToASilentDeviceKeepTheSlotsBoundedAndEveryCallbackEnds)
{
    // One write past the queue every 500 ms for 90 s, as a scale sends its signature time on every
    // load with a bad signature.
    int sent = 0;
    std::vector<mvp_error_t> failed;
    uint32_t mostInUse = 0;
    for (uint32_t ms = 0; ms < 90000; ms += 10) {
        if (ms % 500 == 0) {
            const Bytes value = le32(ms);
            proxy->sendWrite(proxy->canBitrate, value.data(), true,
                             [&failed](mvp_error_t code) { failed.push_back(code); });
            ++sent;
        }
        turn();
        mostInUse = std::max(mostInUse, engine.countTransactionsInUse());
    }
    // Each of its own, and a few transmissions whose answers are still owed (one at least two answer
    // time-outs after the one before).
    EXPECT_LE(mostInUse, MvpDevice::MAX_DIRECT_WRITES + 1 + MorvikComCpp::OWED_ANSWER_TIMEOUTS);

    for (uint32_t ms = 0; ms < 10 * MvpDevice::ANSWER_TIMEOUT_MS; ms += 10) {
        turn();
    }
    EXPECT_EQ(failed.size(), static_cast<size_t>(sent)) << "each one ended through its callback";
    EXPECT_EQ(std::count(failed.begin(), failed.end(), MVP_NO_FREE_SLOT) +
                  std::count(failed.begin(), failed.end(), MVP_TIMEOUT),
              sent);
    EXPECT_EQ(engine.countTransactionsInUse(), 0u);

    // The engine still has room for everyone else: a fresh write goes out at once.
    const Bytes value = le32(7);
    EXPECT_EQ(proxy->sendWrite(proxy->canBitrate, value.data(), true), MVP_OK);
    EXPECT_EQ(turn().size(), 1u);
}

// Through the server's stack: a KD 28 that takes in no software reset, told to reset every 500 ms for
// 90 s. Each reset goes out at most 1 + DIRECT_RESENDS times, the engine's slots stay few, and the
// scale's queue keeps working.
TEST(DirectWritesThroughTheStack, ASilentScaleResetAgainAndAgainHoldsFewSlotsAndItsQueueStillWorks)
{
    constexpr uint32_t SCALE = 0xC8010005;  // 200-001-5
    constexpr uint32_t SOFTWARE_RESET = 0x0A000000;
    SimulatedNetwork network;
    ScriptedDevice scale(SCALE);
    fillPcInterfaceValues(scale);  // the common parameters; the scale's own reads fail with 10
    ASSERT_TRUE(network.connect(scale));
    auto* proxy = dynamic_cast<Kd28*>(network.proxy(scale));
    ASSERT_NE(proxy, nullptr);
    scale.unanswered[SOFTWARE_RESET] = 1000000;

    int resets = 0;
    uint32_t mostInUse = 0;
    for (uint32_t ms = 0; ms < 90000; ms += SimulatedNetwork::STEP_MS) {
        if (ms % 500 == 0) {
            proxy->reset();
            ++resets;
        }
        network.turn();
        mostInUse = std::max(mostInUse, network.stack.getEngine().countTransactionsInUse());
    }
    EXPECT_LE(mostInUse, MvpDevice::MAX_DIRECT_WRITES + 2);
    EXPECT_LE(scale.seenFor(SOFTWARE_RESET).size(), static_cast<size_t>(resets) * (1 + MvpDevice::DIRECT_RESENDS));

    bool read = false;
    proxy->queueRead(proxy->canBitrate, [&read] { read = true; }, {});
    EXPECT_TRUE(network.runUntil([&read] { return read; }));
}

// --- radio state chain -------------------------------------------------------------------------------

struct RadioCase {
    const char* name;
    Bytes plugged;          // answer to "radioPlugged"; empty: error answer
    Bytes state;            // answer to "radioState"; empty: error answer
    std::vector<uint32_t> reads;  // what the proxy reads, in order
    uint8_t finalPlugged;
    uint8_t finalState;
};

class RadioChain : public testing::TestWithParam<RadioCase> {};

TEST_P(RadioChain, FollowsWhatTheDeviceAnswers)
{
    const RadioCase& c = GetParam();
    SimulatedNetwork network;
    ScriptedDevice device{PC_MVUID};
    fillPcInterfaceValues(device);
    device.values[RADIO_PLUGGED] = c.plugged;
    device.values[RADIO_STATE] = c.state;
    device.values[RADIO_CHANNEL] = le32(12);
    device.values[RADIO_NETWORK_ID] = le32(0x7FFF);
    device.values[RADIO_POWER_LEVEL] = le32(4);
    if (c.plugged.empty()) {
        device.errors[RADIO_PLUGGED] = 5;
    }
    if (c.state.empty()) {
        device.errors[RADIO_STATE] = 5;
    }

    ASSERT_TRUE(network.connect(device));
    const MvpDevice& proxy = *network.proxy(device);

    EXPECT_EQ(device.seenIds(), c.reads);
    EXPECT_FALSE(proxy.radioBusy);
    EXPECT_EQ(proxy.radioPlugged.value, c.finalPlugged);
    EXPECT_EQ(proxy.radioState.value, c.finalState);
    if (c.finalState == 1) {
        EXPECT_EQ(proxy.radio.radioChannel.value, 12u);
        EXPECT_EQ(proxy.radio.radioNetworkId.value, 0x7FFFu);
        EXPECT_EQ(proxy.radio.radioPowerLevel.value, 4u);
    }
}

constexpr uint32_t firstReads[] = {STACK_VERSION, CAN_BITRATE, RADIO_PLUGGED, HARDWARE_VERSION, FIRMWARE_VERSION};

std::vector<uint32_t> firstReadsThen(std::vector<uint32_t> more)
{
    std::vector<uint32_t> reads(std::begin(firstReads), std::end(firstReads));
    reads.insert(reads.end(), more.begin(), more.end());
    return reads;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RadioChain,
    testing::Values(
        RadioCase{"noRadio", {0}, {1}, firstReadsThen({}), 0, 0},
        RadioCase{"radioOff", {1}, {0}, firstReadsThen({RADIO_STATE}), 1, 0},
        RadioCase{"radioOn", {1}, {1},
                  firstReadsThen({RADIO_STATE, RADIO_CHANNEL, RADIO_NETWORK_ID, RADIO_POWER_LEVEL}), 1, 1},
        RadioCase{"pluggedReadFails", {}, {1}, firstReadsThen({}), MvpDevice::RADIO_PLUGGED_UNKNOWN, 0},
        RadioCase{"stateReadFails", {1}, {}, firstReadsThen({RADIO_STATE}), 1, 0}),
    [](const testing::TestParamInfo<RadioCase>& info) { return info.param.name; });

TEST_F(ConnectedPcInterface, ReadRadioStateWhileBusyQueuesNothing)
{
    proxy->readRadioState();
    EXPECT_TRUE(proxy->radioBusy);
    EXPECT_EQ(proxy->getRequests().size(), 2u);  // "canBitrate", "radioPlugged"
    proxy->readRadioState();
    EXPECT_EQ(proxy->getRequests().size(), 2u);
    ASSERT_TRUE(runUntilIdle());
    EXPECT_FALSE(proxy->radioBusy);
}

TEST_F(ConnectedPcInterface, SetInterfaceWritesThenReadsTheRadioStateBack)
{
    device.values[RADIO_PLUGGED] = {1};
    const MvpOutcome outcome = proxy->setInterface({500000, true, 15, 0x1234});
    EXPECT_TRUE(proxy->interfaceBusy);
    ASSERT_TRUE(runUntilIdle());

    const std::vector<SeenRequest> expected{
        {true, CAN_BITRATE, le32(500000)},
        {true, RADIO_STATE, {1}},
        {true, RADIO_CHANNEL, le32(15)},
        {true, RADIO_NETWORK_ID, le32(0x1234)},
        {false, CAN_BITRATE, {}},
        {false, RADIO_PLUGGED, {}},
        {false, RADIO_STATE, {}},
        {false, RADIO_CHANNEL, {}},
        {false, RADIO_NETWORK_ID, {}},
        {false, RADIO_POWER_LEVEL, {}},
    };
    EXPECT_EQ(device.seen, expected);
    EXPECT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, 0u);
    EXPECT_FALSE(proxy->interfaceBusy);
    EXPECT_FALSE(proxy->radioBusy);
    EXPECT_EQ(proxy->canBitrate.value, 500000u);
    EXPECT_EQ(proxy->radio.radioChannel.value, 15u);
}

// The interface leaves the network while a PUT is under way: its proxy goes with the queue, and the PUT
// ends failed instead of waiting for steps that are gone. One through before keeps its end.
TEST_F(ConnectedPcInterface, SetInterfaceUnderWayEndsFailedWhenTheProxyGoes)
{
    device.values[RADIO_PLUGGED] = {1};
    const MvpOutcome through = proxy->setInterface({500000, true, 15, 0x1234});
    ASSERT_TRUE(runUntilIdle());
    device.seen.clear();
    const MvpOutcome underWay = proxy->setInterface({125000, true, 16, 0x1234});
    network.runFor(20);
    ASSERT_FALSE(device.seen.empty());
    ASSERT_FALSE(underWay->done);

    testing::internal::CaptureStdout();  // the disconnected line
    network.registry().removeDevice(PC_MVUID);  // as the stack does when it leaves the node table
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(through->done);
    EXPECT_EQ(through->error, 0u);
    EXPECT_TRUE(underWay->done);
    EXPECT_EQ(underWay->error, static_cast<mvp_error_t>(MVP_NO_NODE));
}

// Two interface writes queued at once, and a radio-state read queued between them: each write's
// read-back follows its own writes with nothing of the next between, so it reads what they left; the
// plain read keeps its place, its later steps queued at the back as they come. Each outcome keeps the
// values its read-back found.
TEST_F(ConnectedPcInterface, SetInterfaceReadsBackRightBehindItsOwnWrites)
{
    device.values[RADIO_PLUGGED] = {1};
    device.values[RADIO_STATE] = {1};
    const MvpOutcome first = proxy->setInterface({500000, true, 20, 1});
    proxy->readRadioState();  // another chain runs already: queues nothing
    const MvpOutcome second = proxy->setInterface({{}, {}, 30, {}});
    ASSERT_TRUE(runUntilIdle());

    const auto writes = [](uint32_t channel, uint32_t bitrate) {
        return std::vector<SeenRequest>{{true, CAN_BITRATE, le32(bitrate)},
                                        {true, RADIO_STATE, {1}},
                                        {true, RADIO_CHANNEL, le32(channel)},
                                        {true, RADIO_NETWORK_ID, le32(1)}};
    };
    const std::vector<SeenRequest> readBack{{false, CAN_BITRATE, {}},   {false, RADIO_PLUGGED, {}},
                                            {false, RADIO_STATE, {}},   {false, RADIO_CHANNEL, {}},
                                            {false, RADIO_NETWORK_ID, {}}, {false, RADIO_POWER_LEVEL, {}}};
    std::vector<SeenRequest> expected = writes(20, 500000);
    expected.insert(expected.end(), readBack.begin(), readBack.end());
    std::vector<SeenRequest> secondWrites = writes(30, 500000);
    // Another value's answer came for the channel moments before: the engine reads it back (the only
    // value of the second batch that differs from the first's).
    secondWrites.insert(secondWrites.begin() + 3, SeenRequest{false, RADIO_CHANNEL, {}});
    expected.insert(expected.end(), secondWrites.begin(), secondWrites.end());
    expected.insert(expected.end(), readBack.begin(), readBack.end());
    EXPECT_EQ(device.seen, expected);

    ASSERT_TRUE(first->done);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(first->left.apply(proxy->radio.radioChannel).value, 20u);
    EXPECT_EQ(second->left.apply(proxy->radio.radioChannel).value, 30u);
    EXPECT_EQ(first->left.apply(proxy->radioPlugged).value, 1u);
    EXPECT_EQ(first->left.apply(proxy->radioState).value, 1u);
    EXPECT_FALSE(proxy->radioBusy);
    EXPECT_FALSE(proxy->interfaceBusy);
}

// A plain radio-state read (a GET's) queued before an interface write keeps queueing its later steps at
// the back, as they come: its "radioState" read goes behind the write's whole read-back.
TEST_F(ConnectedPcInterface, APlainRadioStateReadQueuesItsLaterStepsAtTheBack)
{
    device.values[RADIO_PLUGGED] = {1};
    proxy->readRadioState();
    const MvpOutcome outcome = proxy->setInterface({{}, true, 30, {}});
    ASSERT_TRUE(runUntilIdle());

    const std::vector<SeenRequest> expected{
        {false, CAN_BITRATE, {}}, {false, RADIO_PLUGGED, {}},  // the plain read
        {true, CAN_BITRATE, le32(250000)}, {true, RADIO_STATE, {1}}, {true, RADIO_CHANNEL, le32(30)},
        {true, RADIO_NETWORK_ID, le32(0)},  // the interface writes
        {false, CAN_BITRATE, {}}, {false, RADIO_PLUGGED, {}}, {false, RADIO_STATE, {}}, {false, RADIO_CHANNEL, {}},
        {false, RADIO_NETWORK_ID, {}}, {false, RADIO_POWER_LEVEL, {}},  // their read-back
        {false, RADIO_STATE, {}}, {false, RADIO_CHANNEL, {}}, {false, RADIO_NETWORK_ID, {}},
        {false, RADIO_POWER_LEVEL, {}},  // the plain read goes on
    };
    EXPECT_EQ(device.seen, expected);
    EXPECT_TRUE(outcome->done);
    EXPECT_EQ(outcome->left.apply(proxy->radio.radioChannel).value, 30u);
    EXPECT_FALSE(proxy->radioBusy);
}

struct RadioWriteCase {
    const char* name;
    void (*operation)(MvpDevice&);
    uint8_t plugged;
    uint8_t state;
};

class RadioWrites : public ConnectedPcInterface, public testing::WithParamInterface<RadioWriteCase> {};

TEST_P(RadioWrites, WritePluggedStateAndFlashCounter)
{
    GetParam().operation(*proxy);
    ASSERT_TRUE(runUntilIdle());
    const std::vector<SeenRequest> expected{
        {true, RADIO_PLUGGED, {GetParam().plugged}},
        {true, RADIO_STATE, {GetParam().state}},
        {true, FLASH_COUNTER, le32(1)},
    };
    EXPECT_EQ(device.seen, expected);
    EXPECT_FALSE(proxy->radioBusy);
    EXPECT_FALSE(proxy->interfaceBusy);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, RadioWrites,
    testing::Values(RadioWriteCase{"checkRadio", [](MvpDevice& d) { d.checkRadio(); }, 1, 1},
                    RadioWriteCase{"setRadioToMvUart", [](MvpDevice& d) { d.setRadioToMvUart(); }, 3, 0}),
    [](const testing::TestParamInfo<RadioWriteCase>& info) { return info.param.name; });

// --- radio configuration batches ---------------------------------------------------------------------

TEST_F(ConnectedPcInterface, ConfigurationWriteKeepsItsOwnFailureAndRunsToItsEnd)
{
    RadioParameterBlock& radio = proxy->radio;
    device.errors[0x02000003] = 7;  // the third write of the batch

    const auto channel = [&](uint32_t value) {
        MvpAskedValues asked;
        asked.set(radio.radioChannel, value);
        return asked;
    };
    MvpAskedValues first = channel(21);
    first.set(radio.encryptionKey[0], 0xDEADBEEFu);
    first.set(radio.radioEnableEncryption, true);
    const MvpOutcome failing = radio.writeConfiguration(first);
    const MvpOutcome replaced = radio.writeConfiguration(channel(22));  // held until the first batch is through
    const MvpOutcome last = radio.writeConfiguration(channel(23));      // replaces the held one
    ASSERT_EQ(proxy->getRequests().size(), 18u);
    ASSERT_TRUE(network.runUntil([&] { return device.seen.size() >= 17; }));
    device.errors.clear();  // the following batch goes through
    ASSERT_TRUE(runUntilIdle());

    // Each keeps its own outcome: the later batch neither clears the first one's failure nor takes it.
    EXPECT_TRUE(failing->done);
    EXPECT_EQ(failing->error, 7u);
    for (const MvpOutcome& outcome : {replaced, last}) {
        EXPECT_TRUE(outcome->done);
        EXPECT_EQ(outcome->error, 0u);
    }
    EXPECT_FALSE(radio.configWritePending);
    ASSERT_EQ(device.seen.size(), 35u);
    EXPECT_EQ(device.seen[0], (SeenRequest{true, RADIO_CHANNEL, le32(21)}));
    EXPECT_EQ(device.seen[12], (SeenRequest{true, 0x02000018, le32(0xDEADBEEF)}));
    EXPECT_EQ(device.seen[16], (SeenRequest{true, 0x02000017, le32(1)}));
    EXPECT_EQ(device.seen[17], (SeenRequest{true, RADIO_CHANNEL, le32(23)}));
    // Another value's answer came for the channel moments before: the engine reads it back.
    EXPECT_EQ(device.seen[18], (SeenRequest{false, RADIO_CHANNEL, {}}));
    EXPECT_EQ(device.seen[30], (SeenRequest{true, 0x02000018, le32(0xDEADBEEF)})) << "the first one's key stands";
    EXPECT_EQ(device.seen[34], (SeenRequest{true, 0x02000017, le32(1)}));
}

TEST_F(ConnectedPcInterface, ConfigurationReadStoresTheValues)
{
    RadioParameterBlock& radio = proxy->radio;
    device.values[RADIO_CHANNEL] = le32(17);
    device.values[0x02000017] = le32(1);
    for (const uint32_t id : {0x02000002u, 0x02000003u, 0x02000004u, 0x02000005u, 0x02000006u, 0x0200000Fu,
                              0x02000010u, 0x02000011u, 0x02000012u, 0x02000013u, 0x02000014u}) {
        device.values[id] = le32(id & 0xFF);
    }

    radio.readConfiguration();
    EXPECT_TRUE(radio.configReadPending);
    ASSERT_TRUE(runUntilIdle());

    EXPECT_FALSE(radio.configReadPending);
    EXPECT_EQ(device.seen.size(), 13u);
    EXPECT_EQ(radio.radioChannel.value, 17u);
    EXPECT_EQ(radio.radioMeshUnicastRetries.value, 0x14u);
    EXPECT_TRUE(radio.radioEnableEncryption.value);
}

}  // namespace
