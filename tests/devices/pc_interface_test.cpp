/*
 * Tests a PcInterface built on a bare MorvikComCpp engine. Each test constructs one from an MVUID
 * and checks its model and class names, its serial number, its first request queue and which
 * parameter ids it answers from. Other tests check the exception thrown for a foreign MVUID and
 * the connect and disconnect lines it prints. Stdout is captured for the whole of each test so
 * those lines can be compared.
 */
#include "devices/pc_interface.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "device_network.h"
#include "protocol/morvik_com.h"
#include "protocol/pm_exception.h"

namespace {

// Captures stdout from SetUp on. capturedLines ends the capture and clears the flag, so TearDown
// only collects output a test left unread, and each CaptureStdout is matched by exactly one
// GetCapturedStdout.
class PcInterfaceTest : public testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override
    {
        if (capturing) {
            capturedLines();
        }
    }
    std::string capturedLines()
    {
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<MorvikComCpp> engine = std::make_unique<MorvikComCpp>(device_test::SERVER_MVUID, nullptr);
    bool capturing = true;
};

struct ModelCase {
    uint32_t mvuid;
    const char* model;
};

class PcInterfaceModel : public PcInterfaceTest, public testing::WithParamInterface<ModelCase> {};

TEST_P(PcInterfaceModel, NamedByItsVariant)
{
    const PcInterface pc(GetParam().mvuid, *engine);
    EXPECT_EQ(pc.getModelName(), GetParam().model);
    EXPECT_EQ(pc.getClassName(), "PC Interface");
    // Every MVUID in the cases ends in 0007, and each is expected to report serial 7.
    EXPECT_EQ(pc.getSerialNumber(), 7);
}

// An MVUID outside the first three variants falls back to the name unknown model.
INSTANTIATE_TEST_SUITE_P(Variants, PcInterfaceModel,
                         testing::Values(ModelCase{0x64010007, "USB-Cable"}, ModelCase{0x64020007, "USB-Cable-Radio"},
                                         ModelCase{0x64030007, "USB-Radio"}, ModelCase{0x64040007, "unknown model"}));

TEST_F(PcInterfaceTest, RefusesAnotherDeviceType)
{
    try {
        PcInterface notPc(0xC8010005, *engine);
        FAIL() << "constructed";
    } catch (const PmException& error) {
        // The comparison is exact, trailing space included.
        EXPECT_EQ(error.message(), "This MVUID is not a PC Interface ");
    }
}

TEST_F(PcInterfaceTest, QueuesItsVersionReadsBehindTheCommonOnes)
{
    const PcInterface pc(0x64010007, *engine);
    std::vector<std::string> names;
    for (const MvpRequest& request : pc.getRequests()) {
        names.push_back(request.parameter->getName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"stackVersion", "canBitrate", "radioPlugged", "hardwareVersion",
                                               "firmwareVersion"}));
}

TEST_F(PcInterfaceTest, LooksUpItsOwnThenTheCommonParameters)
{
    PcInterface pc(0x64010007, *engine);
    const std::pair<uint32_t, const char*> known[] = {
        {0x0A000002, "hardwareVersion"}, {0x0A000003, "firmwareVersion"}, {0x0A000004, "stUniqueIdLsb"},
        {0x0A000005, "stUniqueId"},      {0x0A000006, "stUniqueIdMsb"},   {0x00000000, "error"},
        {0x00000002, "stackVersion"},    {0x00000006, "multicastGroup"},  {0x02000001, "radioChannel"},
        {0x03000000, ""},                {0x09000000, "Flash Counter"},
    };
    for (const auto& [id, name] : known) {
        EXPECT_EQ(pc.getParameter(id).getId(), id);
        // Id 0x03000000 is expected to be known but to carry an empty name.
        EXPECT_EQ(pc.getParameter(id).getName(), name);
    }
    // Built by older versions but never answered from: the MVUID parameter, 7..14, group 1.
    for (const uint32_t id : {0x00000001u, 0x00000007u, 0x0000000Eu, 0x01000000u, 0x0A000001u, 0x0A000007u}) {
        try {
            pc.getParameter(id);
            ADD_FAILURE() << std::hex << id;
        } catch (const char* message) {
            EXPECT_STREQ(message, "Parameter Unknown");
        }
    }
}

TEST_F(PcInterfaceTest, PrintsConnectedAndDisconnectedLines)
{
    { const PcInterface pc(0x64010007, *engine); }
    EXPECT_EQ(capturedLines(), "MVP\tMorvik Device Connected (MVUID: 100-001-7)\n"
                               "MVP\tMorvik Device Disconnected (MVUID: 100-001-7)\n");
}

}  // namespace
