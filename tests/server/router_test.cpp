// The router: route order under /api, device URIs and the device list below /api/devices.

#include "server/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/device_registry.h"
#include "protocol/morvik_com.h"
#include "server/resources/access_resource.h"
#include "server/resources/api_resource.h"
#include "server/resources/signature_resource.h"
#include "server/resources/simulation_resource.h"
#include "server/resources/status_resource.h"

namespace {

// One label per resource class `createResource` can return. Devices stands for the
// MvRessourceCombination used for the device list.
enum class Kind { None, Api, Status, Devices, Simulation, Signature, Access };

// The casts are tried in a fixed order, and the first match names the kind. A class the router
// should never produce fails the test and counts as None.
Kind kindOf(const MvRessource* resource) {
    if (resource == nullptr) return Kind::None;
    if (dynamic_cast<const ApiRessource*>(resource)) return Kind::Api;
    if (dynamic_cast<const StatusRessource*>(resource)) return Kind::Status;
    if (dynamic_cast<const MvRessourceCombination*>(resource)) return Kind::Devices;
    if (dynamic_cast<const SimulationResource*>(resource)) return Kind::Simulation;
    if (dynamic_cast<const SignatureResource*>(resource)) return Kind::Signature;
    if (dynamic_cast<const AccessResource*>(resource)) return Kind::Access;
    ADD_FAILURE() << "unexpected resource class";
    return Kind::None;
}

// In every listed case that yields a resource, `path` equals `uri`: the resource keeps the URI it
// was made for.
struct RouteCase {
    const char* uri;
    Kind kind;
    const char* path;  // expected getPath, when a resource results
};

// Prints the case as its quoted URI, so a failing parameter is named by the request rather than a
// raw byte dump.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << '"' << c.uri << '"'; }

class Route : public testing::TestWithParam<RouteCase> {};

// Runs against the process-wide registry, which is empty here. Any device URI therefore finds no
// connected device.
TEST_P(Route, FirstMatchingPatternDecides) {
    const RouteCase& c = GetParam();
    const std::unique_ptr<MvRessource> resource = createResource(DeviceRegistry::instance(), c.uri);
    ASSERT_EQ(kindOf(resource.get()), c.kind);
    if (resource) {
        EXPECT_EQ(resource->getPath(), c.path);
    }
}

// Matching is case-sensitive and takes the first pattern that fits. /api and /api/ match exactly,
// while status, devices and simulation match any text after their prefix. signature and access
// accept only one optional trailing slash, and a newline or carriage return after a prefix matches
// nothing. A well-formed MVUID of an unconnected device gives no resource. Malformed ones such as
// 20-001-5 or 200-001-5x fall through to the device list.
INSTANTIATE_TEST_SUITE_P(
    Router, Route,
    testing::Values(RouteCase{"/api", Kind::Api, "/api"},
                    RouteCase{"/api/", Kind::Api, "/api/"},
                    RouteCase{"/api//", Kind::None, ""},
                    RouteCase{"/api/x", Kind::None, ""},
                    RouteCase{"/apix", Kind::None, ""},
                    RouteCase{"/", Kind::None, ""},
                    RouteCase{"", Kind::None, ""},
                    RouteCase{"/index.html", Kind::None, ""},
                    RouteCase{"/API", Kind::None, ""},
                    RouteCase{"/api/status", Kind::Status, "/api/status"},
                    RouteCase{"/api/statusfoo", Kind::Status, "/api/statusfoo"},
                    RouteCase{"/api/status/x/y", Kind::Status, "/api/status/x/y"},
                    RouteCase{"/api/status\nx", Kind::None, ""},
                    RouteCase{"/api/status\r", Kind::None, ""},
                    RouteCase{"/api/devices", Kind::Devices, "/api/devices"},
                    RouteCase{"/api/devices/", Kind::Devices, "/api/devices/"},
                    RouteCase{"/api/devicesfoo", Kind::Devices, "/api/devicesfoo"},
                    RouteCase{"/api/devices/zero", Kind::Devices, "/api/devices/zero"},
                    RouteCase{"/api/devices/20-001-5", Kind::Devices, "/api/devices/20-001-5"},
                    RouteCase{"/api/devices/200-001-", Kind::Devices, "/api/devices/200-001-"},
                    RouteCase{"/api/devices/200-001-5x", Kind::Devices, "/api/devices/200-001-5x"},
                    RouteCase{"/api/devices\n", Kind::None, ""},
                    // A well-formed device URI of a device that is not connected: static content.
                    RouteCase{"/api/devices/200-001-5", Kind::None, ""},
                    RouteCase{"/api/devices/200-001-5/zero/", Kind::None, ""},
                    RouteCase{"/api/devices/001-001-2147483647", Kind::None, ""},
                    RouteCase{"/api/simulation", Kind::Simulation, "/api/simulation"},
                    RouteCase{"/api/simulation/x", Kind::Simulation, "/api/simulation/x"},
                    RouteCase{"/api/signature", Kind::Signature, "/api/signature"},
                    RouteCase{"/api/signature/", Kind::Signature, "/api/signature/"},
                    RouteCase{"/api/signature/x", Kind::None, ""},
                    RouteCase{"/api/signaturex", Kind::None, ""},
                    RouteCase{"/api/access", Kind::Access, "/api/access"},
                    RouteCase{"/api/access/", Kind::Access, "/api/access/"},
                    RouteCase{"/api/access//", Kind::None, ""}));

// Needs the shared registry empty, so fixtures that add devices must clear it. Every device-list
// URI then yields a memberless combination: 200, valid, done, no PUT, "{}".
TEST(Router, DeviceListWithoutDevicesIsAnEmptyObject) {
    ASSERT_TRUE(DeviceRegistry::instance().getMvuids().empty());
    for (const char* uri : {"/api/devices", "/api/devices/", "/api/devices/zero", "/api/devices/20-001-5"}) {
        SCOPED_TRACE(uri);
        const std::unique_ptr<MvRessource> resource = createResource(DeviceRegistry::instance(), uri);
        ASSERT_NE(resource, nullptr);
        EXPECT_EQ(resource->onGet(""), 200);
        EXPECT_TRUE(resource->isValid());
        EXPECT_TRUE(resource->isDone());
        EXPECT_FALSE(resource->allowsPut());
        EXPECT_EQ(resource->getContent(), "{}");
    }
}

// 2147483647 (the largest int) is parsed and simply names no connected device, while one more
// throws. The exception is both a std::out_of_range carrying the stoi message and a
// DeviceUriOutOfRange, so a handler for either type catches it.
TEST(Router, SerialBeyondTheIntRangeRaisesOutOfRange) {
    for (const char* uri : {"/api/devices/001-001-2147483648", "/api/devices/001-001-99999999999/zero"}) {
        SCOPED_TRACE(uri);
        try {
            createResource(DeviceRegistry::instance(), uri);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "stoi argument out of range");
            EXPECT_NE(dynamic_cast<const DeviceUriOutOfRange*>(&error), nullptr);
        }
    }
}

