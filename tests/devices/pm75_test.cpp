/*
 * Tests the Pm75 controller in two settings. On a bare engine the tests inspect the request queue
 * it builds, its model names, parameter lookup, satellite decoding, the way repeated GPS and
 * status batch reads are queued only once, and the JSON it writes. Over a SimulatedNetwork with a
 * ScriptedDevice the queued requests are actually answered, so the tests check that batches
 * finish, decode their values and print their start and timing lines. Both fixtures capture stdout
 * so printed lines can be checked, and the helpers turn documents and queues into plain names and
 * text for comparison.
 */
#include "devices/pm75.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "device_network.h"
#include "protocol/morvik_com.h"
#include "protocol/pm_exception.h"
#include "protocol/time.h"

namespace {

// Whether the lines from `from` on hold a timing line: the prefix, some decimal digits and " s".
bool hasTimingLine(const std::string& lines, const std::string& prefix, size_t from = 0)
{
    // Each match of the prefix is tried in turn, and digits must follow it directly. With prefix
    // "took:", "took:12 s\n" passes once end has moved past both digits, while "took: 12 s\n" is
    // skipped because no digit sits right after the prefix.
    for (size_t at = lines.find(prefix, from); at != std::string::npos; at = lines.find(prefix, at + 1)) {
        size_t end = at + prefix.size();
        while (end < lines.size() && std::isdigit(static_cast<unsigned char>(lines[end])) != 0) {
            ++end;
        }
        // end never exceeds lines.size(), so compare only shortens the compared text near the end
        // and fails instead of throwing when fewer than three characters remain.
        if (end > at + prefix.size() && lines.compare(end, 3, " s\n") == 0) {
            return true;
        }
    }
    return false;
}

using namespace device_test;

constexpr uint32_t PM75_MVUID = 0x50010001;  // 080-001-1
constexpr uint32_t SAT_INFO_3 = 0x10000012;
constexpr uint32_t GPS_UTC_TIME = 0x10000000;
constexpr uint32_t UTC_TIME = 0x0E000000;

std::string compact(const rapidjson::Document& document)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // rapidjson's Writer returns false on a NaN or infinite double by default, so a value the
    // document should not hold becomes a test failure instead of cut-off text.
    EXPECT_TRUE(document.Accept(writer)) << "the writer stopped: the document is no valid JSON";
    return buffer.GetString();
}

std::vector<std::string> memberNames(const rapidjson::Document& document)
{
    std::vector<std::string> names;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        names.emplace_back(member->name.GetString());
    }
    return names;
}

std::vector<std::string> queuedNames(const MvpDevice& device)
{
    std::vector<std::string> names;
    for (const MvpRequest& request : device.getRequests()) {
        // Requests without a parameter, such as the call that ends a batch, are listed as (call)
        // so the whole queue order can still be compared.
        names.push_back(request.parameter != nullptr ? request.parameter->getName() : "(call)");
    }
    return names;
}

// A controller on a bare engine: its requests are queued, never sent.
class Pm75Alone : public testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override
    {
        if (capturing) {
            output();
        }
    }
    // Ends the capture and clears capturing so TearDown does not collect it a second time; a test
    // should call it at most once.
    std::string output()
    {
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<MorvikComCpp> engine = std::make_unique<MorvikComCpp>(SERVER_MVUID, nullptr);
    bool capturing = true;
};

// serial is the value expected from getSerialNumber; the cases show it is the low 16 bits of the
// MVUID, for example 0x5001FFFF gives 65535.
struct ModelCase {
    uint32_t mvuid;
    const char* model;
    uint16_t serial;
};

class Pm75Model : public Pm75Alone, public testing::WithParamInterface<ModelCase> {};

TEST_P(Pm75Model, NamedByItsVariant)
{
    const Pm75 controller(GetParam().mvuid, *engine);
    EXPECT_EQ(controller.getModelName(), GetParam().model);
    EXPECT_EQ(controller.getClassName(), "PM 75");
    EXPECT_EQ(controller.getSerialNumber(), GetParam().serial);
}

