// The emulated KD 28 on its own, without its worker: load rounding, the send cycle, the message's
// flags and signature, and the signature clock.

#include "emulation/kd28_emulation.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kd28.h"
#include "devices/kd28_load_message.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kScale = 0xC8010005;

// Never started: every call runs on the test thread.
class Kd28EmulationTest : public testing::Test {
protected:
    EmulationPtr<Kd28Emulation> scale{new Kd28Emulation(kScale, test_support::freePort())};
};

struct RoundCase {
    int32_t value;
    uint8_t division;
    int32_t rounded;
};

void PrintTo(const RoundCase& c, std::ostream* os)
{
    *os << c.value << " by " << +c.division << " is " << c.rounded;
}

class Kd28Rounding : public testing::TestWithParam<RoundCase> {};

TEST_P(Kd28Rounding, HalvesGoAwayFromZero)
{
    EXPECT_EQ(Kd28Emulation::roundLoad(GetParam().value, GetParam().division), GetParam().rounded);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Kd28Rounding,
    testing::Values(RoundCase{1000, 50, 1000}, RoundCase{1024, 50, 1000}, RoundCase{1025, 50, 1050},
                    RoundCase{-1025, 50, -1050}, RoundCase{74, 50, 50}, RoundCase{75, 50, 100},
                    RoundCase{-75, 50, -100}, RoundCase{25, 50, 0}, RoundCase{-25, 50, 0}, RoundCase{26, 50, 50},
                    RoundCase{1, 1, 1}, RoundCase{2, 5, 0}, RoundCase{3, 5, 5},
                    // No division: the load stays as given.
                    RoundCase{1234, 0, 1234}, RoundCase{-7, 0, -7},
                    // At the ends of the range the rounded load stays inside it.
                    RoundCase{std::numeric_limits<int32_t>::max(), 50, 2147483600},
                    RoundCase{std::numeric_limits<int32_t>::min(), 50, -2147483600}));

TEST_F(Kd28EmulationTest, SetLoadStoresTheRoundedAndTheUnroundedValue)
{
    scale->setLoad(1025);
    EXPECT_EQ(scale->getLoad(), 1050);
    EXPECT_EQ(scale->unroundedLoad.value, 1025.0f);

    // A client's zero write takes the load to 0; the same load given again is taken again.
    const uint8_t zero = 0;
    scale->zeroIndication.receive(0x29, 5, &zero, 1);
    EXPECT_EQ(scale->getLoad(), 0);
    EXPECT_EQ(scale->unroundedLoad.value, 1025.0f);
    scale->setLoad(1025);
    EXPECT_EQ(scale->getLoad(), 1050);

    scale->division.value = 0;
    scale->setLoad(1025);
    EXPECT_EQ(scale->getLoad(), 1025);
}

TEST_F(Kd28EmulationTest, StartsWithTheScalesValues)
{
    EXPECT_EQ(scale->capacity.value, 10000u);
    EXPECT_EQ(scale->division.value, 50);
    EXPECT_EQ(scale->checksum.value, 0x1234);
    EXPECT_EQ(scale->adjustmentCounter.value, 1u);
    EXPECT_EQ(scale->socBattery.value, 77);
    EXPECT_EQ(scale->maxLoad.value, 10450);
    EXPECT_EQ(scale->zeroIndication.value, 1);
    EXPECT_EQ(scale->sendModePeriod.value, 500u);
    EXPECT_EQ(scale->sendMode.value, Kd28Emulation::SendMode::NONE);
    // "Error" (id 0) is the scale's own; the device has no reset and no voltages of its own.
    EXPECT_EQ(scale->getParameter(0), &scale->errorCode);
    EXPECT_EQ(scale->getParameter(0x15000003)->getName(), "f3");
    EXPECT_EQ(scale->getParameter(0x15000000), &scale->V0);
    EXPECT_EQ(scale->getParameter(0x0A000005), &scale->socBattery);
    for (const uint32_t id : {0x0A000000u, 0x0A000009u, 0x0A00000Au}) {
        EXPECT_THROW(scale->getParameter(id), const char*) << std::hex << id;
    }
}

