// The KD 28 proxy: its set-up sequence, signed loads, state time-outs, zeroing and adjustment, against
// a scripted scale on the server's real stack.

#include "devices/kd28.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_network.h"
#include "devices/kd28_load_message.h"
#include "protocol/morvik_com.h"
#include "protocol/pm_exception.h"
#include "protocol/time.h"

namespace {

using namespace device_test;

constexpr uint32_t SCALE = 0xC8010005;  // 200-001-5
// Parameter ids the emulated scale answers to. The set-up touches them in the order
// SetsTheScaleUpToSendToThisServer checks.
constexpr uint32_t ADJUSTMENT_COUNTER = 0x0F000000;
constexpr uint32_t CHECKSUM = 0x0F000001;
constexpr uint32_t UNIT = 0x16000000;
constexpr uint32_t CAPACITY = 0x16000001;
constexpr uint32_t DIVISION = 0x16000002;
constexpr uint32_t FW_RELEVANT = 0x0B000000;
constexpr uint32_t FW_NOT_RELEVANT = 0x0B000001;
constexpr uint32_t HW_VERSION = 0x0B000002;
constexpr uint32_t SEND_MODE = 0x0C000000;
constexpr uint32_t UNICAST_ID = 0x0C000001;
constexpr uint32_t SIGNATURE_TIME = 0x0C000003;
constexpr uint32_t ZERO_INDICATION = 0x29000005;
constexpr uint32_t STATE_OF_CHARGE = 0x0A000005;
constexpr uint32_t SOFTWARE_RESET = 0x0A000000;
// The proxy must hold these after set-up, and they also enter the signed fields.
constexpr uint32_t CAPACITY_VALUE = 10000;
constexpr uint8_t DIVISION_VALUE = 50;

// Two bytes, low byte first, like le32 for the four-byte values.
Bytes le16(uint16_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }

// What the emulated scale holds after start.
void fillScaleValues(ScriptedDevice& device)
{
    device.values[STACK_VERSION] = le32(0x01050000);
    device.values[CAN_BITRATE] = le32(500000);
    device.values[RADIO_PLUGGED] = {0};
    device.values[ADJUSTMENT_COUNTER] = le32(1);
    // The checksum is held in two bytes, the capacity in four and the division in one. The proxy
    // reads each at that width.
    device.values[CHECKSUM] = le16(0x1234);
    device.values[UNIT] = {0};
    device.values[CAPACITY] = le32(CAPACITY_VALUE);
    device.values[DIVISION] = {DIVISION_VALUE};
    device.values[FW_RELEVANT] = le32(0x01000000);
    device.values[FW_NOT_RELEVANT] = le32(0x01010010);
    device.values[HW_VERSION] = le32(0x01000001);
    device.values[STATE_OF_CHARGE] = {77};
    device.values[ZERO_INDICATION] = {1};
}

// The fields a load of this scale is signed over, as the proxy holds them after its set-up.
Kd28SignedFields signedFields(int32_t load, uint32_t timeSeconds, uint8_t flags = 0)
{
    // Every field must match what the proxy holds. Otherwise the signature it checks does not
    // match, and the load is shown but not valid.
    Kd28SignedFields fields;
    fields.mvuid = SCALE;
    fields.adjustmentCounter = 1;
    fields.unit = 0;
    fields.division = DIVISION_VALUE;
    fields.capacity = CAPACITY_VALUE;
    fields.checksum = 0x1234;
    fields.timeSeconds = timeSeconds;
    // Signed as its two's-complement word, so a negative load signs the same bits the message
    // carries.
    fields.loadOrError = static_cast<uint32_t>(load);
    fields.motion = (flags & KD28_FLAG_MOTION) ? 1 : 0;
    fields.zero = (flags & KD28_FLAG_ZERO) ? 1 : 0;
    fields.overload = (flags & KD28_FLAG_OVERLOAD) ? 1 : 0;
    fields.underload = (flags & KD28_FLAG_UNDERLOAD) ? 1 : 0;
    fields.minload = (flags & KD28_FLAG_MINLOAD) ? 1 : 0;
    return fields;
}

// Builds the message a correctly configured scale would send. The flags passed to
// makeKd28LoadValue are the ones the signature covers, so message and signature agree.
Kd28LoadValue signedLoad(int32_t load, uint32_t timeSeconds, uint8_t flags = 0)
{
    return makeKd28LoadValue(static_cast<uint32_t>(load), kd28Signature(signedFields(load, timeSeconds, flags)),
                             flags);
}

// A fixed server clock for the checks: 1,000,000 s plus 400 ms.
constexpr uint64_t NOW_MS = 1'000'000'400;
// Whole seconds of NOW_MS, 1,000,000. The 400 ms are dropped, so a signature stamped T matches the
// server second exactly.
constexpr uint32_t T = static_cast<uint32_t>(NOW_MS / 1000);

class Kd28Test : public testing::Test {
protected:
    void SetUp() override
    {
        // The proxy prints as it works. Capturing stdout for every test keeps that out of the log,
        // and TearDown discards it.
        testing::internal::CaptureStdout();
        fillScaleValues(scale);
    }
    void TearDown() override
    {
        network.registry().clear();
        testing::internal::GetCapturedStdout();
    }

    // Valid only once the network has made a proxy for the scale. The cast relies on that proxy
    // being a Kd28.
    Kd28& proxy() { return static_cast<Kd28&>(*network.proxy(scale)); }