// Only variant 01 is named; 0x5002 and 0x5000 fall back to unknown model.
INSTANTIATE_TEST_SUITE_P(Variants, Pm75Model,
                         testing::Values(ModelCase{0x50010001, "?STANDARD?", 1}, ModelCase{0x50020001, "unknown model", 1},
                                         ModelCase{0x5001FFFF, "?STANDARD?", 65535},
                                         ModelCase{0x50000009, "unknown model", 9}));

// The connect and disconnect lines are printed even though construction fails, under the text of
// the foreign MVUID.
TEST_F(Pm75Alone, RefusesAnotherDeviceTypeAndSaysGoodbye)
{
    try {
        Pm75 notPm75(0x64010007, *engine);
        FAIL() << "constructed";
    } catch (const PmException& error) {
        EXPECT_EQ(error.message(), "This MVUID is not a PM 75 ");
    }
    EXPECT_EQ(output(), "MVP\tMorvik Device Connected (MVUID: 100-001-7)\n"
                        "MVP\tMorvik Device Disconnected (MVUID: 100-001-7)\n");
}

TEST_F(Pm75Alone, SetsTheControllerClockToThePcClockAsTheWriteGoesOut)
{
    const Pm75 controller(PM75_MVUID, *engine);
    // Construction queues the three common reads, then a write of utcTime and a read that brings
    // the written value back.
    EXPECT_EQ(queuedNames(controller),
              (std::vector<std::string>{"stackVersion", "canBitrate", "radioPlugged", "utcTime", "utcTime"}));

    MvpRequest write = controller.getRequests()[3];  // what the queue does with it as it goes out
    ASSERT_EQ(write.kind, MvpRequest::Kind::write);
    EXPECT_TRUE(write.acknowledged);
    ASSERT_TRUE(write.prepare);
    // before and after bracket the prepare call in whole seconds, so the written value must be the
    // PC clock at the moment prepare ran, not at construction.
    const int64_t before = static_cast<int64_t>(nowMicros() / 1'000'000);
    write.prepare(write);
    const int64_t after = static_cast<int64_t>(nowMicros() / 1'000'000);
    // prepare fills the payload; its first eight bytes are read back as a little-endian int64
    // count of seconds.
    const auto seconds = mvp::loadLittleEndian<int64_t>(write.payload.data());
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(controller.getRequests()[4].kind, MvpRequest::Kind::read);

    const std::string lines = output();
    // The clock line must print the same seconds that went into the payload.
    EXPECT_NE(lines.find("MvCLock: " + std::to_string(seconds) + "\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("MvCLock: "), lines.rfind("MvCLock: ")) << "taken once, as it went out";
}

TEST_F(Pm75Alone, LooksUpItsOwnThenTheCommonParameters)
{
    Pm75 controller(PM75_MVUID, *engine);
    // satInfo0 at 0x1000000F through satInfo11 at 0x1000001A make twelve consecutive slots, which
    // matches the twelve satInfo entries checked in the status document.
    const std::pair<uint32_t, const char*> known[] = {
        {0x0A000000, "softwareReset"}, {0x0B00000C, "f4UniqueIdW2"},    {0x0E000000, "utcTime"},
        {0x10000000, "gpsUtcTime"},    {0x10000002, "numberOfSatelites"}, {0x1000000F, "satInfo0"},
        {0x1000001A, "satInfo11"},     {0x1E000007, "accumulatedDischarge"}, {0x3D000000, "makeScreenshot"},
        {0x00000003, "canBitrate"},    {0x02000001, "radioChannel"},    {0x09000000, "Flash Counter"},
    };
    for (const auto& [id, name] : known) {
        EXPECT_EQ(controller.getParameter(id).getName(), name);
    }
    // These ids sit just past each Pm75 range, or in the gap at 0x10000001 between gpsUtcTime and
    // numberOfSatelites, and every one must throw.
    for (const uint32_t id : {0x10000001u, 0x1000001Bu, 0x0A00000Bu, 0x1E000008u, 0x3D000001u}) {
        try {
            controller.getParameter(id);
            ADD_FAILURE() << std::hex << id;
        } catch (const char* message) {
            EXPECT_STREQ(message, "Parameter Unknown");
        }
    }
}

TEST_F(Pm75Alone, DecodesSatelliteRecords)
{
    const Pm75::SatelliteInfo info = Pm75::decodeSatellite({0x05, 0x2A, 0x01, 0x0E, 0x21});
    EXPECT_EQ(info.prn, 5u);
    EXPECT_EQ(info.elevation, 42);
    EXPECT_EQ(info.azimuth, 270);
    EXPECT_EQ(info.snr, 33);

    // A received value lands in its own slot only.
    Pm75 controller(PM75_MVUID, *engine);
    const uint8_t bytes[] = {0x05, 0x2A, 0x01, 0x0E, 0x21};
    // SAT_INFO_3 is 0x10000012, three past satInfo0, so the record must land in slot 3. Azimuth is
    // checked because it is 270 there and stays 0 in every untouched slot.
    controller.getParameter(SAT_INFO_3).receive(0x10, 0x12, bytes, sizeof bytes);
    for (size_t slot = 0; slot < Pm75::SATELLITE_COUNT; ++slot) {
        EXPECT_EQ(controller.getSatellites()[slot].azimuth, slot == 3 ? 270 : 0) << slot;
    }
}

TEST_F(Pm75Alone, BatchReadsAskedForTwiceAreQueuedOnce)
{
    Pm75 controller(PM75_MVUID, *engine);
    const size_t initial = controller.getRequests().size();

    // The second readGps finds the batch busy and adds nothing. The 19 requests are six GPS reads,
    // twelve satellite reads and one closing call.
    controller.readGps();
    controller.readGps();
    EXPECT_TRUE(controller.isGpsBusy());
    EXPECT_EQ(controller.getRequests().size(), initial + 19);
    const std::vector<std::string> names = queuedNames(controller);
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(initial),
                                       names.begin() + static_cast<long>(initial) + 7),
              (std::vector<std::string>{"gpsUtcTime", "numberOfSatelites", "gpsQualy", "latitude", "longitude",
                                        "satelitesInView", "satInfo0"}));
    EXPECT_EQ(names.back(), "(call)");

    controller.readStatus();
    controller.readStatus();
    EXPECT_TRUE(controller.isStatusBusy());
    // The status batch adds 70 more, again only once although it was asked for twice.
    EXPECT_EQ(controller.getRequests().size(), initial + 19 + 70);

    const std::string lines = output();
    // find and rfind agree only if the start line appears at most once; the next check makes sure
    // it appears at all.
    EXPECT_EQ(lines.find("PM 75 GPS Read start.\n"), lines.rfind("PM 75 GPS Read start.\n"));
    EXPECT_NE(lines.find("PM 75 GPS Read start.\n"), std::string::npos);
}

