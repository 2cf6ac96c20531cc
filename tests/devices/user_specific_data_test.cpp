#include "devices/user_specific_data.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kd25.h"
#include "protocol/time.h"

namespace {

std::string refusal(const std::string& text)
{
    try {
        UserSpecificData record(text, 0);
    } catch (const char* message) {
        return message;
    }
    return "(accepted)";
}

TEST(UserSpecificData, RefusesBadTextsWithTheFirstFailedCheck)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{", "JSON ERROR"},
        {"", "JSON ERROR"},
        {"[1,2]", "USD needs a JSON Object!"},
        {"\"200-001-5\"", "USD needs a JSON Object!"},
        {"{}", "NO MVUID in data to store"},
        {R"({"mvuid":2000000005})", "NO MVUID in data to store"},
        {R"({"mvuid":"200-001-5","timestamp":1,"signature":2})",
         "\"signature\" is reserved and may be added only by the backend"},
        {R"({"mvuid":"200-001-5","identification":"x","timestamp":1})",
         "\"timestamp\" is reserved and may be added only by the backend"},
        {R"({"mvuid":"200-001-5","identification":"x"})",
         "\"identification\" is reserved and may be added only by the backend"},
        {R"({"signature":1})", "NO MVUID in data to store"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(refusal(text), message) << text;
    }
}

TEST(UserSpecificData, AppendsTimeStampAndIdentification)
{
    const uint64_t before = nowMicros();
    const UserSpecificData record(R"({ "mvuid" : "200-001-5", "load" : -12 })", 77);
    const uint64_t after = nowMicros();

    EXPECT_EQ(record.getCallerValue(), 77u);
    const std::regex form(R"re(^\{"mvuid":"200-001-5","load":-12,"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)",)re"
                          R"re("identification":"(\d{4}-\d\d-\d\d--\d\d-\d\d-\d\d--200-001-5)"\}$)re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(record.getJson(), match, form)) << record.getJson();
    EXPECT_EQ(match[2].str(), record.getIdentification());
    // Both texts come from one reading of the clock.
    const std::string date = match[1].str().substr(0, 10);
    EXPECT_EQ(record.getIdentification().substr(0, 10), date);
    EXPECT_TRUE(record.getIdentification().starts_with(fileTimeStamp(before).substr(0, 13)) ||
                record.getIdentification().starts_with(fileTimeStamp(after).substr(0, 13)));
}

TEST(UserSpecificData, Kd25RecordMembers)
{
    Kd25Record record;
    record.mvuid = 0xCB010004;
    record.scaleNumber = 4;
    record.load = -20;
    record.unit = 1;
    record.division = 10;
    record.capacity = 5000;
    EXPECT_EQ(record.toJson(),
              R"({"mvuid":"203-001-4","scaleNumber":4,"unit":"lb","division":10,"capacity":5000,"load":-20})");
    record.unit = 0;
    EXPECT_NE(record.toJson().find(R"("unit":"kg")"), std::string::npos);
}

TEST(UserSpecificData, Kd25ScaleGivesItsCurrentMeasurement)
{
    Kd25 scale(4);
    Kd25Reading reading;
    reading.number = 4;
    reading.mode = 3;  // kg, division 5
    reading.weight = 1235;
    scale.update(reading);
    const std::unique_ptr<UserSpecificData> record = scale.createUsd(9);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getCallerValue(), 9u);
    EXPECT_TRUE(record->getJson().starts_with(
        R"({"mvuid":"203-001-4","scaleNumber":4,"unit":"kg","division":5,"capacity":10000,"load":1235,"timestamp":")"))
        << record->getJson();
    EXPECT_TRUE(record->getIdentification().ends_with("--203-001-4"));
}

}  // namespace
