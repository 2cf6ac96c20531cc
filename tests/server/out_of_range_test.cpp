// Numbers that do not fit their field, on every route whose PUT body sets one: the PUT is refused
// (400, the member and its range named) and nothing of the body reaches a device or a setting. The
// devices are real proxies on a bare engine, so whatever a resource would write stays in their request
// queues, where the test can see that nothing was added. The rights of both scales are granted, so the
// rights paths would write if they took the body.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_registry.h"
#include "devices/kd28.h"
#include "devices/kd60.h"
#include "devices/pm75.h"
#include "devices/strip_sensor_supervisor.h"
#include "emulation/mvp_device_emulation.h"
#include "protocol/morvik_com.h"
#include "server/access_rights.h"
#include "server/config.h"
#include "server/router.h"
#include "server/resources/static_scale_resource.h"
#include "server/run_state.h"
#include "server/signed_json.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kPm75 = 0x50010001;   // 080-001-1
constexpr uint32_t kKd28 = 0xC8010005;   // 200-001-5
constexpr uint32_t kKd60 = 0xC9010001;   // 201-001-1

// The range texts a refusal names for members that take the full unsigned 32-bit range and for
// float members, whose ends are float's largest finite values.
const std::string kU32 = "0 to 4294967295";
const std::string kFloat = "-3.40282347e+38 to 3.40282347e+38";

// One row per route and member; isSigned marks bodies that are wrapped by signJson together with
// the device's mvuid and an adjustmentCounter.
struct Case {
    std::string uri;
    std::string member;  // a top-level member of the body, or the member of the signed "data"
    std::string range;
    bool isSigned = false;
    std::string beside;  // further members of the same object, in range, that must not be taken either
};

// The routes and members, each with the range it answers.
std::vector<Case> routeMembers() {
    const std::string pm = "/api/devices/080-001-1";
    const std::string kd28 = "/api/devices/200-001-5";
    const std::string kd60 = "/api/devices/201-001-1";
    // The radio configuration members stop at 4294967040, which is 2^32 - 256.
    const std::string radioConfiguration = "0 to 4294967040";
    // The ranges differ by member: the kd28 division 1 to 255, the kd60 division 1 to 4294967295,
    // V0 16 bits unsigned, numberOfTubes one byte, minMeasurementPoints 16 bits signed, and the
    // rest the full unsigned 32-bit or float range.
    std::vector<Case> cases = {
        {pm + "/interface", "canBitrate", kU32, false, R"("radioChannel":20)"},
        {pm + "/interface", "radioChannel", kU32, false, R"("canBitrate":250000)"},
        {pm + "/interface", "radioNetworkId", kU32, false, R"("radioOn":false)"},
        {pm + "/radio/status", "radioChannel", kU32, false, R"("radioNetworkId":3)"},
        {pm + "/radio", "radioNetworkId", kU32, false, R"("radioChannel":20)"},
        {pm + "/radio/configuration", "radioChannel", radioConfiguration, false, R"("radioPowerLevel":2)"},
        {pm + "/radio/configuration", "radioMeshUnicastRetries", radioConfiguration, false,
         R"("radioEncryptionKey":"0123456789abcdef0123FEDCBA9876543210ffff")"},
        {kd28 + "/adjustment", "division", "1 to 255", false, R"("capacity":5000)"},
        {kd28 + "/adjustment", "capacity", kU32, false, R"("division":20)"},
        {kd28 + "/adjustment", "sensitivityFactor", kFloat, false, R"("division":20)"},
        {kd28 + "/adjustment", "adjustmentCounter", kU32, false, R"("sensitivityFactor":2)"},
        {kd28 + "/adjustment", "division", "1 to 255", true, R"("capacity":5000)"},
        {kd28 + "/adjustment", "capacity", kU32, true, R"("f3":2)"},
        {kd28 + "/adjustment", "f3", kFloat, true, R"("division":20)"},
        {kd28 + "/adjustment", "V0", "0 to 65535", true, R"("f1":2)"},
        {kd28 + "/adjustment/division", "division", "1 to 255", false, ""},
        {kd28 + "/adjustment/capacity", "capacity", kU32, false, ""},
        {kd28 + "/adjustment/sensitivity-factor", "sensitivityFactor", kFloat, false, ""},
        {kd60 + "/adjustment", "division", "1 to 4294967295", false, R"("sensitivityFactor":2)"},
        {kd60 + "/adjustment", "sensitivityFactor", kFloat, false, R"("division":20)"},
        {kd60 + "/adjustment", "adjustmentCounter", kU32, false, R"("division":20)"},
        {kd60 + "/adjustment", "division", "1 to 4294967295", true, R"("ga":2)"},
        {kd60 + "/adjustment", "numberOfTubes", "0 to 255", true, R"("division":20)"},
        {kd60 + "/adjustment", "ga", kFloat, true, R"("division":20)"},
        {kd60 + "/adjustment", "minMeasurementPoints", "-32768 to 32767", true, R"("division":20)"},
        {kd60 + "/adjustment/division", "division", "1 to 4294967295", false, ""},
        {kd60 + "/adjustment/sensitivity-factor", "sensitivityFactor", kFloat, false, ""},
        {"/api/status", "autoOffTimeout", kU32, false, R"("isRunning":false)"},
    };
    return cases;
}

