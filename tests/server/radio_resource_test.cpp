// The interface, radio and PM 75 resources on proxies whose requests are queued but never sent (a bare
// engine): what the handlers queue, when they report done, and the bodies they build from the values
// the proxy holds. The same resources over the real stack are in tests/e2e/test_pm75.py.

#include "server/resources/radio_resource.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "devices/device_registry.h"
#include "devices/pm75.h"
#include "protocol/morvik_com.h"
#include "server/resources/pm75_resource.h"
#include "server/router.h"
#include "server/signed_json.h"

namespace {

// kPm75 and kInterface are added to the registry in SetUp; kKd25 never is, and is used only to ask
// for sub-paths.
constexpr uint32_t kPm75 = 0x50010001;       // 080-001-1
constexpr uint32_t kInterface = 0x64020007;  // 100-002-7
constexpr uint32_t kKd25 = 0xCB010001;       // 203-001-1

// One queued write in the form the tests compare: the parameter's name, or its id as decimal text
// when the name is empty, with the first four payload bytes read as a little-endian value. The
// defaulted == lets EXPECT_EQ compare whole vectors of them.
struct Written {
    std::string name;
    uint32_t value;
    bool operator==(const Written&) const = default;
};

// Lets gtest print a mismatching Written as name:=value instead of raw bytes.
void PrintTo(const Written& w, std::ostream* os) { *os << w.name << ":=" << w.value; }

// Both devices share one engine_, and the registry is a process-wide singleton. That is why
// TearDown must clear it: otherwise the next test would find this test's proxies and queues.
class DeviceResources : public testing::Test {
protected:
    void SetUp() override {
        // Capturing stdout here pairs with GetCapturedStdout in TearDown, which ends the capture
        // and throws the text away; a test that starts a capture without ending it makes gtest
        // fail the next one.
        testing::internal::CaptureStdout();  // connect lines, clock lines
        registry_.addDevice(kPm75, engine_);
        registry_.addDevice(kInterface, engine_);
        MvpDevice& device = pm75();
        // These three values are the baseline every expectation built with interfaceWrites counts
        // on: 500000, channel 15 and network 1.
        device.canBitrate.setValue(500000);
        device.radio.radioChannel.setValue(15);
        device.radio.radioNetworkId.setValue(1);
        // Taken after the setValue calls, so newWrites reports only what the test itself queues.
        mark_ = device.getRequests().size();
    }
    void TearDown() override {
        registry_.clear();
        testing::internal::GetCapturedStdout();
    }

    // Looked up on every call rather than cached. After removeDevice and addDevice it gives the
    // proxy the registry holds now.
    Pm75& pm75() { return registry_.getPm75(kPm75); }

    // Per the RadioPart cases, only plugged == 1 makes the bodies show a radio part, and state 1
    // reads as radioOn true.
    void fitRadio(uint8_t plugged, uint8_t state) {
        pm75().radioPlugged.setValue(plugged);
        pm75().radioState.setValue(state);
    }

    // The writes queued on the controller since SetUp (or the last call), by parameter name.
    std::vector<Written> newWrites() {
        std::vector<Written> writes;
        const auto& requests = pm75().getRequests();
        // Reads are skipped. Every write payload is taken to hold at least four bytes.
        for (size_t i = mark_; i < requests.size(); ++i) {
            const MvpRequest& request = requests[i];
            if (request.kind == MvpRequest::Kind::write) {
                writes.push_back({request.parameter->getName().empty() ? std::to_string(request.parameter->getId())
                                                                       : request.parameter->getName(),
                                  mvp::loadLittleEndian<uint32_t>(request.payload.data())});
            }
        }
        // Moving the mark makes a second call report only the writes queued after the first call.
        mark_ = requests.size();
        return writes;
    }

    // Runs the controller's queue dry (every send fails on the bare engine, callables run).
    void drain() {
        // The bound of 1000 turns a queue that never empties into an assertion failure instead of
        // a hang. The ASSERT returns only from drain, not from the test.
        for (int i = 0; i < 1000 && !pm75().getRequests().empty(); ++i) {
            pm75().process();
        }
        ASSERT_TRUE(pm75().getRequests().empty());
        // The queue is empty now, so the next request lands at index 0.
        mark_ = 0;
    }