    // Connected, set up, and waiting for loads.
    void connectUntilWaitingForData()
    {
        // runUntil gives false when the condition never holds within its run, and the ASSERT turns
        // that into a failure with the message.
        network.link(scale);
        ASSERT_TRUE(network.runUntil([&] {
            return network.proxy(scale) != nullptr && proxy().getState() == Kd28::State::WAIT_FOR_DATA;
        })) << "the scale never got ready for data";
    }

    // Counts only the writes the scale saw for the id, so reads of the same parameter do not
    // count.
    size_t writesOf(uint32_t id) const
    {
        size_t count = 0;
        for (const SeenRequest& request : scale.seenFor(id)) {
            count += request.write ? 1 : 0;
        }
        return count;
    }

    SimulatedNetwork network;
    ScriptedDevice scale{SCALE};
};

// After set-up the proxy is initialised but not ready, because no load has arrived yet. The scale
// has been told to send to this server's MVUID in send mode 1, and its clock has been set once.
TEST_F(Kd28Test, SetsTheScaleUpToSendToThisServer)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    EXPECT_TRUE(kd28.isInitialized());
    EXPECT_FALSE(kd28.isReady());
    EXPECT_EQ(kd28.getCapacity(), CAPACITY_VALUE);
    EXPECT_EQ(kd28.getDivision(), DIVISION_VALUE);
    EXPECT_EQ(kd28.getChecksum(), 0x1234u);
    EXPECT_EQ(kd28.getAdjustmentCounter(), 1u);
    EXPECT_EQ(kd28.getLegallyNotRelevantFirmwareVersionText(), "1.1.16");
    EXPECT_EQ(kd28.getMvpVersionText(), "1.5.0");
    EXPECT_EQ(kd28.getStateOfCharge(), 77);
    EXPECT_EQ(scale.values[UNICAST_ID], le32(SERVER_MVUID));
    EXPECT_EQ(scale.values[SEND_MODE], le32(1));
    EXPECT_EQ(writesOf(SIGNATURE_TIME), 1u);

    // The sequence in its order, behind the common reads.
    std::vector<uint32_t> own;
    // Ids with top byte 0 are the common reads every device does. They are left out, except the
    // stack version, which appears in this sequence.
    for (const uint32_t id : scale.seenIds()) {
        if (id >> 24 != 0x00 || id == STACK_VERSION) own.push_back(id);
    }
    // The order: clock first, then the values the signature covers, the versions and the charge,
    // then the unicast target and send mode, and last the zero read that checks readiness.
    const std::vector<uint32_t> expected = {STACK_VERSION,  SIGNATURE_TIME, ADJUSTMENT_COUNTER, CHECKSUM,
                                            UNIT,           CAPACITY,       DIVISION,           STACK_VERSION,
                                            HW_VERSION,     FW_RELEVANT,    FW_NOT_RELEVANT,    STATE_OF_CHARGE,
                                            UNICAST_ID,     SEND_MODE,      ZERO_INDICATION};
    EXPECT_EQ(own, expected);
}

TEST_F(Kd28Test, PrintsItsInitLine)
{
    // The constructor prints at once. The output captured so far is dropped and capture restarted,
    // so only the constructor's line is searched.
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    { const Kd28 kd28(SCALE, engine); }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("KD 28 200-001-5init parameter\n"), std::string::npos);
    // Restarted so that TearDown has a capture to collect.
    testing::internal::CaptureStdout();
}

TEST_F(Kd28Test, RefusesAnotherDeviceType)
{
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    try {
        // An MVUID of another device type is refused in the constructor with this exact text,
        // trailing space included.
        Kd28 notKd28(0x64010005, engine);
        FAIL() << "constructed";
    } catch (const PmException& error) {
        EXPECT_EQ(error.message(), "This MVUID is not a KD 28 ");
    }
}

// The scale clock's offset from the server second, and whether the load must then count as valid.
struct SignatureCase {
    const char* name;
    int64_t offset;  // seconds between the scale's clock and the server's
    bool valid;
};

// Gives each case a readable name in test output.
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class Kd28Signature : public Kd28Test, public testing::WithParamInterface<SignatureCase> {};