// Values that no field of the table takes: below every range, 2^32, and beyond every range.
const char* const kIntegerValues[] = {"-1", "4294967296", "1e30", "-1e30", "1e300"};
// Float members get only values past float's range, since -1 and 2^32 are valid floats.
const char* const kFloatValues[] = {"1e39", "-1e39", "1e300"};
// The signed 16-bit member gets values one step past each end, plus two far beyond.
const char* const kInt16Values[] = {"-32769", "32768", "1e30", "-1e30"};

class OutOfRange : public testing::Test {
protected:
    // Empties the shared singletons, then registers the three devices on the bare engine, so
    // anything a resource writes only queues as a request. The adjustment counters start at 1,
    // while the signed bodies carry counter 2.
    void SetUp() override {
        registry_.clear();
        supervisor_.resetForTest();
        AccessRights::instance().clear();
        registry_.addDevice(kPm75, engine_);
        registry_.addDevice(kKd28, engine_);
        registry_.addDevice(kKd60, engine_);
        getKd28(kKd28).adjustmentCounter.setValue(1);
        registry_.getKd60(kKd60).adjustmentCounter.value = 1;
        pm75().radioPlugged.setValue(1);
        pm75().radioState.setValue(1);
        // Grants all four rights on both scales, so a refusal can come only from the range check
        // and not from missing rights.
        AccessRights::instance().loadFile(signJson(
            R"({"200-001-5":{"division":true,"sensitivity":true,"capacity":true,"unit":true},)"
            R"("201-001-1":{"division":true,"sensitivity":true,"capacity":true,"unit":true}})"));
        Config::settings().autoOffTimeout = 7;
        setRunFlag(true);
    }
    // Puts the singletons, the timeout and the run flag back to their empty or default values, so
    // other tests of the process do not inherit this fixture's devices, rights or settings.
    void TearDown() override {
        registry_.clear();
        supervisor_.resetForTest();
        AccessRights::instance().clear();
        Config::settings().autoOffTimeout = 0;
        setRunFlag(true);
    }

    Pm75& pm75() { return registry_.getPm75(kPm75); }

    // Everything the body could have changed.
    struct Snapshot {
        // The request queue sizes catch any write a resource would queue on a device; the other
        // fields catch values set directly on a device or in the settings, the run flag and the
        // supervisor's distance.
        size_t pmQueue, kd28Queue, kd60Queue;
        uint32_t channel, powerLevel, key0;
        float f3, ga;
        uint16_t v0;
        int16_t minPoints;
        int64_t timeout;
        bool running;
        uint32_t distance;
        // The defaulted == compares every member, so any single change fails the check in
        // expectRefused.
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() {
        Kd28& kd28 = getKd28(kKd28);
        Kd60& kd60 = registry_.getKd60(kKd60);
        return {pm75().getRequests().size(), kd28.getRequests().size(), kd60.getRequests().size(),
                pm75().radio.radioChannel.value, pm75().radio.radioPowerLevel.value,
                pm75().radio.encryptionKey[0].value, kd28.adjustmentList.f3().value, kd60.adjustmentList.ga().value,
                kd28.adjustmentList.V0.value, kd60.adjustmentList.minMeasurementPoints.value,
                Config::settings().autoOffTimeout, runFlag(), supervisor_.defaultDistance};
    }

    // Refused by the check the front makes and by the operation itself, with nothing changed.
    void expectRefused(const std::string& uri, const std::string& body, const std::string& reason) {
        SCOPED_TRACE(uri + " " + body);
        const Snapshot before = snapshot();
        // A new resource for each check, so nothing from an earlier PUT carries over.
        const std::unique_ptr<MvRessource> resource = createResource(registry_, uri);
        ASSERT_NE(resource, nullptr);
        // Both paths must agree: refusePut gives the text "member: range", onPut must answer 400,
        // and the snapshot taken before must equal the one taken after.
        EXPECT_EQ(resource->refusePut(body), reason);
        EXPECT_EQ(resource->onPut(body), 400);
        EXPECT_EQ(snapshot(), before);
    }