TEST_F(Pm75Alone, StatusMembersInTableOrderWithTheSatellitesLast)
{
    Pm75 controller(PM75_MVUID, *engine);
    rapidjson::Document document(rapidjson::kObjectType);
    controller.statusToJson(document);
    const std::vector<std::string> expected = {
        "runtime", "batteryCharge", "backlight", "shutDownTime", "powerGood", "chargeCurrent", "chargeState",
        "enable12V", "powerProtectionFault", "softwareVersionLegal", "softwareVersion", "softwareVersionIoController",
        "hardwareVersion", "f7UniqueIdW0", "f7UniqueIdW1", "f7UniqueIdW2", "f7RevisionId", "f7DeviceId",
        "f7HalVersion", "adjustmentCounter", "firmwareChecksum", "firmwareChecksumIoController", "optionsChecksum",
        "enableXbee", "enableGps", "enableKd25", "utcTime", "timeOffset", "twelveHoursMode", "syncTimeWithGps",
        "enablesMinutesCorrection", "temperature", "batteryVoltage", "powerVoltage", "outputVoltage", "gpsUtcTime",
        "numberOfSatelites", "gpsQualy", "latitude", "latitudeDegree", "latitudeMinutes", "latitudeDecimalMinutes",
        "latitudeDirection", "longitude", "longitudeDegree", "longitudeMinutes", "longitudeDecimalMinutes",
        "longitudeDirection", "satelitesInView", "statisticCounter", "eraseCounter", "operatingTime",
        "backlightRuntime", "minTemperature", "maxTemperature", "accumulatedCharge", "accumulatedDischarge",
        "satInfo"};
    // The member order must follow the expected list exactly, with satInfo last.
    EXPECT_EQ(memberNames(document), expected);
    EXPECT_TRUE(document["backlight"].IsBool());
    EXPECT_TRUE(document["utcTime"].IsInt64());
    EXPECT_TRUE(document["temperature"].IsNumber());
    ASSERT_EQ(document["satInfo"].Size(), 12u);
    // Slicing from the satInfo key to the end and matching the array plus the closing brace proves
    // satInfo is the last member and that all twelve slots start at zero.
    EXPECT_EQ(compact(document).substr(compact(document).find("\"satInfo\"")),
              "\"satInfo\":[" + [] {
                  std::string list;
                  for (int i = 0; i < 12; ++i) {
                      list += std::string(i ? "," : "") + R"({"PRN":0,"azimuth":0,"elevation":0,"SNR":0})";
                  }
                  return list;
              }() + "]}");
}

