// The KD 25 link against the test-built libftd2xx.so (tests/fixtures/fake_ftd2xx.cpp), loaded by its
// plain name through LD_LIBRARY_PATH exactly as the server loads FTDI's library.

#include "devices/kd25_ftdi.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/device_registry.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const Bytes kFormA{0x55, 0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0x23, 0x05, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x2A};
// Scale 1 (mode 1, kg), 1000 kg, then the end mark.
const Bytes kFormB{0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0x10, 0x00, 0xE8, 0x03, 0xFB, '*'};

// Polls until the condition holds; generous, since the machine may be loaded.
bool eventually(const std::function<bool()>& condition, const std::function<void()>& step,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        step();
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return condition();
}

class Kd25LinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() /
                 ("morvik-ftdi-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::setenv("MORVIK_FAKE_FTDI_DIR", folder.c_str(), 1);
    }
    void TearDown() override
    {
        for (const auto& scale : DeviceRegistry::instance().getKd25List()) {
            scale->zeroRequested = false;  // scales outlive a test by up to 3 s
        }
        fs::remove_all(folder);
    }

    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(folder / name, std::ios::binary) << text;
    }
    void send(uint32_t adapter, const Bytes& bytes)
    {
        std::ofstream out(folder / ("rx" + std::to_string(adapter)), std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(folder / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Bytes written(uint32_t adapter) const
    {
        const std::string text = read("tx" + std::to_string(adapter));
        return Bytes(text.begin(), text.end());
    }

    // Opens one link, on adapter 0, in the list.
    Kd25FtdiDevice& openOneLink(Kd25FtdiDeviceList& list)
    {
        write("adapters", "1");
        list.refresh();
        EXPECT_EQ(list.getLinks().size(), 1u);
        Kd25FtdiDevice& link = *list.getLinks().at(0);
        EXPECT_TRUE(link.hasHandle());
        return link;
    }

    fs::path folder;
    test_support::CoutCapture console;
};

TEST_F(Kd25LinkTest, WithoutTheLibraryNothingHappensAndVersionsAreNull)
{
    Kd25FtdiDeviceList list("libftd2xx-not-installed.so");
    write("adapters", "2");
    list.refresh();
    EXPECT_FALSE(list.hasLibrary());
    EXPECT_TRUE(list.getLinks().empty());
    EXPECT_EQ(getFtdiLibraryVersion(), "null");
    EXPECT_EQ(console.text(), "");
}

TEST_F(Kd25LinkTest, LoadsTheLibraryByItsPlainNameAndReportsItsVersions)
{
    {
        Kd25FtdiDeviceList list;
        ASSERT_TRUE(list.hasLibrary());
        EXPECT_EQ(getFtdiLibraryVersion(), "\"1.21.40\"");
        openOneLink(list);
        EXPECT_EQ(getFtdiDriverVersion(), "\"2.12.28\"");  // read at the first open

        write("fail", "FT_GetLibraryVersion");
        EXPECT_EQ(getFtdiLibraryVersion(), "null");
    }
    EXPECT_EQ(getFtdiLibraryVersion(), "null");  // the list is gone, and the library with it
    EXPECT_EQ(getFtdiDriverVersion(), "\"2.12.28\"");
}

TEST(Kd25Versions, TextOfAVersionWord)
{
    EXPECT_EQ(ftdiVersionText(0), "null");
    EXPECT_EQ(ftdiVersionText(0x00020C1C), "\"2.12.28\"");
    EXPECT_EQ(ftdiVersionText(0xFF010203), "\"1.2.3\"");
}

TEST_F(Kd25LinkTest, OneNewLinkPerRefreshWithTheLineSettings)
{
    Kd25FtdiDeviceList list;
    list.refresh();
    EXPECT_TRUE(list.getLinks().empty());

    write("adapters", "2");
    list.refresh();
    ASSERT_EQ(list.getLinks().size(), 1u);
    list.refresh();
    ASSERT_EQ(list.getLinks().size(), 2u);
    list.refresh();
    EXPECT_EQ(list.getLinks().size(), 2u);
    EXPECT_EQ(list.getLinks()[0]->getIndex(), 0u);
    EXPECT_EQ(list.getLinks()[1]->getIndex(), 1u);
    EXPECT_EQ(read("calls"),
              "FT_Open 0\nFT_SetBaudRate 0 4800\nFT_SetDataCharacteristics 0 8 2 2\n"
              "FT_Open 1\nFT_SetBaudRate 1 4800\nFT_SetDataCharacteristics 1 8 2 2\n");
    EXPECT_EQ(console.text(), "open index: 0\nopen index: 1\n");
}

TEST_F(Kd25LinkTest, AdaptersBeyondTheThirdAreLeftAloneWithOneConsoleLine)
{
    Kd25FtdiDeviceList list;
    write("adapters", "4");
    for (int turn = 0; turn < 6; ++turn) {
        list.refresh();
    }
    ASSERT_EQ(list.getLinks().size(), Kd25FtdiDeviceList::MAX_LINKS);
    EXPECT_EQ(list.getLinks()[2]->getIndex(), 2u);
    EXPECT_EQ(read("calls").find("FT_Open 3"), std::string::npos);
    EXPECT_EQ(console.text(), "KD 25: 4 adapters attached, only 3 are read\n"
                              "open index: 0\nopen index: 1\nopen index: 2\n");
}

TEST_F(Kd25LinkTest, FormATelegramCreatesAndUpdatesTheScale)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list;
    Kd25FtdiDevice& link = openOneLink(list);

    send(0, kFormA);
    link.poll();
    ASSERT_TRUE(registry.hasKd25(4));
    const Kd25& scale = registry.getKd25(4);
    EXPECT_EQ(scale.getLoad(), 1000);
    EXPECT_EQ(scale.getMode(), 2);
    EXPECT_TRUE(scale.isOverload());
    EXPECT_EQ(scale.getTransmissionError(), 4);
    EXPECT_EQ(link.getRequestMode(), 0u);
    EXPECT_TRUE(registry.isConnected(0xCB010004));
    EXPECT_NE(console.text().find("1000 kg. \t\t\tmode:2, overload:1, underload:0, scale number: 4, error: 0, "
                                  "transmissionError: 4\n"),
              std::string::npos);
    // Form-A scales speak unasked: nothing is written.
    link.poll();
    EXPECT_TRUE(written(0).empty());
}

TEST_F(Kd25LinkTest, BytesArrivingOneAtATimeGiveTheSameReading)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list;
    Kd25FtdiDevice& link = openOneLink(list);

    write("chunk", "1");
    Bytes telegram = kFormA;
    telegram[7] = 0x26;  // scale 7
    send(0, telegram);
    for (size_t i = 0; i < telegram.size(); ++i) {
        EXPECT_FALSE(registry.hasKd25(7)) << i;
        link.poll();
    }
    ASSERT_TRUE(registry.hasKd25(7));
    EXPECT_EQ(registry.getKd25(7).getLoad(), 1000);
}

