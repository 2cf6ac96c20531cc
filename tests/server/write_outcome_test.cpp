// Write requests that overlap, through the real resources and proxies on the simulated network with
// scripted devices: each request answers for its own writes, a value asked for and not yet written is
// never undone by a read's answer or by a later body that leaves it out, a body that leaves a member
// out never writes the value of a request ahead that failed, and an adjustment queued behind one that
// failed is checked again against the counter that stands.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <rapidjson/document.h>

#include "devices/kd28.h"
#include "devices/kd60_network.h"
#include "devices/mvuid.h"
#include "server/resources/kd28_adjustment_resource.h"
#include "server/resources/radio_resource.h"
#include "server/resources/static_scale_resource.h"
#include "server/access_rights.h"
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
    ~WriteOutcomeTest() override
    {
        net.registry().clear();
        AccessRights::instance().clear();
    }

    static void grant(uint32_t mvuid, const std::string& rights)
    {
        AccessRights::instance().loadFile(signJson("{\"" + formatMvuid(mvuid) + "\":" + rights + "}"));
    }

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

    // The model's sensitivity factor ("f3", "sensitivityFactor") and division.
    mvp::Parameter<float>& factorOf(const Model& model)
    {
        if (model.mvuid == kScale) {
            return getKd28(model.mvuid).adjustmentList.f3();
        }
        return net.registry().getKd60(model.mvuid).adjustmentList.sensitivityFactor();
    }
    mvp::ParameterBase& divisionOf(const Model& model)
    {
        if (model.mvuid == kScale) {
            return getKd28(model.mvuid).division;
        }
        return net.registry().getKd60(model.mvuid).division;
    }
    MvpOutcome finishAdjustment(const Model& model, const MvpAskedValues& asked, uint32_t counter)
    {
        if (model.mvuid == kScale) {
            return getKd28(model.mvuid).finishAdjustment(asked, counter);
        }
        return net.registry().getKd60(model.mvuid).finishAdjustment(asked, counter);
    }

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

    // The bytes of every write of the id the device has seen, in order.
    static std::vector<Bytes> writesSeen(const ScriptedDevice& device, uint32_t id)
    {
        std::vector<Bytes> writes;
        for (const SeenRequest& request : device.seenFor(id)) {
            if (request.write) {
                writes.push_back(request.data);
            }
        }
        return writes;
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

// A (counter after the scale's, one member) is answered while B (the counter after A's, and a division the
// scale refuses) still waits behind it: A's signed answer shows its own values and counter, not B's, and
// still does once B has failed and left the counter at A's.
TEST_P(AdjustmentOutcome, AnAnswerShowsItsOwnWritesNotThoseQueuedBehindIt)
{
    const Model& model = GetParam();
    ScriptedDevice& device = connect(model);
    const mvp::Parameter<float>& factor = factorOf(model);
    const mvp::ParameterBase& division = divisionOf(model);
    device.errors[division.getId()] = 10;
    const uint32_t n = counterOf(model);
    const MvpDevice& proxy = net.registry().getDevice(model.mvuid);
    // The models keep the division in fields of different widths: read it from its bytes.
    std::array<uint8_t, 8> divisionBytes{};
    division.serialize(divisionBytes.data());
    uint32_t oldDivision = 0;
    for (uint8_t i = 0; i < division.getSize() && i < 4; ++i) {
        oldDivision |= uint32_t{divisionBytes[i]} << (8 * i);
    }

    const auto a = put(model.mvuid, "/adjustment", adjustment(model, n + 1, "\"" + factor.getName() + "\":1.5"));
    const auto b = put(model.mvuid, "/adjustment",
                       adjustment(model, n + 2, "\"" + factor.getName() + "\":2.5,\"division\":7"));
    ASSERT_TRUE(runUntilDone({a.get()}));
    ASSERT_FALSE(b->isDone());
    ASSERT_EQ(proxy.getHeldWrites().wanted(factor), 2.5f) << "B still waits to write its factor";

    const auto expectOwn = [&] {
        EXPECT_EQ(a->getStatus(), 200);
        const rapidjson::Document data = answerData(*a);
        ASSERT_TRUE(data.IsObject());
        EXPECT_EQ(data["adjustmentCounter"].GetUint(), n + 1);
        EXPECT_EQ(data["sensitivityFactor"].GetDouble(), 1.5);
        EXPECT_EQ(data["division"].GetUint(), oldDivision);
    };
    expectOwn();
    ASSERT_TRUE(runUntilDone({b.get()}));
    EXPECT_EQ(b->getStatus(), 500);
    EXPECT_EQ(answerData(*b)["error"].GetUint(), 10u);
    EXPECT_EQ(counterOf(model), n + 1);
    EXPECT_EQ(device.values[kCounterId], le32(n + 1));
    expectOwn();
}

// Turn by turn through an adjustment (A, counter n + 1): the counter a document may carry is the one
// after A's as long as A is to count, the very turn its counter goes out included, and the one after
// the scale's once A's write failed. Two rows: A written, A failing at a coefficient.
TEST_P(AdjustmentOutcome, TheNextCounterIsTakenAtEveryTurnOfAnAdjustment)
{
    const Model& model = GetParam();
    ScriptedDevice& device = connect(model);
    const PmScale& scale = net.registry().getScale(model.mvuid);
    const mvp::ParameterBase& failing = *list(model)[2];
    const struct {
        const char* name;
        bool fails;
    } rows[] = {{"written", false}, {"failing", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t n = counterOf(model);
        if (row.fails) {
            device.errors[failing.getId()] = 10;
        }
        MvpAskedValues asked;
        asked.set(factorOf(model), 1.5f);
        const MvpOutcome outcome = finishAdjustment(model, asked, n + 1);
        int turn = 0;
        bool counterOut = false;
        for (; !outcome->done && turn < 3000; ++turn) {
            SCOPED_TRACE(testing::Message() << "turn " << turn << (counterOut ? ", counter out" : ""));
            const uint32_t next = outcome->standing() ? n + 2 : n + 1;
            EXPECT_TRUE(scale.acceptsAdjustmentCounter(next));
            EXPECT_FALSE(scale.acceptsAdjustmentCounter(next - 1));
            EXPECT_FALSE(scale.acceptsAdjustmentCounter(next + 1));
            net.turn();
            counterOut = counterOut || counterOf(model) == n + 1;
        }
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(counterOut, !row.fails);
        EXPECT_EQ(counterOf(model), row.fails ? n : n + 1);
        EXPECT_TRUE(scale.acceptsAdjustmentCounter(counterOf(model) + 1));
        device.errors.clear();
        ASSERT_TRUE(net.runUntil([&] { return net.registry().getDevice(model.mvuid).getRequests().empty(); }));
    }
}

// A signed document with the next counter, put the very turn the counter of the adjustment ahead has
// gone out: it is written and counted, and answered with its own counter.
TEST_P(AdjustmentOutcome, ADocumentRightAfterTheCounterWentOutIsWritten)
{
    const Model& model = GetParam();
    ScriptedDevice& device = connect(model);
    const uint32_t n = counterOf(model);
    const mvp::ParameterBase& last = *list(model).back();
    const auto a = put(model.mvuid, "/adjustment", adjustment(model, n + 1, ""));
    // The step that sends the counter leaves it in the mirror; the adjustment's last step is the next.
    ASSERT_TRUE(net.runUntil([&] { return counterOf(model) == n + 1; }));
    ASSERT_FALSE(a->isDone()) << "the adjustment has not left those in flight yet";

    const auto b = put(model.mvuid, "/adjustment", adjustment(model, n + 2, "\"" + last.getName() + "\":3.5"));
    ASSERT_TRUE(runUntilDone({a.get(), b.get()}));
    EXPECT_EQ(answerData(*a)["adjustmentCounter"].GetUint(), n + 1);
    EXPECT_EQ(b->getStatus(), 200);
    EXPECT_EQ(answerData(*b)["adjustmentCounter"].GetUint(), n + 2);
    EXPECT_EQ(writesSeen(device, kCounterId), (std::vector<Bytes>{le32(n + 1), le32(n + 2)}));
    EXPECT_EQ(device.values[last.getId()], floatBytes(3.5f));
    EXPECT_EQ(counterOf(model), n + 2);
}

INSTANTIATE_TEST_SUITE_P(Models, AdjustmentOutcome,
                         testing::Values(Model{"Kd28", kScale}, Model{"Kd60", kd60Mvuid(3)}),
                         [](const testing::TestParamInfo<Model>& info) { return info.param.name; });

// How the first request's write fails: once (a transient error), or every time the device is sent its
// value (the device refuses it).
enum class Failure { once, refused };

std::string failureName(Failure failure) { return failure == Failure::once ? "Once" : "Refused"; }

void PrintTo(Failure failure, std::ostream* os) { *os << failureName(failure); }

class CarriedValue : public WriteOutcomeTest, public testing::WithParamInterface<std::tuple<Model, Failure>> {};

// A sensitivity-factor PUT (by rights) of 9.0 is still queued when a valid signed adjustment comes that
// leaves the factor out. The factor's write fails: its answer shows the error, and the adjustment
// writes the factor the scale holds, is counted and answers with that factor.
TEST_P(CarriedValue, AnAdjustmentNeverWritesTheValueOfARequestAheadThatFailed)
{
    const auto& [model, failure] = GetParam();
    ScriptedDevice& device = connect(model);
    grant(model.mvuid, R"({"sensitivity":true})");
    mvp::Parameter<float>& factor = factorOf(model);
    const Bytes old = floatBytes(kOld);
    const Bytes refused = floatBytes(9.0f);
    device.values[factor.getId()] = old;
    factor.setRaw(old.data(), 4);  // as a read of the list left it
    if (failure == Failure::once) {
        device.errors[factor.getId()] = 10;
    } else {
        device.refusedWrites[{factor.getId(), refused}] = 10;
    }
    const uint32_t n = counterOf(model);
    const mvp::ParameterBase& last = *list(model).back();

    const auto first = put(model.mvuid, "/adjustment/sensitivity-factor", R"({"sensitivityFactor":9.0})");
    const auto second = put(model.mvuid, "/adjustment", adjustment(model, n + 1, "\"" + last.getName() + "\":3.5"));
    if (failure == Failure::once) {
        ASSERT_TRUE(net.runUntil([&] { return !writesSeen(device, factor.getId()).empty(); }));
        device.errors.clear();
    }
    ASSERT_TRUE(runUntilDone({first.get(), second.get()}));

    EXPECT_EQ(first->getStatus(), 500);
    EXPECT_EQ(first->getContent(), "{\"mvuid\":\"" + formatMvuid(model.mvuid) + "\",\"error\":10}");
    EXPECT_EQ(second->getStatus(), 200);
    const rapidjson::Document data = answerData(*second);
    ASSERT_TRUE(data.IsObject());
    EXPECT_FALSE(data.HasMember("error"));
    EXPECT_EQ(data["adjustmentCounter"].GetUint(), n + 1);
    EXPECT_EQ(data["sensitivityFactor"].GetDouble(), kOld);
    EXPECT_EQ(writesSeen(device, factor.getId()), (std::vector<Bytes>{refused, old}))
        << "the first one's own write, then the adjustment's with the factor the scale holds";
    EXPECT_EQ(device.values[factor.getId()], old);
    EXPECT_EQ(device.values[last.getId()], floatBytes(3.5f));
    EXPECT_EQ(device.values[kCounterId], le32(n + 1));
    EXPECT_EQ(counterOf(model), n + 1);
    EXPECT_TRUE(device.seenFor(kResetId).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ModelsAndFailures, CarriedValue,
    testing::Combine(testing::Values(Model{"Kd28", kScale}, Model{"Kd60", kd60Mvuid(3)}),
                     testing::Values(Failure::once, Failure::refused)),
    [](const testing::TestParamInfo<std::tuple<Model, Failure>>& info) {
        return std::string(std::get<0>(info.param).name) + failureName(std::get<1>(info.param));
    });

// A single-setting route of a model: its sub-path, the right it needs, a body, the id it writes and the
// member its answer shows with the value the body asks for.
struct SettingRoute {
    const char* name;
    Model model;
    const char* sub;
    const char* right;
    const char* body;
    uint32_t id;
    const char* member;
    double value;
};

void PrintTo(const SettingRoute& route, std::ostream* os) { *os << route.name; }

class SettingOutcome : public WriteOutcomeTest, public testing::WithParamInterface<SettingRoute> {};

// Every single-setting PUT answers for its own write: when the write fails, with the error (status 500)
// and never with the value it asked for; when it goes through, with that value.
TEST_P(SettingOutcome, ASettingPutAnswersForItsOwnWrite)
{
    const SettingRoute& route = GetParam();
    ScriptedDevice& device = connect(route.model);
    grant(route.model.mvuid, std::string("{\"") + route.right + "\":true}");

    device.errors[route.id] = 10;
    const auto failed = put(route.model.mvuid, route.sub, route.body);
    ASSERT_TRUE(net.runUntil([&] { return failed->isDone(); }));
    ASSERT_FALSE(writesSeen(device, route.id).empty());
    EXPECT_EQ(failed->getStatus(), 500);
    EXPECT_EQ(failed->getContent(), "{\"mvuid\":\"" + formatMvuid(route.model.mvuid) + "\",\"error\":10}");

    device.errors.clear();
    const auto written = put(route.model.mvuid, route.sub, route.body);
    ASSERT_TRUE(net.runUntil([&] { return written->isDone(); }));
    EXPECT_EQ(written->getStatus(), 200);
    rapidjson::Document answer;
    answer.Parse(written->getContent().c_str());
    ASSERT_TRUE(answer.IsObject()) << written->getContent();
    EXPECT_FALSE(answer.HasMember("error"));
    const rapidjson::Value& shown = answer[route.member];
    EXPECT_EQ(shown.IsBool() ? (shown.GetBool() ? 1.0 : 0.0) : shown.GetDouble(), route.value);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SettingOutcome,
    testing::Values(
        SettingRoute{"Kd28SensitivityFactor", {"Kd28", kScale}, "/adjustment/sensitivity-factor", "sensitivity",
                     R"({"sensitivityFactor":2.5})", 0x15000003, "sensitivityFactor", 2.5},
        SettingRoute{"Kd28Division", {"Kd28", kScale}, "/adjustment/division", "division", R"({"division":20})",
                     0x16000002, "division", 20},
        SettingRoute{"Kd28Unit", {"Kd28", kScale}, "/adjustment/unit", "unit", R"({"imperialUnits":true})",
                     0x16000000, "imperialUnits", 1},
        SettingRoute{"Kd28Capacity", {"Kd28", kScale}, "/adjustment/capacity", "capacity", R"({"capacity":5000})",
                     0x16000001, "capacity", 5000},
        SettingRoute{"Kd60SensitivityFactor", {"Kd60", kd60Mvuid(3)}, "/adjustment/sensitivity-factor",
                     "sensitivity", R"({"sensitivityFactor":2.5})", 0x15000005, "sensitivityFactor", 2.5},
        SettingRoute{"Kd60Division", {"Kd60", kd60Mvuid(3)}, "/adjustment/division", "division",
                     R"({"division":20})", 0x14000000, "division", 20}),
    [](const testing::TestParamInfo<SettingRoute>& info) { return info.param.name; });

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

// A route that writes the radio channel, and the request of the first PUT's work during which a
// second PUT comes (seen by the device after the first one's write of the channel).
struct ChannelRoute {
    const char* name;
    const char* sub;
    SeenRequest mark;
};

void PrintTo(const ChannelRoute& route, std::ostream* os) { *os << route.name; }

// Whether the device has seen a request like `mark` (its data not compared) after the write of `bytes`
// to `id`.
bool seenAfterWrite(const ScriptedDevice& device, uint32_t id, const Bytes& bytes, const SeenRequest& mark)
{
    bool written = false;
    for (const SeenRequest& request : device.seen) {
        if (written && request.write == mark.write && request.id == mark.id) {
            return true;
        }
        written = written || (request.write && request.id == id && request.data == bytes);
    }
    return false;
}

template <typename Param>
class ChannelAnswer : public InterfaceOutcome, public testing::WithParamInterface<Param> {
protected:
    // Whether the resource would answer now (an interface past the hold after the program's start).
    static bool answered(MvRessource& resource)
    {
        if (const auto* interface = dynamic_cast<InterfaceRessource*>(&resource)) {
            return interface->isDoneAt(InterfaceRessource::startStamp() + InterfaceRessource::kStartHoldMicros);
        }
        return resource.isDone();
    }

    bool runUntilAnswered(MvRessource& resource)
    {
        return net.runUntil([&] { return answered(resource); });
    }

    // The answer's "radioChannel"; the rest of it is checked to be the device's (radio on, network 1,
    // the interface's bit rate).
    static uint32_t channelShown(MvRessource& resource)
    {
        const std::string content = resource.getContent();
        const rapidjson::Document answer = parse(content);
        if (!answer.IsObject() || !answer.HasMember("radioChannel")) {
            ADD_FAILURE() << content;
            return 0;
        }
        EXPECT_TRUE(answer["radioOn"].GetBool()) << content;
        EXPECT_EQ(answer["radioNetworkId"].GetUint(), 1u) << content;
        if (answer.HasMember("canBitrate")) {
            EXPECT_EQ(answer["canBitrate"].GetUint(), 500000u) << content;
        }
        return answer["radioChannel"].GetUint();
    }
};

using ChannelOutcome = ChannelAnswer<std::tuple<ChannelRoute, bool>>;

// PUT A sets channel 20; PUT B asks 30 while A's work runs, and the device refuses 30 or takes it. A
// answers once its own work is through, B's 30 still waiting to be written: A shows its 20, then and
// after B is through. B shows what its own write left: the device's 20, or its 30.
TEST_P(ChannelOutcome, APutAnswersWithItsOwnChannelWhileAnotherWaitsBehindIt)
{
    const auto& [route, refused] = GetParam();
    ScriptedDevice& device = connectInterface();
    if (refused) {
        device.refusedWrites[{RADIO_CHANNEL, le32(30)}] = 10;
    }
    const auto a = put(kInterface, route.sub, R"({"radioChannel":20})");
    ASSERT_TRUE(net.runUntil([&] { return seenAfterWrite(device, RADIO_CHANNEL, le32(20), route.mark); }));
    ASSERT_FALSE(answered(*a));
    const auto b = put(kInterface, route.sub, R"({"radioChannel":30})");
    ASSERT_TRUE(runUntilAnswered(*a));
    ASSERT_FALSE(answered(*b));
    ASSERT_EQ(net.proxy(device)->getHeldWrites().wanted(net.proxy(device)->radio.radioChannel), 30u)
        << "B still waits to write its channel";
    EXPECT_EQ(channelShown(*a), 20u);

    ASSERT_TRUE(runUntilAnswered(*b));
    const uint32_t held = refused ? 20 : 30;
    EXPECT_EQ(device.values[RADIO_CHANNEL], le32(held));
    EXPECT_EQ(writesSeen(device, RADIO_CHANNEL), (std::vector<Bytes>{le32(20), le32(30)}));
    EXPECT_EQ(channelShown(*a), 20u) << "still its own";
    EXPECT_EQ(channelShown(*b), held);
}

INSTANTIATE_TEST_SUITE_P(
    RoutesAndRefusals, ChannelOutcome,
    testing::Combine(
        testing::Values(ChannelRoute{"InterfaceEarlyInTheReadBack", "/interface", {false, RADIO_PLUGGED, {}}},
                        ChannelRoute{"InterfaceLateInTheReadBack", "/interface", {false, RADIO_CHANNEL, {}}},
                        ChannelRoute{"RadioGroupEarlyInTheReadBack", "/radio/status", {false, RADIO_PLUGGED, {}}},
                        ChannelRoute{"RadioGroupLateInTheReadBack", "/radio/status", {false, RADIO_CHANNEL, {}}},
                        ChannelRoute{"ConfigurationWhileItsBatchIsWritten", "/radio/configuration",
                                     {true, RADIO_POWER_LEVEL, {}}}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<ChannelRoute, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Refused" : "Taken");
    });

using LoneChannelOutcome = ChannelAnswer<std::tuple<const char*, bool>>;

// A PUT alone answers as before: with its channel once the device took it, with the device's when the
// device refused it.
TEST_P(LoneChannelOutcome, APutAloneAnswersWhatItsWriteLeft)
{
    const auto& [sub, refused] = GetParam();
    ScriptedDevice& device = connectInterface();
    if (refused) {
        device.refusedWrites[{RADIO_CHANNEL, le32(20)}] = 10;
    }
    const auto a = put(kInterface, sub, R"({"radioChannel":20})");
    ASSERT_TRUE(runUntilAnswered(*a));
    const uint32_t held = refused ? 12 : 20;
    EXPECT_EQ(device.values[RADIO_CHANNEL], le32(held));
    EXPECT_EQ(channelShown(*a), held);
}

INSTANTIATE_TEST_SUITE_P(RoutesAndRefusals, LoneChannelOutcome,
                         testing::Combine(testing::Values("/interface", "/radio/status", "/radio/configuration"),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             std::string name = std::get<0>(info.param);
                             std::erase(name, '/');
                             return name + (std::get<1>(info.param) ? "Refused" : "Taken");
                         });

class CarriedRadioValue : public InterfaceOutcome, public testing::WithParamInterface<Failure> {};

// A radio-group PUT of channel 30 is still queued when a configuration PUT comes that leaves the channel
// out. The channel's write fails: the configuration batch writes the channel the device holds, and
// neither answer shows 30.
TEST_P(CarriedRadioValue, AConfigurationPutNeverWritesTheChannelOfARequestAheadThatFailed)
{
    ScriptedDevice& device = connectInterface();
    const Bytes refused = le32(30);
    if (GetParam() == Failure::once) {
        device.errors[RADIO_CHANNEL] = 10;
    } else {
        device.refusedWrites[{RADIO_CHANNEL, refused}] = 10;
    }
    const auto group = put(kInterface, "/radio/status", R"({"radioChannel":30})");
    const auto configuration = put(kInterface, "/radio/configuration", R"({"radioPowerLevel":3})");
    if (GetParam() == Failure::once) {
        ASSERT_TRUE(net.runUntil([&] { return !writesSeen(device, RADIO_CHANNEL).empty(); }));
        device.errors.clear();
    }
    ASSERT_TRUE(net.runUntil([&] { return group->isDone() && configuration->isDone(); }));

    EXPECT_EQ(writesSeen(device, RADIO_CHANNEL), (std::vector<Bytes>{refused, le32(12)}));
    EXPECT_EQ(device.values[RADIO_CHANNEL], le32(12));
    EXPECT_EQ(device.values[RADIO_POWER_LEVEL], le32(3));
    EXPECT_EQ(parse(group->getContent())["radioChannel"].GetUint(), 12u) << group->getContent();
    const rapidjson::Document answer = parse(configuration->getContent());
    EXPECT_EQ(answer["radioChannel"].GetUint(), 12u);
    EXPECT_EQ(answer["radioPowerLevel"].GetUint(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Failures, CarriedRadioValue, testing::Values(Failure::once, Failure::refused),
                         [](const testing::TestParamInfo<Failure>& info) { return failureName(info.param); });

}  // namespace
