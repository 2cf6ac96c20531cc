// The emulation's own parts without a server: the pass clock, the parameter table, the worker's life
// and the process-wide list.

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulation/mvp_device_emulation.h"
#include "emulation/pc_interface_emulation.h"
#include "protocol/time.h"
#include "emulation_network.h"

namespace {

using emulation_test::freePort;
using emulation_test::waitUntil;

constexpr uint32_t kKd28Mvuid = 0xC8010007;     // 200-001-7
constexpr uint32_t kPcMvuid = 0x64010002;       // 100-001-2
// One millisecond in the emulation clock's 100-ns ticks.
constexpr uint64_t kTicksPerMs = 10000;

// Counts its passes; throws on the passes it is told to.
class CountingEmulation final : public MvpDeviceEmulation {
public:
    // Only a reference to the counter is kept, so the counter must outlive the emulation.
    CountingEmulation(uint32_t mvuid, uint16_t port, std::atomic<int>& passes)
        : MvpDeviceEmulation(mvuid, port), passes(passes)
    {
    }
    // The worker is stopped here, in the derived destructor, so no pass can still be running in
    // this override while the object is torn down.
    ~CountingEmulation() override { stop(); }

    void process() override
    {
        // The pass is counted before any throw, so failed passes also count toward the waits in
        // the tests.
        const int pass = ++passes;
        if (pass >= 3 && pass <= 5) throw "sensor jammed";
        if (pass == 8) throw std::runtime_error("second fault");
        MvpDeviceEmulation::process();
    }

    std::atomic<int>& passes;
};

// One call of passElapsedMs: the last counted instant before the call, now, the expected
// milliseconds, and the expected last instant after the call.
struct ElapsedCase {
    const char* name;
    uint64_t last;
    uint64_t now;
    uint32_t elapsed;
    uint64_t lastAfter;
};

// GoogleTest prints a parameter through this overload, so a failing case shows its name rather
// than raw bytes.
void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.name; }

class PassElapsedTest : public testing::TestWithParam<ElapsedCase> {};

TEST_P(PassElapsedTest, GivesWholeMillisecondsAndMovesTheLastCountedPass)
{
    const ElapsedCase& c = GetParam();
    uint64_t last = c.last;
    // last is passed by reference, and the call moves it.
    EXPECT_EQ(passElapsedMs(c.now, last), c.elapsed);
    EXPECT_EQ(last, c.lastAfter);
}

constexpr uint64_t kBase = 17'000'000'000'000'000ull;  // some day in 2023, in 100-ns units

// Traced cases: 25 ms plus 9999 ticks gives 25 and moves last ahead by exactly 25 ms, carrying the
// 9999 to the next call. A now earlier than last gives 0 and restarts last at now. 2^32 ms does
// not fit a uint32 and clamps to 0xFFFFFFFF, yet last still moves the whole way to now.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassElapsedTest,
    testing::Values(
        ElapsedCase{"SameInstant", kBase, kBase, 0, kBase},
        ElapsedCase{"BelowOneMsKeepsLast", kBase, kBase + kTicksPerMs - 1, 0, kBase},
        ElapsedCase{"ExactlyOneMs", kBase, kBase + kTicksPerMs, 1, kBase + kTicksPerMs},
        ElapsedCase{"RestBelowOneMsIsCarried", kBase, kBase + 25 * kTicksPerMs + 9999, 25,
                    kBase + 25 * kTicksPerMs},
        ElapsedCase{"ClockWentBackGivesZeroAndRestarts", kBase, kBase - 3600 * 1000 * kTicksPerMs, 0,
                    kBase - 3600 * 1000 * kTicksPerMs},
        ElapsedCase{"HugeJumpIsClamped", kBase, kBase + (uint64_t{1} << 32) * kTicksPerMs, 0xFFFFFFFFu,
                    kBase + (uint64_t{1} << 32) * kTicksPerMs}),
    [](const testing::TestParamInfo<ElapsedCase>& info) { return info.param.name; });