// A device may hold any bit pattern in a float: the document stays valid JSON.
TEST_F(Pm75Alone, FloatsThatAreNoNumbersAreNull)
{
    Pm75 controller(PM75_MVUID, *engine);
    // NaN and infinity are set directly on the parameters. 12.25 is exact in float, so it prints
    // with no rounding digits.
    controller.temperature.setValue(std::numeric_limits<float>::quiet_NaN());
    controller.latitude.setValue(std::numeric_limits<float>::infinity());
    controller.batteryVoltage.setValue(12.25f);

    rapidjson::Document status(rapidjson::kObjectType);
    controller.statusToJson(status);
    const std::string text = compact(status);
    EXPECT_NE(text.find(R"("temperature":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("latitude":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("batteryVoltage":12.25)"), std::string::npos);

    rapidjson::Document gps(rapidjson::kObjectType);
    controller.gpsToJson(gps);
    // gpsToJson must map the infinite latitude to null in the same way.
    EXPECT_NE(compact(gps).find(R"("latitude":null)"), std::string::npos);
}

struct GpsTimeCase {
    int64_t seconds;
    const char* text;
};

class Pm75GpsTime : public Pm75Alone, public testing::WithParamInterface<GpsTimeCase> {};

TEST_P(Pm75GpsTime, IsAnIsoText)
{
    Pm75 controller(PM75_MVUID, *engine);
    // Seconds64 wraps the raw count of seconds; gpsToJson must write it as text with six
    // fractional digits.
    controller.gpsUtcTime.setValue(Pm75::Seconds64{GetParam().seconds});
    rapidjson::Document document(rapidjson::kObjectType);
    controller.gpsToJson(document);
    EXPECT_EQ(memberNames(document), (std::vector<std::string>{"gpsUtcTime", "numberOfSatelites", "gpsQualy",
                                                               "latitude", "longitude", "satelitesInView", "satInfo"}));
    // Negative counts give the same text as zero, and the int64 maximum gives the largest
    // four-digit year the form can hold.
    EXPECT_STREQ(document["gpsUtcTime"].GetString(), GetParam().text);
}

// A receiver without a fix may report anything; the text stays within what the form can show.
INSTANTIATE_TEST_SUITE_P(Times, Pm75GpsTime,
                         testing::Values(GpsTimeCase{1796524097, "2026-12-06T02:28:17.000000Z"},
                                         GpsTimeCase{0, "1970-01-01T00:00:00.000000Z"},
                                         GpsTimeCase{-5, "1970-01-01T00:00:00.000000Z"},
                                         GpsTimeCase{std::numeric_limits<int64_t>::max(),
                                                     "9999-12-31T23:59:59.000000Z"}));

