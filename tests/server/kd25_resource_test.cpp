// The KD 25 resources through the router: the main body in its forms, and zeroing.

#include "server/resources/kd25_resource.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devices/device_registry.h"
#include "devices/kd25.h"
#include "server/router.h"

namespace {

// The scale number that SetUp registers; the routes address it as 203-001-4, while serial 5 is
// never registered.
constexpr uint32_t kScaleNumber = 4;
constexpr uint32_t kMvuid = 0xCB010004;

// The registry is a process-wide singleton, so SetUp adds the scale only when it is absent, and
// TearDown waits until it is gone again.
class Kd25ResourceTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!registry.hasKd25(kScaleNumber)) {
            registry.addKd25(kScaleNumber);
        }
    }
    // The scale is dropped by the registry alone, 3 s after its last record: wait for it, so that no
    // other test of this process sees it.
    void TearDown() override
    {
        // The loop calls process() every 10 ms until the scale is dropped or the deadline passes;
        // 15 s leaves a wide margin over the 3 s expiry.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (registry.hasKd25(kScaleNumber) && std::chrono::steady_clock::now() < deadline) {
            registry.process();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(registry.hasKd25(kScaleNumber));
    }

    // Builds a reading for scale 4 and passes it to update as if the link had received a record;
    // the three flags default to 0, so most calls give only mode and weight.
    void hear(uint8_t mode, int16_t weight, uint8_t overload = 0, uint8_t transmissionError = 0, uint8_t error = 0)
    {
        Kd25Reading reading;
        reading.number = kScaleNumber;
        reading.mode = mode;
        reading.weight = weight;
        reading.overload = overload;
        reading.transmissionError = transmissionError;
        reading.error = error;
        registry.getKd25(kScaleNumber).update(reading);
    }

    std::unique_ptr<MvRessource> route(const std::string& uri) { return createResource(registry, uri); }

    DeviceRegistry& registry = DeviceRegistry::instance();
};

TEST_F(Kd25ResourceTest, BodyFollowsTheLastRecord)
{
    // Every expected body starts with this prefix; each case string holds only what follows
    // "serial":4,.
    const std::string head = R"({"mvuid":"203-001-4","className":"KD 25","modelName":"ALL","serial":4,)";
    struct Case {
        const char* what;
        uint8_t mode;
        int16_t weight;
        uint8_t overload;
        uint8_t transmissionError;
        uint8_t error;
        std::string body;
    };
    // As the expected bodies show, mode 3 gives kg with division 5 and capacity 10000, and mode 2
    // gives lb with division 10 and capacity 20000. A scale error replaces the load members with
    // "E 05", and a transmission error ends the body right after comError, which is empty for an
    // unknown code such as 20.
    const Case cases[] = {
        {"a load in kg", 3, 1235, 0, 0, 0,
         R"("indication":"1235 kg","load":1235,"units":{"load":"kg"},"zeroIndication":false,)"
         R"("motionIndication":true,"overloadIndication":false,"underloadIndication":false,)"
         R"("minloadIndication":false,"division":5,"capacity":10000})"},
        {"zero in lb, below min load", 2, 0, 0, 0, 0,
         R"("indication":"0 lb","load":0,"units":{"load":"lb"},"zeroIndication":true,)"
         R"("motionIndication":true,"overloadIndication":false,"underloadIndication":false,)"
         R"("minloadIndication":true,"division":10,"capacity":20000})"},
        {"overload", 3, 1235, 1, 0, 0,
         R"("indication":"Overload","load":1235,"units":{"load":"kg"},"zeroIndication":false,)"
         R"("motionIndication":true,"overloadIndication":true,"underloadIndication":false,)"
         R"("minloadIndication":false,"division":5,"capacity":10000})"},
        {"a scale error", 3, 0, 0, 0, 5, R"("indication":"E 05","error":5,"division":5,"capacity":10000})"},
        {"a transmission error ends the body", 3, 0, 0, 8, 0, R"("indication":"COM: E 8","comError":"parity"})"},
        {"an unknown transmission error", 3, 0, 0, 20, 0, R"("indication":"COM: E 20","comError":""})"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        hear(entry.mode, entry.weight, entry.overload, entry.transmissionError, entry.error);
        // Each case routes afresh, so the body shows the record just heard; the GET completes at
        // once with 200, and the resource is valid and done.
        const std::unique_ptr<MvRessource> resource = route("/api/devices/203-001-4");
        ASSERT_NE(dynamic_cast<Kd25Resource*>(resource.get()), nullptr);
        EXPECT_EQ(resource->onGet(""), 200);
        EXPECT_TRUE(resource->isValid());
        EXPECT_TRUE(resource->isDone());
        EXPECT_EQ(resource->getContent(), head + entry.body);
    }

    // A window of equal weights: steady.
    for (size_t i = 0; i < Kd25::WINDOW_SIZE; ++i) {
        hear(3, 1235);
    }
    EXPECT_NE(route("/api/devices/203-001-4/")->getContent().find(R"("motionIndication":false)"), std::string::npos);
}

TEST_F(Kd25ResourceTest, PutIsAnnouncedButRefusedAndOtherSubPathsServeFiles)
{
    hear(3, 10);
    const std::unique_ptr<MvRessource> resource = route("/api/devices/203-001-4");
    EXPECT_TRUE(resource->allowsPut());
    EXPECT_EQ(resource->onPut("{}"), 405);
    // Of this scale's sub-paths only the bare path and /zero give a resource; /service and /state
    // give nullptr, and so does serial 5, which is not registered.
    EXPECT_EQ(route("/api/devices/203-001-4/service"), nullptr);
    EXPECT_EQ(route("/api/devices/203-001-4/state"), nullptr);
    EXPECT_EQ(route("/api/devices/203-001-5"), nullptr);  // not connected
}

TEST_F(Kd25ResourceTest, ZeroAsksTheLinkAndAnswersAtOnce)
{
    hear(3, 10);
    const std::unique_ptr<MvRessource> zero = route("/api/devices/203-001-4/zero");
    ASSERT_NE(zero, nullptr);
    // The body is ignored: the PUT answers 202 at once and only sets zeroRequested, which the test
    // clears afterwards so that later tests do not see it set.
    EXPECT_EQ(zero->onPut("ignored"), 202);
    EXPECT_TRUE(registry.getKd25(kScaleNumber).zeroRequested);
    EXPECT_TRUE(zero->isDone());
    EXPECT_EQ(zero->getContent(), R"({"zeroIndication":false})");
    registry.getKd25(kScaleNumber).zeroRequested = false;

    // The device list holds the scale behind the MVP devices.
    const std::unique_ptr<MvRessource> all = route("/api/devices/zero");
    ASSERT_NE(all, nullptr);
    EXPECT_LT(all->onGet(""), 300);
    EXPECT_TRUE(all->isDone());
    EXPECT_NE(all->getContent().find(R"("203-001-4":{"zeroIndication":false})"), std::string::npos);
}

}  // namespace