// A node woken by every frame on the link passes far more often than once a millisecond: its engine's
// time must still keep pace with the clock, or its address confirmations come late and the master
// drops it. Passes 1.5 ms apart would count 1 ms each if the rest were dropped.
TEST(PassElapsedSequenceTest, FrequentPassesLoseNoTime)
{
    // The steps are 15000, 3333 (after integer division) and 17500 ticks.
    for (const uint64_t step : {uint64_t{kTicksPerMs * 3 / 2}, uint64_t{kTicksPerMs / 3}, uint64_t{kTicksPerMs * 7 / 4}}) {
        uint64_t last = kBase;
        uint64_t counted = 0;
        uint64_t now = kBase;
        for (int pass = 0; pass < 20000; ++pass) {
            now += step;
            counted += passElapsedMs(now, last);
        }
        // For 15000-tick steps, 20000 passes span 30000 ms. A count that dropped each rest below
        // one millisecond would reach only 20000.
        EXPECT_EQ(counted, (now - kBase) / kTicksPerMs) << "passes " << step << " ticks apart";
    }
}

TEST(EmulationClockTest, CountsHundredNanosecondsSince1970)
{
    const uint64_t micros = nowMicros();
    const uint64_t ticks = emulationClockTicks();
    // Ten times the microseconds gives ticks. Because ticks is read second it cannot be smaller,
    // which also shows that both clocks count from the same start.
    EXPECT_GE(ticks, micros * 10);
    EXPECT_LT(ticks - micros * 10, uint64_t{60} * 10'000'000);  // same clock, read moments apart
}

struct ParameterCase {
    uint32_t id;
    const char* name;
    std::vector<uint8_t> bytes;  // start value on the wire
};

// The buffer is sized from getSize, and serialize fills it with the bytes the parameter would
// send.
std::vector<uint8_t> wireBytes(const mvp::ParameterBase& parameter)
{
    std::vector<uint8_t> bytes(parameter.getSize());
    parameter.serialize(bytes.data());
    return bytes;
}

TEST(MvpDeviceEmulationTest, HoldsTheCommonParametersWithTheirStartValues)
{
    // Multi-byte values go out low byte first: channel 15 is {15, 0, 0, 0}.
    const std::vector<ParameterCase> cases = {
        {0x00000000, "Error", {0, 0, 0, 0}},
        {0x00000002, "Stack Version", {0x00, 0x00, 0x05, 0x01}},
        {0x00000004, "Wireless plugged", {0}},
        {0x00000005, "Wireless state", {0}},
        {0x02000001, "XBee Channel", {15, 0, 0, 0}},
        {0x02000002, "XBee Network ID", {1, 0, 0, 0}},
        {0x02000005, "XBee Power Level", {4, 0, 0, 0}},
        {0x00000003, "CAN Bitrate", {0x20, 0xA1, 0x07, 0x00}},
        {0x09000000, "Flash Counter", {1, 0, 0, 0}},
        {0x00000006, "Multicast Groups", {0, 0}},
    };
    MvpDeviceEmulation emulation(kKd28Mvuid, freePort());  // never started: no thread
    for (const ParameterCase& c : cases) {
        // Names the case in any failure inside this iteration.
        SCOPED_TRACE(c.name);
        const mvp::ParameterBase* parameter = emulation.getParameter(c.id);
        ASSERT_NE(parameter, nullptr);
        EXPECT_EQ(parameter->getId(), c.id);
        EXPECT_EQ(parameter->getName(), c.name);
        EXPECT_EQ(wireBytes(*parameter), c.bytes);
    }
}

TEST(MvpDeviceEmulationTest, UnknownIdsThrowParameterUnknown)
{
    PcInterfaceEmulation pc(kPcMvuid, freePort());
    // None of these ids is in the common table or among the PC interface's own parameters.
    for (const uint32_t id : {0x00000001u, 0x00000007u, 0x02000003u, 0x0A000004u, 0x0A000005u, 0x0A000006u}) {
        SCOPED_TRACE(id);
        try {
            pc.getParameter(id);
            FAIL() << "no exception";
        } catch (const char* text) {
            EXPECT_STREQ(text, "Parameter Unknown");
        }
    }
    // Known ids give the address of the member itself.
    EXPECT_EQ(pc.getParameter(0x0A000002), &pc.hardwareVersion);
    EXPECT_EQ(pc.getParameter(0x0A000003), &pc.firmwareVersion);
    EXPECT_EQ(pc.getParameter(0x02000001), &pc.xbeeChannel);
}

TEST(EmulationWorkerTest, AStopBeforeTheFirstPassMeansNoPassAtAll)
{
    std::atomic<int> passes{0};
    {
        EmulationPtr<CountingEmulation> emulation(new CountingEmulation(kKd28Mvuid, freePort(), passes));
        // Holding the lock keeps any pass from starting, whatever the scheduler does; the stop is then
        // given before the worker can look.
        auto lock = emulation->lockValues();
        emulation->start();
        emulation->requestStop();
        lock.unlock();
    }
    // The worker saw the stop before any pass ran.
    EXPECT_EQ(passes.load(), 0);
}