    test_support::CoutCapture quiet_;
    DeviceRegistry& registry_ = DeviceRegistry::instance();
    StripSensorSupervisor& supervisor_ = StripSensorSupervisor::instance();
    MorvikComCpp engine_{0x01010064, nullptr};
};

// The member under test comes first, then the beside members; for example, canBitrate with -1
// gives {"canBitrate":-1,"radioChannel":20}. Signed rows take their mvuid from the uri and pass
// the whole object, counter included, to signJson.
std::string bodyOf(const Case& c, const std::string& value, uint32_t counter) {
    std::string members = "\"" + c.member + "\":" + value + (c.beside.empty() ? "" : "," + c.beside);
    if (!c.isSigned) {
        return "{" + members + "}";
    }
    const std::string mvuid = c.uri.find("200-001-5") != std::string::npos ? "200-001-5" : "201-001-1";
    return signJson("{\"mvuid\":\"" + mvuid + "\",\"adjustmentCounter\":" + std::to_string(counter) + "," + members +
                    "}");
}

TEST_F(OutOfRange, EveryRouteRefusesANumberOutsideItsMembersRange) {
    for (const Case& c : routeMembers()) {
        // Integer values are the default; float rows and the one signed 16-bit member switch to
        // their own lists.
        std::vector<const char*> values(std::begin(kIntegerValues), std::end(kIntegerValues));
        if (c.range == kFloat) {
            values.assign(std::begin(kFloatValues), std::end(kFloatValues));
        } else if (c.member == "minMeasurementPoints") {
            values.assign(std::begin(kInt16Values), std::end(kInt16Values));
        }
        for (const char* value : values) {
            // Every value of every row must give the same reason, the member and its range.
            expectRefused(c.uri, bodyOf(c, value, 2), c.member + ": " + c.range);
        }
    }
}

// Worked numbers: 255.5e1 is 2555, above 255; 0.9 cuts to 0, below 1; -1.5 cuts to -1;
// 4294967296.5 cuts to 2^32. In the last row, 4294967200 lies 96 below 2^32, and its nearest
// floats are 4294967040 and 2^32, so it rounds up past the top of its range.
TEST_F(OutOfRange, FractionsAreCutBeforeTheRangeIsChecked) {
    expectRefused("/api/devices/200-001-5/adjustment/division", R"({"division":255.5e1})", "division: 1 to 255");
    expectRefused("/api/devices/200-001-5/adjustment/division", R"({"division":0.9})", "division: 1 to 255");
    expectRefused("/api/devices/201-001-1/adjustment/division", R"({"division":-1.5})", "division: 1 to 4294967295");
    expectRefused("/api/status", R"({"autoOffTimeout":4294967296.5})", "autoOffTimeout: " + kU32);
    expectRefused("/api/devices/080-001-1/radio/configuration", R"({"radioChannel":4294967200})",
                  "radioChannel: 0 to 4294967040");  // becomes 2^32 through the float
}

TEST_F(OutOfRange, ImpossibleQuantitiesAreRefused) {
    // Zero is refused wherever a range starts at 1, both on the single-member route and on the
    // whole adjustment body.
    expectRefused("/api/devices/200-001-5/adjustment/division", R"({"division":0})", "division: 1 to 255");
    expectRefused("/api/devices/201-001-1/adjustment", R"({"division":0})", "division: 1 to 4294967295");
    // The layout keeps defaultDistance nested under kd60.autoConfig, and the range is still named
    // by the bare member.
    expectRefused("/api/layout", R"({"kd60":{"autoConfig":{"enable":false,"defaultDistance":0}}})",
                  "defaultDistance: 1 to 4294967295");
    expectRefused("/api/layout", R"({"kd60":{"autoConfig":{"defaultDistance":-1}}})", "defaultDistance: 1 to 4294967295");
    EXPECT_TRUE(supervisor_.enabled) << "\"enable\" beside the refused distance is not taken";
}

// A body of the device list holds one part per device: a refused part refuses the whole body, so the
// other devices are not written either.
TEST_F(OutOfRange, OneRefusedDeviceOfTheListRefusesTheWholeBody) {
    // The kd28 part alone is in range, yet its capacity must not be written, since the snapshot
    // covers both queues.
    expectRefused("/api/devices/adjustment", R"({"200-001-5":{"capacity":5000},"201-001-1":{"division":0}})",
                  "division: 1 to 4294967295");
    // The list's interface route refuses a bare top-level member the same way as one device's
    // route.
    expectRefused("/api/devices/interface", R"({"canBitrate":-1})", "canBitrate: " + kU32);
}

TEST_F(OutOfRange, ASimulationLoadBeyond32SignedBitsMakesNoEmulation) {
    // The load must fit a signed 32-bit int; the emulation list must stay empty after each value,
    // including for the 100-001-9 entry, which carries no load at all.
    for (const char* load : {"2147483648", "-2147483649", "1e30"}) {
        expectRefused("/api/simulation", std::string(R"({"100-001-9":{},"200-001-9":{"load":)") + load + "}}",
                      "load: -2147483648 to 2147483647");
        EXPECT_TRUE(getEmulations().empty());
    }
}

// Members of another type, and bodies that do not parse ("NaN" is no JSON number), keep what their
// routes always did with them: they are no refusal.
TEST_F(OutOfRange, TextsAndBodiesThatDoNotParseAreNoRefusal) {
    for (const char* uri : {"/api/devices/080-001-1/interface", "/api/devices/080-001-1/radio/configuration",
                            "/api/devices/200-001-5/adjustment", "/api/devices/201-001-1/adjustment/division",
                            "/api/status", "/api/layout", "/api/simulation"}) {
        for (const char* body : {R"({"canBitrate":"NaN","division":"-1","load":"1e30"})", R"({"division":NaN})",
                                 R"({"autoOffTimeout":Infinity})", "[-1]"}) {
            SCOPED_TRACE(std::string(uri) + " " + body);
            // An empty refusePut result means no refusal; these bodies fall through to whatever
            // onPut does with them.
            EXPECT_EQ(createResource(registry_, uri)->refusePut(body), "");
        }
    }
    const uint32_t channel = pm75().radio.radioChannel.value;
    // A NaN body still answers 202, and the radio channel it names stays as it was.
    EXPECT_EQ(createResource(registry_, "/api/devices/080-001-1/interface")->onPut(R"({"radioChannel":NaN})"), 202);
    EXPECT_EQ(pm75().radio.radioChannel.value, channel);
}

}  // namespace

