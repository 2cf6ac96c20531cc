/*
 * Checks the device registry singleton without a network. It covers the order of MVUIDs, a change
 * counter that every add and remove raises but clear does not, one proxy per MVUID, lookups that
 * throw C-string messages, counts per multicast group, one process step per proxy, and KD 25
 * scales kept beside the MVP devices. Every test starts and ends with a cleared registry, and each
 * proxy is built on the fixture's one engine, which knows no node.
 */
#include "devices/device_registry.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_network.h"
#include "devices/pc_interface.h"
#include "devices/pm_scale.h"
#include "protocol/morvik_com.h"

namespace {

class DeviceRegistryTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The registry is a process-wide singleton, so anything left by an earlier test would
        // change the MVUID lists and the lookups here.
        registry.clear();
        // Capturing stdout keeps whatever the registry prints out of the test log; the text is
        // never checked.
        testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        // Ending the capture here discards the text, so the next test starts a fresh capture.
        registry.clear();
        testing::internal::GetCapturedStdout();
    }

    DeviceRegistry& registry = DeviceRegistry::instance();
    // A server-side engine with the header's SERVER_MVUID; each proxy created by addDevice is
    // handed this engine.
    std::unique_ptr<MorvikComCpp> engine = std::make_unique<MorvikComCpp>(device_test::SERVER_MVUID, nullptr);
};

// The registry reports a failed lookup by throwing a C string. This returns that message, or a
// fixed text when nothing was thrown, so a case table can compare messages; an exception of any
// other type passes through.
std::string thrownBy(const std::function<void()>& lookUp)
{
    try {
        lookUp();
    } catch (const char* message) {
        return message;
    }
    return "(nothing thrown)";
}

// The type is the MVUID's top byte, so 0x64 is type 100 and 0xCA is type 202.
TEST_F(DeviceRegistryTest, KeepsDevicesInMvuidOrderAndCountsEveryCall)
{
    // The counter is read relative to its value at the start, because clear does not reset it and
    // earlier tests have already raised it.
    const uint32_t start = registry.getChangeCounter();
    registry.addDevice(0x64030009, *engine);
    registry.addDevice(0x01010064, *engine);  // type 1: nothing to create, still a change
    registry.addDevice(0x64010001, *engine);
    registry.addDevice(0x64020005, *engine);
    registry.addDevice(0xCA010009, *engine);  // type 202: no proxy for this type

    // Added in the order 0x64030009, 0x64020005 (third and fourth calls), 0x64010001, yet listed
    // in ascending order. The types without a proxy are not listed, although their calls were
    // counted.
    EXPECT_EQ(registry.getMvuids(), (std::vector<uint32_t>{0x64010001, 0x64020005, 0x64030009}));
    EXPECT_EQ(registry.getChangeCounter(), start + 5);

    registry.removeDevice(0x64020005);
    registry.removeDevice(0x64020005);  // absent: only counted
    EXPECT_EQ(registry.getMvuids(), (std::vector<uint32_t>{0x64010001, 0x64030009}));
    // Two removals make 5 + 2 = 7, even though only the first one found the device.
    EXPECT_EQ(registry.getChangeCounter(), start + 7);

    registry.clear();  // not counted
    EXPECT_TRUE(registry.getMvuids().empty());
    EXPECT_EQ(registry.getChangeCounter(), start + 7);
}

TEST_F(DeviceRegistryTest, AnMvuidListedAgainKeepsItsOneProxy)
{
    registry.addDevice(0x64010007, *engine);
    MvpDevice* first = registry.findDevice(0x64010007);
    // Compared after the second add, to show that listing the MVUID again queues no further
    // requests on the proxy.
    const size_t queued = first->getRequests().size();
    const uint32_t counter = registry.getChangeCounter();

    registry.addDevice(0x64010007, *engine);

    EXPECT_EQ(registry.getMvuids(), (std::vector<uint32_t>{0x64010007}));
    EXPECT_EQ(registry.findDevice(0x64010007), first);
    EXPECT_EQ(first->getRequests().size(), queued);
    // The repeated add changes nothing, yet it still raises the counter by one.
    EXPECT_EQ(registry.getChangeCounter(), counter + 1);
}

