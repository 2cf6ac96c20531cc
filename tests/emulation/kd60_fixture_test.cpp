// Two KD 60 fixture sensors on worker threads, 1000 mm apart, against the server's real MvpStack over
// TCP on a free port: clock syncs make them ready, and a passage comes out on both as measurements with
// the speed between them, also when one sensor's clock runs fast and wraps on the way, after a lost
// clock-stamp answer, after a detection that lost its partner, and after a sensor restarted (also when
// the time it signs with reached it late) or joined, once its new clock is known.

#include <iostream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "devices/device_registry.h"
#include "devices/kd60.h"
#include "devices/mvp_stack.h"
#include "devices/strip_sensor_supervisor.h"
#include "emulation_network.h"
#include "fixtures/kd60_emulation.h"
#include "protocol/time.h"
#include "support/test_support.h"

using namespace emulation_test;

namespace {

constexpr uint32_t kFirst = 0xC9010001;   // 201-001-1
constexpr uint32_t kSecond = 0xC9010002;  // 201-001-2

class Kd60FixtureTest : public ::testing::Test {
protected:
    // Without the second sensor at the start, a test lets it join later.
    explicit Kd60FixtureTest(bool secondAtStart = true) : secondAtStart(secondAtStart)
    {
        StripSensorSupervisor::instance().resetForTest();
    }
    ~Kd60FixtureTest() override { StripSensorSupervisor::instance().resetForTest(); }
    // The device lines tell what the server made of the passages.
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << quiet.text();
        }
    }

    template <typename Done>
    bool turnUntil(Done&& done)
    {
        return waitUntil([&] {
            stack.process();
            return done();
        });
    }

    Kd60* sensor(uint32_t mvuid) const { return DeviceRegistry::instance().findKd60(mvuid); }

    bool bothReady()
    {
        return turnUntil([&] { return sensor(kFirst) && sensor(kSecond) && sensor(kFirst)->isReady() && sensor(kSecond)->isReady(); });
    }

    bool measured(size_t count)
    {
        return turnUntil([&] {
            return sensor(kFirst)->getMeasurements().size() == count && sensor(kSecond)->getMeasurements().size() == count;
        });
    }

    // The newest measurement of each: the loads of the passage(1500, ...) and passage(-20, ...) pair, 10 m/s.
    void expectThePairFiledAtTenMetresPerSecond()
    {
        for (const auto& [mvuid, load] : {std::pair{kFirst, 1500}, std::pair{kSecond, -20}}) {
            const Kd60Measurement& filed = sensor(mvuid)->getMeasurements().front();
            EXPECT_EQ(filed.load, load);
            EXPECT_NEAR(filed.speed, 10.0f, 0.01f);
        }
    }

    test_support::CoutCapture quiet;  // the device lines
    const uint16_t port = freePort();
    MvpStack stack{kMasterMvuid, port, true, true, false};
    Kd60SyncBroadcast broadcast;
    const bool secondAtStart;
    EmulationPtr<Kd60Emulation> first = makeEmulation<Kd60Emulation>(kFirst, port, &broadcast);
    EmulationPtr<Kd60Emulation> second =
        secondAtStart ? makeEmulation<Kd60Emulation>(kSecond, port, &broadcast) : nullptr;
};

}  // namespace

