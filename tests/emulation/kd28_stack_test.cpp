// The KD 28 proxy against the KD 28 emulation, through the server's real stack: the emulation on its
// worker thread reaches the MvpStack over TCP on 127.0.0.1 as a real scale would.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "devices/device_registry.h"
#include "devices/kd28.h"
#include "devices/mvp_stack.h"
#include "emulation/kd28_emulation.h"
#include "emulation_network.h"

namespace {

using emulation_test::freePort;
using emulation_test::waitUntil;

constexpr uint32_t kServer = 0x01010064;  // 001-001-100
constexpr uint32_t kScale = 0xC8010005;   // 200-001-5

// Each test gets its own stack on a free port and its own emulated scale, and SetUp blocks until
// the proxy for kScale exists and holds a valid signed load, so every test starts from a ready
// scale.
class Kd28StackTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Output is captured for the whole test and thrown away in TearDown, keeping the stack's
        // and the emulation's lines out of the test log.
        testing::internal::CaptureStdout();
        scale = makeEmulation<Kd28Emulation>(kScale, port);
        // With the default division of 50, 1025 rounds to 1050, the load the first test expects at
        // the proxy.
        scale->setLoad(1025);
        ASSERT_TRUE(turnUntil([&] {
            // The proxy only appears once the scale has connected, so it is looked up anew on each
            // turn and may still be null.
            const Kd28* kd28 = proxy();
            return kd28 != nullptr && kd28->isReady() && kd28->isLoadValid();
        })) << "the scale never sent a valid load";
    }
    void TearDown() override
    {
        // The emulation is released before the stack it connects to, and the capture is ended
        // last.
        scale.reset();
        stack.reset();
        testing::internal::GetCapturedStdout();
    }

    // Null while the registry holds no device for kScale, or when that device is not a Kd28.
    Kd28* proxy() { return dynamic_cast<Kd28*>(DeviceRegistry::instance().findDevice(kScale)); }

    // Main-loop turns until done() holds.
    bool turnUntil(const std::function<bool()>& done)
    {
        return waitUntil([&] {
            // The proxy only takes in the scale's messages when the stack processes, so each check
            // is preceded by one main-loop pass.
            stack->process();
            return done();
        });
    }

    // Changes values of the running emulation under its lock.
    void withScale(const std::function<void(Kd28Emulation&)>& change)
    {
        // The emulation runs on its worker thread, so its values are read or changed only under
        // this lock, which is released when change returns.
        const auto lock = scale->lockValues();
        change(*scale);
    }

    // Declared before the stack so it is set first: the stack listens on it and the emulation
    // created in SetUp connects to it.
    const uint16_t port = freePort();
    std::unique_ptr<MvpStack> stack = std::make_unique<MvpStack>(kServer, port, true, true, false);
    EmulationPtr<Kd28Emulation> scale;
};

TEST_F(Kd28StackTest, TheEmulatedScaleIsAReadyScaleWithValidSignedLoads)
{
    Kd28& kd28 = *proxy();
    EXPECT_EQ(kd28.getLoad(), 1050);
    EXPECT_TRUE(kd28.isSteady());
    EXPECT_FALSE(kd28.isZero());
    EXPECT_FALSE(kd28.isOverload());
    EXPECT_EQ(kd28.getError(), 0u);
    EXPECT_EQ(kd28.getCapacity(), 10000u);
    EXPECT_EQ(kd28.getDivision(), 50u);
    EXPECT_EQ(kd28.getChecksum(), 0x1234u);
    EXPECT_EQ(kd28.getLegallyRelevantFirmwareVersionText(), "1.0.0");
    EXPECT_EQ(kd28.getLegallyNotRelevantFirmwareVersionText(), "1.1.16");
    EXPECT_EQ(kd28.getHardwareVersionText(), "1.0.1");
    EXPECT_EQ(kd28.getMvpVersionText(), "1.5.0");
    EXPECT_EQ(kd28.getStateOfCharge(), 77);
    withScale([](Kd28Emulation& s) {
        EXPECT_EQ(s.sendMode.value, Kd28Emulation::SendMode::UNICAST);
        EXPECT_EQ(s.unicastId.value, kServer);
    });

    // A new load arrives with the next message, still validly signed.
    scale->setLoad(10451);
    // 10451 rounds to 10450, capacity plus nine divisions; the proxy's load only changes when the
    // next message arrives.
    ASSERT_TRUE(turnUntil([&] { return kd28.getLoad() == 10450; }));
    EXPECT_TRUE(kd28.isLoadValid());
    EXPECT_FALSE(kd28.isOverload());  // capacity + 9 divisions is no overload yet
}

TEST_F(Kd28StackTest, ZeroingTakesTheLoadToZero)
{
    Kd28& kd28 = *proxy();
    kd28.setZero();
    ASSERT_TRUE(turnUntil([&] { return kd28.isZeroSetDone(); }));
    EXPECT_TRUE(kd28.isZero());
    EXPECT_EQ(kd28.getLoad(), 0);
    EXPECT_TRUE(kd28.isLoadValid());
    EXPECT_EQ(scale->getLoad(), 0);
}

