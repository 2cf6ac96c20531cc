#include "devices/mvp_device.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "device_network.h"
#include "devices/pc_interface.h"
#include "protocol/morvik_com.h"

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

    std::vector<uint32_t> expectedOrder(c.sends, CAN_BITRATE);
    expectedOrder.push_back(STACK_VERSION);
    EXPECT_EQ(device.seenIds(), expectedOrder);
    // Every re-send carries the same bytes as the first send.
    const std::vector<SeenRequest> sends = device.seenFor(CAN_BITRATE);
    for (const SeenRequest& send : sends) {
        EXPECT_EQ(send, sends.front());
        EXPECT_EQ(send.write, c.kind != Kind::read);
        EXPECT_EQ(send.data, c.kind == Kind::read ? Bytes{} : le32(500000));
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(proxy->canBitrate.value, c.finalValue);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueSemantics,
    testing::Values(
        QueueCase{"readAnswered", Kind::read, 0, 0, 1, 1, {}, 125000},
        QueueCase{"readTimesOutTwiceThenAnswered", Kind::read, 0, 2, 3, 1, {}, 125000},
        QueueCase{"readErrorAnswer", Kind::read, 7, 0, 1, 0, {7}, 250000},
        QueueCase{"writeAnswered", Kind::write, 0, 0, 1, 1, {}, 500000},
        QueueCase{"writeTimesOutTwiceThenAnswered", Kind::write, 0, 2, 3, 1, {}, 500000},
        QueueCase{"writeErrorAnswer", Kind::write, 9, 0, 1, 0, {9}, 250000},
        // No answer to wait for: the local value stays until someone reads it back.
        QueueCase{"unacknowledgedWrite", Kind::unacknowledgedWrite, 0, 0, 1, 1, {}, 250000}),
    [](const testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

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

    network.runFor(5 * MvpDevice::ANSWER_TIMEOUT_MS + 500);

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
    ASSERT_EQ(device.seen.size(), 34u);
    EXPECT_EQ(device.seen[0], (SeenRequest{true, RADIO_CHANNEL, le32(21)}));
    EXPECT_EQ(device.seen[12], (SeenRequest{true, 0x02000018, le32(0xDEADBEEF)}));
    EXPECT_EQ(device.seen[16], (SeenRequest{true, 0x02000017, le32(1)}));
    EXPECT_EQ(device.seen[17], (SeenRequest{true, RADIO_CHANNEL, le32(23)}));
    EXPECT_EQ(device.seen[29], (SeenRequest{true, 0x02000018, le32(0xDEADBEEF)})) << "the first one's key stands";
    EXPECT_EQ(device.seen[33], (SeenRequest{true, 0x02000017, le32(1)}));
}

}  // namespace
