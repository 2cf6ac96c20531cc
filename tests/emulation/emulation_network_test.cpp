// Emulations on their worker threads against a real master engine behind a real TCP server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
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

// No parameter has this id in either emulation, so reads and writes of it are answered with code
// 10.
constexpr uint32_t kUnknownId = 0x00000001;
constexpr uint32_t kStackVersion = 0x00000002;
constexpr uint32_t kMulticastGroups = 0x00000006;
constexpr uint32_t kXbeeChannel = 0x02000001;

// Exposes what the tests look at; values are read under the emulation's lock.
class ObservedEmulation final : public MvpDeviceEmulation {
public:
    using MvpDeviceEmulation::MvpDeviceEmulation;
    // The worker stops before this class's part of the object goes.
    ~ObservedEmulation() override { stop(); }

    bool isConnected() const { return isLinked(); }
    uint32_t channel() const
    {
        // The worker thread changes values inside its passes, so the test thread reads them under
        // the same lock.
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
    // Copies exactly length bytes of the answer.
    return {answer.data, answer.data + answer.length};
}

class EmulationNetworkTest : public testing::Test {
protected:
    void SetUp() override
    {
        kd28 = makeEmulation<ObservedEmulation>(kKd28Mvuid, master.port);
        pc = makeEmulation<PcInterfaceEmulation>(kPcMvuid, master.port);
        // Both emulations must have connected before any test talks to them.
        ASSERT_TRUE(master.turnUntil([&] { return master.isConnected(kKd28Mvuid) && master.isConnected(kPcMvuid); }))
            << "the emulations never joined";
        // The worker may be mid-pass, so the versions are set under the lock, which is released as
        // SetUp returns.
        const auto lock = pc->lockValues();
        pc->hardwareVersion.value = 0x01000002;
        pc->firmwareVersion.value = 0x02030004;
    }

    // Declared first, so it is destroyed after both emulations have stopped.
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
    // Values come back low byte first: hardware version 0x01000002 is read as {0x02, 0x00, 0x00,
    // 0x01}.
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
        // Addressed by mvuid, with target group 0.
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
    // Two bytes for a four-byte parameter.
    const std::optional<MvpResponseInfo> answer = master.write(kKd28Mvuid, kXbeeChannel, {11, 0});
    const std::string output = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error, 10u);
    // rfind from position 0 returns 0 only when the output starts with this text.
    EXPECT_EQ(output.rfind("Length missmatch: (expected: 4/ received: 2)", 0), 0u) << output;
    // The only newline is the last character, so exactly one line was printed.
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
    // A request nobody answers still ends with an outcome, with MVP_TIMEOUT as its error.
    EXPECT_EQ(before->error, MVP_TIMEOUT);

    // The mask 0x0005 is sent low byte first. Its bits 0 and 2 stand for groups 1 and 3, as the
    // reads below show.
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
    // The outcome comes only as a timeout, because the emulation never answers unsolicited data.
    const std::optional<MvpResponseInfo> outcome = master.sendData(kKd28Mvuid, kXbeeChannel, {9, 0, 0, 0}, 300);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, MVP_TIMEOUT);
    EXPECT_EQ(kd28->channel(), 15u);
}

TEST_F(EmulationNetworkTest, EmulationsJoinAgainAfterTheServerSocketRestarts)
{
    // The server and its engine go, closing every connection.
    master.stop();
    ASSERT_TRUE(waitUntil([&] { return !kd28->isConnected(); })) << "the lost connection never showed";

    // A new engine and server start on the same port.
    master.start();
    ASSERT_TRUE(master.turnUntil([&] { return master.isConnected(kKd28Mvuid) && master.isConnected(kPcMvuid); }))
        << "the emulations never joined the restarted server";
    EXPECT_TRUE(kd28->isConnected());
    const std::optional<MvpResponseInfo> answer = master.read(kKd28Mvuid, 0, kStackVersion);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error, 0u);
}


// Counts its passes, so that a test can see how often an idle worker wakes.
class PassCountingEmulation final : public MvpDeviceEmulation {
public:
    using MvpDeviceEmulation::MvpDeviceEmulation;
    ~PassCountingEmulation() override { stop(); }
    void process() override
    {
        ++passes;
        MvpDeviceEmulation::process();
    }
    std::atomic<int> passes{0};
};

TEST(EmulationIdleTest, AnIdleEmulationWakesOnlyWhenItHasWorkDue)
{
    Master master{freePort()};
    auto emulation = makeEmulation<PassCountingEmulation>(kPcMvuid, master.port);
    // Counting starts only once the connection is made.
    ASSERT_TRUE(master.turnUntil([&] { return master.isConnected(kPcMvuid); }));
    const int before = emulation->passes.load();
    // Two seconds of a settled network: an announce and a confirmation per round (1.25 s).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    master.turnUntil([&] { return std::chrono::steady_clock::now() > end; });
    // A worker that woke every millisecond would have made about 2000 passes.
    EXPECT_LT(emulation->passes.load() - before, 100);
    EXPECT_TRUE(master.isConnected(kPcMvuid));
}

// A listener whose queue is full: the system completes no further handshake, so a connect to it
// stays under way.
class FullListener {
public:
    FullListener()
    {
        // SOCK_CLOEXEC keeps the socket out of any process this test binary executes.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The backlog of 0 asks for the shortest queue the system allows.
        listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 0) == 0;
        // Four connects use up that queue, so later connects to this port stay pending.
        for (int i = 0; listening && i < 4; ++i) {
            fillers.push_back(std::make_unique<PendingConnect>(HostAddresses("127.0.0.1", port)));
        }
    }
    ~FullListener()
    {
        // Only the listening socket is closed here. The filler connects go with their member
        // afterwards.
        if (fd >= 0) ::close(fd);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    // Initialized before the constructor body runs, so the bind uses this port.
    const uint16_t port = freePort();
    int fd = -1;
    bool listening = false;

private:
    std::vector<std::unique_ptr<PendingConnect>> fillers;
};

TEST(EmulationStopTest, RemovingEmulationsNeverWaitsForTheirConnects)
{
    FullListener full;
    ASSERT_TRUE(full.listening);
    EmulationList list;
    for (uint32_t serial = 1; serial <= 20; ++serial) {
        // Twenty PC interfaces, each with its own serial in the low bits, all connecting to the
        // full listener.
        list.push_back(makeEmulation<PcInterfaceEmulation>(0x64010000 | serial, full.port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // their connects are under way

    const auto started = std::chrono::steady_clock::now();
    // The predicate accepts every emulation, so all of them are stopped and deleted.
    removeEmulations(list, [](const MvpDeviceEmulation&) { return true; });
    // A worker blocked in connect() would hold its join for the system's retransmissions (seconds
    // each, one emulation after the other).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Every emulation was removed from the list.
    EXPECT_TRUE(list.empty());
}

}  // namespace
