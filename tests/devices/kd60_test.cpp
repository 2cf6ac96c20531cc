#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kd60_network.h"
#include "protocol/pm_exception.h"
#include "support/test_support.h"

using namespace device_test;

namespace {

class Kd60Test : public ::testing::Test {
protected:
    // A settled, ready sensor whose speeds the test sets (the pair's supervisor is off); its proxy holds
    // one detection made now, at `detected`, with its shares unless `withShares` is false.
    void readyWithADetection(ScriptedDevice& sensor, uint32_t& detected, bool withShares = true)
    {
        ASSERT_TRUE(kd60.settle(sensor));
        ASSERT_TRUE(kd60.makeReady({1'000'000}));
        StripSensorSupervisor::instance().enabled = false;
        detected = kd60.sensorNow(2'500'000);
        kd60.sendTimeStamp(sensor, detected);
        if (withShares) {
            sensor.sendData(TUBE_DISTRIBUTION, {10, 20, 30, 40, 50});
        }
        kd60.deliver();
        ASSERT_TRUE(kd60.proxy(sensor).hasTubeDistribution());
    }

    Kd60Network kd60;
};

}  // namespace

TEST_F(Kd60Test, InitialSequenceSetsTheSensorUpAndPollsUntilOperational)
{
    ScriptedDevice& sensor = kd60.addSensor(1, false);
    Kd60& proxy = kd60.proxy(sensor);
    EXPECT_FALSE(proxy.isInitialized());
    ASSERT_TRUE(kd60.net.runUntil([&] { return proxy.getState() == Kd60::WAIT_OPERATIONAL; }));
    EXPECT_TRUE(proxy.isInitialized());

    // Written to the sensor: group 1, this server as the receiver, unicast, tube shares on, the time.
    EXPECT_EQ(sensor.values[0x00000006], (Bytes{1, 0}));
    EXPECT_EQ(sensor.values[0x0C000001], le32(SERVER_MVUID));
    EXPECT_EQ(sensor.values[0x0C000000], le32(1));
    EXPECT_EQ(sensor.values[0x0A000006], Bytes{1});
    ASSERT_EQ(sensor.seenFor(SIGNATURE_TIME).size(), 1u);
    EXPECT_EQ(proxy.division.value, Kd60Network::DIVISION);
    EXPECT_EQ(proxy.getChecksum(), Kd60Network::CHECKSUM);
    EXPECT_EQ(proxy.getFirmwareVersionText(), "1.2.3");

    // Not operational: one read of "operationState" at a time, for as long as it says 0.
    kd60.net.runFor(500);
    EXPECT_EQ(proxy.getState(), Kd60::WAIT_OPERATIONAL);
    EXPECT_GT(sensor.seenFor(OPERATION_STATE).size(), 3u);
    EXPECT_LE(proxy.getRequests().size(), 1u);

    sensor.values[OPERATION_STATE] = {1};
    ASSERT_TRUE(kd60.settle(sensor));
    // Entering READY drops pending detections and zeroes the sensor's curve counter.
    EXPECT_EQ(sensor.seenFor(CURVE_COUNTER).back().data, Bytes{0});
    // Ready only after four latched clock stamps.
    EXPECT_FALSE(proxy.isReady());
    ASSERT_TRUE(kd60.makeReady({1000}));
    EXPECT_TRUE(proxy.isReady());
}

// A sensor out of service is asked ten times a second, not as fast as its link answers, also when it
// restarts meanwhile (the set-up that runs again asks anew, the earlier asking ends) or while its set-up
// is under way (only the newest set-up starts asking: one chain of reads, not one per set-up); once
// operational, it is taken so within one pace and the link's round trip.
enum class Meanwhile { nothing, restartOutOfService, restartTwiceInSetUp };

class Kd60OutOfService : public testing::TestWithParam<Meanwhile> {
protected:
    Kd60Network kd60;
};

TEST_P(Kd60OutOfService, IsAskedAtThePaceAndTakenWithinOneOnceOperational)
{
    ScriptedDevice& sensor = kd60.addSensor(3, false);
    Kd60& proxy = kd60.proxy(sensor);
    switch (GetParam()) {
    case Meanwhile::nothing:
        ASSERT_TRUE(kd60.net.runUntil([&] { return !sensor.seenFor(OPERATION_STATE).empty(); }));
        break;
    case Meanwhile::restartOutOfService:
        ASSERT_TRUE(kd60.net.runUntil([&] { return !sensor.seenFor(OPERATION_STATE).empty(); }));
        proxy.setUpAgain();
        ASSERT_TRUE(kd60.net.runUntil([&] { return sensor.seenFor(SIGNATURE_TIME).size() == 2; }));
        break;
    case Meanwhile::restartTwiceInSetUp:
        ASSERT_TRUE(sensor.seenFor(SIGNATURE_TIME).empty());
        proxy.setUpAgain();
        kd60.net.runFor(3 * SimulatedNetwork::STEP_MS);
        proxy.setUpAgain();
        ASSERT_TRUE(kd60.net.runUntil([&] { return sensor.seenFor(SIGNATURE_TIME).size() == 3; }));
        break;
    }

    constexpr uint32_t kNotReadyMs = 10000;
    const NotReadyPolling polling = pollWhileNotReady(
        kd60.net, sensor, OPERATION_STATE, kNotReadyMs, [&] { sensor.values[OPERATION_STATE] = {1}; },
        [&] { return proxy.getState() == Kd60::READY; });
    EXPECT_LE(polling.reads, kNotReadyMs / MvpDevice::READ_PACE_MS + 1);
    EXPECT_GE(polling.reads, kNotReadyMs / NOT_READY_LATENCY_MS) << "asked on and on";
    ASSERT_TRUE(polling.shortestGapMs.has_value());
    EXPECT_GE(*polling.shortestGapMs, MvpDevice::READ_PACE_MS);
    ASSERT_TRUE(polling.readyAfterMs.has_value());
    EXPECT_LE(*polling.readyAfterMs, NOT_READY_LATENCY_MS);
}

INSTANTIATE_TEST_SUITE_P(Cases, Kd60OutOfService,
                         testing::Values(Meanwhile::nothing, Meanwhile::restartOutOfService,
                                         Meanwhile::restartTwiceInSetUp),
                         [](const testing::TestParamInfo<Meanwhile>& info) {
                             switch (info.param) {
                             case Meanwhile::nothing:
                                 return "OutOfServiceFor10s";
                             case Meanwhile::restartOutOfService:
                                 return "RestartedWhileOutOfService";
                             case Meanwhile::restartTwiceInSetUp:
                                 return "RestartedTwiceWhileSettingUp";
                             }
                             return "";
                         });

// An error answer of the sensor to a read (an unknown parameter, say).
constexpr mvp_error_t REFUSED = 10;

// A read of the operation state that fails (an error answer, or no answer within the time-out) does not
// end the asking: the sensor is asked again at the pace, as after a "not operational", and taken so once
// it reports itself operational.
struct FailedAsking {
    const char* name;
    // Makes the sensor's next reads of its operation state fail (nothing for a plain "not operational").
    std::function<void(ScriptedDevice&)> fail;
    // Whether the reads that were to fail have come (each read fails until then).
    std::function<bool(ScriptedDevice&)> spent;
    // Then the failure lasts this long and ends.
    uint32_t failsForMs;
    std::function<void(ScriptedDevice&)> end;
    // The longest time from the last read that failed to the next one.
    uint32_t askedAgainWithinMs;
};

void PrintTo(const FailedAsking& c, std::ostream* os)
{
    *os << c.name;
}

class Kd60FailedAsking : public Kd60Test, public testing::WithParamInterface<FailedAsking> {};