// The signature time may differ from the server second by at most one second either way: offsets
// -1, 0 and 1 are accepted, and ±2 refused. In every case the load is shown and the state becomes
// IN_RANGE.
TEST_P(Kd28Signature, AcceptsAScaleClockASecondOff)
{
    connectUntilWaitingForData();
    // Counted beforehand, because the set-up has already written the clock once.
    const size_t timeWritesBefore = writesOf(SIGNATURE_TIME);
    proxy().takeLoad(signedLoad(1050, static_cast<uint32_t>(T + GetParam().offset)), NOW_MS);

    EXPECT_EQ(proxy().isLoadValid(), GetParam().valid);
    EXPECT_EQ(proxy().getState(), Kd28::State::IN_RANGE);
    EXPECT_EQ(proxy().getLoad(), 1050);
    // A refused signature sets the scale's clock at once, past the queue.
    network.runFor(100);
    // A refused signature queues exactly one clock write, an accepted one none.
    EXPECT_EQ(writesOf(SIGNATURE_TIME) - timeWritesBefore, GetParam().valid ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Offsets, Kd28Signature,
                         testing::Values(SignatureCase{"Behind", -1, true}, SignatureCase{"Same", 0, true},
                                         SignatureCase{"Ahead", 1, true}, SignatureCase{"TwoAhead", 2, false},
                                         SignatureCase{"TwoBehind", -2, false}),
                         [](const testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// Signature 0 does not match the fields, so the load is shown but invalid. The motion flag makes
// it unsteady.
TEST_F(Kd28Test, AnUnsignedLoadIsShownButNotValid)
{
    connectUntilWaitingForData();
    proxy().takeLoad(makeKd28LoadValue(700, 0, KD28_FLAG_MOTION), NOW_MS);
    EXPECT_EQ(proxy().getState(), Kd28::State::IN_RANGE);
    EXPECT_EQ(proxy().getLoad(), 700);
    EXPECT_FALSE(proxy().isSteady());
    EXPECT_FALSE(proxy().isLoadValid());
}

// An error message carries its code where the load would be. The proxy keeps the last load and
// stays IN_RANGE, but the load stops being valid.
TEST_F(Kd28Test, AnErrorMessageSetsTheErrorAndKeepsTheLoad)
{
    connectUntilWaitingForData();
    proxy().takeLoad(signedLoad(1050, T), NOW_MS);
    proxy().takeLoad(makeKd28LoadValue(5, 0xABCD, KD28_FLAG_ERROR), NOW_MS);
    EXPECT_EQ(proxy().getError(), 5u);
    EXPECT_EQ(proxy().getLoad(), 1050);
    EXPECT_FALSE(proxy().isLoadValid());
    EXPECT_EQ(proxy().getState(), Kd28::State::IN_RANGE);
}

// In INIT and WAIT_UNTIL_READY a load changes neither the state nor the load.
TEST_F(Kd28Test, LoadsBeforeTheScaleIsReadyAreDropped)
{
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    Kd28 kd28(SCALE, engine);
    kd28.takeLoad(makeKd28LoadValue(700, 0, 0), NOW_MS);
    EXPECT_EQ(kd28.getState(), Kd28::State::INIT);
    EXPECT_EQ(kd28.getLoad(), 0);
    kd28.enterState(Kd28::State::WAIT_UNTIL_READY, NOW_MS);
    kd28.takeLoad(makeKd28LoadValue(700, 0, 0), NOW_MS);
    EXPECT_EQ(kd28.getState(), Kd28::State::WAIT_UNTIL_READY);
    EXPECT_EQ(kd28.getLoad(), 0);
}

// Time-outs at their boundaries: "later than" is strict.
struct TimeoutCase {
    uint64_t sinceLoadMs;
    Kd28::State state;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.sinceLoadMs << " ms"; }

class Kd28Timeouts : public Kd28Test, public testing::WithParamInterface<TimeoutCase> {};

// The first load moves the proxy to IN_RANGE. More than 1100 ms without a load gives INTERRUPTION,
// and more than 11100 ms gives GONE. At exactly 1100 or 11100 the earlier state still holds.
TEST_P(Kd28Timeouts, FollowTheLastLoad)
{
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    Kd28 kd28(SCALE, engine);
    kd28.enterState(Kd28::State::WAIT_FOR_DATA, NOW_MS);
    kd28.takeLoad(makeKd28LoadValue(700, 0, 0), NOW_MS);
    // Every step the clock moves on, as the main loop's turns would.
    for (uint64_t at = 0; at <= GetParam().sinceLoadMs; at += 100) {
        kd28.step(NOW_MS + at, steadyMicros());
    }
    // The strides stop at the last multiple of 100, e.g. 1100 for 1101, so this last step lands on
    // the exact time.
    kd28.step(NOW_MS + GetParam().sinceLoadMs, steadyMicros());
    EXPECT_EQ(kd28.getState(), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, Kd28Timeouts,
                         testing::Values(TimeoutCase{1100, Kd28::State::IN_RANGE},
                                         TimeoutCase{1101, Kd28::State::INTERRUPTION},
                                         TimeoutCase{11100, Kd28::State::INTERRUPTION},
                                         TimeoutCase{11101, Kd28::State::GONE},
                                         TimeoutCase{40000, Kd28::State::GONE}));

// Initialised in every state but INIT. Ready only in IN_RANGE and INTERRUPTION, while loads arrive
// or have just paused.
TEST_F(Kd28Test, ReadinessFollowsTheState)
{
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    Kd28 kd28(SCALE, engine);
    struct Case {
        Kd28::State state;
        bool initialized;
        bool ready;
    };
    for (const Case& c : {Case{Kd28::State::INIT, false, false}, Case{Kd28::State::WAIT_UNTIL_READY, true, false},
                          Case{Kd28::State::WAIT_FOR_DATA, true, false}, Case{Kd28::State::IN_RANGE, true, true},
                          Case{Kd28::State::INTERRUPTION, true, true}, Case{Kd28::State::GONE, true, false}}) {
        kd28.enterState(c.state, NOW_MS);
        EXPECT_EQ(kd28.isInitialized(), c.initialized) << static_cast<int>(c.state);
        EXPECT_EQ(kd28.isReady(), c.ready) << static_cast<int>(c.state);
    }
}

TEST_F(Kd28Test, TheSetUpRunsAgainWhenInitTimesOutCountedFromItsFirstWrite)
{
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    Kd28 kd28(SCALE, engine);
    // The set-up is a queued chain of requests. It is counted by the requests aimed at sendMode,
    // of which each chain has one.
    const auto setUpsQueued = [&kd28] {
        return std::count_if(kd28.getRequests().begin(), kd28.getRequests().end(),
                             [&kd28](const MvpRequest& request) { return request.parameter == &kd28.sendMode; });
    };
    kd28.enterState(Kd28::State::INIT, NOW_MS);
    ASSERT_EQ(setUpsQueued(), 1);
    // Still waiting in the queue, however long: not queued a second time, nor by a restart.
    kd28.step(NOW_MS, steadyMicros() + 60'000'000);
    kd28.setUpAgain();
    kd28.enterState(Kd28::State::INIT, NOW_MS);
    EXPECT_EQ(setUpsQueued(), 1);

    // It goes out (the engine knows no such node: every step is refused at once).
    const uint64_t before = steadyMicros();
    // No node is linked, so the engine refuses each request and the queue empties within a few
    // process calls. before and after bracket the moment the first write went out.
    for (int step = 0; step < 100 && !kd28.getRequests().empty(); ++step) {
        kd28.process();
    }
    const uint64_t after = steadyMicros();
    ASSERT_TRUE(kd28.getRequests().empty());
    // The time-out counts from the first write. 5 s after the earliest moment it could have gone
    // out is not past it. 5.001 s after the latest is, and the whole chain is queued again.
    kd28.step(NOW_MS, before + 5'000'000);
    EXPECT_EQ(setUpsQueued(), 0);
    kd28.step(NOW_MS, after + 5'001'000);
    EXPECT_EQ(setUpsQueued(), 1) << "the whole sequence once more";
}

// The model name depends on the MVUID's variant byte and on the unit. Unit 0 gives tonnes, any
// other value, 7 included, gives pounds. An unknown variant gives the base class's text.
TEST_F(Kd28Test, ModelNamesFollowTheVariantAndTheUnit)
{
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    struct Case {
        uint32_t mvuid;
        uint8_t unit;
        const char* name;
    };
    for (const Case& c : {Case{0xC8010009, 0, "2 t"}, Case{0xC8020009, 0, "3 t"}, Case{0xC8030009, 0, "10 t"},
                          Case{0xC8040009, 0, "15 t"}, Case{0xC8010009, 1, "5000 lb"}, Case{0xC8020009, 7, "7500 lb"},
                          Case{0xC8030009, 1, "20000 lb"}, Case{0xC8040009, 1, "30000 lb"},
                          Case{0xC8050009, 0, "unknown model"}}) {
        Kd28 kd28(c.mvuid, engine);
        kd28.unit.setValue(c.unit);
        EXPECT_EQ(kd28.getModelName(), c.name) << std::hex << c.mvuid;
        // The base class alone has no model name for any of these.
        EXPECT_EQ(kd28.MvpDevice::getModelName(), "unknown model");
        EXPECT_EQ(kd28.getClassName(), "KD 28");
        EXPECT_EQ(kd28.getSerialNumber(), 9);
        EXPECT_EQ(kd28.getModelNumber(), 28u);
    }
}

TEST_F(Kd28Test, TwoZeroRequestsWriteOnceAndFinishWithTheNextLoad)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    // On the proxy's own clock: the scale is in range while the write goes through.
    const uint64_t now = nowMillis();
    // The signature second must come from the same clock as the proxy's time, or the load would be
    // refused.
    const auto t = static_cast<uint32_t>(now / 1000);
    kd28.takeLoad(signedLoad(1050, t), now);
    // The two calls merge into one write. While in range, the scale's acknowledgement alone does
    // not finish the zero.
    kd28.setZero();
    kd28.setZero();
    EXPECT_FALSE(kd28.isZeroSetDone());
    ASSERT_TRUE(network.runUntil([&] { return kd28.getRequests().empty(); }));
    EXPECT_EQ(writesOf(ZERO_INDICATION), 1u);
    EXPECT_FALSE(kd28.isZeroSetDone());  // acknowledged; waits for the load that follows
    kd28.takeLoad(signedLoad(0, t, KD28_FLAG_ZERO | KD28_FLAG_MINLOAD), now);
    EXPECT_TRUE(kd28.isZeroSetDone());
    EXPECT_TRUE(kd28.isZero());
}

// Loads lost for good: the scale is not ready, and a zero waits for no load that is not coming.
TEST_F(Kd28Test, AZeroWaitsForNoLoadOnceTheLoadsAreGone)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    const uint64_t now = nowMillis();
    const auto t = static_cast<uint32_t>(now / 1000);

    // Acknowledged while in range: it waits for the next load, until the loads are given up for lost.
    kd28.takeLoad(signedLoad(1050, t), now);
    kd28.setZero();
    ASSERT_TRUE(network.runUntil([&] { return kd28.getRequests().empty(); }));
    EXPECT_FALSE(kd28.isZeroSetDone());
    kd28.enterState(Kd28::State::GONE, now);
    EXPECT_TRUE(kd28.isZeroSetDone());
    EXPECT_FALSE(kd28.isReady());

    // Asked for while they are gone: done with the scale's acknowledgement.
    kd28.setZero();
    EXPECT_FALSE(kd28.isZeroSetDone());
    ASSERT_TRUE(network.runUntil([&] { return kd28.getRequests().empty(); }));
    EXPECT_TRUE(kd28.isZeroSetDone());
    // Two writes went out: the one asked for in range and the one asked for while gone.
    EXPECT_EQ(writesOf(ZERO_INDICATION), 2u);
}

// Error 10 on the zero write ends that zero as done instead of leaving it pending. A later setZero
// must still send its own write.
TEST_F(Kd28Test, ARefusedZeroDoesNotParkLaterOnes)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    scale.errors[ZERO_INDICATION] = 10;
    kd28.setZero();
    ASSERT_TRUE(network.runUntil([&] { return kd28.getRequests().empty(); }));
    EXPECT_TRUE(kd28.isZeroSetDone());
    scale.errors.erase(ZERO_INDICATION);
    kd28.setZero();  // taken, not ignored
    ASSERT_TRUE(network.runUntil([&] { return kd28.getRequests().empty(); }));
    EXPECT_EQ(writesOf(ZERO_INDICATION), 2u);
}

TEST_F(Kd28Test, NotReadyAnswersToTheZeroReadAreAskedAgain)
{
    // The not-ready answer keeps the proxy in WAIT_UNTIL_READY and makes it ask again. A third
    // read shows it repeats. Once the error is gone, the next read moves it on.
    scale.errors[ZERO_INDICATION] = Kd28::ZERO_READ_NOT_READY;
    network.link(scale);
    ASSERT_TRUE(network.runUntil([&] { return scale.seenFor(ZERO_INDICATION).size() >= 3; }));
    EXPECT_EQ(proxy().getState(), Kd28::State::WAIT_UNTIL_READY);
    scale.errors.erase(ZERO_INDICATION);
    EXPECT_TRUE(network.runUntil([&] { return proxy().getState() == Kd28::State::WAIT_FOR_DATA; }));
}

// A scale that is not ready is asked ten times a second, not as fast as its link answers, also when
// its set-up runs again meanwhile (the asking before it ends) or while its set-up is under way (only the
// newest set-up starts asking: one chain of reads, not one per set-up); once ready, it is taken so
// within one pace and the link's round trip.
enum class Meanwhile { nothing, setUpAgainNotReady, setUpAgainInSetUp };

class Kd28NotReady : public Kd28Test, public testing::WithParamInterface<Meanwhile> {};

TEST_P(Kd28NotReady, IsAskedAtThePaceAndTakenWithinOneOnceReady)
{
    scale.errors[ZERO_INDICATION] = Kd28::ZERO_READ_NOT_READY;
    network.link(scale);
    switch (GetParam()) {
    case Meanwhile::nothing:
        ASSERT_TRUE(network.runUntil([&] { return !scale.seenFor(ZERO_INDICATION).empty(); }));
        break;
    case Meanwhile::setUpAgainNotReady:
        ASSERT_TRUE(network.runUntil([&] { return !scale.seenFor(ZERO_INDICATION).empty(); }));
        proxy().setUpAgain();
        // The second set-up's send-mode write shows that it finished.
        ASSERT_TRUE(network.runUntil([&] { return writesOf(SEND_MODE) == 2; }));
        break;
    case Meanwhile::setUpAgainInSetUp:
        // Its first write out, the rest of the set-up still queued: the second one queues behind.
        ASSERT_TRUE(network.runUntil([&] { return writesOf(SIGNATURE_TIME) == 1; }));
        // No send-mode write yet, so the first set-up is still running when the second is asked
        // for.
        ASSERT_EQ(writesOf(SEND_MODE), 0u);
        proxy().setUpAgain();
        ASSERT_TRUE(network.runUntil([&] { return writesOf(SEND_MODE) == 2; }));
        break;
    }

    constexpr uint32_t kNotReadyMs = 10000;
    // As the checks below require: the reads in 10 s number at most one per READ_PACE_MS plus one,
    // but at least one per NOT_READY_LATENCY_MS. No two reads come closer than the pace, and
    // readiness is taken within NOT_READY_LATENCY_MS.
    const NotReadyPolling polling = pollWhileNotReady(
        network, scale, ZERO_INDICATION, kNotReadyMs, [&] { scale.errors.erase(ZERO_INDICATION); },
        [&] { return proxy().getState() == Kd28::State::WAIT_FOR_DATA; });
    EXPECT_LE(polling.reads, kNotReadyMs / MvpDevice::READ_PACE_MS + 1);
    EXPECT_GE(polling.reads, kNotReadyMs / NOT_READY_LATENCY_MS) << "asked on and on";
    ASSERT_TRUE(polling.shortestGapMs.has_value());
    EXPECT_GE(*polling.shortestGapMs, MvpDevice::READ_PACE_MS);
    ASSERT_TRUE(polling.readyAfterMs.has_value());
    EXPECT_LE(*polling.readyAfterMs, NOT_READY_LATENCY_MS);
}

INSTANTIATE_TEST_SUITE_P(Cases, Kd28NotReady,
                         testing::Values(Meanwhile::nothing, Meanwhile::setUpAgainNotReady,
                                         Meanwhile::setUpAgainInSetUp),
                         [](const testing::TestParamInfo<Meanwhile>& info) {
                             // Names for test output. The final return only covers values outside
                             // the enum.
                             switch (info.param) {
                             case Meanwhile::nothing:
                                 return "NotReadyFor10s";
                             case Meanwhile::setUpAgainNotReady:
                                 return "SetUpAgainWhileNotReady";
                             case Meanwhile::setUpAgainInSetUp:
                                 return "SetUpAgainWhileSettingUp";
                             }
                             return "";
                         });

// A scale that is ready at the first ask reaches WAIT_FOR_DATA within three network steps of the
// send-mode write, with a single zero read and no pace delay.
TEST_F(Kd28Test, AScaleReadyAtOnceWaitsForDataWithoutAPause)
{
    network.link(scale);
    ASSERT_TRUE(network.runUntil([&] { return writesOf(SEND_MODE) == 1; }));
    const uint32_t written = network.now;
    ASSERT_TRUE(network.runUntil([&] { return proxy().getState() == Kd28::State::WAIT_FOR_DATA; }));
    EXPECT_LE(network.now - written, 3 * SimulatedNetwork::STEP_MS) << "the write's answer, one read, its answer";
    EXPECT_EQ(scale.seenFor(ZERO_INDICATION).size(), 1u);
}

// A request raised while the proxy waits out the pace between zero reads goes out at once. The
// paced zero read is not brought forward with it.
TEST_F(Kd28Test, ARequestWhileTheScaleIsNotReadyIsNotHeldBehindThePace)
{
    constexpr uint32_t OPERATING_TIME = 0x1E000000;  // the statistic list's first
    scale.errors[ZERO_INDICATION] = Kd28::ZERO_READ_NOT_READY;
    network.link(scale);
    ASSERT_TRUE(network.runUntil([&] { return scale.seenFor(ZERO_INDICATION).size() == 2; }));
    network.turn();  // the answer is taken: the next ask waits for its time
    ASSERT_FALSE(proxy().hasWorkNow());

    // When the scale last saw a zero read, taken from its matching seen and seenAtMs entries.
    const auto lastZeroReadAt = [&] {
        size_t last = 0;
        for (size_t i = 0; i < scale.seen.size(); ++i) {
            last = scale.seen[i].id == ZERO_INDICATION ? i : last;
        }
        return scale.seenAtMs[last];
    };
    const uint32_t asked = network.now;
    const uint32_t lastZeroRead = lastZeroReadAt();
    proxy().readStatistic();
    ASSERT_TRUE(network.runUntil([&] { return !scale.seenFor(OPERATING_TIME).empty(); }));
    // The statistic read went out in less than one pace.
    EXPECT_LT(network.now - asked, MvpDevice::READ_PACE_MS);
    EXPECT_EQ(scale.seenFor(ZERO_INDICATION).size(), 2u) << "the zero read sent sooner for it";
    EXPECT_EQ(proxy().getState(), Kd28::State::WAIT_UNTIL_READY);
    ASSERT_TRUE(network.runUntil([&] { return scale.seenFor(ZERO_INDICATION).size() == 3; }));
    // The third zero read still keeps a full pace after the second.
    EXPECT_GE(lastZeroReadAt() - lastZeroRead, MvpDevice::READ_PACE_MS);
    // Lets the statistic list finish before teardown.
    EXPECT_TRUE(network.runUntil([&] { return !proxy().statisticList.busy; }));
}

// Error 10 on the zero read ends the set-up back in INIT instead of waiting for readiness. The
// INIT time-out, forced here with 6 s on the steady clock, runs the whole chain again.
TEST_F(Kd28Test, ARefusedZeroReadStartsTheSetUpAgain)
{
    scale.errors[ZERO_INDICATION] = 10;
    network.link(scale);
    ASSERT_TRUE(network.runUntil([&] { return !scale.seenFor(ZERO_INDICATION).empty(); }));
    ASSERT_TRUE(network.runUntil([&] { return proxy().getRequests().empty(); }));
    EXPECT_EQ(proxy().getState(), Kd28::State::INIT);
    scale.errors.erase(ZERO_INDICATION);
    // The INIT time-out runs the whole sequence again, and this time the scale gets ready.
    proxy().step(nowMillis(), steadyMicros() + 6'000'000);
    EXPECT_TRUE(network.runUntil([&] { return proxy().getState() == Kd28::State::WAIT_FOR_DATA; }));
    // Two chains in all: the refused one and the one after the time-out.
    EXPECT_EQ(writesOf(SEND_MODE), 2u);
}

// A set-up slower than the INIT time-out has the next one queued behind it: its end still counts (the
// scale leaves INIT, so no time-out queues yet another), and the scale gets ready, asked once: the
// second set-up's asking replaces the first's.
TEST_F(Kd28Test, ASetUpOvertakenByTheNextStillCounts)
{
    network.link(scale);
    ASSERT_TRUE(network.runUntil([&] { return writesOf(SIGNATURE_TIME) == 1; }));
    ASSERT_EQ(proxy().getState(), Kd28::State::INIT);
    // The time-out fires while the first chain has only written the clock.
    proxy().step(nowMillis(), steadyMicros() + 6'000'000);  // the time-out, the first set-up under way
    ASSERT_TRUE(network.runUntil([&] { return proxy().getState() != Kd28::State::INIT; }));
    // Leaving INIT came from the first chain's end, before the second chain wrote send mode.
    EXPECT_EQ(writesOf(SEND_MODE), 1u) << "the first set-up's end did not count";
    // The proxy is no longer in INIT, so this later time-out must not queue a third chain.
    proxy().step(nowMillis(), steadyMicros() + 6'000'000);

    ASSERT_TRUE(network.runUntil([&] {
        return proxy().getState() == Kd28::State::WAIT_FOR_DATA && proxy().getRequests().empty();
    }));
    EXPECT_EQ(writesOf(SIGNATURE_TIME), 2u) << "set up a third time";
    EXPECT_EQ(scale.seenFor(ZERO_INDICATION).size(), 1u);
}

// Error 10 on the capacity read does not stop the chain, which still writes send mode. But the
// proxy stays in INIT and never asks the zero read. After the time-out the chain repeats and
// capacity is read.
TEST_F(Kd28Test, ARefusedSetUpStepKeepsTheScaleInInit)
{
    scale.errors[CAPACITY] = 10;
    network.link(scale);
    ASSERT_TRUE(network.runUntil([&] { return writesOf(SEND_MODE) == 1 && proxy().getRequests().empty(); }));
    EXPECT_EQ(proxy().getState(), Kd28::State::INIT);
    EXPECT_TRUE(scale.seenFor(ZERO_INDICATION).empty());
    scale.errors.erase(CAPACITY);
    proxy().step(nowMillis(), steadyMicros() + 6'000'000);
    EXPECT_TRUE(network.runUntil([&] { return proxy().getState() == Kd28::State::WAIT_FOR_DATA; }));
    EXPECT_EQ(proxy().getCapacity(), CAPACITY_VALUE);
}

TEST_F(Kd28Test, ServiceValuesAreReadOnlyWhenReady)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    // Before a load has made the proxy ready, the read queues nothing and the list is not marked
    // busy.
    kd28.readServiceParameters();
    EXPECT_TRUE(kd28.getRequests().empty());
    EXPECT_FALSE(kd28.serviceList.busy);
    kd28.takeLoad(signedLoad(1050, T), NOW_MS);
    kd28.readServiceParameters();
    EXPECT_EQ(kd28.getRequests().size(), 2u + 10u + 1u);  // "ga", "go", the list, the flag's step
    EXPECT_TRUE(kd28.serviceList.busy);
}

