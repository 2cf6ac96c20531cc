// The static-scale resources of a KD 28: their routes, their exact bodies, zeroing, reset, lists,
// and the adjustment's signed and rights paths. The scale is a real KD 28 proxy in the registry whose
// state the test sets; what the resources ask of the scale stays in its request queue.

#include "server/resources/static_scale_resource.h"

#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "devices/device_registry.h"
#include "devices/kd28.h"
#include "devices/kd28_load_message.h"
#include "protocol/morvik_com.h"
#include "server/access_rights.h"
#include "server/resources/kd28_adjustment_resource.h"
#include "server/router.h"
#include "server/signed_json.h"

namespace {

// The route in route() spells the same scale as "200-001-5", and kHead's "mvuid" and "serial" show
// it in that form.
constexpr uint32_t kScale = 0xC8010005;  // 200-001-5
constexpr uint64_t kNowMs = 1'000'000'400;

class StaticScaleResourceTest : public testing::Test {
protected:
    void SetUp() override {
        // Stdout stays captured for the whole test and is only released in TearDown. googletest
        // allows one stdout capture at a time, so this call and GetCapturedStdout must stay
        // paired.
        testing::internal::CaptureStdout();
        // The rights store is a process-wide singleton. It is cleared before and after each test
        // so that rights granted by one test never reach the next.
        AccessRights::instance().clear();
        // The registry is also a singleton, which is why TearDown clears it. scale_ is looked up
        // only after the device has been added.
        registry_.addDevice(kScale, engine_);
        scale_ = &getKd28(kScale);
        // These values are exactly what kTail expects. Checksum 0x1A2B shows as "1A2Bh". Each
        // version's top, second and lowest bytes form the text, so 0x01010010 gives "1.1.16" (0x10
        // is 16) and 0x01050000 gives "1.5.0".
        scale_->adjustmentCounter.setValue(1);
        scale_->capacity.setValue(10000);
        scale_->division.setValue(50);
        scale_->checksum.setValue(0x1A2B);
        scale_->firmwareVersionLegalyRelevant.setValue(0x01000000);
        scale_->firmwareVersionLegalyNotRelevant.setValue(0x01010010);
        scale_->hardwareVersion.setValue(0x01000001);
        scale_->stackVersion.setValue(0x01050000);
    }
    void TearDown() override {
        registry_.clear();
        AccessRights::instance().clear();
        testing::internal::GetCapturedStdout();
    }

    // A load message signed as the scale signs it, received at kNowMs.
    void receive(int32_t load, uint8_t flags) {
        // Every signed field is read from the scale's current settings at call time. A test that
        // changes the unit or the counter first, as PoundScalesShowPoundTexts does, therefore gets
        // a signature over what the scale now holds.
        Kd28SignedFields fields;
        fields.mvuid = kScale;
        fields.adjustmentCounter = scale_->adjustmentCounter.value;
        fields.unit = scale_->unit.value;
        fields.division = scale_->division.value;
        fields.capacity = scale_->capacity.value;
        fields.checksum = scale_->checksum.value;
        // The signature time and the time given to takeLoad both come from kNowMs, so the load is
        // signed for the moment it is taken.
        fields.timeSeconds = kd28SignatureTime(kNowMs);
        // A negative load keeps its bits, so -50 becomes 0xFFFFFFCE.
        fields.loadOrError = static_cast<uint32_t>(load);
        // Each flag bit is copied into its own signed field. The full flags byte also goes into
        // the load value beside the signature.
        fields.motion = (flags & KD28_FLAG_MOTION) ? 1 : 0;
        fields.zero = (flags & KD28_FLAG_ZERO) ? 1 : 0;
        fields.overload = (flags & KD28_FLAG_OVERLOAD) ? 1 : 0;
        fields.underload = (flags & KD28_FLAG_UNDERLOAD) ? 1 : 0;
        fields.minload = (flags & KD28_FLAG_MINLOAD) ? 1 : 0;
        // The state is moved on only from INIT. A test that has already entered WAIT_FOR_DATA
        // keeps its state and entry time.
        if (scale_->getState() == Kd28::State::INIT) scale_->enterState(Kd28::State::WAIT_FOR_DATA, kNowMs);
        scale_->takeLoad(makeKd28LoadValue(fields.loadOrError, kd28Signature(fields), flags), kNowMs);
    }