TEST(EmulationWorkerTest, AnEmulationNeverStartedIsDestroyedWithoutAThread)
{
    std::atomic<int> passes{0};
    { CountingEmulation emulation(kKd28Mvuid, freePort(), passes); }
    EXPECT_EQ(passes.load(), 0);
}

TEST(EmulationWorkerTest, ANewEmulationRunsPassesUntilItIsDeleted)
{
    std::atomic<int> passes{0};
    // makeEmulation gives a running emulation: passes count up without a start call here.
    auto emulation = makeEmulation<CountingEmulation>(kKd28Mvuid, freePort(), passes);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(waitUntil([&] { return passes.load() >= 10; }));
    emulation.reset();  // returns only once the worker has been joined
    testing::internal::GetCapturedStdout();
}

TEST(EmulationWorkerTest, AFailedPassIsReportedOnceAndTheWorkerGoesOn)
{
    std::atomic<int> passes{0};
    testing::internal::CaptureStdout();
    auto emulation = makeEmulation<CountingEmulation>(kKd28Mvuid, freePort(), passes);
    // Reaching pass 12 means pass 8 has already ended and printed its failure.
    ASSERT_TRUE(waitUntil([&] { return passes.load() >= 12; }));
    emulation.reset();
    const std::string output = testing::internal::GetCapturedStdout();
    // Passes 3 to 5 fail alike (one line), pass 8 fails otherwise (a second line).
    EXPECT_EQ(output,
              "Emulation 200-001-7: pass failed: sensor jammed\n"
              "Emulation 200-001-7: pass failed: second fault\n");
}

// Reports on standard error once it has been stopped and deleted.
class ReportingEmulation final : public MvpDeviceEmulation {
public:
    using MvpDeviceEmulation::MvpDeviceEmulation;
    ~ReportingEmulation() override
    {
        // Stops and joins first, so the message appears only after the worker has ended.
        stop();
        std::cerr << "emulation joined" << std::endl;
    }
};

TEST(EmulationListDeathTest, EmulationsStillListedAtExitAreStoppedAndJoined)
{
    // The threadsafe style runs the child in a fresh copy of the test binary, which the emulation
    // threads already running here require.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            getEmulations().push_back(makeEmulation<ReportingEmulation>(kKd28Mvuid, freePort()));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "emulation joined");
}

TEST(EmulationListTest, FindsOnlyKd28Emulations)
{
    EmulationList list;
    list.push_back(EmulationPtr<>(new PcInterfaceEmulation(kPcMvuid, freePort())));
    list.push_back(EmulationPtr<>(new MvpDeviceEmulation(kKd28Mvuid, freePort())));
    list.push_back(EmulationPtr<>(new MvpDeviceEmulation(kKd28Mvuid, freePort())));

    // Two emulations share the mvuid, and the first one in the list is returned.
    EXPECT_EQ(findEmulation(list, kKd28Mvuid), list[1].get());

    // The PC interface's own mvuid is also refused, though it is in the list.
    for (const uint32_t mvuid : {kPcMvuid, kKd28Mvuid + 1, 0x0A010007u, 0u}) {
        SCOPED_TRACE(mvuid);
        try {
            findEmulation(list, mvuid);
            FAIL() << "no exception";
        } catch (const char* text) {
            EXPECT_STREQ(text, "MVUID not emulated");
        }
    }
}

TEST(EmulationListTest, StopAllStopsAndDeletesEveryEmulation)
{
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    EmulationList& list = getEmulations();
    // This test depends on no earlier test having left entries on the process-wide list.
    ASSERT_TRUE(list.empty());
    testing::internal::CaptureStdout();
    list.push_back(makeEmulation<CountingEmulation>(kKd28Mvuid, freePort(), first));
    list.push_back(makeEmulation<PcInterfaceEmulation>(kPcMvuid, freePort()));
    list.push_back(makeEmulation<CountingEmulation>(kKd28Mvuid + 1, freePort(), second));
    // Both counting workers must have run before they are stopped.
    ASSERT_TRUE(waitUntil([&] { return first.load() >= 2 && second.load() >= 2; }));

    stopAllEmulations();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(getEmulations().empty());
}

}  // namespace