// A second statistic read while the first is busy queues nothing, so 9 reads plus a closing step
// stay 10. The adjustment list is separate and queues its own 23 plus one.
TEST_F(Kd28Test, ListReadsRunOnceAtATime)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    kd28.readStatistic();
    kd28.readStatistic();
    EXPECT_EQ(kd28.getRequests().size(), 9u + 1u);
    kd28.readAdjustment();
    EXPECT_EQ(kd28.getRequests().size(), 10u + 23u + 1u);
}

TEST_F(Kd28Test, AnAdjustmentWritesEveryCoefficientThenTheCountedCounter)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    MvpAskedValues asked;
    asked.set(kd28.adjustmentList.f3(), 1.5f);
    // Every coefficient is written once, even those the asked set leaves out, and then the counter
    // 2. Error 0 and no software reset mean every write went through.
    const MvpOutcome outcome = kd28.finishAdjustment(asked, 2);
    EXPECT_TRUE(kd28.isAdjusting());
    ASSERT_TRUE(network.runUntil([&] { return kd28.getRequests().empty(); }));
    network.runFor(100);  // the counter's write needs no answer: it leaves the queue before it goes out
    EXPECT_FALSE(kd28.isAdjusting());
    EXPECT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, 0u);
    EXPECT_FALSE(kd28.adjustmentList.busy);
    for (const mvp::ParameterBase* parameter : kd28.adjustmentList.getParameters()) {
        EXPECT_EQ(writesOf(parameter->getId()), 1u) << parameter->getName();
    }
    EXPECT_EQ(scale.values[0x15000003], le32(0x3FC00000));  // 1.5f
    EXPECT_EQ(kd28.getAdjustmentCounter(), 2u);
    EXPECT_EQ(writesOf(ADJUSTMENT_COUNTER), 1u);
    EXPECT_EQ(scale.values[ADJUSTMENT_COUNTER], le32(2));
    EXPECT_EQ(writesOf(SOFTWARE_RESET), 0u);
}