    // An empty sub gives the scale's main resource. Both "" and "/" are routed there.
    std::unique_ptr<MvRessource> route(const std::string& sub) {
        return createResource(registry_, "/api/devices/200-001-5" + sub);
    }

    // Tests take this count before and after an action to tell how many requests a resource queued
    // on the scale.
    size_t queued() const { return scale_->getRequests().size(); }

    DeviceRegistry& registry_ = DeviceRegistry::instance();
    MorvikComCpp engine_{0x01010064, nullptr};
    Kd28* scale_ = nullptr;
};

// kTail is the end of every main body. Its numbers and version texts follow from SetUp, and its
// units are the kilogram ones for unit 0.
const std::string kTail =
    R"("units":{"load":"kg","temperature":"°C"},"division":50,"capacity":10000,"adjustmentCounter":1,)"
    R"("firmwareChecksum":"1A2Bh","versions":{"legalyRelevantFirmware":"1.0.0","legalyNotRelevantFirmware":)"
    R"("1.1.16","hardware":"1.0.1","mvp":"1.5.0"}})";
// "2 t" is the kilogram model name. With unit 1 the same scale shows "5000 lb", as
// PoundScalesShowPoundTexts checks.
const std::string kHead = R"({"mvuid":"200-001-5","className":"KD 28","modelName":"2 t","serial":5,)";

// The scale is already out of INIT with a signed load, so the GET answers 200 and the resource is
// done at once.
TEST_F(StaticScaleResourceTest, MainBodyWithAValidLoad) {
    receive(1050, 0);
    const auto resource = route("");
    ASSERT_NE(dynamic_cast<ScaleRessource*>(resource.get()), nullptr);
    EXPECT_EQ(resource->onGet(""), 200);
    EXPECT_TRUE(resource->isDone());
    EXPECT_TRUE(resource->allowsPut());
    EXPECT_EQ(resource->onPut("{}"), 405);
    // The indication is the load followed by the unit text. Flag fields follow the load in this
    // fixed order.
    EXPECT_EQ(resource->getContent(),
              kHead + R"("ready":true,"indication":"1050 kg","load":1050,"zeroIndication":false,)"
                      R"("motionIndication":false,"overloadIndication":false,"underloadIndication":false,)"
                      R"("minloadIndication":false,)" + kTail);
}

// unsigned_ marks a load taken with a zero signature. That load yields an empty indication and no
// load or flag members.
TEST_F(StaticScaleResourceTest, MainBodyInItsStates) {
    struct Case {
        const char* name;
        int32_t load;
        uint8_t flags;
        bool unsigned_;
        const char* middle;
    };
    const Case cases[] = {
        {"error", 5, KD28_FLAG_ERROR, false, R"("ready":true,"error":5,)"},
        {"no valid load", 700, 0, true, R"("ready":true,"indication":"",)"},
        {"overload", 20000, KD28_FLAG_OVERLOAD, false,
         R"("ready":true,"indication":"Overload","load":20000,"zeroIndication":false,"motionIndication":false,)"
         R"("overloadIndication":true,"underloadIndication":false,"minloadIndication":false,)"},
        {"zero in motion", 0, KD28_FLAG_ZERO | KD28_FLAG_MOTION | KD28_FLAG_MINLOAD, false,
         R"("ready":true,"indication":"0 kg","load":0,"zeroIndication":true,"motionIndication":true,)"
         R"("overloadIndication":false,"underloadIndication":false,"minloadIndication":true,)"},
    };
    // The state is entered once for all cases. Only the load and the error value change from case
    // to case.
    scale_->enterState(Kd28::State::WAIT_FOR_DATA, kNowMs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error is reset before each case, so a case taken after the error case is not read as
        // an error.
        scale_->error.setValue(0);
        // Error loads and unsigned loads are built directly with signature 0. The other cases go
        // through receive and are signed.
        if ((c.flags & KD28_FLAG_ERROR) != 0 || c.unsigned_) {
            scale_->takeLoad(makeKd28LoadValue(static_cast<uint32_t>(c.load), 0, c.flags), kNowMs);
        } else {
            receive(c.load, c.flags);
        }
        // Each case routes a fresh resource, so its body reflects only the load just taken.
        EXPECT_EQ(route("/")->getContent(), kHead + c.middle + kTail);
    }
}

// An error load (5) is followed by a signed load of 1050. The error member must then give way to
// the load members.
TEST_F(StaticScaleResourceTest, AScaleThatRecoveredFromAnErrorShowsItsLoadAgain) {
    scale_->enterState(Kd28::State::WAIT_FOR_DATA, kNowMs);
    scale_->takeLoad(makeKd28LoadValue(5, 0, KD28_FLAG_ERROR), kNowMs);
    // This is asserted first, so the later check can only pass if the body actually changes back.
    ASSERT_EQ(route("")->getContent(), kHead + R"("ready":true,"error":5,)" + kTail);
    receive(1050, 0);
    EXPECT_EQ(route("")->getContent(),
              kHead + R"("ready":true,"indication":"1050 kg","load":1050,"zeroIndication":false,)"
                      R"("motionIndication":false,"overloadIndication":false,"underloadIndication":false,)"
                      R"("minloadIndication":false,)" + kTail);
}

// isDone follows the scale's live state on the same resource object. It is false while the scale
// is in INIT and turns true once WAIT_FOR_DATA is entered.
TEST_F(StaticScaleResourceTest, MainBodyBeforeTheScaleIsReady) {
    const auto resource = route("");
    EXPECT_FALSE(resource->isDone());  // still in INIT
    scale_->enterState(Kd28::State::WAIT_FOR_DATA, kNowMs);
    EXPECT_TRUE(resource->isDone());
    // A scale that is not ready shows only "ready":false between the head and tail, with no
    // indication or load.
    EXPECT_EQ(resource->getContent(), kHead + R"("ready":false,)" + kTail);
}

// The unit is set before receive, so the signature covers unit 1. Unit 1 switches the model name,
// indication unit and temperature unit together.
TEST_F(StaticScaleResourceTest, PoundScalesShowPoundTexts) {
    scale_->unit.setValue(1);
    receive(1100, 0);
    const std::string body = route("")->getContent();
    EXPECT_NE(body.find(R"("modelName":"5000 lb")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("indication":"1100 lb")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("units":{"load":"lb","temperature":"°F"})"), std::string::npos) << body;
}

// The GET answers 202 but is already done. It reports zeroIndication false from the last load.
TEST_F(StaticScaleResourceTest, ZeroWaitsForTheScale) {
    receive(1050, 0);
    const auto get = route("/zero/");
    ASSERT_NE(dynamic_cast<ZeroResource*>(get.get()), nullptr);
    EXPECT_EQ(get->onGet(""), 202);
    EXPECT_TRUE(get->isDone());
    EXPECT_EQ(get->getContent(), R"({"zeroIndication":false})");

    // Two PUTs with any bodies queue a single zero write between them.
    const size_t before = queued();
    const auto first = route("/zero");
    const auto second = route("/zero");
    EXPECT_EQ(first->onPut("ignored"), 202);
    EXPECT_EQ(second->onPut(""), 202);
    EXPECT_EQ(queued(), before + 1);  // one write for both
    // While that write is pending, both PUT resources wait, and so does the GET made before them.
    EXPECT_FALSE(first->isDone());
    EXPECT_FALSE(second->isDone());
    EXPECT_FALSE(get->isDone());
}

// Only a JSON boolean true resets the state. The string "true", false and a missing member all
// answer 200 with false, and a body that is not an object answers 400.
TEST_F(StaticScaleResourceTest, StateResetsOnlyOnTrue) {
    struct Case {
        const char* body;
        int status;
        const char* content;
    };
    const Case cases[] = {
        {R"({"reset":true})", 200, R"({"reset":true})"},   {R"({"reset":"true"})", 200, R"({"reset":false})"},
        {R"({"reset":false})", 200, R"({"reset":false})"}, {R"({})", 200, R"({"reset":false})"},
        {R"([true])", 400, nullptr},                       {"not json", 400, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh resource per case keeps one case's answer out of the next.
        const auto resource = route("/state");
        ASSERT_NE(dynamic_cast<StateResource*>(resource.get()), nullptr);
        EXPECT_EQ(resource->onPut(c.body), c.status);
        if (c.content != nullptr) {
            EXPECT_TRUE(resource->isDone());
            EXPECT_EQ(resource->getContent(), c.content);
        }
    }
    // A GET made after the cases reports false, although one of them reset.
    const auto get = route("/state");
    EXPECT_EQ(get->onGet(""), 202);
    EXPECT_EQ(get->getContent(), R"({"reset":false})");
}

// Merely creating the resource queues 10 requests. It then waits until the statistic list is no
// longer busy.
TEST_F(StaticScaleResourceTest, StatisticIsReadWheneverTheResourceIsMade) {
    const size_t before = queued();
    const auto resource = route("/statistic");
    ASSERT_NE(dynamic_cast<Kd28StatisticRessource*>(resource.get()), nullptr);
    EXPECT_EQ(queued(), before + 10);
    EXPECT_FALSE(resource->isDone());
    EXPECT_FALSE(resource->allowsPut());
    EXPECT_EQ(resource->onPut("{}"), 405);
    Kd28StatisticList& list = scale_->statisticList;
    // Clearing busy is what makes the resource done. The values set here are the ones that must
    // appear in its body.
    list.busy = false;
    list.operatingTime.value.seconds = 3600;
    list.minTemperature.setValue(17.0f);
    // A NaN temperature comes out as null. Finite floats are printed with ten decimals, for
    // example 17.0000000000.
    list.maxTemperature.setValue(std::numeric_limits<float>::quiet_NaN());
    list.maxLoad.setValue(-50);
    list.weighings0To25.setValue(7);
    list.weighings25To50.setValue(13);
    list.weighings50To75.setValue(3);
    list.weighings75To100.setValue(9);
    // The largest 32-bit count, 4294967295, must come out whole.
    list.weighingsOver100.setValue(4294967295u);
    EXPECT_TRUE(resource->isDone());
    EXPECT_EQ(resource->onGet(""), 202);
    // The keys "minTemperatur" and "maxTemperatur" stand as the resource spells them.
    EXPECT_EQ(resource->getContent(),
              R"({"operatingTime":3600,"minTemperatur":17.0000000000,"maxTemperatur":null,"maxLoad":-50,)"
              R"("weighingsIn_0_25_FS":7,"weighingsIn_25_50_FS":13,"weighingsIn_50_75_FS":3,)"
              R"("weighingsIn_75_100_FS":9,"weighingsOver100FS":4294967295})");
}

// ga and go are set before the resource is made. They appear even while the scale is not ready.
TEST_F(StaticScaleResourceTest, ServiceValuesOnlyOnceReady) {
    scale_->adjustmentList.ga().setValue(1.0f);
    scale_->adjustmentList.go().setValue(-0.5f);
    const size_t before = queued();
    const auto notReady = route("/service");
    ASSERT_NE(dynamic_cast<Kd28ServiceResource*>(notReady.get()), nullptr);
    // A scale that is not ready queues no reads for the service resource, and the resource is done
    // at once with "ready":false.
    EXPECT_EQ(notReady->onGet(""), 202);
    EXPECT_EQ(queued(), before);
    EXPECT_TRUE(notReady->isDone());
    EXPECT_EQ(notReady->getContent(), R"({"mvuid":"200-001-5","ready":false,"ga":1.00000000000,"go":-0.500000000000,)"
                                      R"("units":{"load":"kg","temperature":"°C"}})");

    // After a signed load the scale is ready. "/service/load/" reaches the same service resource
    // and queues 13 reads.
    receive(1050, 0);
    Kd28ServiceList& service = scale_->serviceList;
    service.temperature.setValue(21.5f);
    service.unroundedLoad.setValue(1025.0f);
    // An infinite voltage is shown as null, just as NaN is elsewhere.
    service.externalVoltage.setValue(std::numeric_limits<float>::infinity());
    const auto ready = route("/service/load/");
    EXPECT_EQ(ready->onGet(""), 202);
    EXPECT_EQ(queued(), before + 13);
    EXPECT_FALSE(ready->isDone());
    // Only after busy is cleared does the body carry the values. Voltages left unset come out as
    // 0.00000000000.
    service.busy = false;
    const std::string zeros = "0.00000000000";
    EXPECT_EQ(ready->getContent(),
              R"({"mvuid":"200-001-5","ready":true,"roundedLoad":1050,"unroundedLoad":1025.00000000,)"
              R"("temperature":21.5000000000,"zero":)" + zeros + R"(,"initialZero":)" + zeros +
                  R"(,"supplyVoltage":)" + zeros + R"(,"thermometerVoltage":)" + zeros + R"(,"bridgeVoltage":)" +
                  zeros + R"(,"referenceVoltage":)" + zeros + R"(,"batteryVoltage":)" + zeros +
                  R"(,"externalVoltage":null,"ga":1.00000000000,"go":-0.500000000000,)"
                  R"("units":{"load":"kg","temperature":"°C"}})");

    // With an error load, the service body puts the error member right after "ready" and drops the
    // rounded load.
    scale_->takeLoad(makeKd28LoadValue(9, 0, KD28_FLAG_ERROR), kNowMs);
    const std::string withError = route("/service")->getContent();
    EXPECT_NE(withError.find(R"("ready":true,"error":9,"initialZero":)"), std::string::npos) << withError;
    EXPECT_EQ(withError.find("roundedLoad"), std::string::npos) << withError;
}

TEST_F(StaticScaleResourceTest, RoutesOfOtherTypesAndPaths) {
    // A doubled trailing slash is not routed, and neither is an unknown adjustment name.
    EXPECT_EQ(createDeviceResource(kScale, "/zero//"), nullptr);
    EXPECT_EQ(createDeviceResource(kScale, "/adjustment/x"), nullptr);
    // The device 0xC9010003 has a state route but no zero route, and 0x64010001 has no state
    // route.
    EXPECT_NE(dynamic_cast<StateResource*>(createDeviceResource(0xC9010003, "/state/").get()), nullptr);
    EXPECT_EQ(createDeviceResource(0xC9010003, "/zero"), nullptr);
    EXPECT_EQ(createDeviceResource(0x64010001, "/state"), nullptr);
    EXPECT_NE(dynamic_cast<Kd28AdjustmentCapacityResource*>(route("/adjustment/capacity").get()), nullptr);
    EXPECT_NE(dynamic_cast<Kd28AdjustmentSensitivityResource*>(route("/adjustment/sensitivity-factor/").get()),
              nullptr);
    // The resource is made before the device is removed. Afterwards it reports itself invalid.
    const auto resource = route("");
    registry_.removeDevice(kScale);
    EXPECT_FALSE(resource->isValid());
}

// --- adjustment --------------------------------------------------------------------------------------

class AdjustmentTest : public StaticScaleResourceTest {
protected:
    // Each adjustment test starts with a ready scale that holds a signed load.
    void SetUp() override {
        StaticScaleResourceTest::SetUp();
        receive(1050, 0);
    }

    // The parameters of the queued writes, in queue order, from the given position on.
    std::vector<std::string> writesFrom(size_t position) const {
        // Reads are skipped, so only the write requests are named, for example "Division".
        std::vector<std::string> names;
        const auto& requests = scale_->getRequests();
        for (size_t i = position; i < requests.size(); ++i) {
            if (requests[i].kind == MvpRequest::Kind::write) names.push_back(requests[i].parameter->getName());
        }
        return names;
    }

    // The queued writes of this parameter, oldest first.
    std::vector<const MvpRequest*> writesOf(const mvp::ParameterBase& parameter) const {
        // Requests are matched by parameter address, not by name.
        std::vector<const MvpRequest*> found;
        for (const MvpRequest& request : scale_->getRequests()) {
            if (request.kind == MvpRequest::Kind::write && request.parameter == &parameter) found.push_back(&request);
        }
        return found;
    }

    static float floatOf(const MvpRequest& request) {
        // The first four payload bytes are read as a little-endian float. For example, bytes 00 00
        // 20 40 give 2.5f.
        return std::bit_cast<float>(mvp::loadLittleEndian<uint32_t>(request.payload.data()));
    }

    static void grant(const char* rights) {
        // The rights object is wrapped as the member keyed by the scale's MVUID and signed, then
        // loaded as a rights file.
        AccessRights::instance().loadFile(signJson(std::string(R"({"200-001-5":)") + rights + "}"));
    }
};

// The one NaN coefficient must come out as null, which is checked at f1. f3 is also reported as
// sensitivityFactor.
TEST_F(AdjustmentTest, BodyIsSignedAndHasNoNonNumbers) {
    scale_->adjustmentList.f3().setValue(1.5f);
    scale_->adjustmentList.findFloat(0x14000000)->setValue(std::numeric_limits<float>::quiet_NaN());
    scale_->adjustmentList.V0.setValue(321);
    const auto resource = route("/adjustment");
    const std::string body = resource->getContent();
    EXPECT_TRUE(verifySignedJson(body)) << body;
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(body.c_str()).HasParseError()) << body;
    const rapidjson::Value& data = document["data"];
    EXPECT_STREQ(data["mvuid"].GetString(), "200-001-5");
    EXPECT_EQ(data["adjustmentCounter"].GetUint(), 1u);
    EXPECT_EQ(data["division"].GetUint(), 50u);
    EXPECT_EQ(data["capacity"].GetUint(), 10000u);
    EXPECT_EQ(data["sensitivityFactor"].GetDouble(), 1.5);
    EXPECT_FALSE(data["imperialUnits"].GetBool());
    EXPECT_TRUE(data["f1"].IsNull());
    EXPECT_EQ(data["V0"].GetUint(), 321u);
    EXPECT_EQ(data["f3"].GetDouble(), 1.5);
    // The body has 6 settings (mvuid, adjustmentCounter, division, capacity, sensitivityFactor,
    // imperialUnits) and 23 coefficients, 29 members in all. So index 6 is f1, index 23 is V0 and
    // index 28, the last, is f23.
    EXPECT_EQ(data.MemberCount(), 6u + 23u);
    // Members in their order: the settings, then the coefficients in list order.
    std::vector<std::string> names;
    for (auto member = data.MemberBegin(); member != data.MemberEnd(); ++member) names.push_back(member->name.GetString());
    EXPECT_EQ(names[6], "f1");
    EXPECT_EQ(names[23], "V0");
    EXPECT_EQ(names[28], "f23");
    EXPECT_EQ(resource->getStatus(), 200);
    // Just built: the next adjustment answer waits 5 s.
    EXPECT_FALSE(resource->isDone());
}

// The failure is the PUT's own: another request on the scale answers as before.
TEST_F(AdjustmentTest, AFailedWriteBackShowsOnlyTheError) {
    // The PUT counter 2 is the next after the scale's 1, so writes are queued. The first f3
    // write's outcome is then failed by hand.
    const auto resource = route("/adjustment");
    ASSERT_EQ(resource->onPut(signJson(R"({"mvuid":"200-001-5","adjustmentCounter":2,"f3":2.5})")), 200);
    const MvpOutcome outcome = writesOf(scale_->adjustmentList.f3()).at(0)->outcome;
    ASSERT_TRUE(outcome);
    EXPECT_EQ(resource->getStatus(), 200);
    // Failing the outcome and marking it done turns the status to 500. The signed body then
    // carries only the MVUID and error 10.
    outcome->fail(10);
    outcome->done = true;
    EXPECT_EQ(resource->getStatus(), 500);
    EXPECT_EQ(extractSignedData(resource->getContent()), R"({"mvuid":"200-001-5","error":10})");
    // A resource made afterwards shows the full data with status 200.
    const auto other = route("/adjustment");
    EXPECT_EQ(other->getStatus(), 200);
    rapidjson::Document otherData;
    otherData.Parse(extractSignedData(other->getContent()).c_str());
    EXPECT_FALSE(otherData.HasMember("error"));
    EXPECT_TRUE(otherData.HasMember("adjustmentCounter"));
}

// A GET queues 24 requests and marks the adjustment list busy, so the resource waits.
TEST_F(AdjustmentTest, GetReadsTheCoefficients) {
    const size_t before = queued();
    const auto resource = route("/adjustment/");
    EXPECT_EQ(resource->onGet(""), 202);
    EXPECT_EQ(queued(), before + 24);
    EXPECT_TRUE(scale_->adjustmentList.busy);
    EXPECT_FALSE(resource->isDone());
}

// The scale's counter is 1. The plain pass takes counter 2, and the keyed pass must then carry 3
// to be written.
TEST_F(AdjustmentTest, ASignedAdjustmentWithTheNextCounterIsWritten) {
    // A signed document as the body, or as the member keyed by the MVUID (as the device list passes
    // it on); the second one carries the counter after the first one's.
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed by MVUID" : "plain");
        const std::string counter = keyed ? "3" : "2";
        const std::string data = R"({"mvuid":"200-001-5","adjustmentCounter":)" + counter +
                                 R"(,"division":20,"capacity":5000,"imperialUnits":true,"f3":2.5,"V0":65535.9,)"
                                 R"("f1":"no number"})";
        const std::string signedBody = signJson(data);
        const std::string body = keyed ? R"({"200-001-5":)" + signedBody + "}" : signedBody;
        const size_t before = queued();
        EXPECT_EQ(route("/adjustment")->onPut(body), 200);
        const std::vector<std::string> writes = writesFrom(before);
        // The writes are 3 settings, then 23 coefficients from f1, then the counter last, which is
        // 27 writes with the counter at index 26. f1 is among the writes although its value in the
        // document is a string.
        ASSERT_EQ(writes.size(), 3u + 23u + 1u);
        EXPECT_EQ(writes[0], "Division");
        EXPECT_EQ(writes[1], "Capacity");
        EXPECT_EQ(writes[2], "Unit");
        EXPECT_EQ(writes[3], "f1");
        EXPECT_EQ(writes[26], "Adjustment Counter");
        EXPECT_EQ(floatOf(*writesOf(scale_->adjustmentList.f3()).back()), 2.5f);
        // 65535.9 is truncated to 65535, whose second payload byte is 0xFF.
        EXPECT_EQ(writesOf(scale_->adjustmentList.V0).back()->payload[1], 0xFF) << "65535: cut toward zero";
        EXPECT_EQ(writesOf(scale_->adjustmentCounter).back()->payload[0], keyed ? 3 : 2);
        // The wanted value is held apart from the parameter's mirror until the scale confirms the
        // write.
        EXPECT_EQ(scale_->getHeldWrites().wanted(scale_->adjustmentList.f3()), 2.5f);
        EXPECT_EQ(scale_->adjustmentList.f3().value, 0.0f) << "the mirror keeps the scale's value until written";
        EXPECT_TRUE(scale_->isAdjusting());
    }
}

