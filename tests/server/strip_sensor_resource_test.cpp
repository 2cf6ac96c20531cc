// The strip-sensor resources on a KD 60 proxy that has not met its sensor (no network here): bodies,
// the writes that reach its queue, the layout, and the routes.

#include "server/resources/strip_sensor_resource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "devices/device_registry.h"
#include "devices/kd60.h"
#include "devices/strip_sensor_supervisor.h"
#include "protocol/morvik_com.h"
#include "server/router.h"
#include "server/signed_json.h"
#include "support/test_support.h"

namespace {

// kPartner shows as "201-001-2" in the layout body below.
constexpr uint32_t kServer = 0x01010064;
constexpr uint32_t kSensor = 0xC9010001;  // 201-001-1
constexpr uint32_t kPartner = 0xC9010002;

// The search resumes one character after each hit, so overlapping occurrences are counted too.
size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// The registry and supervisor are singletons shared by all tests. They are cleared both before and
// after each test so that no devices or groups carry over. Members are built in declaration order,
// so quiet already captures cout and engine exists when the constructor registers the sensor.
class StripSensorResourceTest : public testing::Test {
protected:
    StripSensorResourceTest()
    {
        registry.clear();
        supervisor.resetForTest();
        registry.addDevice(kSensor, engine);
    }
    ~StripSensorResourceTest() override
    {
        registry.clear();
        supervisor.resetForTest();
    }

    // The sensor is looked up in the registry on every call, not held in a member.
    Kd60& sensor() { return registry.getKd60(kSensor); }

    test_support::CoutCapture quiet;
    DeviceRegistry& registry = DeviceRegistry::instance();
    StripSensorSupervisor& supervisor = StripSensorSupervisor::instance();
    MorvikComCpp engine{kServer, nullptr};
};

// The timestamp is in microseconds since the epoch, which gives the six fractional digits in the
// expected text.
Kd60Measurement measurement(int32_t load, float speed, int64_t deltaTime, std::vector<uint8_t> distribution)
{
    Kd60Measurement m;
    m.load = load;
    m.speed = speed;
    m.timestamp = 1'700'000'000'123'456;  // 2023-11-14T22:13:20.123456Z
    m.deltaTime = deltaTime;
    m.distribution = std::move(distribution);
    return m;
}

}  // namespace

// With the sensor not ready, both GET and PUT answer 202 and the resource is not done, yet a body
// can still be read. The counter 0xFFFFFFFF is written as -1, and the checksum as uppercase hex
// with a trailing h.
TEST_F(StripSensorResourceTest, DeviceBodyOfASensorThatIsNotReady)
{
    StripSensorRessource resource("", kSensor);
    EXPECT_EQ(resource.onGet(""), 202);
    EXPECT_FALSE(resource.isDone());  // not initialised: its initial sequence has not run
    sensor().firmwareChecksum.value = 0x1A2B;
    sensor().adjustmentCounter.value = 0xFFFFFFFF;
    sensor().error.value = 5;
    EXPECT_EQ(resource.getContent(),
              "{\"mvuid\":\"201-001-1\",\"className\":\"KD 60\",\"modelName\":\"Standard\",\"serial\":1,"
              "\"ready\":false,\"units\":{\"load\":\"kg\",\"speed\":\"m/s\",\"deltaTime\":\"us\"},\"error\":5,"
              "\"division\":0,\"adjustmentCounter\":-1,\"firmwareChecksum\":\"1A2Bh\","
              "\"versions\":{\"firmware\":\"0.0.0\",\"hardware\":\"0.0.0\",\"mvp\":\"0.0.0\"}}");
    EXPECT_EQ(resource.onPut("anything"), 202);
}

// Zero loads, speeds and delta times and empty distributions are left out. A speed that is NaN or
// infinite is written as null. 12.3456789 is written with six significant digits as 12.3457. A
// delta time of -3 is kept because it is not zero.
TEST(Kd60MeasurementsText, LeavesOutWhatIsZeroAndWritesNoNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(kd60MeasurementsText({}), "[]");
    EXPECT_EQ(kd60MeasurementsText({measurement(0, 0.0f, 0, {})}), "[{\"timestamp\":\"2023-11-14T22:13:20.123456Z\"}]");
    EXPECT_EQ(kd60MeasurementsText({measurement(-1500, 12.3456789f, 250000, {40, 35, 25}),
                                    measurement(7, nan, -3, {}), measurement(8, inf, 0, {})}),
              "[{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"load\":-1500,\"speed\":12.3457,"
              "\"deltaTime\":250000,\"distribution\":[40,35,25]},"
              "{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"load\":7,\"speed\":null,\"deltaTime\":-3},"
              "{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"load\":8,\"speed\":null}]");
}