// Error 10 on one coefficient write reaches the outcome. The counter is neither written nor
// advanced, and a software reset is sent to the scale instead.
TEST_F(Kd28Test, AFailedCoefficientWriteResetsTheScaleInsteadOfCounting)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    scale.errors[0x14000003] = 10;
    const MvpOutcome outcome = kd28.finishAdjustment({}, 2);
    ASSERT_TRUE(network.runUntil([&] { return kd28.getRequests().empty() && writesOf(SOFTWARE_RESET) == 1; }));
    EXPECT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, 10u);
    EXPECT_EQ(kd28.getAdjustmentCounter(), 1u);
    EXPECT_EQ(writesOf(ADJUSTMENT_COUNTER), 0u);
}

TEST_F(Kd28Test, AnAdjustmentDuringTheListReadWritesTheSentValuesAfterIt)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    for (const mvp::ParameterBase* parameter : kd28.adjustmentList.getParameters()) {
        // V0 is held as a 16-bit word and the other coefficients as floats, so each gets a value
        // of its own width.
        scale.values[parameter->getId()] = parameter == &kd28.adjustmentList.V0 ? le16(7) : le32(0x3F000000);  // 0.5f
    }
    kd28.readAdjustment();
    network.runFor(50);
    ASSERT_TRUE(kd28.adjustmentList.busy) << "the read is already through";

    // What the client sent, asked for while the read still runs.
    MvpAskedValues asked;
    for (mvp::ParameterBase* parameter : kd28.adjustmentList.getParameters()) {
        if (parameter == &kd28.adjustmentList.V0) {
            asked.set(kd28.adjustmentList.V0, uint16_t{321});
        } else {
            asked.set(*kd28.adjustmentList.findFloat(parameter->getId()), 2.5f);
        }
    }
    // Asked for during the read, the writes follow it. The read's answers therefore cannot
    // overwrite the values sent, and the counter counts an adjustment that went out.
    const MvpOutcome outcome = kd28.finishAdjustment(asked, 2);
    ASSERT_TRUE(network.runUntil([&] { return kd28.getRequests().empty(); }));
    network.runFor(100);

    // Written after the read, and held so: the counter counts an adjustment that went out.
    for (mvp::ParameterBase* parameter : kd28.adjustmentList.getParameters()) {
        SCOPED_TRACE(parameter->getName());
        const bool v0 = parameter == &kd28.adjustmentList.V0;
        EXPECT_EQ(writesOf(parameter->getId()), 1u);
        EXPECT_EQ(scale.values[parameter->getId()], v0 ? le16(321) : le32(0x40200000));  // 2.5f
        if (v0) {
            EXPECT_EQ(kd28.adjustmentList.V0.value, 321);
        } else {
            EXPECT_EQ(kd28.adjustmentList.findFloat(parameter->getId())->value, 2.5f);
        }
    }
    EXPECT_EQ(outcome->error, 0u);
    EXPECT_EQ(kd28.getAdjustmentCounter(), 2u);
    EXPECT_EQ(scale.values[ADJUSTMENT_COUNTER], le32(2));
    EXPECT_FALSE(kd28.isAdjusting());
    EXPECT_FALSE(kd28.adjustmentList.busy);
}

