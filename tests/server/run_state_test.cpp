/*
 * Tests `isRunning(now)`, which combines a process-wide run flag, the last request time in
 * microseconds and `Config::settings().autoOffTimeout` in seconds. The fixture saves all three
 * globals before each test, pins the last request time and sets the flag, then restores them
 * afterwards, so tests can change them freely. A stopped state comes either from the flag or from
 * `now` passing the last request time plus the timeout. A zero timeout disables the time limit.
 */
#include "server/run_state.h"

#include "server/config.h"

#include <gtest/gtest.h>

namespace {

// Times are in microseconds, so a timeout in seconds is scaled by this.
constexpr uint64_t second = 1'000'000;
// A fixed last request time makes each deadline an exact sum.
constexpr uint64_t lastRequest = 1'700'000'000 * second;

class RunStateTest : public testing::Test {
protected:
    // Saved before anything is changed so TearDown can put every global back.
    void SetUp() override {
        savedSettings_ = Config::settings();
        savedLastRequest_ = lastRequestTime();
        savedFlag_ = runFlag();
        setLastRequestTime(lastRequest);
        setRunFlag(true);
    }
    void TearDown() override {
        Config::settings() = savedSettings_;
        setLastRequestTime(savedLastRequest_);
        setRunFlag(savedFlag_);
    }
    Settings savedSettings_;
    uint64_t savedLastRequest_ = 0;
    bool savedFlag_ = true;
};

struct TimeoutCase {
    const char* name;
    int64_t timeout;
    uint64_t now;
    bool running;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class AutoOff : public RunStateTest, public testing::WithParamInterface<TimeoutCase> {};

// Still running while now <= lastRequest + timeout * second, and stopped one microsecond later.
TEST_P(AutoOff, DeadlineIsComparedStrictly) {
    Config::settings().autoOffTimeout = GetParam().timeout;
    EXPECT_EQ(isRunning(GetParam().now), GetParam().running);
}

// With timeout 10 the deadline is lastRequest + 10,000,000 µs: running exactly at it, stopped at
// +1. 0xFFFFFFFF seconds is still added without wrapping, so the same boundary holds there.
INSTANTIATE_TEST_SUITE_P(
    RunState, AutoOff,
    testing::Values(TimeoutCase{"ZeroNeverTimesOut", 0, lastRequest + 100'000 * second, true},
                    TimeoutCase{"BeforeTheDeadline", 10, lastRequest + 10 * second - 1, true},
                    TimeoutCase{"AtTheDeadline", 10, lastRequest + 10 * second, true},
                    TimeoutCase{"PastTheDeadline", 10, lastRequest + 10 * second + 1, false},
                    TimeoutCase{"LargestFileValue", 0xFFFFFFFF, lastRequest + 0xFFFFFFFF * second, true},
                    TimeoutCase{"LargestFileValueExpires", 0xFFFFFFFF, lastRequest + 0xFFFFFFFF * second + 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A passed deadline stops the run although the flag is still set, and a zero timeout lifts that at
// the same instant.
TEST_F(RunStateTest, ExpiredTimeoutWinsOverTheRunFlag) {
    Config::settings().autoOffTimeout = 1;
    EXPECT_FALSE(isRunning(lastRequest + 2 * second));
    Config::settings().autoOffTimeout = 0;
    EXPECT_TRUE(isRunning(lastRequest + 2 * second));
}

// Once cleared, the flag stops the run even at the moment of the last request.
TEST_F(RunStateTest, ClearedFlagStopsEvenWithinTheTimeout) {
    Config::settings().autoOffTimeout = 10;
    setRunFlag(false);
    EXPECT_FALSE(isRunning(lastRequest));
    EXPECT_FALSE(runFlag());
}

// `touch` stores the current time, so the deadline moves to that time plus the timeout.
TEST_F(RunStateTest, TouchRenewsTheLastRequestTime) {
    Config::settings().autoOffTimeout = 10;
    const uint64_t before = nowMicros();
    touch();
    EXPECT_GE(lastRequestTime(), before);
    EXPECT_TRUE(isRunning(lastRequestTime() + 10 * second));
    EXPECT_FALSE(isRunning(lastRequestTime() + 10 * second + 1));
}

// No fixture here: the value set at program start must be nonzero and not in the future.
TEST(RunStateStart, LastRequestTimeStartsAtProgramStart) {
    EXPECT_GT(lastRequestTime(), 0u);
    EXPECT_LE(lastRequestTime(), nowMicros());
}

}  // namespace