// The first entry with a nonzero load is used: 1500, not the later 900. Its 10 m/s times 3.6 gives
// 36 km/h. If no entry has a load the text is empty, a NaN speed reads as 0 km/h, and a negative
// load is kept.
TEST(Kd60IndicationText, NewestMeasurementWithALoad)
{
    EXPECT_EQ(kd60IndicationText({}, "kg"), "");
    EXPECT_EQ(kd60IndicationText({measurement(0, 10.0f, 0, {})}, "kg"), "");
    EXPECT_EQ(kd60IndicationText({measurement(0, 5.0f, 0, {}), measurement(1500, 10.0f, 0, {}),
                                  measurement(900, 20.0f, 0, {})},
                                 "kg"),
              "1500 kg, 36 km/h");
    EXPECT_EQ(kd60IndicationText({measurement(-20, 0.0f, 0, {})}, "kg"), "-20 kg, 0 km/h");
    EXPECT_EQ(kd60IndicationText({measurement(3, std::numeric_limits<float>::quiet_NaN(), 0, {})}, "kg"),
              "3 kg, 0 km/h");
}

// A PUT empties the measurements whatever its body, even text that is not JSON, and answers 200.
TEST_F(StripSensorResourceTest, PutOnTheMeasurementsEmptiesThem)
{
    StripSensorMeasurementsRessource resource("/measurements", kSensor);
    EXPECT_EQ(resource.onGet(""), 200);
    EXPECT_EQ(resource.onPut("not even JSON"), 200);
    EXPECT_TRUE(resource.isDone());
    EXPECT_EQ(resource.getContent(), "[]");
}

// A GET queues 2 requests, then one per service-list entry, then one more, and answers 202. The
// number of bridge values is the tube count capped at five: 0 tubes give empty arrays, and 7 tubes
// give five entries. outputTube5 shows up in the fifth place, with eleven decimals.
TEST_F(StripSensorResourceTest, ServiceBodyShowsOneBridgeValuePerTubeUpToFive)
{
    Kd60ServiceResource resource("/service", kSensor);
    const size_t queued = sensor().getRequests().size();
    EXPECT_EQ(resource.onGet(""), 202);
    EXPECT_EQ(sensor().getRequests().size(), queued + 2 + Kd60ServiceList::SIZE + 1);
    EXPECT_FALSE(resource.isDone());

    sensor().numberOfTubes.value = 0;
    const std::string none = resource.getContent();
    EXPECT_NE(none.find("\"bridgeVoltages\":[],\"bridgeValuesBit\":[],"), std::string::npos) << none;
    EXPECT_EQ(none.find("staticLoad"), std::string::npos);  // only when ready
    sensor().numberOfTubes.value = 7;
    sensor().serviceList.find("outputTube5")->value = 2.5f;
    sensor().adjustmentList.ga().value = std::numeric_limits<float>::quiet_NaN();
    const std::string all = resource.getContent();
    EXPECT_NE(all.find("\"bridgeVoltages\":[0.00000000000,0.00000000000,0.00000000000,0.00000000000,2.50000000000]"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\"ga\":null,"), std::string::npos) << all;
    rapidjson::Document parsed;
    EXPECT_FALSE(parsed.Parse(all.c_str()).HasParseError()) << all;
}

// The body must pass signature verification and still parse. The infinite v3 becomes null. The
// signed text writes ": " with a space, which is why the count below searches for that spacing.
// rapidjson keeps duplicate keys, so the repeated sensitivityFactor counts twice in MemberCount.
TEST_F(StripSensorResourceTest, SignedAdjustmentBody)
{
    Kd60AdjustmentResource resource("/adjustment", kSensor);
    sensor().adjustmentCounter.value = 4;
    sensor().adjustmentList.sensitivityFactor().value = 1.5f;
    sensor().adjustmentList.findFloat("v3")->value = std::numeric_limits<float>::infinity();
    sensor().adjustmentList.minMeasurementPoints.value = -12;
    const std::string body = resource.getContent();
    EXPECT_TRUE(verifySignedJson(body)) << body;
    rapidjson::Document parsed;
    ASSERT_FALSE(parsed.Parse(body.c_str()).HasParseError()) << body;
    const rapidjson::Value& data = parsed["data"];
    EXPECT_STREQ(data["mvuid"].GetString(), "201-001-1");
    EXPECT_EQ(data["adjustmentCounter"].GetUint(), 4u);
    EXPECT_EQ(data["minMeasurementPoints"].GetInt(), -12);
    EXPECT_TRUE(data["v3"].IsNull());
    // 4 + 67 + 3 members, "sensitivityFactor" among them twice with the same value.
    EXPECT_EQ(data.MemberCount(), 75u);
    EXPECT_EQ(count(body, "\"sensitivityFactor\": 1.5"), 2u) << body;
    // Right after a body the next waits 5 s.
    EXPECT_FALSE(resource.isDone());

    // A PUT whose own write failed shows only that error.
    Kd60AdjustmentResource put("/adjustment", kSensor);
    ASSERT_EQ(put.onPut(signJson(R"({"mvuid":"201-001-1","adjustmentCounter":5,"division":50})")), 200);
    const MvpRequest* write = nullptr;
    for (const MvpRequest& request : sensor().getRequests()) {
        if (request.outcome && write == nullptr) write = &request;
    }
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(put.getStatus(), 200);
    write->outcome->fail(10);
    EXPECT_EQ(resource.getStatus(), 200) << "the failure is the PUT's own";
    EXPECT_EQ(put.getStatus(), 500);
    rapidjson::Document failed;
    ASSERT_FALSE(failed.Parse(put.getContent().c_str()).HasParseError());
    EXPECT_EQ(failed["data"].MemberCount(), 2u);
    EXPECT_EQ(failed["data"]["error"].GetInt(), 10);
}

