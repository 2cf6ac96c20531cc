/*
 * Checks that UserSpecificData refuses texts that are not JSON objects with a string mvuid, or
 * that carry the reserved members, and that the timestamp and identification it appends agree with
 * the clock around the call. It then checks the records the Kd25, Kd28 and Kd60 proxies and record
 * types produce: member order, unit names, and how a Kd60 speed that is no finite number is
 * written. For the Kd28, a signed load must have been taken before createUsd gives a record at
 * all. The Kd28 fixture signs loads the way the scale would and captures standard output around
 * each test. The Kd60 test drives a scripted sensor network.
 */
#include "devices/user_specific_data.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kd25.h"
#include "devices/kd28.h"
#include "devices/kd28_load_message.h"
#include "kd60_network.h"
#include "protocol/morvik_com.h"
#include "protocol/time.h"

namespace {

// Builds a record with caller value 0 and returns the C string it throws, or "(accepted)" when
// construction succeeds. Only const char* throws are caught, so an exception of any other type
// escapes and fails the test.
std::string refusal(const std::string& text)
{
    try {
        UserSpecificData record(text, 0);
    } catch (const char* message) {
        return message;
    }
    return "(accepted)";
}

TEST(UserSpecificData, TurnsAwayTextsItWillNotFile)
{
    // The cases show the order of the checks: parse errors first, then the object check, then
    // mvuid, which must be a string (a number counts as missing). Reserved members are reported
    // only once mvuid is present, so the last case reports the mvuid. Signature is checked before
    // timestamp, and timestamp before identification.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{", "JSON ERROR"},
        {"", "JSON ERROR"},
        {"[1,2]", "USD needs a JSON Object!"},
        {"\"200-002-8\"", "USD needs a JSON Object!"},
        {"{}", "NO MVUID in data to store"},
        {R"({"mvuid":2000000005})", "NO MVUID in data to store"},
        {R"({"mvuid":"200-002-8","timestamp":1,"signature":2})",
         "\"signature\" is reserved and may be added only by the backend"},
        {R"({"mvuid":"200-002-8","identification":"x","timestamp":1})",
         "\"timestamp\" is reserved and may be added only by the backend"},
        {R"({"mvuid":"200-002-8","identification":"x"})",
         "\"identification\" is reserved and may be added only by the backend"},
        {R"({"signature":1})", "NO MVUID in data to store"},
    };
    for (const auto& [text, message] : cases) {
        // Streaming the input names the failing case in the test output.
        EXPECT_EQ(refusal(text), message) << text;
    }
}

TEST(UserSpecificData, TimeAndNameComeFromTheSameInstant)
{
    // The two readings bracket the instant the record is stamped, so the hour in its
    // identification can be checked against either one.
    const uint64_t before = nowMicros();
    const UserSpecificData record(R"({ "mvuid" : "200-002-8", "load" : -12 })", 77);
    const uint64_t after = nowMicros();

    // The caller value comes back unchanged.
    EXPECT_EQ(record.getCallerValue(), 77u);
    // In the pattern, '#' matches one digit.
    const std::string head = R"({"mvuid":"200-002-8","load":-12,"timestamp":")";
    const std::string timestampForm = "####-##-##T##:##:##.######Z";
    const std::string middle = R"(","identification":")";
    const std::string identificationForm = "####-##-##--##-##-##--200-002-8";
    const std::string form = head + timestampForm + middle + identificationForm + R"("})";
    const std::string json = record.getJson();
    // The sizes are compared first so that std::equal never reads past the end of json. Each '#'
    // accepts any digit, and every other character must match exactly.
    ASSERT_TRUE(json.size() == form.size() &&
                std::equal(form.begin(), form.end(), json.begin(), [](char expected, char found) {
                    // The cast to unsigned char keeps std::isdigit clear of negative char values,
                    // for which its behaviour is undefined.
                    return expected == '#' ? std::isdigit(static_cast<unsigned char>(found)) != 0 : expected == found;
                }))
        << json;
    // The timestamp can be cut out by position because the assertion above fixed the layout.
    const std::string timestamp = json.substr(head.size(), timestampForm.size());
    EXPECT_EQ(json.substr(head.size() + timestampForm.size() + middle.size(), identificationForm.size()),
              record.getIdentification());
    // Both come from one reading of the clock: same date, and an hour the clock showed around the call.
    const std::string date = timestamp.substr(0, 10);
    // The identification's first ten characters must equal the timestamp's date.
    EXPECT_EQ(record.getIdentification().substr(0, 10), date);
    // The first 13 characters of the identification form are the date, the two dashes and the
    // hour's first digit. Accepting the prefix from either bracketing reading covers a rollover
    // between them.
    EXPECT_TRUE(record.getIdentification().starts_with(fileTimeStamp(before).substr(0, 13)) ||
                record.getIdentification().starts_with(fileTimeStamp(after).substr(0, 13)));
}