// A second adjustment asked for while the first is written: busy until the second is through too, so
// its answer does not come while its own writes still wait.
TEST_F(Kd28Test, TwoAdjustmentsStayBusyUntilTheSecondIsWritten)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    // Two writes to the last parameter show that both write-backs went out.
    const uint32_t last = kd28.adjustmentList.getParameters().back()->getId();
    kd28.finishAdjustment({}, 2);
    kd28.finishAdjustment({}, 3);
    ASSERT_TRUE(network.runUntil([&] { return !kd28.isAdjusting(); }));
    EXPECT_EQ(writesOf(last), 2u) << "both write-backs are through";
    // Once both are through, the counter accepts its next value.
    EXPECT_TRUE(kd28.acceptsAdjustmentCounter(kd28.getAdjustmentCounter() + 1));
}

// A write-back queued behind a running read: the list is busy until the write-back is through too, so
// an answer that waits for the list does not come between the two.
TEST_F(Kd28Test, AListStaysBusyUntilTheWriteBackBehindItsReadIsThrough)
{
    connectUntilWaitingForData();
    Kd28& kd28 = proxy();
    const uint32_t last = kd28.adjustmentList.getParameters().back()->getId();
    kd28.readAdjustment();
    kd28.finishAdjustment({}, 2);
    // busy clears only after the write-back queued behind the read is through.
    ASSERT_TRUE(network.runUntil([&] { return !kd28.adjustmentList.busy; }));
    EXPECT_EQ(writesOf(last), 1u);
    // Done: the next read is queued again.
    const size_t queued = kd28.getRequests().size();
    kd28.readAdjustment();
    EXPECT_GT(kd28.getRequests().size(), queued);
}