// The sensor's counter is 4, so only a signed body with counter 5 starts an adjustment. Malformed
// bodies and non-objects answer 400. Accepted but unusable bodies answer 200 and queue nothing.
TEST_F(StripSensorResourceTest, AdjustmentWritesNeedASignatureAndTheNextCounter)
{
    Kd60AdjustmentResource resource("/adjustment", kSensor);
    sensor().adjustmentCounter.value = 4;
    const size_t queued = sensor().getRequests().size();
    auto signedBody = [](uint32_t counter) {
        return signJson("{\"mvuid\":\"201-001-1\",\"adjustmentCounter\":" + std::to_string(counter) +
                        ",\"division\":50,\"ga\":9.81,\"minMeasurementPoints\":-32768.5}");
    };

    EXPECT_EQ(resource.onPut("{nope"), 400);
    EXPECT_EQ(resource.onPut("[1]"), 400);
    // No rights and no signature; a signature with the counter as it stands: nothing happens.
    EXPECT_EQ(resource.onPut("{\"division\":50,\"adjustmentCounter\":5}"), 200);
    EXPECT_EQ(resource.onPut(signedBody(4)), 200);
    EXPECT_EQ(sensor().getRequests().size(), queued);
    EXPECT_FALSE(sensor().isAdjusting());

    // Only a signed document's own values count as signed: the signature of the rest of a keyed body
    // does not open its member.
    const std::string unsignedMember =
        R"({"data":{"mvuid":"201-001-1","adjustmentCounter":5,"division":50,"ga":1.0}})";
    const std::string foreign = signJson(R"({"hello":"world"})");
    // The foreign body is cut before its closing brace, and an unsigned member keyed by the MVUID
    // is spliced in, so that member lies outside what the signature covers.
    EXPECT_EQ(resource.onPut(foreign.substr(0, foreign.rfind('}')) + R"(,"201-001-1":)" + unsignedMember + "}"), 200);
    EXPECT_EQ(sensor().getRequests().size(), queued);
    EXPECT_FALSE(sensor().isAdjusting());

    // A member keyed by the MVUID that is a signed document itself is taken, as is a plain one.
    // Each: the check of its counter at its turn, the division, the 70 values, the step that ends the
    // list, the step that decides on the counter, the counter and the step that ends the adjustment.
    constexpr size_t perAdjustment = 1 + 1 + Kd60AdjustmentList::SIZE + 1 + 1 + 1 + 1;
    EXPECT_EQ(resource.onPut("{\"201-001-1\":" + signedBody(5) + "}"), 200);
    EXPECT_TRUE(sensor().isAdjusting());
    EXPECT_EQ(sensor().getRequests().size(), queued + perAdjustment);
    // The counter 6 is accepted while the sensor still reads 4, because 5 is already waiting.
    // minMeasurementPoints -32768.5 is held as -32768.
    EXPECT_EQ(resource.onPut(signedBody(6)), 200);
    const MvpHeldWrites& held = sensor().getHeldWrites();
    EXPECT_FLOAT_EQ(held.wanted(sensor().adjustmentList.ga()), 9.81f);
    EXPECT_EQ(held.wanted(sensor().adjustmentList.minMeasurementPoints), -32768);  // cut toward zero
    EXPECT_EQ(held.wanted(sensor().adjustmentCounter), 6u);
    EXPECT_EQ(sensor().getRequests().size(), queued + 2 * perAdjustment);
}

