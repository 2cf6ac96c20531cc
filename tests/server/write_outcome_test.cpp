// Write requests that overlap, through the real resources and proxies on the simulated network with
// scripted devices: each request answers for its own writes, a value asked for and not yet written is
// never undone by a read's answer or by a later body that leaves it out, and an adjustment queued
// behind one that failed is checked again against the counter that stands.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "devices/kd28.h"
#include "devices/kd60_network.h"
#include "devices/mvuid.h"
#include "server/resources/kd28_adjustment_resource.h"
#include "server/resources/radio_resource.h"
#include "server/resources/static_scale_resource.h"
#include "server/resources/strip_sensor_resource.h"
#include "server/router.h"
#include "server/signed_json.h"
#include "support/test_support.h"

namespace {

using namespace device_test;

constexpr uint32_t kScale = 0xC8010005;      // 200-001-5
constexpr uint32_t kInterface = 0x64020007;  // 100-002-7
constexpr uint32_t kCounterId = 0x0F000000;
constexpr uint32_t kResetId = 0x0A000000;
constexpr float kOld = 0.5f;

Bytes floatBytes(float value) { return le32(std::bit_cast<uint32_t>(value)); }

// What a KD 28 answers for its set-up: counter 1, 10000 kg in steps of 50.
void fillKd28(ScriptedDevice& scale)
{
    fillPcInterfaceValues(scale);
    scale.values[kCounterId] = le32(1);
    scale.values[0x0F000001] = {0x34, 0x12};
    scale.values[0x16000000] = {0};
    scale.values[0x16000001] = le32(10000);
    scale.values[0x16000002] = {50};
    scale.values[0x0B000000] = le32(0x01000000);
    scale.values[0x0B000001] = le32(0x01010010);
    scale.values[0x0B000002] = le32(0x01000001);
    scale.values[0x0A000005] = {77};
    scale.values[0x29000005] = {1};
}

// A scale model the adjustment tests run on, by its MVUID.
struct Model {
    const char* name;
    uint32_t mvuid;
};

void PrintTo(const Model& model, std::ostream* os) { *os << model.name; }

class WriteOutcomeTest : public testing::Test {
protected:
    ~WriteOutcomeTest() override { net.registry().clear(); }

    // The device and proxy of a model, connected and through its set-up.
    ScriptedDevice& connect(const Model& model)
    {
        if (model.mvuid == kScale) {
            scale = std::make_unique<ScriptedDevice>(kScale);
            fillKd28(*scale);
            EXPECT_TRUE(net.connect(*scale));
            EXPECT_TRUE(net.runUntil([&] { return net.proxy(*scale)->getRequests().empty(); }));
            return *scale;
        }
        ScriptedDevice& sensor = kd60.addSensor(static_cast<uint16_t>(model.mvuid & 0xFFFF));
        EXPECT_TRUE(kd60.settle(sensor));
        return sensor;
    }

    // The adjustment list of the model's proxy, in the order it is written.
    std::vector<mvp::ParameterBase*> list(const Model& model)
    {
        if (model.mvuid == kScale) {
            return getKd28(model.mvuid).adjustmentList.getParameters();
        }
        return net.registry().getKd60(model.mvuid).adjustmentList.all();
    }

    // The list's one integer member ("V0", "minMeasurementPoints").
    static bool isInteger(const mvp::ParameterBase& parameter) { return parameter.getSize() == 2; }

    uint32_t counterOf(const Model& model) { return net.registry().getScale(model.mvuid).getAdjustmentCounter(); }

    // A signed adjustment document for the model with these members besides the MVUID and counter.
    static std::string adjustment(const Model& model, uint32_t counter, const std::string& members)
    {
        std::ostringstream data;
        data << "{\"mvuid\":\"" << formatMvuid(model.mvuid) << "\",\"adjustmentCounter\":" << counter;
        if (!members.empty()) {
            data << ',' << members;
        }
        data << '}';
        return signJson(data.str());
    }

    std::unique_ptr<MvRessource> put(uint32_t mvuid, const std::string& sub, const std::string& body)
    {
        std::unique_ptr<MvRessource> resource = createDeviceResource(mvuid, sub);
        EXPECT_NE(resource, nullptr);
        const int status = resource->onPut(body);
        EXPECT_TRUE(status == 200 || status == 202) << status;
        return resource;
    }