TEST_P(Kd60FailedAsking, GoesOnAtThePaceAndTheSensorIsTakenOnceOperational)
{
    const FailedAsking& c = GetParam();
    ScriptedDevice& sensor = kd60.addSensor(13, false);
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.net.runUntil([&] { return sensor.seenFor(OPERATION_STATE).size() == 2; }));

    const size_t firstFailing = sensor.seenFor(OPERATION_STATE).size();
    c.fail(sensor);
    ASSERT_TRUE(kd60.net.runUntil(
        [&] { return sensor.seenFor(OPERATION_STATE).size() > firstFailing && c.spent(sensor); }, 20000));
    kd60.net.runFor(c.failsForMs);
    c.end(sensor);
    const size_t lastFailing = sensor.seenFor(OPERATION_STATE).size();
    const uint32_t failedAt = kd60.net.now;
    ASSERT_TRUE(kd60.net.runUntil([&] { return sensor.seenFor(OPERATION_STATE).size() > lastFailing; }, 20000))
        << "not asked again";
    EXPECT_LE(kd60.net.now - failedAt, c.askedAgainWithinMs);
    EXPECT_EQ(proxy.getState(), Kd60::WAIT_OPERATIONAL);

    // Answered "not operational" again; then operational: taken so within one pace and a round trip.
    sensor.values[OPERATION_STATE] = {1};
    const uint32_t operationalAt = kd60.net.now;
    ASSERT_TRUE(kd60.net.runUntil([&] { return proxy.getState() == Kd60::READY; }, 20000));
    EXPECT_LE(kd60.net.now - operationalAt, NOT_READY_LATENCY_MS);

    // Never faster than the pace, also while the reads failed.
    std::vector<uint32_t> asked;
    for (size_t i = 0; i < sensor.seen.size(); ++i) {
        if (!sensor.seen[i].write && sensor.seen[i].id == OPERATION_STATE) {
            asked.push_back(sensor.seenAtMs[i]);
        }
    }
    for (size_t i = 1; i < asked.size(); ++i) {
        EXPECT_GE(asked[i] - asked[i - 1], MvpDevice::READ_PACE_MS) << "ask " << i;
    }
    EXPECT_LE(asked.size(), (kd60.net.now - asked.front()) / MvpDevice::READ_PACE_MS + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kd60FailedAsking,
    testing::Values(
        FailedAsking{"NotOperational", [](ScriptedDevice&) {}, [](ScriptedDevice&) { return true; }, 0,
                     [](ScriptedDevice&) {}, NOT_READY_LATENCY_MS},
        FailedAsking{"ErrorAnswer", [](ScriptedDevice& s) { s.errors[OPERATION_STATE] = REFUSED; },
                     [](ScriptedDevice&) { return true; }, 0,
                     [](ScriptedDevice& s) { s.errors.erase(OPERATION_STATE); }, NOT_READY_LATENCY_MS},
        FailedAsking{"ErrorAnswersForASecond", [](ScriptedDevice& s) { s.errors[OPERATION_STATE] = REFUSED; },
                     [](ScriptedDevice&) { return true; }, 1000,
                     [](ScriptedDevice& s) { s.errors.erase(OPERATION_STATE); }, NOT_READY_LATENCY_MS},
        // Sent again on the time-out, once the answer to the read before can no longer come.
        FailedAsking{"TimeOut", [](ScriptedDevice& s) { s.unanswered[OPERATION_STATE] = 1; },
                     [](ScriptedDevice& s) { return s.unanswered[OPERATION_STATE] == 0; }, 0,
                     [](ScriptedDevice&) {}, 2 * MvpDevice::ANSWER_TIMEOUT_MS + NOT_READY_LATENCY_MS},
        FailedAsking{"TwoTimeOuts", [](ScriptedDevice& s) { s.unanswered[OPERATION_STATE] = 2; },
                     [](ScriptedDevice& s) { return s.unanswered[OPERATION_STATE] == 0; }, 0,
                     [](ScriptedDevice&) {}, 2 * MvpDevice::ANSWER_TIMEOUT_MS + NOT_READY_LATENCY_MS}),
    [](const testing::TestParamInfo<FailedAsking>& info) { return std::string(info.param.name); });

// The values the sensor signs with, and the number of its tubes, are read again at the pace when their
// read in the set-up is refused: unknown, no signature of the sensor would pass (it would never become
// ready) and no tube share would be kept.
struct RefusedSetUpRead {
    const char* name;
    uint32_t id;
};

void PrintTo(const RefusedSetUpRead& c, std::ostream* os)
{
    *os << c.name;
}

class Kd60RefusedSetUpRead : public Kd60Test, public testing::WithParamInterface<RefusedSetUpRead> {};

TEST_P(Kd60RefusedSetUpRead, IsReadAgainUntilAnswered)
{
    const RefusedSetUpRead& c = GetParam();
    ScriptedDevice& sensor = kd60.addSensor(14);
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(sensor.seenFor(c.id).empty());
    sensor.errors[c.id] = REFUSED;
    ASSERT_TRUE(kd60.net.runUntil([&] { return sensor.seenFor(c.id).size() == 3; })) << "not read again";
    sensor.errors.erase(c.id);
    ASSERT_TRUE(kd60.settle(sensor));

    mvp::ParameterBase& parameter = proxy.getParameter(c.id);
    Bytes held(parameter.getSize());
    parameter.serialize(held.data());
    EXPECT_EQ(held, sensor.values[c.id]);
    std::vector<uint32_t> asked;
    for (size_t i = 0; i < sensor.seen.size(); ++i) {
        if (!sensor.seen[i].write && sensor.seen[i].id == c.id) {
            asked.push_back(sensor.seenAtMs[i]);
        }
    }
    for (size_t i = 1; i < asked.size(); ++i) {
        EXPECT_GE(asked[i] - asked[i - 1], MvpDevice::READ_PACE_MS) << "read " << i;
    }
    // Its stamps and detections pass.
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    kd60.sendTimeStamp(sensor, kd60.sensorNow(2'500'000));
    sensor.sendData(TUBE_DISTRIBUTION, {10, 20, 30, 40, 50});
    kd60.deliver();
    ASSERT_TRUE(proxy.hasTubeDistribution());
    proxy.setSpeed(10.0f);
    ASSERT_EQ(proxy.getWaitingRecords().size(), 1u);
    EXPECT_EQ(proxy.getWaitingRecords().front().distribution, (std::vector<uint8_t>{10, 20, 30}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Kd60RefusedSetUpRead,
                         testing::Values(RefusedSetUpRead{"AdjustmentCounter", Kd60Network::ADJUSTMENT_COUNTER_ID},
                                         RefusedSetUpRead{"FirmwareChecksum", 0x0F000001},
                                         RefusedSetUpRead{"Division", Kd60Network::DIVISION_ID},
                                         RefusedSetUpRead{"NumberOfTubes", 0x14000001}),
                         [](const testing::TestParamInfo<RefusedSetUpRead>& info) {
                             return std::string(info.param.name);
                         });

// Requests for a sensor out of service go out at once, past the read that waits for its pace, and do
// not send that read sooner: the sensor is asked at the pace however busy its queue is.
TEST_F(Kd60Test, RequestsWhileOutOfServiceGoFirstAndTheAskingKeepsItsPace)
{
    ScriptedDevice& sensor = kd60.addSensor(5, false);
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.net.runUntil([&] { return sensor.seenFor(OPERATION_STATE).size() == 2; }));
    const size_t seenBefore = sensor.seen.size();

    // A read of the division queued every 30 ms for 2 s: each done in the round trip it needs.
    constexpr uint32_t kEveryMs = 30;
    for (uint32_t i = 0; i < 2000 / kEveryMs; ++i) {
        const uint32_t queuedAt = kd60.net.now;
        bool done = false;
        proxy.queueRead(proxy.division, [&done] { done = true; }, {});
        ASSERT_TRUE(kd60.net.runUntil([&] { return done; }));
        EXPECT_LE(kd60.net.now - queuedAt, 3 * SimulatedNetwork::STEP_MS) << "held behind the pace, read " << i;
        kd60.net.runFor(kEveryMs);
    }
    EXPECT_EQ(proxy.getState(), Kd60::WAIT_OPERATIONAL);

    std::vector<uint32_t> asked;
    for (size_t i = seenBefore; i < sensor.seen.size(); ++i) {
        if (!sensor.seen[i].write && sensor.seen[i].id == OPERATION_STATE) {
            asked.push_back(sensor.seenAtMs[i]);
        }
    }
    EXPECT_GE(asked.size(), 2000 / NOT_READY_LATENCY_MS) << "asked on and on";
    for (size_t i = 1; i < asked.size(); ++i) {
        EXPECT_GE(asked[i] - asked[i - 1], MvpDevice::READ_PACE_MS) << "ask " << i;
    }
}

TEST_F(Kd60Test, ASensorOperationalAtOnceIsReadyWithoutAPause)
{
    ScriptedDevice& sensor = kd60.addSensor(4);
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.net.runUntil([&] { return !sensor.seenFor(SIGNATURE_TIME).empty(); }));
    const uint32_t written = kd60.net.now;
    ASSERT_TRUE(kd60.net.runUntil([&] { return proxy.getState() == Kd60::READY; }));
    EXPECT_LE(kd60.net.now - written, 3 * SimulatedNetwork::STEP_MS) << "the write's answer, one read, its answer";
    EXPECT_EQ(sensor.seenFor(OPERATION_STATE).size(), 1u);
}

// The signature time is written again every 5 s, also across a step of the server's wall clock. A step
// puts the seconds the sensor counts on off the server's: the new time goes out at once, the wall clock
// as it stands then, so that the sensor signs with the server's new time.
class Kd60WallClockStep : public testing::TestWithParam<int64_t> {
protected:
    Kd60Network kd60;
};