// Connected devices whose type offers nothing for the sub-path are left out of the list, and a device
// URI for them yields no resource: the request goes on to the public folder.
class RouterWithDevices : public testing::Test {
protected:
    // Capture starts before the devices are added, so their connect lines are swallowed.
    void SetUp() override {
        testing::internal::CaptureStdout();  // the proxies print their connect and disconnect lines
        registry_.addDevice(0x64010001, engine_);  // 100-001-1
        registry_.addDevice(0x64030007, engine_);  // 100-003-7
    }
    // Clearing first lets the disconnect lines land in the capture too. It also leaves the
    // singleton registry empty, as the other router tests require.
    void TearDown() override {
        registry_.clear();
        testing::internal::GetCapturedStdout();
    }
    // The same singleton the free functions use, not a copy.
    DeviceRegistry& registry_ = DeviceRegistry::instance();
    MorvikComCpp engine_{0x01010064, nullptr};
};

// PC interfaces offer no "zero" sub-path, so each device is left out of the list, giving "{}". A
// device URI with that sub-path, or with an empty one after a double slash, yields nullptr, both
// through the router and through `createDeviceResource` directly.
TEST_F(RouterWithDevices, DevicesWithoutAResourceForTheSubPathAreLeftOut) {
    ASSERT_TRUE(registry_.isConnected(0x64010001));
    for (const char* uri : {"/api/devices/zero", "/api/devices/radio/x"}) {
        SCOPED_TRACE(uri);
        const std::unique_ptr<MvRessource> resource = createResource(registry_, uri);
        ASSERT_EQ(kindOf(resource.get()), Kind::Devices);
        EXPECT_EQ(resource->getContent(), "{}");
    }
    EXPECT_EQ(createResource(registry_, "/api/devices/100-001-1/zero"), nullptr);
    EXPECT_EQ(createResource(registry_, "/api/devices/100-001-1//"), nullptr);
    EXPECT_EQ(createDeviceResource(0x64010001, "/zero"), nullptr);
}

// Nothing has been read from these proxies yet, so every version is still 0.0.0.
const std::string kFirstInterface =
    R"({"mvuid":"100-001-1","className":"PC Interface","modelName":"USB-Cable","serial":1,)"
    R"("versions":{"firmware":"0.0.0","hardware":"0.0.0","mvp":"0.0.0"}})";
// Differs from the first only in MVUID, model name and serial.
const std::string kSecondInterface =
    R"({"mvuid":"100-003-7","className":"PC Interface","modelName":"USB-Radio","serial":7,)"
    R"("versions":{"firmware":"0.0.0","hardware":"0.0.0","mvp":"0.0.0"}})";

// The main resource answers GET with 202, allows PUT and reports done at once. The list holds both
// devices keyed by MVUID, with 100-001-1 before 100-003-7 and each value the same text the single
// resource returns.
TEST_F(RouterWithDevices, PcInterfaceMainResourceAloneAndInTheDeviceList) {
    for (const char* uri : {"/api/devices/100-001-1", "/api/devices/100-001-1/"}) {
        SCOPED_TRACE(uri);
        const std::unique_ptr<MvRessource> resource = createResource(registry_, uri);
        ASSERT_NE(resource, nullptr);
        EXPECT_EQ(resource->onGet(""), 202);
        EXPECT_TRUE(resource->isValid());
        EXPECT_TRUE(resource->isDone());
        EXPECT_TRUE(resource->allowsPut());
        EXPECT_EQ(resource->getContent(), kFirstInterface);
    }
    for (const char* uri : {"/api/devices", "/api/devices/"}) {
        SCOPED_TRACE(uri);
        const std::unique_ptr<MvRessource> resource = createResource(registry_, uri);
        ASSERT_EQ(kindOf(resource.get()), Kind::Devices);
        EXPECT_EQ(resource->getContent(),
                  "{\"100-001-1\":" + kFirstInterface + ",\"100-003-7\":" + kSecondInterface + "}");
    }
}

// The resource outlives the device it was made for. After `removeDevice` it reports itself invalid
// instead of reaching a proxy that is gone.
TEST_F(RouterWithDevices, PcInterfaceResourceTurnsInvalidWhenTheDeviceLeaves) {
    const std::unique_ptr<MvRessource> resource = createResource(registry_, "/api/devices/100-003-7");
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(resource->onPut("{}"), 202);
    registry_.removeDevice(0x64030007);
    EXPECT_FALSE(resource->isValid());
}

}  // namespace