    // Runs until every resource is done; the adjustment answers' spacing is set aside for it.
    bool runUntilDone(const std::vector<MvRessource*>& resources)
    {
        return net.runUntil([&] {
            Kd28AdjustmentResource::lastAdjustmentCall().stamp(ReplySpacing::now() - 6'000'000);
            Kd60AdjustmentResource::replySpacing().stamp(ReplySpacing::now() - 6'000'000);
            for (MvRessource* resource : resources) {
                if (!resource->isDone()) return false;
            }
            return true;
        });
    }

    // The "data" of an adjustment answer.
    static rapidjson::Document answerData(MvRessource& resource)
    {
        rapidjson::Document data;
        data.Parse(extractSignedData(resource.getContent()).c_str());
        return data;
    }

    test_support::CoutCapture quiet;
    Kd60Network kd60;  // its network carries the KD 28 and the PC interface too
    SimulatedNetwork& net = kd60.net;
    std::unique_ptr<ScriptedDevice> scale;
};

class AdjustmentOutcome : public WriteOutcomeTest, public testing::WithParamInterface<Model> {};

// A (counted) fails at one coefficient; B, with the counter after A's, waits behind it. A's answer
// shows its error; B is checked again at its turn, its counter no longer follows the one that
// stands, so nothing of it is written and it answers with the error too. The counter agrees.
TEST_P(AdjustmentOutcome, ACountedAdjustmentThatFailsTakesTheOnesBehindItsCounterWithIt)
{
    const Model& model = GetParam();
    ScriptedDevice& device = connect(model);
    const std::vector<mvp::ParameterBase*> parameters = list(model);
    const mvp::ParameterBase& failing = *parameters[2];
    const mvp::ParameterBase& last = *parameters.back();
    device.errors[failing.getId()] = 10;
    const uint32_t n = counterOf(model);

    const auto a = put(model.mvuid, "/adjustment", adjustment(model, n + 1, "\"" + failing.getName() + "\":2.5"));
    const auto b = put(model.mvuid, "/adjustment", adjustment(model, n + 2, "\"" + last.getName() + "\":3.5"));
    ASSERT_TRUE(runUntilDone({a.get(), b.get()}));

    for (MvRessource* answer : {a.get(), b.get()}) {
        EXPECT_EQ(answer->getStatus(), 500);
        const rapidjson::Document data = answerData(*answer);
        ASSERT_TRUE(data.IsObject());
        EXPECT_EQ(data["error"].GetUint(), 10u);
        EXPECT_FALSE(data.HasMember("adjustmentCounter"));
    }
    EXPECT_EQ(device.seenFor(kResetId).size(), 1u) << "A's failure resets the scale";
    for (const SeenRequest& request : device.seenFor(last.getId())) {
        EXPECT_NE(request.data, floatBytes(3.5f)) << "nothing of B is written";
    }
    for (const SeenRequest& request : device.seenFor(kCounterId)) {
        EXPECT_FALSE(request.write) << "no counter is written";
    }
    EXPECT_EQ(counterOf(model), n);
    const PmScale& scale = net.registry().getScale(model.mvuid);
    EXPECT_TRUE(scale.acceptsAdjustmentCounter(n + 1)) << "the counter that stands takes the next document";
    EXPECT_FALSE(scale.acceptsAdjustmentCounter(n + 2));
}

// A on a scale never adjusted (counter 0, not counted) fails; B with counter 1 behind it still follows
// the counter that stands: it is written and counted, and answers success.
TEST_P(AdjustmentOutcome, AnAdjustmentBehindAFailedOneAnswersForItsOwnWrites)
{
    const Model& model = GetParam();
    ScriptedDevice& device = connect(model);
    device.values[kCounterId] = le32(0);
    const uint8_t zero[4] = {};
    net.registry().getDevice(model.mvuid).getParameter(kCounterId).setRaw(zero, 4);
    const std::vector<mvp::ParameterBase*> parameters = list(model);
    const mvp::ParameterBase& failing = *parameters[2];
    const mvp::ParameterBase& last = *parameters.back();
    device.errors[failing.getId()] = 10;

    const auto a = put(model.mvuid, "/adjustment", adjustment(model, 0, "\"" + failing.getName() + "\":2.5"));
    const auto b = put(model.mvuid, "/adjustment", adjustment(model, 1, "\"" + last.getName() + "\":3.5"));
    ASSERT_TRUE(net.runUntil([&] { return !device.seenFor(failing.getId()).empty(); }));
    device.errors.clear();  // only A's write fails
    ASSERT_TRUE(runUntilDone({a.get(), b.get()}));
    EXPECT_EQ(device.seenFor(kResetId).size(), 1u);

    EXPECT_EQ(a->getStatus(), 500);
    EXPECT_EQ(answerData(*a)["error"].GetUint(), 10u);
    EXPECT_EQ(b->getStatus(), 200);
    const rapidjson::Document data = answerData(*b);
    EXPECT_FALSE(data.HasMember("error"));
    EXPECT_EQ(data["adjustmentCounter"].GetUint(), 1u);
    EXPECT_EQ(device.values[last.getId()], floatBytes(3.5f));
    EXPECT_EQ(device.values[kCounterId], le32(1));
    EXPECT_EQ(counterOf(model), 1u);
}

// The list read of a GET runs; A names every member, B (behind it) only the last one. The read's
// answers put the old values into the mirror meanwhile, but B's batch starts from A's: the device ends
// with A's values and B's one.
TEST_P(AdjustmentOutcome, ALaterAdjustmentNamingOneMemberKeepsTheOthersOfTheOneBefore)
{
    const Model& model = GetParam();
    ScriptedDevice& device = connect(model);
    const std::vector<mvp::ParameterBase*> parameters = list(model);
    std::string all;
    for (const mvp::ParameterBase* parameter : parameters) {
        device.values[parameter->getId()] = isInteger(*parameter) ? Bytes{7, 0} : floatBytes(kOld);
        all += (all.empty() ? "\"" : ",\"") + parameter->getName() + (isInteger(*parameter) ? "\":321" : "\":2.5");
    }
    const uint32_t n = counterOf(model);

    std::unique_ptr<MvRessource> get = createDeviceResource(model.mvuid, "/adjustment");
    EXPECT_EQ(get->onGet(""), 202);
    net.runFor(3 * SimulatedNetwork::STEP_MS);
    const auto a = put(model.mvuid, "/adjustment", adjustment(model, n + 1, all));
    net.runFor(5 * SimulatedNetwork::STEP_MS);  // more of the read's answers: the old values
    const mvp::ParameterBase& last = *parameters.back();
    const auto b = put(model.mvuid, "/adjustment", adjustment(model, n + 2, "\"" + last.getName() + "\":3.5"));
    ASSERT_TRUE(runUntilDone({get.get(), a.get(), b.get()}));

    EXPECT_EQ(a->getStatus(), 200);
    EXPECT_EQ(b->getStatus(), 200);
    EXPECT_EQ(answerData(*b)["adjustmentCounter"].GetUint(), n + 2);
    for (const mvp::ParameterBase* parameter : parameters) {
        SCOPED_TRACE(parameter->getName());
        const Bytes expected = isInteger(*parameter)  ? Bytes{0x41, 0x01}
                               : parameter == &last ? floatBytes(3.5f)
                                                    : floatBytes(2.5f);
        EXPECT_EQ(device.values[parameter->getId()], expected);
    }
    EXPECT_EQ(device.values[kCounterId], le32(n + 2));
    EXPECT_EQ(counterOf(model), n + 2);
}

INSTANTIATE_TEST_SUITE_P(Models, AdjustmentOutcome,
                         testing::Values(Model{"Kd28", kScale}, Model{"Kd60", kd60Mvuid(3)}),
                         [](const testing::TestParamInfo<Model>& info) { return info.param.name; });

// --- interface, radio groups, radio configuration, device list -----------------------------------------

class InterfaceOutcome : public WriteOutcomeTest {
protected:
    // A PC interface with its radio on: channel 12, network 1, power 4, 500 kbit/s.
    ScriptedDevice& connectInterface()
    {
        pcInterface = std::make_unique<ScriptedDevice>(kInterface);
        fillPcInterfaceValues(*pcInterface);
        pcInterface->values[CAN_BITRATE] = le32(500000);
        pcInterface->values[RADIO_PLUGGED] = {1};
        pcInterface->values[RADIO_STATE] = {1};
        pcInterface->values[RADIO_CHANNEL] = le32(12);
        pcInterface->values[RADIO_NETWORK_ID] = le32(1);
        pcInterface->values[RADIO_POWER_LEVEL] = le32(4);
        EXPECT_TRUE(net.connect(*pcInterface));
        return *pcInterface;
    }