TEST_P(Kd60WallClockStep, TheSignatureTimeGoesOutAtOnceThenEveryFiveSeconds)
{
    ScriptedDevice& sensor = kd60.addSensor(5);
    ASSERT_TRUE(kd60.settle(sensor));
    const auto writes = [&] { return sensor.seenFor(SIGNATURE_TIME).size(); };
    const size_t first = writes();
    ASSERT_TRUE(kd60.net.runUntil([&] { return writes() > first; }, 600));

    kd60.wallStepUs = GetParam();
    for (int refresh = 0; refresh < 3; ++refresh) {
        const uint32_t from = kd60.net.now;
        const size_t before = writes();
        ASSERT_TRUE(kd60.net.runUntil([&] { return writes() > before; }, 600)) << "refresh " << refresh;
        if (refresh == 0 && GetParam() != 0) {
            EXPECT_LE(kd60.net.now - from, 3 * SimulatedNetwork::STEP_MS) << "at once after the step";
        } else {
            EXPECT_GE(kd60.net.now - from, 4900u) << "refresh " << refresh;
            EXPECT_LE(kd60.net.now - from, 5100u) << "refresh " << refresh;
        }
        const auto wallMs = static_cast<uint32_t>(kd60.clock() / 1000);
        const uint32_t written = Kd60Network::heldU32(sensor, SIGNATURE_TIME, 0);
        EXPECT_LE(wallMs - written, 3 * SimulatedNetwork::STEP_MS) << "refresh " << refresh;
    }
}

