// A device that restarts while its proxy is kept: given its old address again, or moved by the master
// to a lower free one, it is the same device to the server, and its proxy runs the whole set-up again.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_network.h"
#include "devices/kd28.h"
#include "devices/kd60.h"
#include "protocol/morvik_com.h"
#include "protocol/time.h"
#include "support/test_support.h"

namespace {

using namespace device_test;

constexpr uint32_t SYNC_TIME = 0x0A000005;  // the supervisor's group reads come and go on their own clock

// What the device answers to the reads of its proxy's set-up.
void fillKd28(ScriptedDevice& device)
{
    device.values[0x0F000000] = le32(1);           // adjustment counter
    device.values[0x0F000001] = {0x34, 0x12};      // checksum
    device.values[0x16000000] = {0};               // unit
    device.values[0x16000001] = le32(10000);       // capacity
    device.values[0x16000002] = {50};              // division
    device.values[0x0B000000] = le32(0x01000000);  // firmware versions, hardware version
    device.values[0x0B000001] = le32(0x01010010);
    device.values[0x0B000002] = le32(0x01000001);
    device.values[0x0A000005] = {77};              // state of charge
    device.values[0x29000005] = {1};               // zero indication: ready
}

void fillKd60(ScriptedDevice& device)
{
    device.values[0x0F000000] = le32(7);           // adjustment counter
    device.values[0x0F000001] = {0xEF, 0xBE};      // checksum
    device.values[0x14000000] = le32(20);          // division
    device.values[0x0B000000] = le32(0x01020003);  // firmware, hardware version
    device.values[0x0B000001] = le32(0x02000000);
    device.values[0x14000001] = {3};               // tubes
    device.values[0x0A000003] = {1};               // operational
    device.engine.groupMembershipMask = 1;
}

void fillPm75(ScriptedDevice& device)
{
    device.values[0x0E000000] = {1, 2, 3, 4, 0, 0, 0, 0};  // UTC time
}

struct ModelCase {
    const char* name;
    uint32_t mvuid;
    std::function<void(ScriptedDevice&)> fill;
    // The proxy has worked through its set-up.
    std::function<bool(MvpDevice&)> setUp;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

bool queueEmpty(MvpDevice& proxy) { return proxy.getRequests().empty(); }

const ModelCase kModels[] = {
    {"PcInterface", 0x64010003, [](ScriptedDevice&) {}, queueEmpty},
    {"Pm75", 0x50010003, fillPm75, queueEmpty},
    {"Kd28", 0xC8010003, fillKd28,
     [](MvpDevice& proxy) {
         return queueEmpty(proxy) && dynamic_cast<Kd28&>(proxy).getState() == Kd28::State::WAIT_FOR_DATA;
     }},
    {"Kd60", 0xC9010003, fillKd60,
     [](MvpDevice& proxy) { return queueEmpty(proxy) && dynamic_cast<Kd60&>(proxy).getState() == Kd60::READY; }},
};

// What the device saw of its proxy, without the supervisor's clock reads.
std::vector<SeenRequest> setUpRequests(const ScriptedDevice& device)
{
    std::vector<SeenRequest> requests;
    for (SeenRequest request : device.seen) {
        if (request.id != SYNC_TIME) {
            request.data.clear();  // written times differ from one set-up to the next
            requests.push_back(request);
        }
    }
    return requests;
}

class RestartedDevice : public testing::TestWithParam<std::tuple<ModelCase, bool>> {};

TEST_P(RestartedDevice, KeepsItsProxyWhichRunsTheWholeSetUpAgain)
{
    const auto& [model, moved] = GetParam();
    const test_support::CoutCapture lines;
    SimulatedNetwork network;
    // A device at address 2 that leaves makes room for the restarted one to move down to.
    ScriptedDevice leaving(0x64010002);
    fillPcInterfaceValues(leaving);
    if (moved) {
        ASSERT_TRUE(network.connect(leaving));
    }
    ScriptedDevice device(model.mvuid);
    fillPcInterfaceValues(device);
    model.fill(device);
    network.link(device);
    ASSERT_TRUE(network.runUntil([&] { return network.proxy(device) != nullptr && model.setUp(*network.proxy(device)); }));
    MvpDevice* proxy = network.proxy(device);
    const uint8_t address = device.engine.getOwnAddress();
    const std::vector<SeenRequest> firstSetUp = setUpRequests(device);
    if (moved) {
        network.muteAfterNextConfirmation(leaving);
        ASSERT_TRUE(network.runUntil([&] { return network.proxy(leaving) == nullptr; }));
    }

    // The restart: no address and an empty table; it asks while the master still holds its entry.
    device.engine.setState(MVP_STATE_NO_ADDRESS);
    device.seen.clear();
    ASSERT_TRUE(network.runUntil([&] { return device.engine.getState() == MVP_STATE_ADDRESS_HELD; }));
    EXPECT_EQ(device.engine.getOwnAddress(), moved ? 2 : address);
    ASSERT_TRUE(network.runUntil([&] {
        return setUpRequests(device).size() >= firstSetUp.size() && model.setUp(*network.proxy(device));
    }));

    EXPECT_EQ(network.proxy(device), proxy) << "the same device keeps its proxy";
    EXPECT_EQ(setUpRequests(device), firstSetUp) << "the whole set-up once more";
    const std::string text = lines.text();
    const std::string mvuid = proxy->getMvuidText();
    EXPECT_EQ(text.find("Disconnected (MVUID: " + mvuid + ")"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Models, RestartedDevice, testing::Combine(testing::ValuesIn(kModels), testing::Bool()),
                         [](const testing::TestParamInfo<RestartedDevice::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "MovedDown" : "AtItsOwnAddress");
                         });

// A device that restarts and comes back through another link (another port of the stack): it asks for an
// address there and is set up again. What went out on that port before it came (its own address
// assignment among it) never reaches it: a link sends what it is given, to whoever is on it then.
TEST(RestartedDeviceOnAnotherPort, IsSetUpAgainThere)
{
    const test_support::CoutCapture lines;
    SimulatedNetwork network;
    ScriptedDevice device(0x64010003);
    fillPcInterfaceValues(device);
    ASSERT_TRUE(network.connect(device));
    const std::vector<SeenRequest> firstSetUp = setUpRequests(device);

    device.engine.setState(MVP_STATE_NO_ADDRESS);
    network.moveToPort(device, 5);
    device.seen.clear();
    ASSERT_TRUE(network.runUntil([&] {
        return setUpRequests(device).size() >= firstSetUp.size() && queueEmpty(*network.proxy(device));
    }));
    EXPECT_EQ(setUpRequests(device), firstSetUp) << "the whole set-up once more";
    EXPECT_EQ(network.portOf(device), 5);
}

}  // namespace

namespace {

// A device that restarts while a request to it is in flight: the request is sent again at once and the
// set-up follows it, within a second; the times it writes are taken as they go out, and it runs once.
struct InFlightCase {
    const ModelCase& model;
    uint32_t timeId;      // the time value the set-up writes
    uint32_t setUpEndId;  // the set-up's last write
};

class RestartWithARequestInFlight : public testing::TestWithParam<InFlightCase> {};

TEST_P(RestartWithARequestInFlight, SetsUpAtOnceWithFreshTimesAndOnce)
{
    const InFlightCase& c = GetParam();
    const test_support::CoutCapture lines;
    SimulatedNetwork network;
    ScriptedDevice device(c.model.mvuid);
    fillPcInterfaceValues(device);
    c.model.fill(device);
    network.link(device);
    ASSERT_TRUE(network.runUntil([&] { return network.proxy(device) != nullptr && c.model.setUp(*network.proxy(device)); }));
    MvpDevice* proxy = network.proxy(device);

    device.seen.clear();
    device.unanswered[STACK_VERSION] = 1;
    proxy->queueRead(proxy->stackVersion);
    ASSERT_TRUE(network.runUntil([&] { return device.seenFor(STACK_VERSION).size() == 1; }));
    device.seen.clear();

    const uint64_t restartedAtMs = nowMillis();
    device.engine.setState(MVP_STATE_NO_ADDRESS);
    ASSERT_TRUE(network.runUntil([&] { return device.engine.getState() == MVP_STATE_ADDRESS_HELD; }));
    const uint32_t addressedAt = network.now;
    ASSERT_TRUE(network.runUntil([&] { return !device.seenFor(c.setUpEndId).empty(); }));
    EXPECT_LE(network.now - addressedAt, 1000u) << "set up within a second";
    network.runFor(10 * MvpDevice::ANSWER_TIMEOUT_MS);

    const auto writesOf = [&device](uint32_t id) {
        std::vector<SeenRequest> writes = device.seenFor(id);
        std::erase_if(writes, [](const SeenRequest& request) { return !request.write; });
        return writes;
    };
    const std::vector<SeenRequest> times = writesOf(c.timeId);
    ASSERT_EQ(times.size(), 1u) << "one set-up";
    EXPECT_EQ(writesOf(c.setUpEndId).size(), 1u) << "one set-up";
    uint64_t written = 0;
    for (size_t i = 0; i < times[0].data.size() && i < 8; ++i) {
        written |= uint64_t{times[0].data[i]} << (8 * i);
    }
    // The PM 75 takes seconds; the KD 28 the low 32 bits of the milliseconds.
    const bool seconds = c.timeId == 0x0E000000;
    const uint64_t end = nowMillis();
    const int64_t sinceRestart = seconds ? static_cast<int64_t>(written * 1000) - static_cast<int64_t>(restartedAtMs / 1000 * 1000)
                                         : static_cast<int32_t>(static_cast<uint32_t>(written) - static_cast<uint32_t>(restartedAtMs));
    EXPECT_GE(sinceRestart, 0) << "taken after the restart";
    EXPECT_LE(sinceRestart, static_cast<int64_t>(end - restartedAtMs));
}

INSTANTIATE_TEST_SUITE_P(Models, RestartWithARequestInFlight,
                         testing::Values(InFlightCase{kModels[1], 0x0E000000, 0x0E000000},
                                         InFlightCase{kModels[2], 0x0C000003, 0x0C000000}),
                         [](const testing::TestParamInfo<InFlightCase>& info) { return std::string(info.param.model.name); });

}  // namespace
