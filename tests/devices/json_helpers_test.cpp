/*
 * Checks the JSON helpers. These append members to an object root (an MVUID text and signed
 * parameters), turn a JSON number into a field type with range checks, write range texts, and set
 * a boolean parameter only from a JSON boolean. Numbers go in through a parsed document and are
 * printed back with nine significant digits, so that exact ends and float rounding both show in
 * the expected strings.
 */
#include "devices/json_helpers.h"

#include <cstdint>
#include <iomanip>
#include <optional>
#include <sstream>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

// Compact writer output, so expected texts carry no spaces or line breaks.
std::string toText(const rapidjson::Document& document)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return buffer.GetString();
}

TEST(JsonHelpers, MvuidAndSignedMembersInOrder)
{
    rapidjson::Document document(rapidjson::kObjectType);
    mvp::Parameter<int16_t> offset(0x0A000001, "offset");
    mvp::Parameter<int32_t> latitude(0x10000001, "latitude");
    mvp::Parameter<int64_t> time(0x0E000001, "time");
    offset.setValue(-32768);
    latitude.setValue(-2147483647 - 1);
    time.setValue(-1234567890123LL);

    // The MVUID is written as decimal groups: 0x50 is 80, 0x01 is 1 and 0x0001 is 1, which gives
    // "080-001-1". The first two groups are padded to three digits and the last is not.
    addMvuidMember(document, 0x50010001);
    addParameterMember(document, offset);
    addParameterMember(document, latitude);
    addParameterMember(document, time);

    // Members keep the order they were added in, and each type's lowest value comes out exactly,
    // including a 64-bit value beyond 32 bits.
    EXPECT_EQ(toText(document),
              R"({"mvuid":"080-001-1","offset":-32768,"latitude":-2147483648,"time":-1234567890123})");
}

TEST(JsonHelpers, MembersNeedAnObjectRoot)
{
    rapidjson::Document document(rapidjson::kArrayType);
    mvp::Parameter<int32_t> value(0x0A000001, "value");
    // Both helpers throw on an array root and leave it untouched, which the "[]" below shows.
    EXPECT_THROW(addMvuidMember(document, 1), std::invalid_argument);
    EXPECT_THROW(addParameterMember(document, value), std::invalid_argument);
    EXPECT_EQ(toText(document), "[]");
}

// The value of the JSON text `number` in a field of type T, or "refused".
template <typename T>
std::string taken(const char* number, T low = std::numeric_limits<T>::lowest(), T high = std::numeric_limits<T>::max())
{
    rapidjson::Document document;
    document.Parse(number);
    EXPECT_FALSE(document.HasParseError()) << number;
    // Bounds default to the full range of T; the tests pass narrower ones to check the caller's
    // limits.
    const std::optional<T> value = jsonNumberAs<T>(document, low, high);
    if (!value) {
        return "refused";
    }
    std::ostringstream text;
    // The unary plus promotes int8_t and uint8_t to int so they print as numbers rather than
    // characters. A precision of nine digits is enough to show where a float was rounded.
    text << std::setprecision(9) << +*value;
    return text.str();
}

TEST(JsonHelpers, NumbersFitTheirFieldOrAreRefused)
{
    // Both ends are taken exactly; one beyond is refused, never wrapped or clamped.
    EXPECT_EQ(taken<uint32_t>("0"), "0");
    EXPECT_EQ(taken<uint32_t>("4294967295"), "4294967295");
    // 4294967296 is 2^32, one beyond uint32_t.
    EXPECT_EQ(taken<uint32_t>("4294967296"), "refused");
    EXPECT_EQ(taken<uint32_t>("4294967297"), "refused");
    EXPECT_EQ(taken<uint32_t>("-1"), "refused");
    EXPECT_EQ(taken<uint32_t>("1e30"), "refused");
    // Values far outside the range, such as the 64-bit extremes, are refused rather than reduced
    // modulo 2^32.
    EXPECT_EQ(taken<uint32_t>("18446744073709551615"), "refused");
    EXPECT_EQ(taken<uint32_t>("-9223372036854775808"), "refused");
    EXPECT_EQ(taken<int32_t>("-2147483648"), "-2147483648");
    EXPECT_EQ(taken<int32_t>("2147483647"), "2147483647");
    EXPECT_EQ(taken<int32_t>("2147483648"), "refused");
    EXPECT_EQ(taken<int32_t>("-2147483649"), "refused");
    EXPECT_EQ(taken<uint16_t>("65535"), "65535");
    EXPECT_EQ(taken<uint16_t>("65536"), "refused");
    EXPECT_EQ(taken<int16_t>("-32768"), "-32768");
    EXPECT_EQ(taken<int16_t>("-32769"), "refused");
    EXPECT_EQ(taken<uint8_t>("255"), "255");
    EXPECT_EQ(taken<uint8_t>("256"), "refused");
    EXPECT_EQ(taken<int8_t>("-128"), "-128");
    EXPECT_EQ(taken<int8_t>("128"), "refused");
    // A fraction is cut toward zero, and the integral part is what must fit.
    EXPECT_EQ(taken<uint32_t>("2.9"), "2");
    EXPECT_EQ(taken<uint32_t>("4294967295.9"), "4294967295");
    // The cut toward zero gives 0, which fits an unsigned field, so a small negative fraction is
    // taken.
    EXPECT_EQ(taken<uint32_t>("-0.5"), "0");
    EXPECT_EQ(taken<int16_t>("-3.7"), "-3");
    EXPECT_EQ(taken<uint8_t>("255.5"), "255");
    // The integral part 256 is beyond 255; the fraction does not rescue it.
    EXPECT_EQ(taken<uint8_t>("256.5"), "refused");
    // Narrower bounds of the caller.
    EXPECT_EQ(taken<uint8_t>("0", 1, 255), "refused");
    EXPECT_EQ(taken<uint8_t>("1", 1, 255), "1");
    // Floats: rounded to float inside the float range, refused beyond it instead of an infinity.
    EXPECT_EQ(taken<float>("1.5"), "1.5");
    EXPECT_EQ(taken<float>("-2"), "-2");
    // 3e38 is not exactly representable as a float, and the nearest float prints as
    // 3.00000001e+38.
    EXPECT_EQ(taken<float>("3e38"), "3.00000001e+38");
    EXPECT_EQ(taken<float>("3.4028234e38"), "3.40282347e+38");
    EXPECT_EQ(taken<float>("-3.4028234e38"), "-3.40282347e+38");
    // 1e39 is beyond the float maximum of about 3.40282347e+38, so it is refused rather than
    // becoming infinity.
    EXPECT_EQ(taken<float>("1e39"), "refused");
    EXPECT_EQ(taken<float>("-1e39"), "refused");
    EXPECT_EQ(taken<float>("1e300"), "refused");
    // 16777217 is 2^24 + 1, the first integer a float cannot hold, so it becomes 16777216.
    EXPECT_EQ(taken<float>("16777217"), "16777216");
}