TEST_F(DeviceRegistryTest, LookUpsAndTheirMessages)
{
    registry.addDevice(0x64010007, *engine);

    // The same proxy is returned through the PC-interface lookup and the generic lookup alike.
    EXPECT_EQ(&registry.getPcInterface(0x64010007), registry.findDevice(0x64010007));
    EXPECT_EQ(&registry.getDevice(0x64010007), registry.findDevice(0x64010007));
    EXPECT_TRUE(registry.isConnected(0x64010007));
    EXPECT_FALSE(registry.isConnected(0x64010008));
    EXPECT_EQ(registry.findDevice(0x64010008), nullptr);

    struct Case {
        const char* name;
        std::function<void()> lookUp;
        const char* message;
    };
    // Each lookup has its own message. An absent MVUID always gives "MVUID not connected", while
    // an MVUID that is present but of the wrong kind gives a message that depends on the kind
    // asked for. The messages are compared as exact strings.
    const Case cases[] = {
        {"pc of absent", [&] { registry.getPcInterface(0x64010008); }, "MVUID not connected"},
        {"device of absent", [&] { registry.getDevice(0xCB010001); }, "MVUID not connected"},
        {"static scale of absent", [&] { registry.getStaticScale(0xC8010001); }, "MVUID not connected"},
        {"scale of absent", [&] { registry.getScale(0xC9010001); }, "MVUID not connected"},
        {"static scale of a pc", [&] { registry.getStaticScale(0x64010007); }, "NOT Static Scale"},
        {"scale of a pc", [&] { registry.getScale(0x64010007); }, "Device is not a Scale"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownBy(c.lookUp), c.message) << c.name;
    }
}

TEST_F(DeviceRegistryTest, CountsDevicesOfAMulticastGroup)
{
    registry.addDevice(0x64010001, *engine);
    registry.addDevice(0x64010002, *engine);
    registry.addDevice(0x64010003, *engine);
    // A proxy's group stays 0 until it is set, so 0x64010002 is the one device counted in group 0.
    registry.findDevice(0x64010001)->multicastGroup.setValue(3);
    registry.findDevice(0x64010003)->multicastGroup.setValue(3);

    EXPECT_EQ(registry.countInGroup(3), 2u);
    EXPECT_EQ(registry.countInGroup(0), 1u);
    EXPECT_EQ(registry.countInGroup(4), 0u);
}

TEST_F(DeviceRegistryTest, ProcessStepsEveryDeviceOnce)
{
    registry.addDevice(0x64010001, *engine);
    registry.addDevice(0x64010002, *engine);
    // Both proxies start with five reads; the engine knows neither node, so each step completes one.
    registry.process();
    // Each device loses exactly one request, so one process call steps every proxy once, not one
    // proxy or all of its queue.
    EXPECT_EQ(registry.findDevice(0x64010001)->getRequests().size(), 4u);
    EXPECT_EQ(registry.findDevice(0x64010002)->getRequests().size(), 4u);
}

}  // namespace

namespace {

// KD 25 scales live beside the MVP devices until they have been silent for 3 s.
TEST_F(DeviceRegistryTest, Kd25ScalesBesideTheMvpDevices)
{
    // A KD 25 scale's MVUID is 0xCB010000 plus its number, so scale 7 is 0xCB010007.
    const uint32_t start = registry.getChangeCounter();
    registry.addKd25(7);
    registry.addDevice(0x64010001, *engine);
    registry.addKd25(3);
    // Two scales and one MVP device make three counted changes.
    EXPECT_EQ(registry.getChangeCounter(), start + 3);
    EXPECT_TRUE(registry.hasKd25(7));
    EXPECT_FALSE(registry.hasKd25(8));
    // MVP devices first (ascending), then the scales in order of creation.
    EXPECT_EQ(registry.getMvuids(), (std::vector<uint32_t>{0x64010001, 0xCB010007, 0xCB010003}));
    EXPECT_TRUE(registry.isConnected(0xCB010007));

    Kd25& seven = registry.getKd25(7);
    EXPECT_EQ(&registry.getKd25ByMvuid(0xCB010007), &seven);
    // The scale is returned through its static-scale and scale bases, which is the same object
    // cast.
    EXPECT_EQ(&registry.getStaticScale(0xCB010007), static_cast<PmStaticScale*>(&seven));
    EXPECT_EQ(&registry.getScale(0xCB010007), static_cast<PmScale*>(&seven));
    EXPECT_EQ(thrownBy([&] { registry.getKd25(8); }), "KD 25 not connected");
    EXPECT_EQ(thrownBy([&] { registry.getKd25ByMvuid(0x64010001); }), "KD 25 not connected");
    // A KD 25 MVUID is not an MVP device, so the PC-interface lookup treats it as absent.
    EXPECT_EQ(thrownBy([&] { registry.getPcInterface(0xCB010007); }), "MVUID not connected");
    EXPECT_EQ(thrownBy([&] { registry.getStaticScale(0xCB010008); }), "MVUID not connected");
    EXPECT_EQ(thrownBy([&] { registry.getStaticScale(0x64010001); }), "NOT Static Scale");

    // Clearing the MVP devices leaves the scales; a scale that never sent anything goes with the
    // next process, one counted change each.
    registry.clear();
    EXPECT_EQ(registry.getMvuids(), (std::vector<uint32_t>{0xCB010007, 0xCB010003}));
    const uint32_t beforeDrop = registry.getChangeCounter();
    // Neither scale ever sent a reading, so this one process drops both, and each drop counts as
    // one change: 2 in all.
    registry.process();
    EXPECT_TRUE(registry.getKd25List().empty());
    EXPECT_EQ(registry.getChangeCounter(), beforeDrop + 2);
}

}  // namespace