TEST_F(Kd25LinkTest, ZeroOnAFormAScaleSendsTheZeroTelegramOnce)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list;
    Kd25FtdiDevice& link = openOneLink(list);
    send(0, kFormA);
    link.poll();
    ASSERT_TRUE(registry.hasKd25(4));

    registry.getStaticScale(0xCB010004).setZero();
    link.poll();
    EXPECT_EQ(written(0), kd25ZeroTelegram);
    EXPECT_FALSE(registry.getKd25(4).zeroRequested);
    link.poll();
    EXPECT_EQ(written(0), kd25ZeroTelegram);
}

TEST_F(Kd25LinkTest, AZeroGoesOutOnTheAdapterOfItsScaleAndStaysPendingWhileTheWriteFails)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list;
    write("adapters", "2");
    list.refresh();
    list.refresh();
    ASSERT_EQ(list.getLinks().size(), 2u);
    Kd25FtdiDevice& formA = *list.getLinks()[0];
    Kd25FtdiDevice& formB = *list.getLinks()[1];
    send(0, kFormA);  // scale 4
    send(1, kFormB);  // scale 101: the second adapter numbers its scales from 101
    formA.poll();
    formB.poll();
    ASSERT_TRUE(registry.hasKd25(4));
    ASSERT_TRUE(registry.hasKd25(101));

    // The zero of scale 101 is not the business of adapter 0, which polls first.
    registry.getKd25(101).setZero();
    formA.poll();
    EXPECT_TRUE(written(0).empty());
    EXPECT_TRUE(registry.getKd25(101).zeroRequested);
    ASSERT_TRUE(eventually([&] { return !registry.getKd25(101).zeroRequested; }, [&] { formB.poll(); }));
    EXPECT_EQ(written(1), kd25ZeroCommandRequest);

    // A zero telegram the adapter refuses is not taken for sent.
    write("fail", "FT_Write");
    registry.getKd25(4).setZero();
    formA.poll();
    EXPECT_TRUE(registry.getKd25(4).zeroRequested);
    EXPECT_TRUE(written(0).empty());
    write("fail", "");
    formA.poll();
    EXPECT_FALSE(registry.getKd25(4).zeroRequested);
    EXPECT_EQ(written(0), kd25ZeroTelegram);
}

TEST_F(Kd25LinkTest, FormBScalesAreAskedEvery700MsAndTheZeroRidesOnTheRequest)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list;
    Kd25FtdiDevice& link = openOneLink(list);
    send(0, kFormB);
    link.poll();
    ASSERT_TRUE(registry.hasKd25(1));
    EXPECT_EQ(registry.getKd25(1).getLoad(), 1000);
    EXPECT_EQ(link.getRequestMode(), 1u);

    ASSERT_TRUE(eventually([&] { return !written(0).empty(); }, [&] { link.poll(); }));
    EXPECT_EQ(written(0), kd25PeriodicRequest);
    link.poll();  // well within 700 ms of the request
    EXPECT_EQ(written(0), kd25PeriodicRequest);

    registry.getKd25(1).setZero();
    ASSERT_TRUE(eventually([&] { return written(0).size() > kd25PeriodicRequest.size(); }, [&] { link.poll(); }));
    Bytes expected = kd25PeriodicRequest;
    expected.insert(expected.end(), kd25ZeroCommandRequest.begin(), kd25ZeroCommandRequest.end());
    EXPECT_EQ(written(0), expected);
    EXPECT_FALSE(registry.getKd25(1).zeroRequested);
}