    std::unique_ptr<MvRessource> at(const std::string& sub) { return createDeviceResource(kPm75, sub); }

    DeviceRegistry& registry_ = DeviceRegistry::instance();
    // The engine has no transport here, so requests are queued and processed but none reach a
    // device.
    MorvikComCpp engine_{0x01010064, nullptr};
    size_t mark_ = 0;
};

// ---- routes -----------------------------------------------------------------------------------------

TEST_F(DeviceResources, EveryMvpDeviceOffersTheDeviceWideSubPaths) {
    const std::pair<const char*, const std::type_info*> routes[] = {
        {"/interface", &typeid(InterfaceRessource)},
        {"/radio", &typeid(RadioResource)},
        {"/radio/configuration/", &typeid(RadioConfigurationResource)},
        {"/radio/diagnostic", &typeid(RadioDiagnosticResource)},
        {"/radio/status", &typeid(RadioStatusResource)},
        {"/radio/driver/", &typeid(RadioDriverResource)},
        {"/radio/strength", &typeid(RadioStrengthResource)},
    };
    // The last two ids are never registered, yet resources are made for them. The route is picked
    // from the id alone, not from registration.
    for (const uint32_t mvuid : {kPm75, kInterface, 0xC8010005u, 0xC9010005u}) {
        for (const auto& [sub, type] : routes) {
            SCOPED_TRACE(std::to_string(mvuid) + sub);
            const std::unique_ptr<MvRessource> resource = createDeviceResource(mvuid, sub);
            ASSERT_NE(resource, nullptr);
            EXPECT_EQ(typeid(*resource), *type);
            EXPECT_TRUE(resource->allowsPut());
            EXPECT_EQ(resource->getPath(), sub);
        }
    }
    // Both "" and "/" reach the device resource. "/gps/" with a trailing slash still routes, but
    // only the PM 75 has it, and it is read-only.
    EXPECT_EQ(typeid(*createDeviceResource(kPm75, "")), typeid(Pm75Resource));
    EXPECT_EQ(typeid(*createDeviceResource(kPm75, "/")), typeid(Pm75Resource));
    EXPECT_EQ(typeid(*createDeviceResource(kPm75, "/gps/")), typeid(Pm75GpsResource));
    EXPECT_FALSE(createDeviceResource(kPm75, "/gps")->allowsPut());
    EXPECT_EQ(createDeviceResource(kInterface, "/gps"), nullptr);
    // Unknown tails under /radio and a doubled slash match no route.
    EXPECT_EQ(createDeviceResource(kPm75, "/radio/x"), nullptr);
    EXPECT_EQ(createDeviceResource(kPm75, "/interface//"), nullptr);
}

// The KD 25 is no MVP device: it has no interface or radio, so these sub-paths are not found.
TEST_F(DeviceResources, AKd25HasNoDeviceWideSubPaths) {
    for (const char* sub : {"/interface", "/radio", "/radio/configuration", "/radio/diagnostic", "/radio/status",
                            "/radio/driver", "/radio/strength"}) {
        SCOPED_TRACE(sub);
        EXPECT_EQ(createDeviceResource(kKd25, sub), nullptr);
    }
}

TEST_F(DeviceResources, DeviceListOfASubPathGathersEveryMvpDevice) {
    const std::unique_ptr<MvRessource> resource = createResource(registry_, "/api/devices/radio/status");
    ASSERT_NE(resource, nullptr);
    // The list answers 200 at once but is not done until both devices' queues have run.
    EXPECT_EQ(resource->onGet(""), 200);
    EXPECT_FALSE(resource->isDone());
    drain();
    // The interface device has its own queue, which drain does not touch, so it is run here with
    // its own bound.
    for (int i = 0; i < 100 && !registry_.getDevice(kInterface).getRequests().empty(); ++i) {
        registry_.getDevice(kInterface).process();
    }
    EXPECT_TRUE(resource->isDone());
    // The radio reads failed on the bare engine: whether a radio is fitted is unknown, so the
    // interface shows no radio part.
    fitRadio(1, 0);
    EXPECT_EQ(resource->getContent(), R"({"080-001-1":{"radioOn":false},"100-002-7":{}})");
}

// ---- bodies -------------------------------------------------------------------------------------------

struct RadioPartCase {
    // plugged and state go into fitRadio; interface and radio are the bodies expected from
    // /interface and from each other radio sub-path.
    uint8_t plugged;
    uint8_t state;
    const char* interface;
    const char* radio;
};

class RadioPart : public DeviceResources, public testing::WithParamInterface<RadioPartCase> {};

TEST_P(RadioPart, ShownOnlyWithARadioFitted) {
    fitRadio(GetParam().plugged, GetParam().state);
    // No GET is made: getContent builds the body straight from the values the proxy holds.
    EXPECT_EQ(at("/interface")->getContent(), GetParam().interface);
    for (const char* sub : {"/radio", "/radio/diagnostic", "/radio/status", "/radio/driver", "/radio/strength"}) {
        EXPECT_EQ(at(sub)->getContent(), GetParam().radio) << sub;
    }
}

// Plugged 0, 2 and 3 all hide the radio part. With plugged 1, state 0 shows only radioOn false,
// and state 1 adds the channel and network id. The interface body always carries canBitrate.
INSTANTIATE_TEST_SUITE_P(
    Radio, RadioPart,
    testing::Values(RadioPartCase{0, 1, R"({"canBitrate":500000})", "{}"},
                    RadioPartCase{2, 1, R"({"canBitrate":500000})", "{}"},
                    RadioPartCase{3, 0, R"({"canBitrate":500000})", "{}"},
                    RadioPartCase{1, 0, R"({"canBitrate":500000,"radioOn":false})", R"({"radioOn":false})"},
                    RadioPartCase{1, 1, R"({"canBitrate":500000,"radioOn":true,"radioChannel":15,"radioNetworkId":1})",
                                  R"({"radioOn":true,"radioChannel":15,"radioNetworkId":1})"}));

// This body is indented with four spaces, unlike the compact bodies of the other radio sub-paths.
// The key is set to a nonzero word only to show it never appears.
TEST_F(DeviceResources, RadioConfigurationShowsTheValuesButNeverTheKey) {
    fitRadio(1, 0);
    pm75().radio.radioPowerLevel.setValue(4);
    pm75().radio.radioEnableEncryption.setValue(true);
    pm75().radio.encryptionKey[0].setValue(0x12345678);
    const std::string body = at("/radio/configuration")->getContent();
    EXPECT_EQ(body,
              "{\n"
              "    \"radioOn\": true,\n"
              "    \"radioChannel\": 15,\n"
              "    \"radioNetworkId\": 1,\n"
              "    \"radioBroadcastMultiTransmit\": 0,\n"
              "    \"radioClearChannelAssessmentThreshold\": 0,\n"
              "    \"radioPowerLevel\": 4,\n"
              "    \"radioUnicastMacRetries\": 0,\n"
              "    \"radioNodeType\": 0,\n"
              "    \"radioBroadcastHops\": 0,\n"
              "    \"radioNetworkHops\": 0,\n"
              "    \"radioDigiMeshOptions\": 0,\n"
              "    \"radioNetworkDelaySlots\": 0,\n"
              "    \"radioMeshUnicastRetries\": 0,\n"
              "    \"radioEnableEncryption\": true,\n"
              "    \"radioEncryptionKey\": \"writeOnly\"\n"
              "}");
    // Without a radio the configuration shrinks to radioOn alone.
    fitRadio(0, 0);
    EXPECT_EQ(at("/radio/configuration")->getContent(), "{\n    \"radioOn\": false\n}");
}

// ---- interface PUT ------------------------------------------------------------------------------------

struct InterfacePutCase {
    const char* name;
    std::string body;
    // Compared in full, so an extra, missing or reordered write fails the case.
    std::vector<Written> writes;  // queued by the PUT, in order
};

// Prints only the case name, so the std::string and vector members are never dumped in failure
// output.
void PrintTo(const InterfacePutCase& c, std::ostream* os) { *os << c.name; }

// The four writes an interface PUT always queues, in this order. radioOn goes out as the
// radioState parameter, 1 or 0.
std::vector<Written> interfaceWrites(uint32_t canBitrate, uint32_t radioOn, uint32_t channel, uint32_t networkId) {
    return {{"canBitrate", canBitrate}, {"radioState", radioOn}, {"radioChannel", channel},
            {"radioNetworkId", networkId}};
}

std::vector<Written> operator+(std::vector<Written> first, const std::vector<Written>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Each signed action is two writes followed by a Flash Counter write of 1.
const std::vector<Written> kCheckRadio = {{"radioPlugged", 1}, {"radioState", 1}, {"Flash Counter", 1}};
const std::vector<Written> kToMvUart = {{"radioPlugged", 3}, {"radioState", 0}, {"Flash Counter", 1}};

// Builds a signature by hand over exactly the text given. That text has to match the data member
// byte for byte, so it is written already compact, without spaces.
uint32_t checksum(const std::string& compactData) {
    return crc32cSeeded(compactData.data(), static_cast<uint32_t>(compactData.size()));
}

class InterfacePut : public DeviceResources, public testing::WithParamInterface<InterfacePutCase> {};

// The radio is fitted and on (channel 15, network 1) at 500 kbit/s.
TEST_P(InterfacePut, WritesTheSettingsWithTheBodysChanges) {
    fitRadio(1, 1);
    const std::unique_ptr<MvRessource> resource = at("/interface");
    // The PUT is accepted with 202 and leaves the interface marked busy until its writes finish.
    EXPECT_EQ(resource->onPut(GetParam().body), 202);
    EXPECT_EQ(newWrites(), GetParam().writes);
    EXPECT_TRUE(pm75().interfaceBusy);
}

// Every case queues all four settings, and a member missing from the body takes the mirror's
// value. Floats are cut toward zero (12.7 to 12, 0.9 to 0), and wrong types keep the setting.
// Signed actions come first, with checkRadio before setRadioToMvUart whatever their order in the
// body. Settings beside a valid signed block still apply. A missing or bad signature, another
// device's mvuid, or a non-boolean action drops only the action.
INSTANTIATE_TEST_SUITE_P(
    Bodies, InterfacePut,
    testing::Values(
        InterfacePutCase{"BitRateAlone", R"({"canBitrate":250000})", interfaceWrites(250000, 1, 15, 1)},
        InterfacePutCase{"Radio", R"({"radioOn":false,"radioChannel":12.7,"radioNetworkId":9})",
                         interfaceWrites(500000, 0, 12, 9)},
        InterfacePutCase{"WrongTypesKeepTheSettings", R"({"canBitrate":"250000","radioOn":0,"radioChannel":null})",
                         interfaceWrites(500000, 1, 15, 1)},
        InterfacePutCase{"NotJson", "canBitrate=250000", interfaceWrites(500000, 1, 15, 1)},
        InterfacePutCase{"NotAnObject", "[250000]", interfaceWrites(500000, 1, 15, 1)},
        InterfacePutCase{"BothEndsOfTheRange", R"({"canBitrate":4294967295,"radioChannel":0,"radioNetworkId":0.9})",
                         interfaceWrites(4294967295u, 1, 0, 0)},
        InterfacePutCase{"SignedCheckRadio", signJson(R"({"mvuid":"080-001-1","checkRadio":true})"),
                         kCheckRadio + interfaceWrites(500000, 1, 15, 1)},
        InterfacePutCase{"SignedUnderTheMvuid",
                         signJson(R"({"080-001-1":{"mvuid":"080-001-1","setRadioToMvUart":true}})"),
                         kToMvUart + interfaceWrites(500000, 1, 15, 1)},
        InterfacePutCase{"SignedBothInOrder",
                         signJson(R"({"mvuid":"080-001-1","setRadioToMvUart":true,"checkRadio":true})"),
                         kCheckRadio + kToMvUart + interfaceWrites(500000, 1, 15, 1)},
        InterfacePutCase{"SignedWithSettingsBeside",
                         R"({"canBitrate":125000,"data":{"mvuid":"080-001-1","checkRadio":true},"signature":)" +
                             std::to_string(checksum(R"({"mvuid":"080-001-1","checkRadio":true})")) + "}",
                         kCheckRadio + interfaceWrites(125000, 1, 15, 1)},
        InterfacePutCase{"UnsignedCheckRadio", R"({"checkRadio":true,"canBitrate":250000})",
                         interfaceWrites(250000, 1, 15, 1)},
        InterfacePutCase{"BadSignature", R"({"data":{"mvuid":"080-001-1","checkRadio":true},"signature":1})",
                         interfaceWrites(500000, 1, 15, 1)},
        InterfacePutCase{"SignedForAnotherDevice", signJson(R"({"mvuid":"080-001-2","checkRadio":true})"),
                         interfaceWrites(500000, 1, 15, 1)},
        InterfacePutCase{"SignedCheckRadioNotABoolean", signJson(R"({"mvuid":"080-001-1","checkRadio":1})"),
                         interfaceWrites(500000, 1, 15, 1)}),
    [](const testing::TestParamInfo<InterfacePutCase>& info) { return info.param.name; });

TEST_F(DeviceResources, RadioPutKeepsTheBitRate) {
    fitRadio(1, 0);
    // A PUT on a radio sub-path writes the same four settings, but ignores canBitrate and keeps
    // the mirror's 500000.
    EXPECT_EQ(at("/radio/status")->onPut(R"({"canBitrate":250000,"radioOn":true,"radioChannel":20})"), 202);
    EXPECT_EQ(newWrites(), interfaceWrites(500000, 1, 20, 1));
    // A body that leaves the members out takes none of the first one's values as it is queued: its
    // writes settle as they go out, to what the device then holds (the first one's values only once
    // they went through).
    EXPECT_EQ(at("/radio")->onPut(signJson(R"({"mvuid":"080-001-1","checkRadio":true})")), 202);
    EXPECT_EQ(newWrites(), interfaceWrites(500000, 0, 15, 1)) << "no radio check outside /interface";
}

// ---- completion -----------------------------------------------------------------------------------------

TEST_F(DeviceResources, InterfaceAnswersNotBeforeFiveSecondsAfterTheStartAndTheRadioChain) {
    // Empties whatever SetUp left queued, so only this test's GET counts.
    drain();
    const std::unique_ptr<MvRessource> resource = at("/interface");
    auto& interface = static_cast<InterfaceRessource&>(*resource);
    // isDoneAt takes a time in microseconds counted from this stamp: 5'000'000 is the five seconds
    // in the test name.
    const uint64_t start = InterfaceRessource::startStamp();
    EXPECT_EQ(resource->onGet(""), 202);
    EXPECT_TRUE(pm75().radioBusy);
    // While the radio chain is still queued, even ten seconds past the start is not enough.
    EXPECT_FALSE(interface.isDoneAt(start + 10'000'000));
    drain();
    // Once the chain has run, the answer is held until exactly start + 5 s: 4'999'999 is too early
    // and 5'000'000 is enough.
    EXPECT_FALSE(interface.isDoneAt(start + 4'999'999));
    EXPECT_TRUE(interface.isDoneAt(start + 5'000'000));
    EXPECT_EQ(resource->onPut("{}"), 202);
    EXPECT_FALSE(interface.isDoneAt(start + 10'000'000)) << "the interface writes run";
}

TEST_F(DeviceResources, RadioGroupWaitsForWhatWasQueuedBeforeIt) {
    const std::unique_ptr<MvRessource> status = at("/radio/status");
    const std::unique_ptr<MvRessource> again = at("/radio/status");
    const std::unique_ptr<MvRessource> strength = at("/radio/strength");
    EXPECT_EQ(status->onGet(""), 202);
    // The second GET on status finds a read already pending and queues nothing of its own. It
    // waits on that read instead.
    EXPECT_EQ(again->onGet(""), 202);
    EXPECT_EQ(strength->onGet(""), 202);
    EXPECT_TRUE(pm75().radio.statusPending);
    EXPECT_EQ(pm75().getRequests().size(), mark_ + 2) << "one callable per group, and nothing read";
    EXPECT_FALSE(status->isDone());
    EXPECT_FALSE(again->isDone());
    drain();
    EXPECT_TRUE(status->isDone());
    EXPECT_TRUE(again->isDone());
    EXPECT_TRUE(strength->isDone());
}

TEST_F(DeviceResources, ResourcesOfAGoneDeviceAreInvalidAndDone) {
    const std::unique_ptr<MvRessource> interface = at("/interface");
    const std::unique_ptr<MvRessource> radio = at("/radio");
    const std::unique_ptr<MvRessource> configuration = at("/radio/configuration");
    // Despite its name, this is the PM 75 device resource itself, on the empty sub-path.
    const std::unique_ptr<MvRessource> status = at("");
    radio->onGet("");
    configuration->onGet("");
    status->onGet("");
    // Each resource holds the id, not the proxy. Once the id is gone, every one reports invalid
    // and done, so nothing waits on a queue that no longer exists.
    registry_.removeDevice(kPm75);
    EXPECT_FALSE(interface->isValid());
    EXPECT_TRUE(static_cast<InterfaceRessource&>(*interface).isDoneAt(InterfaceRessource::startStamp() + 5'000'000));
    for (MvRessource* resource : {radio.get(), configuration.get(), status.get()}) {
        EXPECT_FALSE(resource->isValid());
        EXPECT_TRUE(resource->isDone());
    }
}

// ---- radio configuration PUT ------------------------------------------------------------------------

// The controller leaves and is back as a new proxy before the parked answers are looked at again: its
// queue went with the old proxy, so each answer ends, failed, rather than wait for good.
TEST_F(DeviceResources, PutsUnderWayEndWhenTheProxyIsMadeAnew) {
    fitRadio(1, 0);
    const std::unique_ptr<MvRessource> configuration = at("/radio/configuration");
    const std::unique_ptr<MvRessource> interface = at("/interface");
    EXPECT_EQ(configuration->onPut(R"({"radioChannel":16})"), 202);
    EXPECT_EQ(interface->onPut(R"({"canBitrate":125000})"), 202);
    EXPECT_FALSE(configuration->isDone());
    registry_.removeDevice(kPm75);
    registry_.addDevice(kPm75, engine_);
    // Valid again because a device with that id is registered, yet done, because the queue it
    // waited on went with the old proxy.
    EXPECT_TRUE(configuration->isValid());
    EXPECT_TRUE(configuration->isDone());
    EXPECT_TRUE(static_cast<InterfaceRessource&>(*interface).isDoneAt(InterfaceRessource::startStamp() + 5'000'000));
}

TEST_F(DeviceResources, ConfigurationPutStoresTheValuesAndWritesThemAll) {
    fitRadio(1, 0);
    const std::unique_ptr<MvRessource> resource = at("/radio/configuration");
    EXPECT_EQ(resource->onPut(R"({"radioChannel":16777217,"radioPowerLevel":2.9,"radioNodeType":4294967040,)"
                              R"("radioNetworkHops":-0.5,"radioBroadcastHops":"3","radioEnableEncryption":true,)"
                              R"("radioEncryptionKey":"0123456789abcdef0123FEDCBA9876543210ffff"})"),
              202);
    // Held apart from the mirror until written.
    const RadioParameterBlock& radio = pm75().radio;
    const MvpHeldWrites& held = pm75().getHeldWrites();
    // 16777217 is the first integer a float cannot hold exactly, so it arrives as 16777216.
    EXPECT_EQ(held.wanted(radio.radioChannel), 16777216u) << "through a float";
    EXPECT_EQ(held.wanted(radio.radioPowerLevel), 2u);
    EXPECT_EQ(held.wanted(radio.radioNodeType), 4294967040u) << "the largest value a float carries whole";
    EXPECT_EQ(held.wanted(radio.radioNetworkHops), 0u) << "cut toward zero";
    EXPECT_EQ(held.wanted(radio.radioBroadcastHops), 0u) << "a text is no number";
    EXPECT_TRUE(held.wanted(radio.radioEnableEncryption));
    // The key is read as hex of either case, as the FEDCBA and ffff parts show, and stored as four
    // words held apart from the mirror.
    EXPECT_EQ(held.wanted(radio.encryptionKey[0]), 0x01234567u);
    EXPECT_EQ(held.wanted(radio.encryptionKey[1]), 0xABCDEF01u);
    EXPECT_EQ(held.wanted(radio.encryptionKey[2]), 0xFEDCBA98u);
    EXPECT_EQ(held.wanted(radio.encryptionKey[3]), 0x543210FFu);
    // The mirror still shows the old channel until a write goes through.
    EXPECT_EQ(radio.radioChannel.value, 15u);

    const std::vector<Written> writes = newWrites();
    // Every configuration member is written, not just the ones in the body. Index 0 is the
    // channel, 12 to 15 are the key words and 16 is the encryption switch.
    ASSERT_EQ(writes.size(), 17u);
    EXPECT_EQ(writes[0], (Written{"radioChannel", 16777216}));
    EXPECT_EQ(writes[12], (Written{"33554456", 0x01234567u}));  // the first key word, 0x02000018
    EXPECT_EQ(writes[16], (Written{"radioEnableEncryption", 1}));

    // The answer waits for the writes and shows what the device then holds: on the bare engine no
    // write goes out, so its old values.
    EXPECT_FALSE(resource->isDone());
    drain();
    EXPECT_TRUE(resource->isDone());
    // The failed writes never reached the mirror, so the answer shows channel 15, not 16777216.
    EXPECT_EQ(resource->getContent().find("16777216"), std::string::npos) << resource->getContent();
    // Held values are dropped once their batch ends, even when it failed.
    EXPECT_FALSE(held.holds(radio.radioChannel));
}

// A PUT that comes while a configuration read still runs: the read's answers put the device's old values
// into the mirror before the PUT's writes go out, but its batch does not take them. A later PUT's batch
// takes what the device holds once the first one is through: on the bare engine every write fails, so
// not the first one's channel.
TEST_F(DeviceResources, ConfigurationPutsDuringARunningReadKeepWhatWasAskedFor) {
    fitRadio(1, 0);
    RadioParameterBlock& radio = pm75().radio;
    radio.radioChannel.setValue(12);
    EXPECT_EQ(at("/radio/configuration")->onGet(""), 202);
    ASSERT_TRUE(radio.configReadPending);
    const std::unique_ptr<MvRessource> put = at("/radio/configuration");
    EXPECT_EQ(put->onPut(R"({"radioChannel":21})"), 202);
    // Stands in for the running read's answer landing after the PUT took its values.
    radio.radioChannel.setValue(12);  // the running read's answer
    const std::vector<Written> first = newWrites();
    ASSERT_EQ(first.size(), 17u);
    EXPECT_EQ(first[0], (Written{"radioChannel", 21}));
    // Queued while the first batch is still pending, this PUT's writes are held back and do not
    // appear yet.
    EXPECT_EQ(at("/radio/configuration")->onPut(R"({"radioPowerLevel":3})"), 202);
    radio.radioChannel.setValue(12);
    EXPECT_FALSE(put->isDone());
    for (int i = 0; i < 1000 && !put->isDone(); ++i) {
        pm75().process();  // the read, then the first batch; the held one is queued behind it
    }
    ASSERT_TRUE(put->isDone());
    EXPECT_FALSE(pm75().getHeldWrites().holds(radio.radioChannel)) << "the first one failed";
    // The read and the first batch have left the queue, so counting from 0 shows only the held
    // batch.
    mark_ = 0;
    const std::vector<Written> writes = newWrites();
    ASSERT_EQ(writes.size(), 17u);
    // Index 4 is radioPowerLevel. The channel is no longer 21, because the first batch failed.
    EXPECT_EQ(writes[4], (Written{"radioPowerLevel", 3}));
}

TEST_F(DeviceResources, ConfigurationKeyOfAnotherFormChangesNothing) {
    RadioParameterBlock& radio = pm75().radio;
    for (uint32_t i = 0; i < 4; ++i) {
        radio.encryptionKey[i].setValue(i + 1);
    }
    const std::string fortyHex = "0123456789abcdef0123FEDCBA9876543210ffff";
    // The keys tried are 39 characters, 41 characters, one non-hex character, and empty. Each is
    // rejected whole.
    for (const std::string& key : {fortyHex.substr(0, 39), fortyHex + "0", std::string("0123456z89") + fortyHex.substr(10),
                                   std::string()}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(at("/radio/configuration")->onPut(R"({"radioEncryptionKey":")" + key + "\"}"), 202);
        const std::vector<Written> writes = newWrites();
        ASSERT_EQ(writes.size(), 17u);
        for (uint32_t i = 0; i < 4; ++i) {
            // The key words keep the values set above, 1 to 4.
            EXPECT_EQ(writes[12 + i].value, i + 1);
        }
        drain();  // lets the next write batch be queued
    }
    // A number instead of a string is rejected too. Only the mirror is checked, since this batch
    // is never drained.
    EXPECT_EQ(at("/radio/configuration")->onPut(R"({"radioEncryptionKey":12345})"), 202);
    EXPECT_EQ(radio.encryptionKey[0].value, 1u);
}

TEST_F(DeviceResources, ConfigurationPutThatIsNoObjectWritesTheCurrentValues) {
    pm75().radio.radioChannel.setValue(21);
    // An empty body, an array, and broken JSON are all accepted and write every member from the
    // mirror.
    for (const char* body : {"", "[1]", "{"}) {
        EXPECT_EQ(at("/radio/configuration")->onPut(body), 202);
        const std::vector<Written> writes = newWrites();
        ASSERT_EQ(writes.size(), 17u) << body;
        EXPECT_EQ(writes[0], (Written{"radioChannel", 21}));
        drain();
    }
}

// ---- PM 75 ---------------------------------------------------------------------------------------------

TEST_F(DeviceResources, Pm75StatusWaitsForItsReadAndIsValidJsonWhateverTheDeviceHolds) {
    // A NaN must come out as JSON null, or the body would not parse.
    pm75().temperature.setValue(std::numeric_limits<float>::quiet_NaN());
    pm75().batteryVoltage.setValue(12.25f);
    const std::unique_ptr<MvRessource> resource = at("");
    // Answers 200 at once, but the body is only ready once the status read has run.
    EXPECT_EQ(resource->onGet(""), 200);
    EXPECT_FALSE(resource->isDone());
    const size_t queued = pm75().getRequests().size();
    // A second resource on "/" finds the read already running and queues nothing.
    EXPECT_EQ(at("/")->onGet(""), 200);
    EXPECT_EQ(pm75().getRequests().size(), queued) << "a running read is waited for";
    drain();
    EXPECT_TRUE(resource->isDone());

    const std::string body = resource->getContent();
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(body.c_str()).HasParseError()) << body;
    EXPECT_EQ(body.rfind("{\n    \"mvuid\": \"080-001-1\",\n    \"className\": \"PM 75\",\n"
                         "    \"modelName\": \"?STANDARD?\",\n    \"serial\": 1,\n    \"runtime\": 0,",
                         0),
              0u)
        << body;
    EXPECT_TRUE(document["temperature"].IsNull());
    EXPECT_EQ(document["batteryVoltage"].GetDouble(), 12.25);
    // satInfo always has twelve entries, whatever the device holds.
    EXPECT_EQ(document["satInfo"].Size(), 12u);
}