TEST_F(Kd60FixtureTest, APassageGivesTenMetresPerSecondOnBoth)
{
    ASSERT_TRUE(bothReady());
    const uint64_t now = nowMicros();
    first->passage(1500, {40, 35, 25, 0, 0}, now);
    second->passage(-20, {30, 30, 40, 0, 0}, now + 100'000);
    ASSERT_TRUE(measured(1));

    for (const auto& [mvuid, load] : {std::pair{kFirst, 1500}, std::pair{kSecond, -20}}) {
        const Kd60Measurement& filed = sensor(mvuid)->getMeasurements().front();
        EXPECT_EQ(filed.load, load);
        EXPECT_EQ(filed.speed, 10.0f);
        EXPECT_EQ(filed.distribution.size(), 3u);
    }
    EXPECT_EQ(sensor(kSecond)->getMeasurements().front().timestamp -
                  sensor(kFirst)->getMeasurements().front().timestamp,
              100'000u);
    EXPECT_EQ(first->speedsReceived(), std::vector<float>{10.0f});
    EXPECT_EQ(second->speedsReceived(), std::vector<float>{10.0f});
}

TEST_F(Kd60FixtureTest, AFastClockThatWrapsStillGivesTheSpeed)
{
    // 0.05 % fast, and a second from its wrap when the fixture starts.
    second->setClock(1.0005, KD60_CLOCK_WRAP_US - 1'000'000);
    ASSERT_TRUE(bothReady());
    ASSERT_LT(sensor(kSecond)->getCurrentSyncStamp(), 1'000'000'000u);  // wrapped by now
    const uint64_t now = nowMicros();
    first->passage(800, {1, 2, 3, 0, 0}, now);
    second->passage(900, {1, 2, 3, 0, 0}, now + 100'000);
    ASSERT_TRUE(measured(1));
    EXPECT_NEAR(sensor(kFirst)->getMeasurements().front().speed, 10.0f, 0.05f);
    EXPECT_NEAR(sensor(kSecond)->getMeasurements().front().speed, 10.0f, 0.05f);
    EXPECT_NEAR(sensor(kSecond)->getRateRatio(), 1.0 / 1.0005, 1e-5);
}

TEST_F(Kd60FixtureTest, ASensorIsPolledUntilItIsOperational)
{
    second->setOperational(false);
    first->setSignatureSkew(1);  // a second off still signs well enough
    ASSERT_TRUE(turnUntil([&] {
        return sensor(kFirst) && sensor(kSecond) && sensor(kFirst)->getState() == Kd60::READY &&
               sensor(kSecond)->getState() == Kd60::WAIT_OPERATIONAL;
    }));
    EXPECT_FALSE(sensor(kSecond)->isReady());
    second->setOperational(true);
    ASSERT_TRUE(bothReady());
}

TEST_F(Kd60FixtureTest, ALostSyncAnswerLeavesTheSpeedsRight)
{
    ASSERT_TRUE(bothReady());
    // The second sensor answers 20 ms after the first; the first drops one answer.
    second->setSyncLag(20);
    first->muteNextSync();
    ASSERT_TRUE(turnUntil([&] { return !first->syncMutePending(); }));

    // Three passages over the next two synchronisations: one now, one after each of them.
    for (size_t passage = 0; passage < 3; ++passage) {
        SCOPED_TRACE(passage);
        if (passage > 0) {
            const uint32_t latched = sensor(kFirst)->getSyncCount();
            ASSERT_TRUE(turnUntil([&] { return sensor(kFirst)->getSyncCount() > latched; }));
        }
        const uint64_t now = nowMicros();
        first->passage(1000, {40, 35, 25, 0, 0}, now);
        second->passage(900, {30, 30, 40, 0, 0}, now + 100'000);
        ASSERT_TRUE(measured(passage + 1));
        const Kd60Measurement& a = sensor(kFirst)->getMeasurements().front();
        const Kd60Measurement& b = sensor(kSecond)->getMeasurements().front();
        EXPECT_NEAR(a.speed, 10.0f, 0.01f);
        EXPECT_NEAR(b.speed, 10.0f, 0.01f);
        EXPECT_EQ(a.load, 1000);
        EXPECT_EQ(b.load, 900);
        EXPECT_NEAR(static_cast<double>(b.timestamp) - static_cast<double>(a.timestamp), 100'000.0, 100.0);
    }
}

TEST_F(Kd60FixtureTest, ADetectionWithoutPartnerIsFiledAloneAndThePairAfterItIsWhole)
{
    ASSERT_TRUE(bothReady());
    first->passage(700, {40, 35, 25, 0, 0}, nowMicros());
    // After 3 s the server files it with load 0 and gives it up on the sensor too.
    ASSERT_TRUE(turnUntil([&] {
        return sensor(kFirst)->getMeasurements().size() == 1 && first->detectionsAwaitingSpeed() == 0;
    }));
    EXPECT_EQ(sensor(kFirst)->getMeasurements().front().load, 0);

    // The next vehicle comes a while later: one within the link's delay of the drop cannot be told from
    // one the drop took (a loaded machine makes that delay long).
    const uint64_t dropped = nowMicros();
    ASSERT_TRUE(turnUntil([&] { return nowMicros() > dropped + 500'000; }));
    const uint64_t now = nowMicros();
    first->passage(1500, {40, 35, 25, 0, 0}, now);
    second->passage(-20, {30, 30, 40, 0, 0}, now + 100'000);
    ASSERT_TRUE(turnUntil([&] {
        return sensor(kFirst)->getMeasurements().size() == 2 && sensor(kSecond)->getMeasurements().size() == 1;
    }));
    expectThePairFiledAtTenMetresPerSecond();
}

// No address, no send mode, a clock from 0: the server keeps the proxy and sets the sensor up again.
// With the set-up's write of the signature time lost, it is sent again a time-out later with the time it
// held (as when the sensor restarts with a write under way): all the sensor signs is then seconds off,
// its clock stamps too, until the time is written anew.
class Kd60RestartTest : public Kd60FixtureTest, public testing::WithParamInterface<bool> {};

TEST_P(Kd60RestartTest, ARestartedSensorIsSetUpAgainAndItsPairMeasuresOn)
{
    ASSERT_TRUE(bothReady());
    Kd60* const proxy = sensor(kSecond);
    second->restart(GetParam());
    ASSERT_TRUE(turnUntil([&] { return !sensor(kSecond)->isReady(); }));
    ASSERT_TRUE(bothReady());
    EXPECT_EQ(sensor(kSecond), proxy);

    const uint64_t now = nowMicros();
    first->passage(1500, {40, 35, 25, 0, 0}, now);
    second->passage(-20, {30, 30, 40, 0, 0}, now + 100'000);
    ASSERT_TRUE(measured(1));
    expectThePairFiledAtTenMetresPerSecond();
}

INSTANTIATE_TEST_SUITE_P(SignatureTime, Kd60RestartTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "WrittenLate" : "WrittenAtOnce";
                         });

// The second sensor's clock starts anew: it restarted, or it joins. A vehicle before the synchronisation
// knows that clock gives no speed: the sensor drops its detection, and the first sensor files its own
// alone. The same vehicle once it is ready: 10 m/s on both.
struct NewClock {
    const char* name;
    bool joins;
    uint32_t roundsLatched;  // at least this many stamps of the new clock latched when the vehicle passes
};

void PrintTo(const NewClock& c, std::ostream* os)
{
    *os << c.name;
}

class Kd60NewClockTest : public Kd60FixtureTest, public testing::WithParamInterface<NewClock> {
protected:
    Kd60NewClockTest() : Kd60FixtureTest(!GetParam().joins) {}
};

TEST_P(Kd60NewClockTest, ASensorMeasuresOnceItsNewClockIsKnown)
{
    const NewClock& c = GetParam();
    if (c.joins) {
        ASSERT_TRUE(turnUntil([&] { return sensor(kFirst) && sensor(kFirst)->isReady(); }));
        second = makeEmulation<Kd60Emulation>(kSecond, port, &broadcast);
    } else {
        ASSERT_TRUE(bothReady());
        second->restart();
        ASSERT_TRUE(turnUntil([&] { return !sensor(kSecond)->isReady(); }));
    }
    ASSERT_TRUE(turnUntil([&] {
        return sensor(kSecond) && sensor(kSecond)->getState() == Kd60::READY &&
               sensor(kSecond)->getSyncCount() >= c.roundsLatched;
    }));
    ASSERT_FALSE(sensor(kSecond)->isReady());

    const uint64_t early = nowMicros();
    first->passage(1200, {40, 35, 25, 0, 0}, early);
    second->passage(-10, {30, 30, 40, 0, 0}, early + 100'000);
    ASSERT_TRUE(turnUntil([&] {
        return sensor(kFirst)->getMeasurements().size() == 1 && first->detectionsAwaitingSpeed() == 0 &&
               second->detectionsAwaitingSpeed() == 0;
    }));
    EXPECT_EQ(sensor(kFirst)->getMeasurements().front().load, 0);
    EXPECT_EQ(sensor(kFirst)->getMeasurements().front().speed, 0.0f);
    EXPECT_TRUE(sensor(kSecond)->getMeasurements().empty());
    EXPECT_TRUE(first->speedsReceived().empty());
    EXPECT_TRUE(second->speedsReceived().empty());

    ASSERT_TRUE(bothReady());
    const uint64_t now = nowMicros();
    first->passage(1500, {40, 35, 25, 0, 0}, now);
    second->passage(-20, {30, 30, 40, 0, 0}, now + 100'000);
    ASSERT_TRUE(turnUntil([&] {
        return sensor(kFirst)->getMeasurements().size() == 2 && sensor(kSecond)->getMeasurements().size() == 1;
    }));
    expectThePairFiledAtTenMetresPerSecond();
    EXPECT_EQ(first->speedsReceived().size(), 1u);
    EXPECT_EQ(second->speedsReceived().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Kd60NewClockTest,
                         testing::Values(NewClock{"RestartedInItsFirstRound", false, 1},
                                         NewClock{"JoinsInItsFirstRound", true, 1}),
                         [](const testing::TestParamInfo<NewClock>& info) { return std::string(info.param.name); });