TEST_F(Kd28Test, ALoadWithoutTheErrorFlagEndsTheError)
{
    connectUntilWaitingForData();
    // Error 5 arrives in the load field with the error flag set.
    proxy().takeLoad(makeKd28LoadValue(5, 0xABCD, KD28_FLAG_ERROR), NOW_MS);
    ASSERT_EQ(proxy().getError(), 5u);
    // Any load without the error flag resets the error to 0. Being signed, it is valid again.
    proxy().takeLoad(signedLoad(1050, T), NOW_MS);
    EXPECT_EQ(proxy().getError(), 0u);
    EXPECT_EQ(proxy().getLoad(), 1050);
    EXPECT_TRUE(proxy().isLoadValid());
}

// Lookup order: the proxy's own parameters, then its lists, then the common ones. An id found in
// none of them throws a C string.
TEST_F(Kd28Test, FindsItsParametersThenTheListsThenTheCommonOnes)
{
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    Kd28 kd28(SCALE, engine);
    EXPECT_EQ(kd28.getParameter(0x29000008).getName(), "Load Periodically");
    EXPECT_EQ(kd28.getParameter(0x15000000).getName(), "V0");
    EXPECT_EQ(kd28.getParameter(0x28000001).getName(), "Suppy Voltage");
    EXPECT_EQ(kd28.getParameter(0x1E000008).getName(), "Weighings over 100% Fullscale");
    EXPECT_EQ(kd28.getParameter(0x00000002).getName(), "stackVersion");
    EXPECT_THROW(kd28.getParameter(0x29000004), const char*);
}

// Near zero follows the load and the received motion flag. With division 10, 30 counts as near and
// -31 does not, and even 0 fails while the motion flag is set.
TEST_F(Kd28Test, NearZeroUsesTheReceivedMotionFlag)
{
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    Kd28 kd28(SCALE, engine);
    kd28.division.setValue(10);
    kd28.enterState(Kd28::State::WAIT_FOR_DATA, NOW_MS);
    kd28.takeLoad(makeKd28LoadValue(30, 0, 0), NOW_MS);
    EXPECT_TRUE(kd28.isNearZero());
    kd28.takeLoad(makeKd28LoadValue(static_cast<uint32_t>(-31), 0, 0), NOW_MS);
    EXPECT_FALSE(kd28.isNearZero());
    kd28.takeLoad(makeKd28LoadValue(0, 0, KD28_FLAG_MOTION), NOW_MS);
    EXPECT_FALSE(kd28.isNearZero());
}

}  // namespace