TEST_F(DeviceResources, Pm75GpsAnswersTheFixWithItsTimeAsText) {
    // The fix time is stored as whole seconds and shown as UTC text with six fraction digits.
    pm75().gpsUtcTime.setValue(Pm75::Seconds64{1796524097});
    const std::unique_ptr<MvRessource> resource = at("/gps");
    EXPECT_EQ(resource->onGet(""), 200);
    // The GPS resource is read-only, so a PUT gets 405.
    EXPECT_EQ(resource->onPut("{}"), 405);
    EXPECT_FALSE(resource->isDone());
    drain();
    ASSERT_TRUE(resource->isDone());
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(resource->getContent().c_str()).HasParseError());
    EXPECT_STREQ(document["gpsUtcTime"].GetString(), "2026-12-06T02:28:17.000000Z");
    EXPECT_STREQ(document["className"].GetString(), "PM 75");
}

TEST_F(DeviceResources, Pm75ResourcesOfAnotherDeviceTypeThrowTheLookUpError) {
    try {
        // The lookup error is thrown as a const char*, from construction or from onGet. Any other
        // exception type escapes the catch and fails the test.
        Pm75Resource("", kInterface).onGet("");
        ADD_FAILURE() << "no exception";
    } catch (const char* message) {
        EXPECT_STREQ(message, "NOT PM 75");
    }
}

}  // namespace