TEST(Kd28EmulationText, NamesItsModesAndErrors)
{
    const auto text = [](auto value) {
        std::ostringstream os;
        os << value;
        return os.str();
    };
    EXPECT_EQ(text(Kd28Emulation::SendMode::UNICAST), "UNICAST");
    EXPECT_EQ(text(Kd28Emulation::SendMode::BROADCAST), "BROADCAST");
    EXPECT_EQ(text(static_cast<Kd28Emulation::SendMode>(4)), "UNKNOWN");
    EXPECT_EQ(text(Kd28Emulation::Error::NONE), "NONE");
    EXPECT_EQ(text(static_cast<Kd28Emulation::Error>(7)), "UNKNOWN");
    std::ostringstream load;
    mvp::ParameterTraits<Kd28LoadValue>::writeText(load, Kd28LoadValue{});
    EXPECT_EQ(load.str(), "[ 0 0 0 0 0 0 0 ]");
}

struct SendCase {
    const char* name;
    uint32_t period;
    uint32_t moment;
    std::vector<uint32_t> clock;  // "Signature Time" at each look
    std::vector<bool> due;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class Kd28SendWindow : public Kd28EmulationTest, public testing::WithParamInterface<SendCase> {};

TEST_P(Kd28SendWindow, OnceWhenTheMomentsWindowIsReached)
{
    scale->sendModePeriod.value = GetParam().period;
    scale->sendModeMoment.value = GetParam().moment;
    std::vector<bool> due;
    for (const uint32_t clock : GetParam().clock) {
        scale->signatureTime.value = clock;
        due.push_back(scale->isSendDue());
    }
    EXPECT_EQ(due, GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Kd28SendWindow,
    testing::Values(
        SendCase{"Default", 500, 0, {0, 50, 99, 100, 499, 500, 599, 600, 1000}, {1, 0, 0, 0, 0, 1, 0, 0, 1}},
        SendCase{"Moment", 1000, 250, {0, 200, 250, 299, 300, 1200, 2250, 2500, 3200}, {0, 1, 0, 0, 0, 1, 0, 0, 1}},
        // A moment beyond the period becomes the period, whose window the position never reaches.
        SendCase{"MomentBeyondPeriod", 500, 700, {0, 100, 400, 499, 500, 1000}, {0, 0, 0, 0, 0, 0}},
        // No period, no message (and no division by zero).
        SendCase{"NoPeriod", 0, 0, {0, 100, 1000}, {0, 0, 0}}),
    [](const testing::TestParamInfo<SendCase>& info) { return info.param.name; });

// The worker sleeps between passes: it must wake when the send window opens, and once more after it
// has closed, since only a pass outside the window arms the next send.
TEST_F(Kd28EmulationTest, ItsOwnWorkIsDueWhenTheSendWindowOpensOrCloses)
{
    EXPECT_EQ(scale->msUntilOwnWork(), MorvikComCpp::NOTHING_DUE) << "no send mode";
    scale->sendMode.value = Kd28Emulation::SendMode::BROADCAST;
    scale->sendModePeriod.value = 1000;
    scale->sendModeMoment.value = 250;
    const struct {
        uint32_t clock;
        uint32_t dueMs;
    } cases[] = {{0, 200}, {199, 1}, {200, 100}, {299, 1}, {300, 900}, {1999, 201}, {2250, 50}};
    for (const auto& c : cases) {
        scale->signatureTime.value = c.clock;
        EXPECT_EQ(scale->msUntilOwnWork(), c.dueMs) << "at " << c.clock;
    }
    scale->sendModePeriod.value = 0;
    EXPECT_EQ(scale->msUntilOwnWork(), MorvikComCpp::NOTHING_DUE) << "no period";
}

TEST_F(Kd28EmulationTest, AMomentBeyondThePeriodIsCutToIt)
{
    scale->sendModeMoment.value = 700;
    scale->isSendDue();
    EXPECT_EQ(scale->sendModeMoment.value, 500u);
}

struct FlagCase {
    const char* name;
    int32_t load;
    uint8_t motion;
    uint32_t error;
    uint8_t flags;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class Kd28Flags : public Kd28EmulationTest, public testing::WithParamInterface<FlagCase> {};

TEST_P(Kd28Flags, FollowTheLoad)
{
    scale->load.value = GetParam().load;
    scale->motionIndication.value = GetParam().motion;
    EXPECT_EQ(scale->computeFlags(static_cast<Kd28Emulation::Error>(GetParam().error)), GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(
    Loads, Kd28Flags,
    testing::Values(FlagCase{"Normal", 1050, 0, 0, 0}, FlagCase{"Zero", 0, 0, 0, KD28_FLAG_ZERO | KD28_FLAG_MINLOAD},
                    FlagCase{"BelowMinload", 499, 0, 0, KD28_FLAG_MINLOAD}, FlagCase{"AtMinload", 500, 0, 0, 0},
                    FlagCase{"Negative", -50, 0, 0, KD28_FLAG_UNDERLOAD | KD28_FLAG_MINLOAD},
                    FlagCase{"CapacityPlusNineDivisions", 10450, 0, 0, 0},
                    FlagCase{"OneMore", 10451, 0, 0, KD28_FLAG_OVERLOAD},
                    FlagCase{"Motion", 1050, 2, 0, KD28_FLAG_MOTION}, FlagCase{"Error", 1050, 0, 7, KD28_FLAG_ERROR}),
    [](const testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

// The fields of the emulation's defaults, as the proxy packs them.
Kd28Record recordOf(int32_t load, uint16_t signature)
{
    Kd28Record record;
    record.mvuid = kScale;
    record.load = load;
    record.adjustmentCounter = 1;
    record.unit = 0;
    record.division = 50;
    record.capacity = 10000;
    record.checksum = 0x1234;
    record.signature = signature;
    return record;
}

TEST_F(Kd28EmulationTest, SignsWhatTheProxyChecks)
{
    scale->load.value = 1050;
    scale->signatureTime.value = 1'000'000'400u;  // T = 1,000,000
    const Kd28Record record = recordOf(1050, scale->computeSignature(Kd28Emulation::Error::NONE));
    EXPECT_TRUE(Kd28Record::checkCrc(record, 1'000'000'999));
    EXPECT_TRUE(Kd28Record::checkCrc(record, 1'000'001'000));
    EXPECT_FALSE(Kd28Record::checkCrc(record, 1'000'002'000));
}

TEST_F(Kd28EmulationTest, AMotionValueOfTwoSpoilsTheSignature)
{
    scale->load.value = 1050;
    scale->motionIndication.value = 2;
    Kd28Record record = recordOf(1050, scale->computeSignature(Kd28Emulation::Error::NONE));
    record.motion = 1;  // what the flag bit tells the proxy
    EXPECT_FALSE(Kd28Record::checkCrc(record, 0));
    scale->motionIndication.value = 1;
    record.signature = scale->computeSignature(Kd28Emulation::Error::NONE);
    EXPECT_TRUE(Kd28Record::checkCrc(record, 0));
}

TEST_F(Kd28EmulationTest, AnErrorIsSignedInPlaceOfTheLoad)
{
    scale->load.value = 1050;
    Kd28SignedFields fields;
    fields.mvuid = kScale;
    fields.adjustmentCounter = 1;
    fields.division = 50;
    fields.capacity = 10000;
    fields.checksum = 0x1234;
    fields.loadOrError = 7;
    fields.error = 1;
    EXPECT_EQ(scale->computeSignature(static_cast<Kd28Emulation::Error>(7)), kd28Signature(fields));
}

TEST_F(Kd28EmulationTest, TheSignatureClockKeepsTime)
{
    uint64_t now = emulationClockTicks() + 60000;
    scale->signatureTime.value = 0;
    scale->advanceSignatureTime(now);
    const uint32_t start = scale->signatureTime.value;
    // 1000 passes of 5.7 ms each: 5700 ms, none of it lost to the parts below a millisecond.
    for (int pass = 0; pass < 1000; ++pass) {
        now += 57000;
        scale->advanceSignatureTime(now);
    }
    EXPECT_EQ(scale->signatureTime.value - start, 5700u);
    // Below 5 ms nothing is added yet.
    scale->advanceSignatureTime(now + 40000);
    EXPECT_EQ(scale->signatureTime.value - start, 5700u);
}

}  // namespace