// Adding the partner and calling update groups both sensors into one system at the default
// distance of 1000. The cases run in order, each starting from the state the previous one left,
// and a new default distance also moves the group's distance.
TEST_F(StripSensorResourceTest, LayoutBodyAndWrites)
{
    registry.addDevice(kPartner, engine);
    supervisor.update();
    StripSensorSupervisorRessource layout("/api/layout");
    EXPECT_EQ(layout.onGet(""), 200);
    EXPECT_EQ(layout.getContent(), "{\"kd60\":{\"autoConfig\":{\"enable\":true,\"defaultDistance\":1000},"
                                   "\"systems\":[{\"sensors\":[\"201-001-1\",\"201-001-2\"],\"distance\":1000}]}}");

    // "[1]", autoConfig false and a text distance change nothing but still answer 200. autoConfig
    // true enables and brings the distance back to 1000. 1e300, and 0 together with enable false,
    // answer 400 and apply neither member. 4294967295.5 is cut to 4294967295, and 1 is accepted.
    const struct {
        const char* body;
        int status;
        bool enabled;
        uint32_t distance;
    } cases[] = {
        {"{\"kd60\":{\"autoConfig\":{\"defaultDistance\":2500}}}", 200, true, 2500},
        {"{\"kd60\":{\"autoConfig\":{\"enable\":false}}}", 200, false, 2500},
        {"[1]", 200, false, 2500},
        {"{\"kd60\":{\"autoConfig\":false}}", 200, false, 2500},
        {"{\"kd60\":{\"autoConfig\":{\"defaultDistance\":\"3000\"}}}", 200, false, 2500},
        {"{\"kd60\":{\"autoConfig\":true}}", 200, true, 1000},
        {"{\"kd60\":{\"autoConfig\":{\"defaultDistance\":1e300}}}", 400, true, 1000},
        {"{\"kd60\":{\"autoConfig\":{\"enable\":false,\"defaultDistance\":0}}}", 400, true, 1000},
        {"{\"kd60\":{\"autoConfig\":{\"defaultDistance\":4294967295.5}}}", 200, true, 4294967295},
        {"{\"kd60\":{\"autoConfig\":{\"defaultDistance\":1}}}", 200, true, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(layout.onPut(c.body), c.status) << c.body;
        EXPECT_EQ(supervisor.enabled, c.enabled) << c.body;
        EXPECT_EQ(supervisor.defaultDistance, c.distance) << c.body;
        EXPECT_EQ(supervisor.getGroups().front().distance, c.distance) << c.body;
    }
}

// The parse failure is printed to cout, starting with "JSON parse error: " and ending with ')',
// and the PUT answers 400.
TEST_F(StripSensorResourceTest, LayoutWriteThatDoesNotParse)
{
    StripSensorSupervisorRessource layout("/api/layout");
    std::string printed;
    {
        test_support::CoutCapture capture;
        EXPECT_EQ(layout.onPut("{\"kd60\":"), 400);
        printed = capture.text();
    }
    EXPECT_EQ(printed.rfind("JSON parse error: ", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), ')');
}

// A trailing slash is accepted. "/api/layoutx" still reaches the layout resource. "zero" has no
// resource. 201-001-2 is not registered in this test, so its route is null.
TEST_F(StripSensorResourceTest, RoutesOfAKd60)
{
    auto route = [this](const std::string& uri) { return createResource(registry, uri); };
    EXPECT_TRUE(dynamic_cast<StripSensorRessource*>(route("/api/devices/201-001-1/").get()));
    EXPECT_TRUE(dynamic_cast<StripSensorMeasurementsRessource*>(route("/api/devices/201-001-1/measurements").get()));
    EXPECT_TRUE(dynamic_cast<Kd60ServiceResource*>(route("/api/devices/201-001-1/service").get()));
    EXPECT_TRUE(dynamic_cast<Kd60AdjustmentResource*>(route("/api/devices/201-001-1/adjustment/").get()));
    EXPECT_TRUE(dynamic_cast<Kd60AdjustmentSensitivityFactorResource*>(
        route("/api/devices/201-001-1/adjustment/sensitivity-factor").get()));
    EXPECT_TRUE(dynamic_cast<Kd60AdjustmentDivisionResource*>(route("/api/devices/201-001-1/adjustment/division").get()));
    EXPECT_TRUE(dynamic_cast<StripSensorSupervisorRessource*>(route("/api/layoutx").get()));
    EXPECT_EQ(route("/api/devices/201-001-1/zero"), nullptr);
    EXPECT_EQ(route("/api/devices/201-001-2/measurements"), nullptr);  // not connected
}

TEST_F(StripSensorResourceTest, StateResetOfAKd60GoesStraightToTheSensor)
{
    // The reply echoes the body, and the request count stays the same.
    auto state = createResource(registry, "/api/devices/201-001-1/state");
    ASSERT_NE(state, nullptr);
    const size_t queued = sensor().getRequests().size();
    EXPECT_EQ(state->onPut("{\"reset\":true}"), 200);
    EXPECT_EQ(state->getContent(), "{\"reset\":true}");
    EXPECT_EQ(sensor().getRequests().size(), queued);  // not through the queue
}