TEST(JsonHelpers, AValueThatIsNoNumberIsNoField)
{
    // A string that holds digits, null, booleans, arrays and objects all give no value, for
    // integer and float fields alike.
    for (const char* text : {"\"12\"", "\"NaN\"", "null", "true", "[1]", "{}"}) {
        SCOPED_TRACE(text);
        rapidjson::Document document;
        document.Parse(text);
        EXPECT_FALSE(jsonNumberAs<uint32_t>(document).has_value());
        EXPECT_FALSE(jsonNumberAs<float>(document).has_value());
    }
    // numberAs takes a double directly; NaN and infinity are refused before any range check.
    EXPECT_FALSE(numberAs<float>(std::numeric_limits<double>::quiet_NaN()).has_value());
    EXPECT_FALSE(numberAs<int32_t>(std::numeric_limits<double>::infinity()).has_value());
}

TEST(JsonHelpers, RangeTextsNameBothEnds)
{
    EXPECT_EQ(rangeText<uint32_t>(0, 4294967295u), "0 to 4294967295");
    EXPECT_EQ(rangeText<uint8_t>(1, 255), "1 to 255");
    EXPECT_EQ(rangeText<int16_t>(-32768, 32767), "-32768 to 32767");
    // Float ends print with nine significant digits, the same as the taken() texts above.
    EXPECT_EQ(rangeText(std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()),
              "-3.40282347e+38 to 3.40282347e+38");
}

// One body to apply: the parameter's value before (start) and the value expected after.
struct BoolCase {
    const char* name;
    const char* body;
    bool start;
    bool expected;
};

class SetBoolParameter : public testing::TestWithParam<BoolCase> {};

TEST_P(SetBoolParameter, TakesOnlyAJsonBoolean)
{
    const BoolCase& c = GetParam();
    rapidjson::Document body;
    body.Parse(c.body);
    ASSERT_FALSE(body.HasParseError());
    // Each case looks up the member under the parameter's own name; the "missingIgnored" case uses
    // another key to show that the name must match.
    mvp::ParameterBool32 parameter(0x02000017, "radioEnableEncryption");
    parameter.setValue(c.start);

    setBoolParameterFromJson(body, parameter);

    // The value changes only for a JSON boolean under that name. Every other body leaves the
    // starting value, which is why the ignored cases start at a value different from the one the
    // body seems to ask for.
    EXPECT_EQ(parameter.value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SetBoolParameter,
    testing::Values(BoolCase{"trueSetsTrue", R"({"radioEnableEncryption":true})", false, true},
                    BoolCase{"falseSetsFalse", R"({"radioEnableEncryption":false})", true, false},
                    BoolCase{"numberIgnored", R"({"radioEnableEncryption":1})", false, false},
                    BoolCase{"stringIgnored", R"({"radioEnableEncryption":"true"})", false, false},
                    BoolCase{"missingIgnored", R"({"radioChannel":12})", true, true},
                    BoolCase{"notAnObjectIgnored", R"([true])", false, false}),
    [](const testing::TestParamInfo<BoolCase>& info) { return info.param.name; });

}  // namespace