// Counter 1 equals the scale's own. Nothing is queued and no adjustment starts, although the PUT
// still answers 200.
TEST_F(AdjustmentTest, ASignedAdjustmentWithTheCurrentCounterWritesNothing) {
    const size_t before = queued();
    const auto resource = route("/adjustment");
    EXPECT_EQ(resource->onPut(signJson(R"({"mvuid":"200-001-5","adjustmentCounter":1,"division":20,"f3":2.5})")),
              200);
    EXPECT_EQ(queued(), before);
    EXPECT_EQ(scale_->getHeldWrites().wanted(scale_->adjustmentList.f3()), 0.0f);
    EXPECT_FALSE(scale_->isAdjusting());
    // Another scale's MVUID is refused as well.
    EXPECT_EQ(resource->onPut(signJson(R"({"mvuid":"200-001-6","adjustmentCounter":2,"division":20})")), 200);
    EXPECT_EQ(queued(), before);
}

// A document whose counter an adjustment still being written has taken is not written again: two
// documents with one counter count once.
TEST_F(AdjustmentTest, ACounterTakenByAnAdjustmentInFlightIsNotTakenAgain) {
    // The first document takes counter 2 and starts an adjustment.
    EXPECT_EQ(route("/adjustment")->onPut(signJson(R"({"mvuid":"200-001-5","adjustmentCounter":2,"f3":2.5})")), 200);
    ASSERT_TRUE(scale_->isAdjusting());
    const size_t afterFirst = queued();
    // The second document uses counter 2 again. It queues nothing, and the held f3 stays at the
    // first document's 2.5.
    EXPECT_EQ(route("/adjustment")->onPut(signJson(R"({"mvuid":"200-001-5","adjustmentCounter":2,"f3":3.5})")), 200);
    EXPECT_EQ(queued(), afterFirst);
    EXPECT_EQ(scale_->getHeldWrites().wanted(scale_->adjustmentList.f3()), 2.5f);
    // The counter after it is the next one.
    EXPECT_EQ(route("/adjustment")->onPut(signJson(R"({"mvuid":"200-001-5","adjustmentCounter":3,"f3":4.5})")), 200);
    EXPECT_GT(queued(), afterFirst);
    EXPECT_EQ(scale_->getHeldWrites().wanted(scale_->adjustmentList.f3()), 4.5f);
}