namespace {

// Both ends of a range are taken and written as given.
TEST_F(OutOfRange, BothEndsOfARangeAreWrittenExactly) {
    // One row per end: the route, the body, the device whose queue is read and the value the write
    // must carry.
    struct End {
        const char* uri;
        const char* body;
        uint32_t mvuid;
        uint32_t written;
    };
    const End ends[] = {
        {"/api/devices/200-001-5/adjustment/division", R"({"division":1})", kKd28, 1},
        {"/api/devices/200-001-5/adjustment/division", R"({"division":255.9})", kKd28, 255},
        {"/api/devices/200-001-5/adjustment/capacity", R"({"capacity":0})", kKd28, 0},
        {"/api/devices/200-001-5/adjustment/capacity", R"({"capacity":4294967295})", kKd28, 4294967295u},
        {"/api/devices/201-001-1/adjustment/division", R"({"division":1})", kKd60, 1},
        {"/api/devices/201-001-1/adjustment/division", R"({"division":4294967295})", kKd60, 4294967295u},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(std::string(end.uri) + " " + end.body);
        const std::unique_ptr<MvRessource> resource = createResource(registry_, end.uri);
        EXPECT_EQ(resource->refusePut(end.body), "");
        // Both checks pass and the PUT answers 200 at once.
        EXPECT_EQ(resource->onPut(end.body), 200);
        // The write, then the step that ends the request.
        const auto& requests = registry_.getDevice(end.mvuid).getRequests();
        // At least two requests must be queued: the last is a call, the one before it the write.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests.back().kind, MvpRequest::Kind::call);
        const MvpRequest& last = requests[requests.size() - 2];
        EXPECT_EQ(last.kind, MvpRequest::Kind::write);
        // The payload is read as a little-endian 32-bit value and cut to its low byte when the
        // parameter is one byte wide, so a division of 255.9 reads back as 255.
        EXPECT_EQ(mvp::loadLittleEndian<uint32_t>(last.payload.data()) &
                      (last.parameter->getSize() == 1 ? 0xFFu : 0xFFFFFFFFu),
                  end.written);
    }
}

}  // namespace