    // An interface PUT is held back for the first 5 s of the program: asked past them.
    bool runUntilInterfacesDone(const std::vector<MvRessource*>& resources)
    {
        return net.runUntil([&] {
            for (MvRessource* resource : resources) {
                if (!static_cast<InterfaceRessource&>(*resource).isDoneAt(InterfaceRessource::startStamp() +
                                                                           InterfaceRessource::kStartHoldMicros)) {
                    return false;
                }
            }
            return true;
        });
    }

    static rapidjson::Document parse(const std::string& text)
    {
        rapidjson::Document document;
        document.Parse(text.c_str());
        return document;
    }

    std::unique_ptr<ScriptedDevice> pcInterface;
};

// Two interface PUTs at once: the second body leaves the bit rate out and takes the first one's, still
// waiting to be written; each answers once its own writes and their read-back are through.
TEST_F(InterfaceOutcome, TwoInterfacePutsAtOnceBothStand)
{
    ScriptedDevice& device = connectInterface();
    const auto first = put(kInterface, "/interface", R"({"canBitrate":111111})");
    const auto second = put(kInterface, "/interface", R"({"radioOn":false})");
    ASSERT_TRUE(runUntilInterfacesDone({first.get(), second.get()}));

    EXPECT_EQ(device.values[CAN_BITRATE], le32(111111));
    EXPECT_EQ(device.values[RADIO_STATE], Bytes{0});
    for (MvRessource* answer : {first.get(), second.get()}) {
        EXPECT_EQ(parse(answer->getContent())["canBitrate"].GetUint(), 111111u) << answer->getContent();
    }
    EXPECT_EQ(second->getContent(), R"({"canBitrate":111111,"radioOn":false})");
    for (const SeenRequest& request : device.seenFor(CAN_BITRATE)) {
        EXPECT_TRUE(!request.write || request.data == le32(111111)) << "the old bit rate is never written back";
    }
}

// A radio-group PUT and then a device-list PUT of the radio part: the list's body leaves the channel
// out and keeps the one the first still waits to write; the list answers what the device then holds.
TEST_F(InterfaceOutcome, ARadioGroupPutAndADeviceListPutBothStand)
{
    ScriptedDevice& device = connectInterface();
    const auto group = put(kInterface, "/radio/status", R"({"radioChannel":20})");
    std::unique_ptr<MvRessource> everyDevice = createDevicesResource(net.registry(), "/radio");
    EXPECT_EQ(everyDevice->onPut(R"({"radioNetworkId":9})"), 200);
    ASSERT_TRUE(net.runUntil([&] { return group->isDone() && everyDevice->isDone(); }));

    EXPECT_EQ(device.values[RADIO_CHANNEL], le32(20));
    EXPECT_EQ(device.values[RADIO_NETWORK_ID], le32(9));
    EXPECT_EQ(everyDevice->getContent(), R"({"100-002-7":{"radioOn":true,"radioChannel":20,"radioNetworkId":9}})");
    EXPECT_EQ(parse(group->getContent())["radioChannel"].GetUint(), 20u);
}

// A configuration read answered between two configuration PUTs: the second PUT's batch starts from
// the first one's values, not from the old ones the read put into the mirror; each answers once the
// batch carrying its values is through, with what the device then holds.
TEST_F(InterfaceOutcome, AConfigurationReadAnsweredBetweenTwoPutsUndoesNeither)
{
    ScriptedDevice& device = connectInterface();
    std::unique_ptr<MvRessource> read = createDeviceResource(kInterface, "/radio/configuration");
    EXPECT_EQ(read->onGet(""), 202);
    const auto first = put(kInterface, "/radio/configuration", R"({"radioChannel":21})");
    MvpDevice& proxy = *net.proxy(device);
    ASSERT_TRUE(net.runUntil([&] { return !proxy.radio.configReadPending; }));
    EXPECT_EQ(proxy.radio.radioChannel.value, 12u) << "the read's answer: the device's old channel";
    const auto second = put(kInterface, "/radio/configuration", R"({"radioPowerLevel":3})");
    ASSERT_TRUE(net.runUntil([&] { return first->isDone() && second->isDone(); }));

    EXPECT_EQ(device.values[RADIO_CHANNEL], le32(21));
    EXPECT_EQ(device.values[RADIO_POWER_LEVEL], le32(3));
    EXPECT_EQ(parse(first->getContent())["radioChannel"].GetUint(), 21u);
    const rapidjson::Document answer = parse(second->getContent());
    EXPECT_EQ(answer["radioChannel"].GetUint(), 21u);
    EXPECT_EQ(answer["radioPowerLevel"].GetUint(), 3u);
}

}  // namespace