TEST_F(Kd28StackTest, ListsAreReadFromTheScale)
{
    Kd28& kd28 = *proxy();
    // 21.5 differs from any default, showing the service list comes from the scale; 1025 is the
    // unrounded load SetUp gave.
    withScale([](Kd28Emulation& s) { s.temperature.value = 21.5f; });
    kd28.readStatistic();
    kd28.readServiceParameters();
    ASSERT_TRUE(turnUntil([&] { return !kd28.statisticList.busy && !kd28.serviceList.busy; }));
    EXPECT_EQ(kd28.statisticList.maxLoad.value, 10450);
    EXPECT_EQ(kd28.statisticList.minTemperature.value, 17.0f);
    EXPECT_EQ(kd28.statisticList.weighings25To50.value, 13u);
    EXPECT_EQ(kd28.serviceList.temperature.value, 21.5f);
    EXPECT_EQ(kd28.serviceList.unroundedLoad.value, 1025.0f);
}

TEST_F(Kd28StackTest, AnAdjustmentReachesTheScale)
{
    Kd28& kd28 = *proxy();
    MvpAskedValues asked;
    asked.set(kd28.adjustmentList.f3(), 2.5f);
    asked.set(kd28.adjustmentList.V0, uint16_t{321});
    // The adjustment writes f3, V0 and the new counter 2; the outcome is polled until done and the
    // proxy has no requests left.
    const MvpOutcome outcome = kd28.finishAdjustment(asked, 2);
    ASSERT_TRUE(turnUntil([&] { return outcome->done && kd28.getRequests().empty(); }));
    EXPECT_EQ(outcome->error, 0u);
    EXPECT_EQ(kd28.getAdjustmentCounter(), 2u);
    // The counter's write needs no answer; wait until the scale has it.
    ASSERT_TRUE(turnUntil([&] {
        const auto lock = scale->lockValues();
        return scale->adjustmentCounter.value == 2;
    }));
    withScale([](Kd28Emulation& s) {
        EXPECT_EQ(s.getParameter(0x15000003)->getName(), "f3");
        EXPECT_EQ(static_cast<mvp::Parameter<float>*>(s.getParameter(0x15000003))->value, 2.5f);
        EXPECT_EQ(s.V0.value, 321);
    });
    // The counter enters the signature; both sides now sign with the new one.
    scale->setLoad(2000);
    // The counter enters both signatures, so a valid load of 2000 shows the two sides agree on it
    // again.
    EXPECT_TRUE(turnUntil([&] { return kd28.getLoad() == 2000 && kd28.isLoadValid(); }));
}

TEST_F(Kd28StackTest, AMotionValueOfTwoIsRejected)
{
    Kd28& kd28 = *proxy();
    // The proxy learns of motion only from the flag bit and checks the signature as if the value
    // were 1, so with 2 the load turns invalid; with 1 it is valid again, though still not steady.
    withScale([](Kd28Emulation& s) { s.motionIndication.value = 2; });
    ASSERT_TRUE(turnUntil([&] { return !kd28.isSteady(); }));
    EXPECT_FALSE(kd28.isLoadValid());
    withScale([](Kd28Emulation& s) { s.motionIndication.value = 1; });
    ASSERT_TRUE(turnUntil([&] { return kd28.isLoadValid(); }));
    EXPECT_FALSE(kd28.isSteady());
}

struct SilentCase {
    const char* name;
    // A change that stops the emulation's messages.
    std::function<void(Kd28Emulation&)> silence;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class Kd28Silent : public Kd28StackTest, public testing::WithParamInterface<SilentCase> {};

TEST_P(Kd28Silent, NoMessagesMeanAnInterruption)
{
    Kd28& kd28 = *proxy();
    withScale(GetParam().silence);
    // Without messages the proxy falls to INTERRUPTION; unicast with a 500 ms period brings it
    // back to IN_RANGE with a valid load.
    ASSERT_TRUE(turnUntil([&] { return kd28.getState() == Kd28::State::INTERRUPTION; }));
    EXPECT_FALSE(kd28.isLoadValid());
    withScale([](Kd28Emulation& s) {
        s.sendMode.value = Kd28Emulation::SendMode::UNICAST;
        s.sendModePeriod.value = 500;
    });
    EXPECT_TRUE(turnUntil([&] { return kd28.getState() == Kd28::State::IN_RANGE && kd28.isLoadValid(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Kd28Silent,
    testing::Values(SilentCase{"ModeNone", [](Kd28Emulation& s) { s.sendMode.value = Kd28Emulation::SendMode::NONE; }},
                    SilentCase{"ModeAboveThree",
                               [](Kd28Emulation& s) { s.sendMode.value = static_cast<Kd28Emulation::SendMode>(4); }},
                    SilentCase{"PeriodZero", [](Kd28Emulation& s) { s.sendModePeriod.value = 0; }}),
    [](const testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

}  // namespace