TEST(UserSpecificData, Kd25ObjectNamesItsUnit)
{
    Kd25Record record;
    // The mvuid is written as the dashed string, not as a number.
    record.mvuid = 0xCB010004;
    record.scaleNumber = 4;
    record.load = -20;
    // Unit 1 is written as "lb", and unit 0 below as "kg".
    record.unit = 1;
    record.division = 10;
    record.capacity = 5000;
    // The members come out in a fixed order, mvuid first and load last, with no spaces.
    EXPECT_EQ(record.toJson(),
              R"({"mvuid":"203-001-4","scaleNumber":4,"unit":"lb","division":10,"capacity":5000,"load":-20})");
    record.unit = 0;
    EXPECT_NE(record.toJson().find(R"("unit":"kg")"), std::string::npos);
}

TEST(UserSpecificData, Kd25ProxyWritesItsCurrentReading)
{
    Kd25 scale(4);
    Kd25Reading reading;
    reading.number = 4;
    reading.mode = 3;  // kilograms in steps of 5
    reading.weight = 2470;
    // The expected prefix shows what createUsd makes of this reading: mode 3 gives unit kg,
    // division 5 and capacity 10000, and the weight becomes the load.
    scale.update(reading);
    // The argument of createUsd becomes the record's caller value.
    const std::unique_ptr<UserSpecificData> record = scale.createUsd(9);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getCallerValue(), 9u);
    EXPECT_TRUE(record->getJson().starts_with(
        R"({"mvuid":"203-001-4","scaleNumber":4,"unit":"kg","division":5,"capacity":10000,"load":2470,"timestamp":")"))
        << record->getJson();
    // The identification ends with a double dash and the dashed mvuid.
    EXPECT_TRUE(record->getIdentification().ends_with("--203-001-4"));
}

}  // namespace

// ---- KD 28 and KD 60 proxies ------------------------------------------------------------------------

namespace {

constexpr uint32_t KD28 = 0xC8020008;  // 200-002-8

class Kd28RecordTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Anything printed during a test is captured here and discarded in TearDown.
        testing::internal::CaptureStdout();
        kd28 = std::make_unique<Kd28>(KD28, engine);
        // These values are repeated in the fields that takeSignedLoad signs. The two sets are kept
        // equal so that the signature is made over what the proxy holds.
        kd28->adjustmentCounter.setValue(3);
        kd28->unit.setValue(1);
        kd28->division.setValue(20);
        kd28->capacity.setValue(20000);
        kd28->checksum.setValue(0x1A2B);
        // Puts the proxy into the state that takes loads, stamped with the millisecond clock.
        kd28->enterState(Kd28::State::WAIT_FOR_DATA, nowMillis());
    }
    void TearDown() override
    {
        // The proxy is destroyed before the capture ends, so anything it prints while going away
        // is captured as well.
        kd28.reset();
        testing::internal::GetCapturedStdout();
    }

    // A load as the scale would send it, its signature made on a clock `clockOffsetSeconds` off ours.
    void takeSignedLoad(int32_t load, uint8_t flags, int64_t clockOffsetSeconds = 0)
    {
        const uint64_t now = nowMillis();
        Kd28SignedFields fields;
        fields.mvuid = KD28;
        fields.adjustmentCounter = 3;
        fields.unit = 1;
        fields.division = 20;
        fields.capacity = 20000;
        fields.checksum = 0x1A2B;
        // kd28SignatureTime turns the millisecond clock into the seconds the signature carries.
        // The offset shifts that value so a test can sign as a scale whose clock is off.
        fields.timeSeconds = static_cast<uint32_t>(kd28SignatureTime(now) + clockOffsetSeconds);
        // The load is kept as its bit pattern: -40 becomes 0xFFFFFFD8.
        fields.loadOrError = static_cast<uint32_t>(load);
        // Each flag bit becomes its own 0/1 signed field, while the same flags also go unchanged
        // to makeKd28LoadValue.
        fields.zero = (flags & KD28_FLAG_ZERO) ? 1 : 0;
        fields.motion = (flags & KD28_FLAG_MOTION) ? 1 : 0;
        fields.overload = (flags & KD28_FLAG_OVERLOAD) ? 1 : 0;
        fields.underload = (flags & KD28_FLAG_UNDERLOAD) ? 1 : 0;
        fields.minload = (flags & KD28_FLAG_MINLOAD) ? 1 : 0;
        // The load is handed over with the same now that set the signature time.
        kd28->takeLoad(makeKd28LoadValue(static_cast<uint32_t>(load), kd28Signature(fields), flags), now);
    }

    // Declared before kd28, so it is built first and, being destroyed last, outlives the proxy.
    MorvikComCpp engine{0x01010064, nullptr};
    std::unique_ptr<Kd28> kd28;
};