TEST_F(AdjustmentTest, CounterZeroIsTakenOnANeverAdjustedScale) {
    // When the scale's counter is 0, a document with counter 0 is accepted. It writes its 23
    // coefficients and the counter, with no settings because the document names none.
    scale_->adjustmentCounter.setValue(0);
    const size_t before = queued();
    EXPECT_EQ(route("/adjustment")->onPut(signJson(R"({"mvuid":"200-001-5","adjustmentCounter":0})")), 200);
    EXPECT_EQ(writesFrom(before).size(), 23u + 1u);
    EXPECT_EQ(writesOf(scale_->adjustmentCounter).back()->payload[0], 0) << "written as it stands";
    EXPECT_EQ(scale_->adjustmentCounter.value, 0u);
}

// The unsigned body takes the rights path. With only division granted, Division and the counter
// are written, and capacity, sensitivity and units are dropped.
TEST_F(AdjustmentTest, TheRightsPathWritesWhatIsGranted) {
    grant(R"({"division":true})");
    const size_t before = queued();
    const auto resource = route("/adjustment");
    EXPECT_EQ(resource->onPut(R"({"division":20,"capacity":5000,"sensitivityFactor":2.0,"imperialUnits":true,)"
                              R"("adjustmentCounter":2})"),
              200);
    EXPECT_EQ(writesFrom(before), (std::vector<std::string>{"Division", "Adjustment Counter"}));
    EXPECT_EQ(writesOf(scale_->division).back()->payload[0], 20);
    EXPECT_EQ(scale_->getHeldWrites().wanted(scale_->adjustmentCounter), 2u);
}

