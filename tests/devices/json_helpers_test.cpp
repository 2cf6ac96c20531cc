#include "devices/json_helpers.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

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

    addMvuidMember(document, 0x50010001);
    addParameterMember(document, offset);
    addParameterMember(document, latitude);
    addParameterMember(document, time);

    EXPECT_EQ(toText(document),
              R"({"mvuid":"080-001-1","offset":-32768,"latitude":-2147483648,"time":-1234567890123})");
}

TEST(JsonHelpers, MembersNeedAnObjectRoot)
{
    rapidjson::Document document(rapidjson::kArrayType);
    mvp::Parameter<int32_t> value(0x0A000001, "value");
    EXPECT_THROW(addMvuidMember(document, 1), std::invalid_argument);
    EXPECT_THROW(addParameterMember(document, value), std::invalid_argument);
    EXPECT_EQ(toText(document), "[]");
}

TEST(JsonHelpers, NumbersNarrowedToFloatAndToIntegers)
{
    rapidjson::Document numbers;
    numbers.Parse("[1.5, -2, 1e39, -1e39, 3e38, 4294967297, -1, 2.9, 1e19, -1e19]");
    ASSERT_FALSE(numbers.HasParseError());
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(jsonToFloat(numbers[0]), 1.5f);
    EXPECT_EQ(jsonToFloat(numbers[1]), -2.0f);
    EXPECT_EQ(jsonToFloat(numbers[2]), inf);
    EXPECT_EQ(jsonToFloat(numbers[3]), -inf);
    EXPECT_EQ(jsonToFloat(numbers[4]), 3e38f);

    EXPECT_EQ(jsonIntegralPart(numbers[5]), 4294967297);
    EXPECT_EQ(jsonIntegralPart(numbers[7]), 2);
    EXPECT_EQ(jsonIntegralPart(numbers[8]), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(jsonIntegralPart(numbers[9]), std::numeric_limits<int64_t>::min());

    EXPECT_EQ(jsonLow32Bits(numbers[5]), 1u);
    EXPECT_EQ(jsonLow32Bits(numbers[6]), 0xFFFFFFFFu);
    EXPECT_EQ(jsonLow32Bits(numbers[7]), 2u);
    EXPECT_EQ(jsonLow32Bits(numbers[8]), 0xFFFFFFFFu);  // clamped to the largest 64-bit integer first
    EXPECT_EQ(jsonLow32Bits(numbers[9]), 0u);
}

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
    mvp::ParameterBool32 parameter(0x02000017, "radioEnableEncryption");
    parameter.setValue(c.start);

    setBoolParameterFromJson(body, parameter);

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
