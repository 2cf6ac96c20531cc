// The PM 75 fixture on its worker thread against the server's real device stack over TCP: it joins,
// becomes a Pm75 proxy whose clock write reaches it, and answers the status and GPS reads.

#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "devices/device_registry.h"
#include "devices/mvp_stack.h"
#include "devices/pm75.h"
#include "emulation_network.h"
#include "fixtures/pm75_emulation.h"
#include "protocol/time.h"

namespace {

using emulation_test::freePort;
using emulation_test::waitUntil;

constexpr uint32_t kServerMvuid = 0x01010064;
constexpr uint32_t kPm75Mvuid = 0x50010001;  // 080-001-1

class Pm75Fixture : public testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override { testing::internal::GetCapturedStdout(); }

    // Turns the stack until done() holds or the deadline passes.
    template <typename Done>
    bool turnUntil(Done&& done) {
        return waitUntil([&] {
            stack.process();
            return done();
        });
    }

    Pm75* proxy() { return dynamic_cast<Pm75*>(DeviceRegistry::instance().findDevice(kPm75Mvuid)); }

    const uint16_t port = freePort();
    MvpStack stack{kServerMvuid, port, true, true, false};
};

TEST_F(Pm75Fixture, JoinsHasItsClockSetAndAnswersTheBatchReads) {
    const int64_t before = static_cast<int64_t>(nowMicros() / 1'000'000);
    auto controller = makeEmulation<fixtures::Pm75Emulation>(kPm75Mvuid, port, true);
    ASSERT_TRUE(turnUntil([&] { return proxy() != nullptr && proxy()->getRequests().empty(); }));

    Pm75& pm75 = *proxy();
    EXPECT_EQ(pm75.stackVersion.value, 0x01050000u);
    EXPECT_EQ(pm75.radioPlugged.value, 1);
    EXPECT_EQ(pm75.radio.radioChannel.value, 15u);
    {
        const auto lock = controller->lockValues();
        const auto writes = controller->takeWrites();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].id, fixtures::Pm75Emulation::kUtcTime);
        const int64_t written = mvp::loadLittleEndian<int64_t>(writes[0].data.data());
        EXPECT_GE(written, before);
        EXPECT_EQ(pm75.utcTime.value.count(), written) << "read back after the write";
    }

    pm75.readStatus();
    pm75.readGps();
    ASSERT_TRUE(turnUntil([&] { return !pm75.isStatusBusy() && !pm75.isGpsBusy(); }));
    EXPECT_EQ(pm75.runtime.value.count(), 3600);
    EXPECT_EQ(pm75.temperature.value, 21.5f);
    EXPECT_EQ(pm75.gpsUtcTime.value.count(), fixtures::Pm75Emulation::kGpsUtcSeconds);
    EXPECT_EQ(pm75.longitude.value, 8.25f);
    for (uint32_t slot = 0; slot < Pm75::SATELLITE_COUNT; ++slot) {
        const Pm75::SatelliteInfo& satellite = pm75.getSatellites()[slot];
        EXPECT_EQ(satellite.prn, slot + 1);
        EXPECT_EQ(satellite.elevation, 10 + slot);
        EXPECT_EQ(satellite.azimuth, 30 * slot);
        EXPECT_EQ(satellite.snr, 20 + slot);
    }

    // A value the controller changes while it runs is read again by the next batch.
    {
        const auto lock = controller->lockValues();
        controller->find(fixtures::Pm75Emulation::kBatteryVoltage)->setFloat(11.5f);
    }
    pm75.readStatus();
    ASSERT_TRUE(turnUntil([&] { return !pm75.isStatusBusy(); }));
    EXPECT_EQ(pm75.batteryVoltage.value, 11.5f);
    controller.reset();
}

}  // namespace
