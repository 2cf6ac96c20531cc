// Emulations on their worker threads against a real master engine behind a real TCP server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulation/mvp_device_emulation.h"
#include "emulation/pc_interface_emulation.h"
#include "emulation_network.h"

namespace {

using emulation_test::freePort;
using emulation_test::Master;
using emulation_test::waitUntil;

constexpr uint32_t kKd28Mvuid = 0xC8010005;  // 200-001-5
constexpr uint32_t kPcMvuid = 0x64010003;    // 100-001-3

constexpr uint32_t kUnknownId = 0x00000001;
constexpr uint32_t kStackVersion = 0x00000002;
constexpr uint32_t kMulticastGroups = 0x00000006;
constexpr uint32_t kXbeeChannel = 0x02000001;

// Exposes what the tests look at; values are read under the emulation's lock.
class ObservedEmulation final : public MvpDeviceEmulation {
public:
    using MvpDeviceEmulation::MvpDeviceEmulation;
    ~ObservedEmulation() override { stop(); }

    bool isConnected() const
    {
        const auto lock = lockValues();
        return socketClient.isConnected();
    }
    uint32_t channel() const
    {
        const auto lock = lockValues();
        return xbeeChannel.value;
    }
    uint16_t groupMask() const
    {
        const auto lock = lockValues();
        return engine.groupMembershipMask;
    }
};

std::vector<uint8_t> valueOf(const MvpResponseInfo& answer)
{
    return {answer.data, answer.data + answer.length};
}

class EmulationNetworkTest : public testing::Test {
protected:
    void SetUp() override
    {
        kd28 = makeEmulation<ObservedEmulation>(kKd28Mvuid, master.port);
        pc = makeEmulation<PcInterfaceEmulation>(kPcMvuid, master.port);
        ASSERT_TRUE(master.turnUntil([&] { return master.isConnected(kKd28Mvuid) && master.isConnected(kPcMvuid); }))
            << "the emulations never joined";
        const auto lock = pc->lockValues();
        pc->hardwareVersion.value = 0x01000002;
        pc->firmwareVersion.value = 0x02030004;
    }

    Master master{freePort()};
    EmulationPtr<ObservedEmulation> kd28;
    EmulationPtr<PcInterfaceEmulation> pc;
};

TEST_F(EmulationNetworkTest, ReadsAreAnsweredFromTheParametersOrWithCode10)
{
    struct Case {
        uint32_t mvuid;
        uint32_t id;
        uint32_t error;
        std::vector<uint8_t> value;
    };
    const std::vector<Case> cases = {
        {kKd28Mvuid, kStackVersion, 0, {0x00, 0x00, 0x05, 0x01}},
        {kKd28Mvuid, kXbeeChannel, 0, {15, 0, 0, 0}},
        {kKd28Mvuid, kMulticastGroups, 0, {0, 0}},
        {kKd28Mvuid, kUnknownId, 10, {}},
        {kKd28Mvuid, 0x0A000002, 10, {}},  // the versions belong to the PC interface only
        {kPcMvuid, 0x0A000002, 0, {0x02, 0x00, 0x00, 0x01}},
        {kPcMvuid, 0x0A000003, 0, {0x04, 0x00, 0x03, 0x02}},
        {kPcMvuid, kStackVersion, 0, {0x00, 0x00, 0x05, 0x01}},
        {kPcMvuid, 0x0A000004, 10, {}},
        {kPcMvuid, 0x0A000005, 10, {}},
        {kPcMvuid, 0x0A000006, 10, {}},
        {kPcMvuid, kUnknownId, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mvuid << " id " << c.id);
        const std::optional<MvpResponseInfo> answer = master.read(c.mvuid, 0, c.id);
        ASSERT_TRUE(answer.has_value()) << "no answer";
        EXPECT_EQ(answer->responderMvuid, c.mvuid);
        EXPECT_EQ(answer->error, c.error);
        EXPECT_EQ(valueOf(*answer), c.value);
    }
}

TEST_F(EmulationNetworkTest, AWriteOfTheWrongLengthIsRefusedWithCode10AndChangesNothing)
{
    testing::internal::CaptureStdout();
    const std::optional<MvpResponseInfo> answer = master.write(kKd28Mvuid, kXbeeChannel, {11, 0});
    const std::string output = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error, 10u);
    EXPECT_EQ(output.rfind("Length missmatch: (expected: 4/ received: 2)", 0), 0u) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
    EXPECT_EQ(kd28->channel(), 15u);

    const std::optional<MvpResponseInfo> unknown = master.write(kKd28Mvuid, kUnknownId, {1, 2, 3, 4});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->error, 10u);

    const std::optional<MvpResponseInfo> accepted = master.write(kKd28Mvuid, kXbeeChannel, {11, 0, 0, 0});
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->error, 0u);
    EXPECT_EQ(kd28->channel(), 11u);
}

TEST_F(EmulationNetworkTest, MulticastGroupsMakeTheNodeAnswerRequestsToThoseGroups)
{
    // In no group yet: nobody answers.
    const std::optional<MvpResponseInfo> before = master.read(0, 1, kStackVersion, 300);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->error, MVP_TIMEOUT);

    const std::optional<MvpResponseInfo> written = master.write(kKd28Mvuid, kMulticastGroups, {0x05, 0x00});
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->error, 0u);
    // The answer left within the pass that took the value, and that pass ended with the copy.
    EXPECT_EQ(kd28->groupMask(), 0x0005);

    for (const uint8_t group : {1, 3}) {
        SCOPED_TRACE(static_cast<int>(group));
        const std::optional<MvpResponseInfo> answer = master.read(0, group, kStackVersion);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->error, 0u);
        EXPECT_EQ(answer->responderMvuid, kKd28Mvuid);
        EXPECT_EQ(valueOf(*answer), (std::vector<uint8_t>{0x00, 0x00, 0x05, 0x01}));
    }
    // Nobody is in group 2: the request runs out of time.
    const std::optional<MvpResponseInfo> none = master.read(0, 2, kStackVersion, 300);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->error, MVP_TIMEOUT);
}

TEST_F(EmulationNetworkTest, UnsolicitedValuesChangeNothingAndGetNoAnswer)
{
    const std::optional<MvpResponseInfo> outcome = master.sendData(kKd28Mvuid, kXbeeChannel, {9, 0, 0, 0}, 300);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, MVP_TIMEOUT);
    EXPECT_EQ(kd28->channel(), 15u);
}

TEST_F(EmulationNetworkTest, EmulationsJoinAgainAfterTheServerSocketRestarts)
{
    master.stop();
    ASSERT_TRUE(waitUntil([&] { return !kd28->isConnected(); })) << "the lost connection never showed";

    master.start();
    ASSERT_TRUE(master.turnUntil([&] { return master.isConnected(kKd28Mvuid) && master.isConnected(kPcMvuid); }))
        << "the emulations never joined the restarted server";
    EXPECT_TRUE(kd28->isConnected());
    const std::optional<MvpResponseInfo> answer = master.read(kKd28Mvuid, 0, kStackVersion);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error, 0u);
}

}  // namespace