// A signature time whose write goes unanswered (lost, or its answer late) is not sent again as it was:
// by the time the engine lets it out again its seconds are behind, and the sensor would sign every
// detection that far off until the next refresh. The sensor keeps the time it had or took this one; a
// fresh one follows once the engine no longer waits for the answer.
TEST_F(Kd60Test, ASignatureTimeWriteUnansweredIsFollowedByAFreshOneNotTheSameAgain)
{
    ScriptedDevice& sensor = kd60.addSensor(5);
    ASSERT_TRUE(kd60.settle(sensor));
    const auto writes = [&] { return sensor.seenFor(SIGNATURE_TIME).size(); };
    sensor.unanswered[SIGNATURE_TIME] = 1;
    const size_t before = writes();
    ASSERT_TRUE(kd60.net.runUntil([&] { return writes() > before; }, 600));  // the one left unanswered
    for (size_t next = before + 2; next <= before + 3; ++next) {
        ASSERT_TRUE(kd60.net.runUntil([&] { return writes() >= next; }, 800)) << "write " << next;
        const auto wallMs = static_cast<uint32_t>(kd60.clock() / 1000);
        const uint32_t written = Kd60Network::heldU32(sensor, SIGNATURE_TIME, 0);
        EXPECT_LE(wallMs - written, 3 * SimulatedNetwork::STEP_MS) << "write " << next;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, Kd60WallClockStep,
                         testing::Values(int64_t{0}, int64_t{-7'200'000'000}, int64_t{3'600'000'000}),
                         [](const testing::TestParamInfo<int64_t>& info) {
                             return info.param == 0 ? std::string("WallClockLeftAlone")
                                                    : info.param < 0 ? std::string("SetBackTwoHours")
                                                                     : std::string("SetForwardAnHour");
                         });

TEST_F(Kd60Test, IdentityParametersAndTheirTexts)
{
    ScriptedDevice& sensor = kd60.addSensor(2);
    Kd60& proxy = kd60.proxy(sensor);
    EXPECT_EQ(proxy.getClassName(), "KD 60");
    EXPECT_EQ(proxy.getModelName(), "Standard");
    EXPECT_EQ(proxy.getModelNumber(), 60u);
    EXPECT_EQ(proxy.getUnitText(), "kg");
    EXPECT_EQ(proxy.getParameter(0x15000005).getName(), "sensitivityFactor");
    EXPECT_EQ(proxy.getParameter(0x17000001).getName(), "dynamicS10");
    EXPECT_EQ(proxy.getParameter(0x19000013).getName(), "tube5E11");
    EXPECT_EQ(proxy.getParameter(0x28000010).getName(), "outputTube5");
    EXPECT_THROW(proxy.getParameter(0x28000003), const char*);
    EXPECT_EQ(proxy.adjustmentList.all().size(), Kd60AdjustmentList::SIZE);

    // Model names by the variant byte.
    MorvikComCpp engine(SERVER_MVUID, nullptr);
    test_support::CoutCapture quiet;
    EXPECT_EQ(Kd60(0xC9020005, engine).getModelName(), "Medium");
    EXPECT_EQ(Kd60(0xC9040005, engine).getModelName(), "unknown model");
    EXPECT_THROW(Kd60(0xC8010005, engine), PmException);
}

TEST_F(Kd60Test, GravityValuesBelowOneArriveInTenths)
{
    ScriptedDevice& sensor = kd60.addSensor(3);
    Kd60& proxy = kd60.proxy(sensor);
    const float received[] = {0.981f, 9.81f};
    for (const float value : received) {
        uint8_t bytes[4];
        mvp::ParameterTraits<float>::encode(value, bytes);
        proxy.adjustmentList.ga().receive(0x15, 0x06, bytes, 4);
        EXPECT_FLOAT_EQ(proxy.adjustmentList.ga().value, 9.81f);
    }
}

TEST_F(Kd60Test, SignedValueTextForm)
{
    Kd60DynamicLoadWithSignature load{-20, 4660, Kd60Flags{false, true, false}};
    std::ostringstream text;
    mvp::ParameterTraits<Kd60DynamicLoadWithSignature>::writeText(text, load);
    EXPECT_EQ(text.str(), "-20us 4660 Flags: [overload ]");

    uint8_t bytes[7];
    mvp::ParameterTraits<Kd60DynamicLoadWithSignature>::encode(load, bytes);
    EXPECT_EQ(bytes[6], 2);
    Kd60DynamicLoadWithSignature back;
    mvp::ParameterTraits<Kd60DynamicLoadWithSignature>::decode(bytes, back);
    EXPECT_EQ(back.load, -20);
    EXPECT_TRUE(back.flags.overload);
}

TEST_F(Kd60Test, SignaturesOneSecondOffAreTakenTwoAreNot)
{
    ScriptedDevice& sensor = kd60.addSensor(4);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    const struct {
        int skew;
        bool accepted;
    } cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
    for (const auto& c : cases) {
        const uint32_t time = 123456;
        EXPECT_EQ(proxy.checkSignature(kd60.sign(sensor, 0, 0.0f, time, c.skew), 0, 0.0f, time, {}), c.accepted)
            << "skew " << c.skew;
    }
    // A signature of 0 never matches (a block whose CRC is 0 is signed 0xE40B).
    EXPECT_FALSE(proxy.checkSignature(0, 0, 0.0f, 1, {}));

    // Through the network: a refused time stamp leaves no detection and zeroes the curve counter.
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    const uint32_t detected = kd60.sensorNow(2'500'000);
    kd60.sendTimeStamp(sensor, detected, 0);
    kd60.deliver();
    EXPECT_TRUE(proxy.hasTubeDistribution());
    const size_t zeroed = sensor.seenFor(CURVE_COUNTER).size();
    kd60.sendTimeStamp(sensor, detected + 1000, 2);
    kd60.deliver();
    EXPECT_FALSE(proxy.hasTubeDistribution());
    EXPECT_EQ(sensor.seenFor(CURVE_COUNTER).size(), zeroed + 1);
}

// The proxy holds a new adjustment counter from the moment its write goes out, the sensor signs with it
// from the moment it takes it: around that change a signature made with the counter before passes too,
// well after it only one made with the new counter does; one with a counter the sensor never held never.
TEST_F(Kd60Test, AroundAnAdjustmentTheCounterBeforePassesUntilTheSensorHasTakenTheNew)
{
    ScriptedDevice& sensor = kd60.addSensor(12);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    const uint32_t before = Kd60Network::ADJUSTMENT_COUNTER;
    const uint32_t after = before + 1;
    const uint32_t neverHeld = before + 5;
    const uint32_t time = 123456;
    // The signature of a time stamp as the sensor makes it now while holding `counter`.
    const auto signedWith = [&](uint32_t counter) {
        const Bytes held = sensor.values[Kd60Network::ADJUSTMENT_COUNTER_ID];
        sensor.values[Kd60Network::ADJUSTMENT_COUNTER_ID] = le32(counter);
        const uint16_t signature = kd60.sign(sensor, 0, 0.0f, time);
        sensor.values[Kd60Network::ADJUSTMENT_COUNTER_ID] = held;
        return signature;
    };
    const auto passes = [&](uint32_t counter) { return proxy.checkSignature(signedWith(counter), 0, 0.0f, time, {}); };

    EXPECT_TRUE(passes(before)) << "before the adjustment";
    EXPECT_FALSE(passes(after)) << "before the adjustment";
    proxy.finishAdjustment({}, after);
    ASSERT_TRUE(kd60.net.runUntil([&] { return proxy.adjustmentCounter.value == after; }));
    const struct {
        const char* when;
        uint32_t msLater;
        bool beforePasses;
    } moments[] = {{"as the counter goes out", 0, true},
                   {"once the sensor took it", 3 * SimulatedNetwork::STEP_MS, true},
                   {"three seconds later", 3000, false},
                   {"a minute later", 60'000, false}};
    for (const auto& moment : moments) {
        kd60.net.runFor(moment.msLater);
        EXPECT_EQ(passes(before), moment.beforePasses) << moment.when;
        EXPECT_TRUE(passes(after)) << moment.when;
        EXPECT_FALSE(passes(neverHeld)) << moment.when;
    }
    EXPECT_EQ(sensor.values[Kd60Network::ADJUSTMENT_COUNTER_ID], le32(after));

    // Through the network: a detection signed with the counter before, just as the new one goes out,
    // is taken, not dropped.
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    proxy.finishAdjustment({}, after + 1);
    ASSERT_TRUE(kd60.net.runUntil([&] { return proxy.adjustmentCounter.value == after + 1; }));
    const size_t zeroed = sensor.seenFor(CURVE_COUNTER).size();
    const uint32_t detected = kd60.sensorNow(2'500'000);
    sensor.values[Kd60Network::ADJUSTMENT_COUNTER_ID] = le32(after);  // not taken the new one yet
    kd60.sendTimeStamp(sensor, detected);
    kd60.deliver();
    EXPECT_TRUE(proxy.hasTubeDistribution());
    EXPECT_EQ(sensor.seenFor(CURVE_COUNTER).size(), zeroed);
}

// The counter before an adjustment passes only within its window after the change, measured on the
// server's steady clock: not once the wall clock has been set back to the seconds around the change,
// nor once the wall clock's 32-bit millisecond count (from which the signed seconds come) has wrapped.
struct SigningWindow {
    const char* name;
    bool nearTheWrap;     // the change comes 1.5 s before the 32-bit millisecond count wraps
    uint32_t msLater;     // from the change to the check
    uint64_t setBackUs;   // the wall clock set back by this much just before the check
    bool beforePasses;
};

void PrintTo(const SigningWindow& c, std::ostream* os)
{
    *os << c.name;
}

// A wall clock at a whole second 30 s before its millisecond count wraps (2024-06-10), or far from that.
constexpr uint64_t TICK_COUNT_WRAP_US = uint64_t{400} * (uint64_t{1} << 32) * 1000;
constexpr uint64_t BEFORE_THE_WRAP_US = (TICK_COUNT_WRAP_US / 1'000'000 - 30) * 1'000'000;
constexpr uint64_t FAR_FROM_THE_WRAP_US = uint64_t{1'700'000'000} * 1'000'000;

class Kd60SigningWindow : public testing::TestWithParam<SigningWindow> {
protected:
    Kd60Network kd60{GetParam().nearTheWrap ? BEFORE_THE_WRAP_US : FAR_FROM_THE_WRAP_US};
};

TEST_P(Kd60SigningWindow, TheCounterBeforePassesOnlyWithinItsWindow)
{
    const SigningWindow& c = GetParam();
    ScriptedDevice& sensor = kd60.addSensor(15);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    if (c.nearTheWrap) {
        ASSERT_TRUE(kd60.net.runUntil([&] { return kd60.clock() >= TICK_COUNT_WRAP_US - 1'500'000; }, 5000));
    }
    const uint32_t before = Kd60Network::ADJUSTMENT_COUNTER;
    const uint32_t after = before + 1;
    const uint32_t time = 123456;
    const auto signedWith = [&](uint32_t counter) {
        const Bytes held = sensor.values[Kd60Network::ADJUSTMENT_COUNTER_ID];
        sensor.values[Kd60Network::ADJUSTMENT_COUNTER_ID] = le32(counter);
        const uint16_t signature = kd60.sign(sensor, 0, 0.0f, time);
        sensor.values[Kd60Network::ADJUSTMENT_COUNTER_ID] = held;
        return signature;
    };
    const auto passes = [&](uint32_t counter) { return proxy.checkSignature(signedWith(counter), 0, 0.0f, time, {}); };

    proxy.finishAdjustment({}, after);
    ASSERT_TRUE(kd60.net.runUntil([&] { return proxy.adjustmentCounter.value == after; }));
    const auto tickCount = [&] { return static_cast<uint32_t>(kd60.clock() / 1000); };
    const uint32_t changedAt = tickCount();
    EXPECT_TRUE(passes(before)) << "as the counter goes out";

    kd60.net.runFor(c.msLater);
    kd60.wallStepUs = -static_cast<int64_t>(c.setBackUs);
    if (c.nearTheWrap && !c.beforePasses) {
        ASSERT_LT(tickCount(), changedAt) << "the tick count has wrapped";
    }
    EXPECT_EQ(passes(before), c.beforePasses);
    EXPECT_TRUE(passes(after));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kd60SigningWindow,
    testing::Values(SigningWindow{"WithinTheWindow", false, 30, 0, true},
                    SigningWindow{"WithinTheWindowClockSetBack15s", false, 30, 15'000'000, true},
                    SigningWindow{"ClockSetBack15sTenSecondsLater", false, 10'000, 15'000'000, false},
                    SigningWindow{"ClockSetBack2hAnHourLater", false, 3'600'000, 7'200'000'000, false},
                    SigningWindow{"WithinTheWindowBeforeTheWrap", true, 30, 0, true},
                    SigningWindow{"TickCountWrappedTenSecondsLater", true, 10'000, 0, false}),
    [](const testing::TestParamInfo<SigningWindow>& info) { return std::string(info.param.name); });

// A detection counts only once the sensor is ready: operational, and its clock known through four
// latched stamps. Before that it is dropped, and the sensor told to drop it too.
struct EarlyTimeStamp {
    const char* name;
    bool operational;
    uint32_t roundsLatched;
    bool taken;
};

void PrintTo(const EarlyTimeStamp& c, std::ostream* os)
{
    *os << c.name;
}

class Kd60EarlyTimeStampTest : public Kd60Test, public testing::WithParamInterface<EarlyTimeStamp> {};

TEST_P(Kd60EarlyTimeStampTest, ATimeStampCountsOnlyOnceTheSensorIsReady)
{
    const EarlyTimeStamp& c = GetParam();
    ScriptedDevice& sensor = kd60.addSensor(5, c.operational);
    Kd60& proxy = kd60.proxy(sensor);
    if (c.operational) {
        ASSERT_TRUE(kd60.settle(sensor));
    } else {
        ASSERT_TRUE(kd60.net.runUntil([&] { return proxy.getState() == Kd60::WAIT_OPERATIONAL; }));
    }
    // The sensor gives no stamp until now (its reads are answered with an error): none is latched yet.
    ASSERT_EQ(proxy.getSyncCount(), 0u);
    uint32_t stamp = 1'000'000;
    for (uint32_t round = 0; round < c.roundsLatched; ++round, stamp += 500'000) {
        ASSERT_TRUE(kd60.syncRound({stamp}));
    }
    ASSERT_EQ(proxy.isReady(), c.taken);

    const size_t curveCounterWrites = sensor.seenFor(CURVE_COUNTER).size();
    kd60.sendTimeStamp(sensor, kd60.sensorNow(stamp - 500'000));
    sensor.sendData(TUBE_DISTRIBUTION, {10, 20, 30, 40, 50});
    kd60.deliver();
    EXPECT_EQ(proxy.hasTubeDistribution(), c.taken);
    EXPECT_EQ(sensor.seenFor(CURVE_COUNTER).size(), curveCounterWrites + (c.taken ? 0 : 1));
    if (c.taken) {
        proxy.setSpeed(10.0f);
        ASSERT_EQ(proxy.getWaitingRecords().size(), 1u);
        EXPECT_EQ(proxy.getWaitingRecords().front().distribution, (std::vector<uint8_t>{10, 20, 30}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Kd60EarlyTimeStampTest,
                         testing::Values(EarlyTimeStamp{"NotOperational", false, 0, false},
                                         EarlyTimeStamp{"OperationalNoStamp", true, 0, false},
                                         EarlyTimeStamp{"OneStamp", true, 1, false},
                                         EarlyTimeStamp{"ThreeStamps", true, 3, false},
                                         EarlyTimeStamp{"FourStamps", true, 4, true}),
                         [](const testing::TestParamInfo<EarlyTimeStamp>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Kd60Test, SensorTimesBecomeHostTimesAcrossTheClockWrap)
{
    ScriptedDevice& sensor = kd60.addSensor(6);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    // Stamps ending at 3,599,999,000: the clock wraps 1000 us later.
    ASSERT_TRUE(kd60.makeReady({3'598'499'000u}));
    ASSERT_EQ(proxy.getPreviousSyncStamp(), 3'599'499'000u);
    EXPECT_EQ(proxy.getCurrentSyncStamp(), 3'599'999'000u);
    const uint64_t reference = StripSensorSupervisor::instance().previousReference;
    EXPECT_EQ(proxy.toHostTime(3'599'499'000u), reference);
    EXPECT_EQ(proxy.toHostTime(3'599'999'100u), reference + 500'100);
    // 100 us after the wrap is 501,100 us after the previous stamp.
    EXPECT_EQ(proxy.toHostTime(100), reference + 501'100);
    // Shortly before the previous stamp is not a wrap: a detection waiting while the stamps moved on.
    EXPECT_EQ(proxy.toHostTime(3'599'399'000u), reference - 100'000);
}

TEST_F(Kd60Test, APassageIsFiledWithItsSignedLoad)
{
    ScriptedDevice& sensor = kd60.addSensor(7);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    kd60.net.runFor(1000);
    const uint32_t detected = kd60.sensorNow(2'500'000) - 400'000;

    kd60.sendTimeStamp(sensor, detected);
    sensor.sendData(TUBE_DISTRIBUTION, {10, 20, 30, 40, 50});
    kd60.deliver();
    ASSERT_TRUE(proxy.hasTubeDistribution());
    proxy.setSpeed(12.5f);
    kd60.deliver();
    EXPECT_EQ(Kd60Network::speedsWritten(sensor), std::vector<float>{12.5f});
    ASSERT_EQ(proxy.getWaitingRecords().size(), 1u);

    // A load signed for another speed is refused; the record keeps waiting.
    kd60.sendLoad(sensor, -1500, 11.0f, detected);
    kd60.deliver();
    EXPECT_TRUE(proxy.getMeasurements().empty());
    ASSERT_EQ(proxy.getWaitingRecords().size(), 1u);

    kd60.sendLoad(sensor, -1500, 12.5f, detected);
    kd60.deliver();
    ASSERT_EQ(proxy.getMeasurements().size(), 1u);
    const Kd60Measurement& filed = proxy.getMeasurements().front();
    EXPECT_EQ(filed.load, -1500);
    EXPECT_EQ(filed.speed, 12.5f);
    EXPECT_EQ(filed.deviceTime, detected);
    EXPECT_EQ(filed.timestamp, proxy.toHostTime(detected));
    EXPECT_EQ(filed.deltaTime, 0);
    EXPECT_EQ(filed.distribution, (std::vector<uint8_t>{10, 20, 30}));  // three tubes
    EXPECT_TRUE(proxy.getWaitingRecords().empty());

    // A load without a waiting record is dropped.
    kd60.sendLoad(sensor, 99, 12.5f, detected);
    kd60.deliver();
    EXPECT_EQ(proxy.getMeasurements().size(), 1u);

    // The next passage, made once the sensor dropped what it held when the load was refused: the newest
    // first, with the time since the previous.
    kd60.net.runFor(100);
    const uint32_t next = kd60.sensorNow(2'500'000);
    kd60.sendTimeStamp(sensor, next);
    kd60.deliver();
    proxy.setSpeed(10.0f);
    // The tube shares come after the speed: they go to the waiting record.
    sensor.sendData(TUBE_DISTRIBUTION, {1, 2, 3, 4, 5});
    kd60.sendLoad(sensor, 700, 10.0f, next);
    kd60.deliver();
    ASSERT_EQ(proxy.getMeasurements().size(), 2u);
    EXPECT_EQ(proxy.getMeasurements().front().load, 700);
    EXPECT_EQ(proxy.getMeasurements().front().deltaTime, static_cast<int64_t>(next - detected));
    EXPECT_EQ(proxy.getMeasurements().front().distribution, (std::vector<uint8_t>{1, 2, 3}));

    proxy.clearMeasurements();
    EXPECT_TRUE(proxy.getMeasurements().empty());
}

// The sensor sends a load for each detection it gave a speed, in their order. A record whose load never
// comes (the sensor restarted or dropped it, or the frame was lost) must not make the next vehicle's load
// look foreign: that one is filed with its own load, the one before with its speed and no load, and the
// sensor is not told to drop anything.
TEST_F(Kd60Test, ALoadAfterOneThatNeverCameIsFiledWithItsOwnRecord)
{
    ScriptedDevice& sensor = kd60.addSensor(7);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    kd60.net.runFor(1000);
    const uint32_t first = kd60.sensorNow(2'500'000) - 400'000;
    kd60.sendTimeStamp(sensor, first);
    sensor.sendData(TUBE_DISTRIBUTION, {10, 20, 30, 40, 50});
    kd60.deliver();
    proxy.setSpeed(12.5f);
    kd60.deliver();
    kd60.net.runFor(200);
    const uint32_t second = kd60.sensorNow(2'500'000);
    kd60.sendTimeStamp(sensor, second);
    sensor.sendData(TUBE_DISTRIBUTION, {1, 2, 3, 4, 5});
    kd60.deliver();
    proxy.setSpeed(10.0f);
    kd60.deliver();
    ASSERT_EQ(proxy.getWaitingRecords().size(), 2u);
    const size_t zeroed = sensor.seenFor(CURVE_COUNTER).size();

    kd60.sendLoad(sensor, 700, 10.0f, second);  // the first one's load never comes
    kd60.deliver();

    ASSERT_EQ(proxy.getMeasurements().size(), 2u);
    const Kd60Measurement& older = proxy.getMeasurements().back();
    EXPECT_EQ(older.deviceTime, first);
    EXPECT_EQ(older.speed, 12.5f);
    EXPECT_EQ(older.load, 0);
    const Kd60Measurement& newer = proxy.getMeasurements().front();
    EXPECT_EQ(newer.deviceTime, second);
    EXPECT_EQ(newer.speed, 10.0f);
    EXPECT_EQ(newer.load, 700);
    EXPECT_EQ(newer.distribution, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(proxy.getWaitingRecords().empty());
    EXPECT_EQ(sensor.seenFor(CURVE_COUNTER).size(), zeroed);
}

// A restarted sensor's clock counts from 0 again: the time since the previous measurement, one taken on
// the old clock, is not known (0), where it would come out as nearly the clock's whole hour. The next
// measurement on the new clock has it again.
TEST_F(Kd60Test, TheTimeSinceThePreviousIsNotTakenAcrossARestart)
{
    ScriptedDevice& sensor = kd60.addSensor(17);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    StripSensorSupervisor::instance().enabled = false;
    // A passage now on a clock whose last latched stamp was `stamp`, filed with its load.
    const auto pass = [&](uint32_t stamp, int32_t load) {
        const uint32_t at = kd60.sensorNow(stamp);
        kd60.sendTimeStamp(sensor, at);
        sensor.sendData(TUBE_DISTRIBUTION, {1, 2, 3, 0, 0});
        kd60.deliver();
        proxy.setSpeed(5.0f);
        kd60.sendLoad(sensor, load, 5.0f, at);
        kd60.deliver();
        return at;
    };
    pass(2'500'000, 100);
    ASSERT_EQ(proxy.getMeasurements().size(), 1u);

    proxy.setUpAgain();  // the stack saw it restart
    ASSERT_TRUE(kd60.settle(sensor));
    ASSERT_TRUE(kd60.makeReady({0}));
    const uint32_t first = pass(1'500'000, 200);
    ASSERT_EQ(proxy.getMeasurements().size(), 2u);
    EXPECT_EQ(proxy.getMeasurements().front().load, 200);
    EXPECT_EQ(proxy.getMeasurements().front().deltaTime, 0) << "of another clock";

    kd60.net.runFor(100);
    const uint32_t second = pass(1'500'000, 300);
    ASSERT_EQ(proxy.getMeasurements().size(), 3u);
    EXPECT_EQ(proxy.getMeasurements().front().deltaTime, static_cast<int64_t>(second - first));
}

// A second adjustment asked for while the first is written: busy until the second is through too.
TEST_F(Kd60Test, TwoAdjustmentsStayBusyUntilTheSecondIsWritten)
{
    ScriptedDevice& sensor = kd60.addSensor(10);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    const uint32_t last = proxy.adjustmentList.all().back()->getId();
    const size_t before = sensor.seenFor(last).size();
    proxy.finishAdjustment({}, Kd60Network::ADJUSTMENT_COUNTER + 1);
    proxy.finishAdjustment({}, Kd60Network::ADJUSTMENT_COUNTER + 2);
    ASSERT_TRUE(kd60.net.runUntil([&] { return !proxy.isAdjusting(); }));
    EXPECT_EQ(sensor.seenFor(last).size(), before + 2) << "both write-backs are through";
    EXPECT_EQ(proxy.getAdjustmentCounter(), Kd60Network::ADJUSTMENT_COUNTER + 2);
}

TEST_F(Kd60Test, AnAdjustmentDuringTheListReadWritesTheSentValuesAfterIt)
{
    ScriptedDevice& sensor = kd60.addSensor(9);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    Kd60AdjustmentList& list = proxy.adjustmentList;
    const Bytes held = le32(0x3FC00000);  // 1.5f
    const Bytes sent = le32(0x40200000);  // 2.5f
    for (const mvp::ParameterBase* parameter : list.all()) {
        sensor.values[parameter->getId()] = parameter == &list.minMeasurementPoints ? Bytes{7, 0} : held;
    }
    proxy.readAdjustment();
    kd60.net.runFor(50);
    ASSERT_TRUE(list.busy) << "the read is already through";

    // What the client sent, asked for while the read still runs.
    MvpAskedValues asked;
    for (mvp::ParameterBase* parameter : list.all()) {
        if (parameter == &list.minMeasurementPoints) {
            asked.set(list.minMeasurementPoints, int16_t{321});
        } else {
            asked.set(*static_cast<mvp::Parameter<float>*>(parameter), 2.5f);
        }
    }
    constexpr uint32_t next = Kd60Network::ADJUSTMENT_COUNTER + 1;
    const MvpOutcome outcome = proxy.finishAdjustment(asked, next);
    EXPECT_FALSE(proxy.acceptsAdjustmentCounter(next)) << "taken by the adjustment being written";
    EXPECT_TRUE(proxy.acceptsAdjustmentCounter(next + 1));
    ASSERT_TRUE(kd60.net.runUntil([&] { return proxy.getRequests().empty(); }));
    kd60.net.runFor(100);
    EXPECT_FALSE(proxy.acceptsAdjustmentCounter(next));
    EXPECT_TRUE(proxy.acceptsAdjustmentCounter(next + 1));

    // Written after the read, and held so: the counter counts an adjustment that went out.
    for (mvp::ParameterBase* parameter : list.all()) {
        SCOPED_TRACE(parameter->getName());
        const bool points = parameter == &list.minMeasurementPoints;
        EXPECT_EQ(sensor.seenFor(parameter->getId()).size(), 2u);  // the read, then the write
        EXPECT_EQ(sensor.values[parameter->getId()], points ? (Bytes{0x41, 0x01}) : sent);
        if (points) {
            EXPECT_EQ(list.minMeasurementPoints.value, 321);
        } else {
            EXPECT_EQ(static_cast<mvp::Parameter<float>*>(parameter)->value, 2.5f);
        }
    }
    EXPECT_EQ(outcome->error, 0u);
    EXPECT_EQ(proxy.getAdjustmentCounter(), Kd60Network::ADJUSTMENT_COUNTER + 1);
    EXPECT_EQ(sensor.values[0x0F000000], le32(Kd60Network::ADJUSTMENT_COUNTER + 1));
    EXPECT_TRUE(sensor.seenFor(0x0A000000).empty());  // no reset
    EXPECT_FALSE(proxy.isAdjusting());
    EXPECT_FALSE(list.busy);
}

TEST_F(Kd60Test, TheThreeSecondTimeOutsFileLoadZero)
{
    ScriptedDevice& sensor = kd60.addSensor(8);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    StripSensorSupervisor::instance().enabled = false;  // a lone sensor: no speed ever comes

    // A detection without a partner: filed with load 0 and speed 0 after 3 s.
    kd60.sendTimeStamp(sensor, 2'600'000);
    sensor.sendData(TUBE_DISTRIBUTION, {5, 6, 7, 0, 0});
    kd60.deliver();
    ASSERT_TRUE(proxy.hasTubeDistribution());
    kd60.net.runFor(2500);
    EXPECT_TRUE(proxy.getMeasurements().empty());
    ASSERT_TRUE(kd60.net.runUntil([&] { return !proxy.getMeasurements().empty(); }, 200));
    EXPECT_FALSE(proxy.hasTubeDistribution());
    EXPECT_EQ(proxy.getMeasurements().front().load, 0);
    EXPECT_EQ(proxy.getMeasurements().front().speed, 0.0f);
    EXPECT_EQ(proxy.getMeasurements().front().distribution, (std::vector<uint8_t>{5, 6, 7}));

    // A speed whose load never comes: filed with load 0 and the speed after 3 s.
    kd60.sendTimeStamp(sensor, 6'000'000);
    kd60.deliver();
    proxy.setSpeed(8.0f);
    kd60.net.runFor(2500);
    EXPECT_EQ(proxy.getMeasurements().size(), 1u);
    ASSERT_TRUE(kd60.net.runUntil([&] { return proxy.getMeasurements().size() == 2; }, 200));
    EXPECT_EQ(proxy.getMeasurements().front().load, 0);
    EXPECT_EQ(proxy.getMeasurements().front().speed, 8.0f);
    EXPECT_TRUE(proxy.getWaitingRecords().empty());

    // A load that comes after its record was filed finds nothing to join.
    kd60.sendLoad(sensor, 1234, 8.0f, 6'000'000);
    kd60.deliver();
    EXPECT_EQ(proxy.getMeasurements().size(), 2u);
}

TEST_F(Kd60Test, DetectionsWithoutLoadsCannotGrowWithoutBound)
{
    ScriptedDevice& sensor = kd60.addSensor(9);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    // More detections than the bound within their time-out, and no speeds: the lists are held at it.
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    StripSensorSupervisor::instance().enabled = false;
    const uint32_t detected = kd60.sensorNow(2'500'000);
    for (uint32_t i = 0; i < Kd60::MAX_PENDING + 20; ++i) {
        kd60.sendTimeStamp(sensor, detected + i);
    }
    kd60.deliver();
    for (uint32_t i = 0; i < Kd60::MAX_PENDING + 10; ++i) {
        proxy.setSpeed(1.0f);
    }
    EXPECT_EQ(proxy.getWaitingRecords().size(), Kd60::MAX_PENDING);
    EXPECT_FALSE(proxy.hasTubeDistribution());
    // The oldest went: the newest detection is still waiting.
    EXPECT_EQ(proxy.getWaitingRecords().back().deviceTime, detected + Kd60::MAX_PENDING + 19);
}

TEST_F(Kd60Test, RegistryLookUps)
{
    ScriptedDevice& sensor = kd60.addSensor(12);
    DeviceRegistry& registry = kd60.net.registry();
    EXPECT_EQ(&registry.getKd60(sensor.mvuid), &kd60.proxy(sensor));
    EXPECT_EQ(registry.getKd60List(), std::vector<Kd60*>{&kd60.proxy(sensor)});
    EXPECT_EQ(&registry.getScale(sensor.mvuid), static_cast<PmScale*>(&kd60.proxy(sensor)));
    auto thrown = [](auto lookUp) {
        try {
            lookUp();
        } catch (const char* message) {
            return std::string(message);
        }
        return std::string("(nothing)");
    };
    EXPECT_EQ(thrown([&] { registry.getStaticScale(sensor.mvuid); }), "NOT Static Scale");
    EXPECT_EQ(thrown([&] { registry.getKd60(kd60Mvuid(13)); }), "MVUID not connected");
    EXPECT_EQ(thrown([&] { registry.getKd60(SERVER_MVUID); }), "MVUID not connected");
    EXPECT_EQ(registry.findKd60(SERVER_MVUID), nullptr);
}

TEST_F(Kd60Test, TheMeasurementListKeepsTheNewestAtItsBound)
{
    ScriptedDevice& sensor = kd60.addSensor(14);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    StripSensorSupervisor::instance().enabled = false;

    constexpr uint32_t batch = 50;
    int32_t load = 0;
    for (uint32_t filed = 0; filed < Kd60::MAX_MEASUREMENTS + 2 * batch; filed += batch) {
        const uint32_t time = kd60.sensorNow(2'500'000);
        for (uint32_t i = 0; i < batch; ++i) kd60.sendTimeStamp(sensor, time + i);
        kd60.deliver();
        for (uint32_t i = 0; i < batch; ++i) proxy.setSpeed(1.0f);
        for (uint32_t i = 0; i < batch; ++i) kd60.sendLoad(sensor, ++load, 1.0f, time + i);
        kd60.deliver();
    }
    ASSERT_EQ(proxy.getMeasurements().size(), Kd60::MAX_MEASUREMENTS);
    EXPECT_EQ(proxy.getMeasurements().front().load, load);
    EXPECT_EQ(proxy.getMeasurements().back().load, load - static_cast<int32_t>(Kd60::MAX_MEASUREMENTS) + 1);
}

// A detection filed alone waits for its tube shares, which the sensor sends a moment after the time
// stamp, and is filed once, with them. One whose shares are lost is filed without them after the
// passage time-out, and meanwhile holds back no load of a later detection that was given a speed.
TEST_F(Kd60Test, ALoneDetectionIsFiledOnceWithItsShares)
{
    ScriptedDevice& sensor = kd60.addSensor(15);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    StripSensorSupervisor::instance().enabled = false;
    const uint32_t first = kd60.sensorNow(2'500'000);

    kd60.sendTimeStamp(sensor, first);
    kd60.deliver();
    proxy.fileUnpairedDetections();
    EXPECT_TRUE(proxy.getMeasurements().empty()) << "waits for its shares";
    sensor.sendData(TUBE_DISTRIBUTION, {40, 35, 25, 0, 0});
    kd60.deliver();
    ASSERT_EQ(proxy.getMeasurements().size(), 1u);
    EXPECT_EQ(proxy.getMeasurements().front().deviceTime, first);
    EXPECT_EQ(proxy.getMeasurements().front().distribution, (std::vector<uint8_t>{40, 35, 25}));
    EXPECT_EQ(proxy.getMeasurements().front().load, 0);

    // Its shares lost; the next detection (made once the sensor dropped the ones before) is given a
    // speed and its load comes.
    kd60.net.runFor(100);
    const uint32_t second = kd60.sensorNow(2'500'000);
    kd60.sendTimeStamp(sensor, second);
    kd60.deliver();
    proxy.fileUnpairedDetections();
    kd60.net.runFor(100);
    const uint32_t third = kd60.sensorNow(2'500'000);
    kd60.sendTimeStamp(sensor, third);
    sensor.sendData(TUBE_DISTRIBUTION, {1, 2, 3, 0, 0});
    kd60.deliver();
    proxy.setSpeed(5.0f);
    kd60.sendLoad(sensor, 900, 5.0f, third);
    kd60.deliver();
    ASSERT_EQ(proxy.getMeasurements().size(), 2u);
    EXPECT_EQ(proxy.getMeasurements().front().load, 900);
    EXPECT_EQ(proxy.getMeasurements().front().distribution, (std::vector<uint8_t>{1, 2, 3}));

    kd60.net.runFor(3500);
    ASSERT_EQ(proxy.getMeasurements().size(), 3u) << "each filed once";
    EXPECT_EQ(proxy.getMeasurements().front().deviceTime, second);
    EXPECT_TRUE(proxy.getMeasurements().front().distribution.empty());
    EXPECT_TRUE(proxy.getWaitingRecords().empty());
}

// A detection made before the sensor was told to drop its detections but heard after (the two crossed
// on the way) is gone from the sensor, which would give the next speed to a later vehicle: it is filed
// alone and the sensor told again. One made after the drop is kept for its speed.
struct AroundDrop {
    const char* name;
    int32_t madeAfterDropMs;  // on the sensor's clock
    bool kept;
};

void PrintTo(const AroundDrop& c, std::ostream* os)
{
    *os << c.name;
}

class Kd60AroundDrop : public Kd60Test, public testing::WithParamInterface<AroundDrop> {};

TEST_P(Kd60AroundDrop, ADetectionMadeBeforeTheDropIsFiledAloneOneMadeAfterIsKept)
{
    const AroundDrop& c = GetParam();
    ScriptedDevice& sensor = kd60.addSensor(16);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    StripSensorSupervisor::instance().enabled = false;

    kd60.sendTimeStamp(sensor, kd60.sensorNow(2'500'000));
    sensor.sendData(TUBE_DISTRIBUTION, {40, 35, 25, 0, 0});
    kd60.deliver();
    const size_t dropsBefore = sensor.seenFor(CURVE_COUNTER).size();
    const uint32_t dropAt = kd60.sensorNow(2'500'000);
    proxy.fileUnpairedDetections();  // gives it up: the sensor is told to drop it
    kd60.deliver();
    ASSERT_EQ(sensor.seenFor(CURVE_COUNTER).size(), dropsBefore + 1);
    ASSERT_EQ(proxy.getMeasurements().size(), 1u);
    kd60.net.runFor(100);

    const uint32_t detected = dropAt + static_cast<uint32_t>(c.madeAfterDropMs * 1000);
    kd60.sendTimeStamp(sensor, detected);
    sensor.sendData(TUBE_DISTRIBUTION, {1, 2, 3, 0, 0});
    kd60.deliver();
    EXPECT_EQ(proxy.hasTubeDistribution(), c.kept);
    EXPECT_EQ(sensor.seenFor(CURVE_COUNTER).size(), dropsBefore + (c.kept ? 1u : 2u)) << "told again";
    if (c.kept) {
        proxy.setSpeed(5.0f);
        kd60.sendLoad(sensor, 900, 5.0f, detected);
        kd60.deliver();
    }
    ASSERT_EQ(proxy.getMeasurements().size(), 2u);
    const Kd60Measurement& filed = proxy.getMeasurements().front();
    EXPECT_EQ(filed.deviceTime, detected);
    EXPECT_EQ(filed.load, c.kept ? 900 : 0);
    EXPECT_EQ(filed.distribution, (std::vector<uint8_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Made, Kd60AroundDrop,
                         testing::Values(AroundDrop{"BeforeTheDrop", -20, false}, AroundDrop{"AfterTheDrop", 20, true}),
                         [](const testing::TestParamInfo<AroundDrop>& info) { return std::string(info.param.name); });

// A speed whose frame is lost is sent again after its time-out and the wait for a late answer. To a
// sensor that did not restart it still gets through, to the detection it was for. To one that restarted
// meanwhile (seen by the stack, or told by a detection of its new clock) it is not sent again: the
// detection it was for is gone, and the sensor would take it for one made since.
enum class SpeedLost { sensorKeepsRunning, restartSeenByTheStack, restartToldByItsClock };

class Kd60LostSpeed : public Kd60Test, public testing::WithParamInterface<SpeedLost> {};

TEST_P(Kd60LostSpeed, IsSentAgainOnlyToTheSensorThatStillHoldsItsDetection)
{
    ScriptedDevice& sensor = kd60.addSensor(13);
    Kd60& proxy = kd60.proxy(sensor);
    uint32_t detected = 0;
    ASSERT_NO_FATAL_FAILURE(readyWithADetection(sensor, detected));
    sensor.lost[SPEED] = 1;
    proxy.setSpeed(12.5f);
    kd60.net.runFor(1000);
    ASSERT_TRUE(sensor.seenFor(SPEED).empty());
    ASSERT_EQ(proxy.countDirectWrites(), 1u);

    switch (GetParam()) {
    case SpeedLost::sensorKeepsRunning:
        break;
    case SpeedLost::restartSeenByTheStack:
        proxy.setUpAgain();
        break;
    case SpeedLost::restartToldByItsClock:
        kd60.sendTimeStamp(sensor, 300'000);  // its clock started at 0 a moment ago
        kd60.deliver();
        ASSERT_EQ(proxy.getSyncCount(), 0u);
        break;
    }
    // Past the re-send's time (6 s after the first send) and its own time-out.
    kd60.net.runFor(3 * MvpDevice::ANSWER_TIMEOUT_MS + 1000);
    const bool sentAgain = GetParam() == SpeedLost::sensorKeepsRunning;
    EXPECT_EQ(Kd60Network::speedsWritten(sensor), sentAgain ? std::vector<float>{12.5f} : std::vector<float>{});
    EXPECT_EQ(proxy.countDirectWrites(), 0u) << "every write past the queue ended";
    if (sentAgain) {
        // No load came in time (this sensor sends none): the record was filed with the speed.
        ASSERT_FALSE(proxy.getMeasurements().empty());
        EXPECT_EQ(proxy.getMeasurements().back().deviceTime, detected);
        EXPECT_EQ(proxy.getMeasurements().back().speed, 12.5f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Kd60LostSpeed,
                         testing::Values(SpeedLost::sensorKeepsRunning, SpeedLost::restartSeenByTheStack,
                                         SpeedLost::restartToldByItsClock),
                         [](const testing::TestParamInfo<SpeedLost>& info) {
                             switch (info.param) {
                             case SpeedLost::sensorKeepsRunning: return "SensorKeepsRunning";
                             case SpeedLost::restartSeenByTheStack: return "RestartSeenByTheStack";
                             case SpeedLost::restartToldByItsClock: return "RestartToldByItsClock";
                             }
                             return "";
                         });

// A slow link: the sensor got the speed, but its answers come seconds late, after the wait for a late
// answer has run out. The speed is not sent again (the sensor would give it to its next detection), also
// while its next detection is on its way; a lost one still is (Kd60UnansweredSpeed).
class Kd60LateSpeedAnswer : public Kd60Test, public testing::WithParamInterface<uint32_t> {};

TEST_P(Kd60LateSpeedAnswer, TheSpeedReachesTheSensorOnce)
{
    ScriptedDevice& sensor = kd60.addSensor(13);
    Kd60& proxy = kd60.proxy(sensor);
    uint32_t detected = 0;
    ASSERT_NO_FATAL_FAILURE(readyWithADetection(sensor, detected));
    sensor.answerDelayMs = GetParam();
    proxy.setSpeed(12.5f);
    kd60.net.runFor(GetParam() + 3 * MvpDevice::ANSWER_TIMEOUT_MS);
    sensor.answerDelayMs = 0;
    kd60.net.runFor(2 * MvpDevice::ANSWER_TIMEOUT_MS);
    EXPECT_EQ(Kd60Network::speedsWritten(sensor), std::vector<float>{12.5f});
    EXPECT_EQ(proxy.countDirectWrites(), 0u) << "every write past the queue ended";
}

// Late within the wait for a late answer (the engine takes it), and beyond it.
INSTANTIATE_TEST_SUITE_P(AnswersLate, Kd60LateSpeedAnswer, testing::Values(4000u, 9800u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return std::to_string(info.param) + "ms";
                         });

// The tube shares come after the detection's speed went out: on time, or seconds late, held up on a slow
// link behind the speed's late answer (the sensor sends in order). Either way they are the detection's,
// and its load follows them.
class Kd60SharesAfterTheSpeed : public Kd60Test, public testing::WithParamInterface<uint32_t> {};

TEST_P(Kd60SharesAfterTheSpeed, AreFiledWithTheirDetection)
{
    ScriptedDevice& sensor = kd60.addSensor(13);
    Kd60& proxy = kd60.proxy(sensor);
    uint32_t detected = 0;
    ASSERT_NO_FATAL_FAILURE(readyWithADetection(sensor, detected, false));
    const uint32_t lateBy = GetParam();
    sensor.answerDelayMs = lateBy;
    proxy.setSpeed(12.5f);
    kd60.net.runFor(lateBy);
    sensor.answerDelayMs = 0;
    sensor.sendData(TUBE_DISTRIBUTION, {10, 20, 30, 40, 50});
    kd60.sendLoad(sensor, 4321, 12.5f, detected, -static_cast<int>(lateBy / 1000));
    kd60.deliver();
    ASSERT_EQ(proxy.getMeasurements().size(), 1u);
    EXPECT_EQ(proxy.getMeasurements().front().deviceTime, detected);
    EXPECT_EQ(proxy.getMeasurements().front().distribution, (std::vector<uint8_t>{10, 20, 30}));
    EXPECT_EQ(proxy.getMeasurements().front().load, 4321);
}

INSTANTIATE_TEST_SUITE_P(LateBy, Kd60SharesAfterTheSpeed, testing::Values(20u, 4500u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return std::to_string(info.param) + "ms";
                         });

// A speed whose write goes unanswered while the sensor sends nothing else: whether it got through is
// not known until the sensor answers a read of it. Lost, it is sent again once, before a newer speed
// asked meanwhile; taken (only its answer lost), it is not. Reads it does not answer leave it open.
struct UnansweredSpeed {
    const char* name;
    int writeLost;        // the write never reaches the sensor
    int answerLost;       // the sensor takes it, its answer frame is lost
    int readsLost;        // reads of it that reach the sensor only after so many tries
    bool newerAsked;      // the pair's next speed is asked before the first one is through
};

class Kd60UnansweredSpeed : public Kd60Test, public testing::WithParamInterface<UnansweredSpeed> {};

TEST_P(Kd60UnansweredSpeed, ReachesTheSensorOnceAndInOrder)
{
    const UnansweredSpeed& param = GetParam();
    ScriptedDevice& sensor = kd60.addSensor(13);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    StripSensorSupervisor::instance().enabled = false;  // the speeds are set here, not by a pair

    kd60.sendTimeStamp(sensor, kd60.sensorNow(2'500'000));
    sensor.sendData(TUBE_DISTRIBUTION, {10, 20, 30, 40, 50});
    if (param.newerAsked) {
        kd60.sendTimeStamp(sensor, kd60.sensorNow(2'600'000));
        sensor.sendData(TUBE_DISTRIBUTION, {50, 40, 30, 20, 10});
    }
    kd60.deliver();
    sensor.lost[SPEED] = param.writeLost + param.readsLost;
    int answersToLose = param.answerLost;
    kd60.net.fateOf = [&](const ScriptedDevice&, const MvpFrame& frame) {
        FrameFate fate;
        if (frame.type == MVP_T_WRITE_ANSWER && frame.group == 0x29 && answersToLose > 0) {
            --answersToLose;
            fate.copies = 0;
        }
        return fate;
    };
    proxy.setSpeed(12.5f);
    if (param.newerAsked) {
        kd60.net.runFor(1000);
        proxy.setSpeed(8.0f);
    }
    kd60.net.runFor(8 * MvpDevice::ANSWER_TIMEOUT_MS);
    std::vector<float> expected{12.5f};
    if (param.newerAsked) {
        expected.push_back(8.0f);
    }
    EXPECT_EQ(Kd60Network::speedsWritten(sensor), expected);
    EXPECT_EQ(proxy.countDirectWrites(), 0u) << "every write past the queue ended";
    EXPECT_TRUE(proxy.getRequests().empty()) << "the sensor is asked no more";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kd60UnansweredSpeed,
    testing::Values(UnansweredSpeed{"WriteLost", 1, 0, 0, false}, UnansweredSpeed{"AnswerLost", 0, 1, 0, false},
                    UnansweredSpeed{"WriteLostThenReadsLost", 1, 0, 3, false},
                    UnansweredSpeed{"WriteLostNewerAsked", 1, 0, 0, true},
                    UnansweredSpeed{"AnswerLostNewerAsked", 0, 1, 0, true}),
    [](const testing::TestParamInfo<UnansweredSpeed>& info) { return std::string(info.param.name); });

// A speed whose frame is lost, then the sensor restarts and asks for an address again: before the speed
// has timed out, or just after, while its re-send waits behind the wait for its late answer. The stack
// hears the restart, and the old speed never reaches the restarted sensor, which would give it to its
// next new detection. (Kd60LostSpeed.RestartSeenByTheStack tells the proxy directly.)
class Kd60RestartAfterALostSpeed : public Kd60Test, public testing::WithParamInterface<uint32_t> {};

TEST_P(Kd60RestartAfterALostSpeed, TheOldSpeedNeverReachesTheRestartedSensor)
{
    ScriptedDevice& sensor = kd60.addSensor(13);
    Kd60& proxy = kd60.proxy(sensor);
    uint32_t detected = 0;
    ASSERT_NO_FATAL_FAILURE(readyWithADetection(sensor, detected));
    sensor.lost[SPEED] = 1;
    proxy.setSpeed(12.5f);
    kd60.net.turn();  // it goes out, and is lost
    kd60.net.runFor(GetParam());

    sensor.engine.setState(MVP_STATE_NO_ADDRESS);
    kd60.net.dropLateFrames(sensor);
    ASSERT_TRUE(kd60.net.runUntil([&] { return sensor.engine.getState() == MVP_STATE_ADDRESS_HELD; }));
    const uint32_t readdressedAt = kd60.net.now;
    kd60.net.runFor(4 * MvpDevice::ANSWER_TIMEOUT_MS);
    EXPECT_TRUE(Kd60Network::speedsWritten(sensor).empty())
        << "a speed reached the sensor after its restart (heard at " << readdressedAt << " ms)";
    EXPECT_EQ(proxy.countDirectWrites(), 0u) << "every write past the queue ended";
    EXPECT_EQ(kd60.net.registry().findKd60(sensor.mvuid), &proxy) << "the same proxy";
}

INSTANTIATE_TEST_SUITE_P(RestartAfter, Kd60RestartAfterALostSpeed, testing::Values(500u, 2500u, 3030u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return std::to_string(info.param) + "ms";
                         });

// A client's setting or adjustment whose sensor leaves the network before it is through: the proxy goes
// with its queue, and the request ends failed instead of waiting for steps that are gone. One that
// stays ends as its writes went.
enum class AdjustmentAsked { sensitivityFactor, byRights, signedAdjustment };

struct AdjustmentEndCase {
    const char* name;
    AdjustmentAsked asked;
    bool proxyGoes;
};

void PrintTo(const AdjustmentEndCase& adjustmentCase, std::ostream* out) { *out << adjustmentCase.name; }

class Kd60AdjustmentEnd : public Kd60Test, public testing::WithParamInterface<AdjustmentEndCase> {};

TEST_P(Kd60AdjustmentEnd, EndsAlsoWhenTheProxyGoesFirst)
{
    ScriptedDevice& sensor = kd60.addSensor(11);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    MvpAskedValues asked;
    asked.set(proxy.adjustmentList.sensitivityFactor(), 3.5f);
    MvpOutcome outcome;
    switch (GetParam().asked) {
    case AdjustmentAsked::sensitivityFactor: outcome = proxy.setSensitivityFactor(3.5f); break;
    case AdjustmentAsked::byRights: outcome = proxy.adjustByRights(asked, std::nullopt); break;
    case AdjustmentAsked::signedAdjustment:
        outcome = proxy.finishAdjustment(asked, Kd60Network::ADJUSTMENT_COUNTER + 1);
        break;
    }
    kd60.net.runFor(20);  // under way: a write has gone out
    ASSERT_FALSE(outcome->done);
    if (GetParam().proxyGoes) {
        kd60.net.registry().removeDevice(sensor.mvuid);  // as the stack does when it leaves the node table
        ASSERT_EQ(kd60.net.registry().findKd60(sensor.mvuid), nullptr);
        EXPECT_TRUE(outcome->done);
        EXPECT_EQ(outcome->error, static_cast<mvp_error_t>(MVP_NO_NODE));
        EXPECT_FALSE(outcome->standing());
        return;
    }
    ASSERT_TRUE(kd60.net.runUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->error, 0u);
    EXPECT_EQ(sensor.values[proxy.adjustmentList.sensitivityFactor().getId()], le32(0x40600000));  // 3.5f
    // Through before the proxy goes: its end stays as it was.
    kd60.net.registry().removeDevice(sensor.mvuid);
    EXPECT_EQ(outcome->error, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kd60AdjustmentEnd,
    testing::Values(AdjustmentEndCase{"SensitivityFactorStays", AdjustmentAsked::sensitivityFactor, false},
                    AdjustmentEndCase{"SensitivityFactorProxyGoes", AdjustmentAsked::sensitivityFactor, true},
                    AdjustmentEndCase{"ByRightsStays", AdjustmentAsked::byRights, false},
                    AdjustmentEndCase{"ByRightsProxyGoes", AdjustmentAsked::byRights, true},
                    AdjustmentEndCase{"SignedStays", AdjustmentAsked::signedAdjustment, false},
                    AdjustmentEndCase{"SignedProxyGoes", AdjustmentAsked::signedAdjustment, true}),
    [](const testing::TestParamInfo<AdjustmentEndCase>& info) { return std::string(info.param.name); });
