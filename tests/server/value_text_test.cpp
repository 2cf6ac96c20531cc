// The value texts of the hand-built bodies.

#include "server/resources/value_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "devices/pm_scale.h"

namespace {

// Each case pairs one input float with the exact text that both formatting functions must produce
// for it.
struct FloatCase {
    float value;
    const char* text;
};

// Found by gtest through argument-dependent lookup in this namespace, so a failing case is named
// by its expected text instead of a byte dump of the struct.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.text; }

class FloatText : public testing::TestWithParam<FloatCase> {};

// The bare float and the parameter wrapping it must give the same text. The cases show twelve
// significant digits: 1.0f gives "1.00000000000", 1050.0f gives "1050.00000000", and 0.1f gives
// "0.100000001490" because the float's exact binary value shows through. 1e20f switches to
// exponent form, and NaN and either infinity give "null".
TEST_P(FloatText, TwelveDigitsOrNull)
{
    EXPECT_EQ(floatToText(GetParam().value), GetParam().text);
    // Only the value changes from case to case; the id and name stay fixed, so the expected text
    // is the one for the bare float.
    mvp::Parameter<float> parameter(0x29000000, "Temperature");
    parameter.value = GetParam().value;
    EXPECT_EQ(floatParameterText(parameter), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FloatText,
    testing::Values(FloatCase{1.0f, "1.00000000000"}, FloatCase{0.0f, "0.00000000000"},
                    FloatCase{-2.5f, "-2.50000000000"}, FloatCase{0.1f, "0.100000001490"},
                    FloatCase{1050.0f, "1050.00000000"}, FloatCase{1e20f, "1.00000002004e+20"},
                    FloatCase{std::numeric_limits<float>::quiet_NaN(), "null"},
                    FloatCase{std::numeric_limits<float>::infinity(), "null"},
                    FloatCase{-std::numeric_limits<float>::infinity(), "null"}));

TEST(BoolText, TrueAndFalse)
{
    EXPECT_EQ(boolToText(true), "true");
    EXPECT_EQ(boolToText(false), "false");
}

// A static scale whose display state the test sets.
class DisplayScale final : public PmStaticScale {
public:
    // These five members are the display state that each Indication case writes before calling
    // indicationText, and the overrides below return them. Every other getter returns a fixed
    // value, so only these five can move the text.
    uint32_t error = 0;
    bool loadValid = true;
    bool overload = false;
    int32_t load = 0;
    uint32_t unit = PM_UNIT_KILOGRAM;

    uint32_t getError() const override { return error; }
    uint32_t getMvuid() const override { return 0xC8010005; }
    std::string getMvuidText() const override { return "200-001-5"; }
    std::string getClassName() const override { return "KD 28"; }
    std::string getModelName() const override { return "2 t"; }
    uint32_t getAdjustmentCounter() const override { return 0; }
    uint32_t getChecksum() const override { return 0; }
    uint32_t getDivision() const override { return 50; }
    uint32_t getUnit() const override { return unit; }
    bool isInitialized() const override { return true; }
    bool isReady() const override { return true; }
    void reset() override {}
    bool reservedFlag() const override { return true; }
    uint16_t getSerialNumber() const override { return 5; }
    uint32_t getModelNumber() const override { return 28; }
    std::unique_ptr<UserSpecificData> createUsd(uint32_t) override { return nullptr; }
    bool isLoadValid() const override { return loadValid; }
    // Zero is derived from the load, so a load of 0 reads as zero without a separate field.
    bool isZero() const override { return load == 0; }
    bool isSteady() const override { return true; }
    bool isOverload() const override { return overload; }
    bool isUnderload() const override { return false; }
    bool isBelowMinLoad() const override { return false; }
    int32_t getLoad() const override { return load; }
    uint32_t getCapacity() const override { return 10000; }
    void setZero() override {}
    bool isZeroSetDone() const override { return true; }
    std::string getMvpVersionText() const override { return "1.5.0"; }
    std::string getLegallyRelevantFirmwareVersionText() const override { return "1.0.0"; }
    std::string getLegallyNotRelevantFirmwareVersionText() const override { return "1.1.16"; }
    std::string getHardwareVersionText() const override { return "1.0.1"; }
};

// The name becomes the test's suffix through the naming lambda; the other members are copied into
// the DisplayScale fields of the same names.
struct IndicationCase {
    const char* name;
    uint32_t error;
    bool loadValid;
    bool overload;
    int32_t load;
    uint32_t unit;
    const char* text;
};

void PrintTo(const IndicationCase& c, std::ostream* os) { *os << c.name; }

class Indication : public testing::TestWithParam<IndicationCase> {};

// A fresh scale per case, so no state carries over from the previous case.
TEST_P(Indication, ShowsWhatTheDisplayShows)
{
    DisplayScale scale;
    scale.error = GetParam().error;
    scale.loadValid = GetParam().loadValid;
    scale.overload = GetParam().overload;
    scale.load = GetParam().load;
    scale.unit = GetParam().unit;
    EXPECT_EQ(indicationText(scale), GetParam().text);
}

// The cases fix a priority. A nonzero error wins even with an invalid load or an overload: 5 is
// padded to "E 05", while 123 and the largest uint32 are shown in full. With no error, an invalid
// load gives empty text even when overloaded. Next, overload gives "Overload". Otherwise the load
// is shown with its unit: 0 gives "kg", 1 gives "lb", and 2 gives nothing after the space.
INSTANTIATE_TEST_SUITE_P(
    States, Indication,
    testing::Values(IndicationCase{"ErrorTwoDigits", 5, true, true, 100, 0, "E 05"},
                    IndicationCase{"ErrorThreeDigits", 123, false, false, 100, 0, "E 123"},
                    IndicationCase{"ErrorLargest", 0xFFFFFFFF, true, false, 0, 0, "E 4294967295"},
                    IndicationCase{"NoValidLoad", 0, false, true, 100, 0, ""},
                    IndicationCase{"Overload", 0, true, true, 20000, 0, "Overload"},
                    IndicationCase{"Kilogram", 0, true, false, 1500, 0, "1500 kg"},
                    IndicationCase{"NegativePound", 0, true, false, -50, 1, "-50 lb"},
                    IndicationCase{"UnknownUnit", 0, true, false, 7, 2, "7 "}),
    [](const testing::TestParamInfo<IndicationCase>& info) { return std::string(info.param.name); });

}  // namespace