// With division refused nothing is queued, yet the answer is 200. Only bodies that are not
// objects, or are malformed, answer 400.
TEST_F(AdjustmentTest, WithoutRightsNothingIsWritten) {
    grant(R"({"division":false})");
    const size_t before = queued();
    EXPECT_EQ(route("/adjustment")->onPut(R"({"division":20,"adjustmentCounter":2})"), 200);
    EXPECT_EQ(queued(), before);
    EXPECT_EQ(route("/adjustment")->onPut("[1]"), 400);
    EXPECT_EQ(route("/adjustment")->onPut("{"), 400);
}

// allowed is what allowsPut must report under these rights. Refused settings still answer 200 and
// write nothing, and "[]" answers 400 on every route.
TEST_F(AdjustmentTest, SingleSettingsFollowTheirRights) {
    grant(R"({"division":true,"sensitivity":true})");
    struct Case {
        const char* sub;
        const char* body;
        bool allowed;
        const char* written;
    };
    // A division sent as a string is written nowhere, even though the right is granted.
    const Case cases[] = {
        {"/adjustment/division", R"({"division":255})", true, "Division"},
        {"/adjustment/sensitivity-factor", R"({"sensitivityFactor":3.4e38})", true, "f3"},
        {"/adjustment/unit", R"({"imperialUnits":true})", false, nullptr},
        {"/adjustment/capacity", R"({"capacity":5000})", false, nullptr},
        {"/adjustment/division", R"({"division":"20"})", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sub) + " " + c.body);
        const auto resource = route(c.sub);
        ASSERT_NE(resource, nullptr);
        EXPECT_EQ(resource->allowsPut(), c.allowed);
        const size_t before = queued();
        EXPECT_EQ(resource->onPut(c.body), 200);
        EXPECT_EQ(resource->onPut("[]"), 400);
        const std::vector<std::string> writes = writesFrom(before);
        if (c.written == nullptr) {
            EXPECT_TRUE(writes.empty());
        } else {
            EXPECT_EQ(writes, std::vector<std::string>{c.written});
        }
    }
    // Both at the top of their ranges, written as given.
    EXPECT_EQ(writesOf(scale_->division).back()->payload[0], 255);
    EXPECT_EQ(floatOf(*writesOf(scale_->adjustmentList.f3()).back()), 3.4e38f);
}

TEST_F(AdjustmentTest, SingleSettingBodies) {
    // A NaN sensitivity factor comes out as null. Unit 1 comes out as imperialUnits true.
    scale_->adjustmentList.f3().setValue(std::numeric_limits<float>::quiet_NaN());
    scale_->unit.setValue(1);
    EXPECT_EQ(route("/adjustment/sensitivity-factor")->getContent(), R"({"mvuid":"200-001-5","sensitivityFactor":null})");
    EXPECT_EQ(route("/adjustment/division")->getContent(), R"({"mvuid":"200-001-5","division":50})");
    EXPECT_EQ(route("/adjustment/unit")->getContent(), R"({"mvuid":"200-001-5","imperialUnits":true})");
    EXPECT_EQ(route("/adjustment/capacity")->getContent(), R"({"mvuid":"200-001-5","capacity":10000})");
    // The three settings' GETs read the service values, which only a ready scale does.
    const auto division = route("/adjustment/division");
    const size_t before = queued();
    EXPECT_EQ(division->onGet(""), 202);
    EXPECT_EQ(queued(), before + 13);
    EXPECT_FALSE(division->isDone());
}

}  // namespace