TEST_F(Kd28RecordTest, WritesTheSignedLoadThenTheServersMembers)
{
    // Motion and minload are set, so the expected members show those two indications true and the
    // others false.
    takeSignedLoad(-40, KD28_FLAG_MOTION | KD28_FLAG_MINLOAD);
    ASSERT_TRUE(kd28->isLoadValid());
    const std::unique_ptr<UserSpecificData> record = kd28->createUsd(1);
    ASSERT_NE(record, nullptr);
    // Unit 1 appears as "lb", and checksum 0x1A2B as the decimal 6699.
    const std::string members =
        R"({"mvuid":"200-002-8","adjustmentCounter":3,"unit":"lb","division":20,"capacity":20000,"checksum":6699,)"
        R"("load":-40,"zeroIndication":false,"motionIndication":true,"overloadIndication":false,)"
        R"("underloadIndication":false,"minloadIndication":true,"timestamp":")";
    EXPECT_TRUE(record->getJson().starts_with(members)) << record->getJson();
    // No space anywhere in the record.
    EXPECT_EQ(record->getJson().find(' '), std::string::npos);
    // Identification is the last member and equals getIdentification().
    EXPECT_TRUE(record->getJson().ends_with(R"(","identification":")" + record->getIdentification() + "\"}"));
    EXPECT_TRUE(record->getIdentification().ends_with("--200-002-8"));
}

TEST_F(Kd28RecordTest, NoSignedLoadNoRecord)
{
    EXPECT_EQ(kd28->createUsd(0), nullptr);  // nothing taken yet
    takeSignedLoad(100, 0, 5);               // its clock five seconds ahead: the signature fails
    // The refused load leaves no valid one behind.
    EXPECT_EQ(kd28->createUsd(0), nullptr);
}

using device_test::Kd60Network;
using device_test::ScriptedDevice;
using device_test::TUBE_DISTRIBUTION;

TEST(Kd60Record, WritesTheNewestVehicleAndRemembersItAfterTheListIsEmptied)
{
    Kd60Network kd60;
    ScriptedDevice& sensor = kd60.addSensor(7);
    ASSERT_TRUE(kd60.settle(sensor));
    Kd60& proxy = kd60.proxy(sensor);
    ASSERT_TRUE(kd60.makeReady({1'000'000}));
    kd60.net.runFor(1000);

    // Before the first vehicle the numbers are zero.
    const std::string empty = proxy.createUsd(0)->getJson();
    // timestampOfOverrun is written as a quoted string, "0" here, while load and speed are plain
    // numbers.
    EXPECT_TRUE(empty.starts_with(
        R"({"mvuid":"201-001-7","adjustmentCounter":7,"unit":"kg","division":20,"checksum":48879,"load":0,)"
        R"("speed":0.0,"timestampOfOverrun":"0","overflowIndication":false,"overloadIndication":false,)"
        R"("timestamp":")"))
        << empty;

    // The same detection value goes with both the time stamp message and the load.
    const uint32_t detected = kd60.sensorNow(2'500'000) - 400'000;
    kd60.sendTimeStamp(sensor, detected);
    sensor.sendData(TUBE_DISTRIBUTION, {10, 20, 30, 40, 50});
    // Each message is delivered before the next step, so the proxy sees the time stamp, the
    // distribution, the speed and the load in that order.
    kd60.deliver();
    proxy.setSpeed(12.5f);
    kd60.deliver();
    kd60.sendLoad(sensor, -1500, 12.5f, detected);
    kd60.deliver();
    // Exactly one vehicle is held, and it is the one the record must show.
    ASSERT_EQ(proxy.getMeasurements().size(), 1u);

    const std::string members = R"({"mvuid":"201-001-7","adjustmentCounter":7,"unit":"kg","division":20,)"
                                R"("checksum":48879,"load":-1500,"speed":12.5,"timestampOfOverrun":"0",)"
                                R"("overflowIndication":false,"overloadIndication":false,"timestamp":")";
    EXPECT_TRUE(proxy.createUsd(0)->getJson().starts_with(members)) << proxy.createUsd(0)->getJson();

    // Emptying the list does not reset the record: the last vehicle's values remain.
    proxy.clearMeasurements();
    EXPECT_TRUE(proxy.createUsd(0)->getJson().starts_with(members));
}

}  // namespace

namespace {

TEST(Kd60Record, ASpeedThatIsNoNumberIsWrittenAsNull)
{
    Kd60Record record;
    record.mvuid = 0xC9010007;
    record.speed = std::numeric_limits<float>::quiet_NaN();
    // This value lies beyond the int32 range and is written as a quoted decimal string.
    record.overrunTimestamp = 4000000000u;
    const std::string json = record.toJson();
    EXPECT_NE(json.find(R"("speed":null,"timestampOfOverrun":"4000000000")"), std::string::npos) << json;
    record.speed = std::numeric_limits<float>::infinity();
    EXPECT_NE(record.toJson().find(R"("speed":null)"), std::string::npos);
    record.speed = 0.1f;  // not rounded to "0.1": the reader gets exactly the value the sensor sent
    // 0.1f is exactly 0.100000001490116119384765625. Seventeen significant digits of that value
    // widened to double reproduce it exactly.
    EXPECT_NE(record.toJson().find(R"("speed":0.10000000149011612)"), std::string::npos) << record.toJson();
    // The text with "speed":null passes UserSpecificData's parser, so it stays a valid object.
    EXPECT_NO_THROW(UserSpecificData(json, 0));
}

}  // namespace