// ---- over the simulated network -------------------------------------------------------------------

class ConnectedPm75 : public testing::Test {
protected:
    // Seeds only the values the tests need, so the device refuses every other read. By the time
    // SetUp returns, the controller's start-up queue has already been answered, which is why the
    // clock write and read-back are seen before any test body runs.
    void SetUp() override
    {
        testing::internal::CaptureStdout();
        device.values[STACK_VERSION] = le32(0x01050000);
        device.values[CAN_BITRATE] = le32(500000);
        device.values[RADIO_PLUGGED] = {0};
        device.values[UTC_TIME] = {1, 2, 3, 4, 0, 0, 0, 0};
        device.values[GPS_UTC_TIME] = {0x41, 0xC8, 0x14, 0x6B, 0, 0, 0, 0};  // 1796524097
        device.values[SAT_INFO_3] = {0x05, 0x2A, 0x01, 0x0E, 0x21};
        // A failing ASSERT ends SetUp and gtest then skips the test body, so controller is
        // non-null in every body that runs.
        ASSERT_TRUE(network.connect(device));
        controller = dynamic_cast<Pm75*>(network.proxy(device));
        ASSERT_NE(controller, nullptr);
    }
    // Collects the capture unconditionally. Tests that read output midway restart it with
    // CaptureStdout, so the capture and collect calls stay paired.
    void TearDown() override { testing::internal::GetCapturedStdout(); }

    bool runUntilIdle()
    {
        // Runs the simulated network until the controller's queue is empty and returns runUntil's
        // result, which the tests assert to be true.
        return network.runUntil([this] { return controller->getRequests().empty(); });
    }

    SimulatedNetwork network;
    ScriptedDevice device{PM75_MVUID};
    Pm75* controller = nullptr;
};

TEST_F(ConnectedPm75, GpsReadDecodesTheSatellitesAndEndsWithItsTimingLine)
{
    // The clock was written, then read back.
    const std::vector<SeenRequest> clock = device.seenFor(UTC_TIME);
    ASSERT_EQ(clock.size(), 2u);
    EXPECT_TRUE(clock[0].write);
    EXPECT_FALSE(clock[1].write);

    controller->readGps();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_FALSE(controller->isGpsBusy());
    // The GPS time comes from the seeded GPS_UTC_TIME bytes.
    EXPECT_EQ(controller->gpsUtcTime.value.count(), 1796524097);
    const Pm75::SatelliteInfo& third = controller->getSatellites()[3];
    EXPECT_EQ(third.prn, 5u);
    EXPECT_EQ(third.elevation, 42);
    EXPECT_EQ(third.azimuth, 270);
    EXPECT_EQ(third.snr, 33);

    const std::string lines = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    const std::string start = "PM 75 GPS Read start.\n";
    const size_t started = lines.find(start);
    ASSERT_NE(started, std::string::npos) << lines;
    // The timing line is searched for only after the start line, so a line printed before the
    // batch began cannot satisfy the check.
    EXPECT_TRUE(hasTimingLine(lines, "PM 75 GPS Read took:", started + start.size())) << lines;
}

// Reads the device refuses (it knows only a few of the values) leave their values; the batch still
// ends, its flag drops and its timing line is written.
TEST_F(ConnectedPm75, StatusReadEndsAlsoWhenReadsFail)
{
    controller->readStatus();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_FALSE(controller->isStatusBusy());
    EXPECT_EQ(controller->gpsUtcTime.value.count(), 1796524097);
    // Reads outside the status batch must not reach the device. accumulatedDischarge is part of it
    // and is asked for exactly once, even though the device refuses it.
    EXPECT_EQ(device.seenFor(0x0B00000A).size(), 0u) << "f4UniqueIdW0 is not part of the status";
    EXPECT_EQ(device.seenFor(0x3D000000).size(), 0u) << "makeScreenshot is not part of the status";
    EXPECT_EQ(device.seenFor(0x1E000007).size(), 1u);

    const std::string lines = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(hasTimingLine(lines, "PM 75 Read took:")) << lines;
}

}  // namespace