TEST_F(Kd25LinkTest, UnpluggedAdapterIsClosedAndDropped)
{
    Kd25FtdiDeviceList list;
    openOneLink(list);
    write("adapters", "0");
    list.getLinks()[0]->poll();
    EXPECT_FALSE(list.getLinks()[0]->isOpen());
    list.refresh();
    EXPECT_TRUE(list.getLinks().empty());
    EXPECT_NE(read("calls").find("FT_Close 0\n"), std::string::npos);
    EXPECT_NE(console.text().find("closed. \n"), std::string::npos);

    // Plugged in again: the freed index is taken anew.
    write("adapters", "1");
    list.refresh();
    ASSERT_EQ(list.getLinks().size(), 1u);
    EXPECT_EQ(list.getLinks()[0]->getIndex(), 0u);
}

TEST_F(Kd25LinkTest, AnAdapterThatCannotBeOpenedIsTriedAgainLater)
{
    Kd25FtdiDeviceList list;
    write("adapters", "1");
    write("fail", "FT_Open");
    list.refresh();
    ASSERT_EQ(list.getLinks().size(), 1u);
    Kd25FtdiDevice& link = *list.getLinks()[0];
    EXPECT_FALSE(link.hasHandle());
    EXPECT_TRUE(link.isOpen());

    write("fail", "");
    ASSERT_TRUE(eventually([&] { return link.hasHandle(); }, [&] { link.poll(); }));
    list.refresh();
    EXPECT_EQ(list.getLinks().size(), 1u);
}

TEST_F(Kd25LinkTest, LineSettingsThatFailShutTheAdapterWithoutEndingThePass)
{
    for (const char* call : {"FT_SetBaudRate", "FT_SetDataCharacteristics"}) {
        SCOPED_TRACE(call);
        fs::remove(folder / "calls");
        Kd25FtdiDeviceList list;
        write("adapters", "1");
        write("fail", call);
        ASSERT_NO_THROW(list.refresh());
        ASSERT_EQ(list.getLinks().size(), 1u);
        Kd25FtdiDevice& link = *list.getLinks()[0];
        EXPECT_FALSE(link.hasHandle());
        EXPECT_NE(read("calls").find("FT_Close 0\n"), std::string::npos);

        write("fail", "");
        ASSERT_TRUE(eventually([&] { return link.hasHandle(); }, [&] { ASSERT_NO_THROW(link.poll()); }));
    }
    EXPECT_NE(console.text().find("BAUDRATE"), std::string::npos);
    EXPECT_NE(console.text().find("DATA Charecteristics"), std::string::npos);
}

TEST_F(Kd25LinkTest, AStreamOfGarbageCannotGrowTheBuffer)
{
    Kd25FtdiDeviceList list;
    Kd25FtdiDevice& link = openOneLink(list);
    // A form-B header that never ends, far longer than any telegram.
    Bytes garbage{0x55, 0x55, 0x55, 0x55, 0xAA};
    garbage.resize(20000, 0x01);
    send(0, garbage);
    link.poll();
    EXPECT_LE(link.getBufferedSize(), Kd25FtdiDevice::MAX_BUFFERED);

    // The link still reads telegrams once the stream is sane again.
    Bytes telegram = kFormA;
    telegram[7] = 0x28;  // scale 9
    send(0, telegram);
    ASSERT_TRUE(eventually([] { return DeviceRegistry::instance().hasKd25(9); }, [&] { link.poll(); }));
}

TEST_F(Kd25LinkTest, ScaleIsDroppedThreeSecondsAfterItsLastReading)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list;
    openOneLink(list);
    Bytes telegram = kFormA;
    telegram[7] = 0x2A;  // scale 11
    send(0, telegram);
    list.getLinks()[0]->poll();
    ASSERT_TRUE(registry.hasKd25(11));
    const uint32_t changes = registry.getChangeCounter();
    const auto heard = std::chrono::steady_clock::now();

    ASSERT_TRUE(eventually([&] { return !registry.hasKd25(11); }, [&] { registry.process(); },
                           std::chrono::milliseconds(15000)));
    EXPECT_GE(std::chrono::steady_clock::now() - heard, std::chrono::milliseconds(2900));
    EXPECT_GE(registry.getChangeCounter(), changes + 1);
    try {
        registry.getKd25(11);
        FAIL() << "still there";
    } catch (const char* message) {
        EXPECT_STREQ(message, "KD 25 not connected");
    }
}

}  // namespace
