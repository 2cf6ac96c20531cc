/*
 * Tests the behaviour that PmScale and PmStaticScale supply themselves: the unit and temperature
 * texts derived from the unit code, the near-zero test, and the adjustment, checksum and
 * state-of-charge defaults. A minimal TestScale answers every other query with fixed values, and
 * four public fields let each case steer the results.
 */
#include "devices/pm_scale.h"

#include <gtest/gtest.h>

namespace {

// A static scale whose answers the test sets; only the operations with a default are of interest.
class TestScale final : public PmStaticScale {
public:
    // These fields are returned by getUnit, getDivision, getLoad and isSteady; isZero is true only
    // when load is 0.
    uint32_t unit = PM_UNIT_KILOGRAM;
    uint32_t division = 10;
    int32_t load = 0;
    bool steady = true;

    uint32_t getError() const override { return 0; }
    uint32_t getMvuid() const override { return 0xC8010005; }
    std::string getMvuidText() const override { return "200-001-5"; }
    std::string getClassName() const override { return "KD 28"; }
    std::string getModelName() const override { return "test"; }
    uint32_t getAdjustmentCounter() const override { return 0; }
    uint32_t getChecksum() const override { return 0; }
    uint32_t getDivision() const override { return division; }
    uint32_t getUnit() const override { return unit; }
    bool isInitialized() const override { return true; }
    bool isReady() const override { return true; }
    void reset() override {}
    bool reservedFlag() const override { return false; }
    uint16_t getSerialNumber() const override { return 5; }
    uint32_t getModelNumber() const override { return 28; }
    std::unique_ptr<UserSpecificData> createUsd(uint32_t) override { return nullptr; }
    bool isLoadValid() const override { return true; }
    bool isZero() const override { return load == 0; }
    bool isSteady() const override { return steady; }
    bool isOverload() const override { return false; }
    bool isUnderload() const override { return false; }
    bool isBelowMinLoad() const override { return false; }
    int32_t getLoad() const override { return load; }
    uint32_t getCapacity() const override { return 3000; }
    void setZero() override {}
    bool isZeroSetDone() const override { return true; }
    std::string getMvpVersionText() const override { return "1.0.0"; }
    std::string getLegallyRelevantFirmwareVersionText() const override { return "1.0.0"; }
    std::string getLegallyNotRelevantFirmwareVersionText() const override { return "1.0.0"; }
    std::string getHardwareVersionText() const override { return "1.0.0"; }
};

struct UnitCase {
    uint32_t unit;
    const char* text;
    const char* temperature;
};

class UnitTexts : public testing::TestWithParam<UnitCase> {};

TEST_P(UnitTexts, FollowTheUnitCode)
{
    TestScale scale;
    scale.unit = GetParam().unit;
    EXPECT_EQ(scale.getUnitText(), GetParam().text);
    EXPECT_EQ(scale.getTemperatureUnitText(), GetParam().temperature);
}

// Codes 0 and 1 have texts; 2 and any other code give empty strings for both the unit and the
// temperature.
INSTANTIATE_TEST_SUITE_P(Codes, UnitTexts,
                         testing::Values(UnitCase{0, "kg", "\xC2\xB0" "C"}, UnitCase{1, "lb", "\xC2\xB0" "F"},
                                         UnitCase{2, "", ""}, UnitCase{0xFFFFFFFF, "", ""}));

struct NearZeroCase {
    int32_t load;
    bool steady;
    uint32_t division;
    bool nearZero;
};

class NearZero : public testing::TestWithParam<NearZeroCase> {};

TEST_P(NearZero, WithinThreeDivisionsWhenSteady)
{
    TestScale scale;
    scale.load = GetParam().load;
    scale.steady = GetParam().steady;
    scale.division = GetParam().division;
    // A steady load counts as near zero when its magnitude is at most three divisions. With
    // division 10, loads of 30 and -30 pass and 31 and -31 fail, and an unsteady load fails even
    // at 0.
    EXPECT_EQ(scale.isNearZero(), GetParam().nearZero);
}

// In the last case the load is INT32_MIN, with magnitude 2147483648, and three divisions come to
// 12884901885, which is beyond 32 bits. The expected true holds only when both sides are compared
// without wrapping.
INSTANTIATE_TEST_SUITE_P(Loads, NearZero,
                         testing::Values(NearZeroCase{30, true, 10, true}, NearZeroCase{-30, true, 10, true},
                                         NearZeroCase{31, true, 10, false}, NearZeroCase{-31, true, 10, false},
                                         NearZeroCase{0, false, 10, false},
                                         // A division too large for 32 bits once tripled still compares.
                                         NearZeroCase{-2147483647 - 1, true, 0xFFFFFFFF, true}));

TEST(PmScaleDefaults, AdjustmentChecksumAndStateOfCharge)
{
    const TestScale scale;
    // TestScale overrides none of these four methods, so the calls through a PmScale reference get
    // the base answers: both flags true, no state of charge, and 0 as its value.
    const PmScale& asScale = scale;
    EXPECT_TRUE(asScale.hasAdjustmentCounter());
    EXPECT_TRUE(asScale.hasChecksum());
    EXPECT_FALSE(asScale.hasStateOfCharge());
    EXPECT_EQ(asScale.getStateOfCharge(), 0);
}

}  // namespace
