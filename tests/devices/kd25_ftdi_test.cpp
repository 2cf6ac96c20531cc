// The KD 25 link against the test-built libftd2xx.so (tests/fixtures/fake_ftd2xx.cpp), loaded by its
// plain name through LD_LIBRARY_PATH exactly as the server loads FTDI's library.

#include "devices/kd25_ftdi.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/device_registry.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Tests copy this telegram and change only its byte at index 7 to make a different scale send the
// same reading; the comments at those changes name the scale.
const Bytes kFormA{0x55, 0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0x23, 0x05, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x2A};
// Scale 1 (mode 1, kg), 1000 kg, then the end mark.
const Bytes kFormB{0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0x10, 0x00, 0xE8, 0x03, 0xFB, '*'};

// How often a line occurs in a text.
size_t occurrences(const std::string& text, const std::string& line)
{
    // Counts matches that do not overlap: each search resumes after the end of the previous match.
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) {
        ++count;
    }
    return count;
}

// Polls until the condition holds; generous, since the machine may be loaded.
bool eventually(const std::function<bool()>& condition, const std::function<void()>& step,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    // Polling is for tests whose links run on the real steady clock, where a request or retry
    // falls due only after real time has passed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The step runs before each check, so the condition is tested after the work it waits for,
        // and checked once more when the deadline has passed.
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
        // The folder is named by process id and test name, so runs and tests never share files. It
        // is emptied first in case an earlier run left it.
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
            // A pending zero left on a surviving scale would be written by a later test's link and
            // change what that test finds in tx.
            scale->zeroRequested = false;  // scales outlive a test by up to 3 s
        }
        // Scales on the test clock would otherwise stay valid for good.
        advance(std::chrono::seconds(10));
        DeviceRegistry::instance().process();
        fs::remove_all(folder);
    }

    // A steady clock that moves only when the test says so.
    Kd25Clock testClock() const
    {
        // The lambda holds the shared pointer by value, so it stays valid when copied into a list
        // and sees every later advance. The clock counts microseconds, the unit advance adds.
        return [now = testNow] { return *now; };
    }
    void advance(std::chrono::microseconds step) { *testNow += static_cast<uint64_t>(step.count()); }

    void write(const std::string& name, const std::string& text)
    {
        // Overwrites the file, so writing "" to "fail" ends a failure that was set earlier.
        std::ofstream(folder / name, std::ios::binary) << text;
    }
    void send(uint32_t adapter, const Bytes& bytes)
    {
        // Appends, so bytes sent before a poll queue up in the order they were sent.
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
        // One adapter, and a single refresh opens it, because a list's first refresh counts
        // adapters at once.
        write("adapters", "1");
        list.refresh();
        EXPECT_EQ(list.getLinks().size(), 1u);
        Kd25FtdiDevice& link = *list.getLinks().at(0);
        EXPECT_TRUE(link.hasHandle());
        return link;
    }

    fs::path folder;
    test_support::CoutCapture console;
    std::shared_ptr<uint64_t> testNow = std::make_shared<uint64_t>(5'000'000'000);
};

TEST_F(Kd25LinkTest, WithoutTheLibraryNothingHappensAndVersionsAreNull)
{
    // A library name that does not load leaves the list without a library: the adapters file is
    // ignored, no link is made, the version is JSON null and nothing is printed.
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
        // Scoped so that the list, and the library it loaded, are gone before the last two checks.
        Kd25FtdiDeviceList list;
        ASSERT_TRUE(list.hasLibrary());
        EXPECT_EQ(getFtdiLibraryVersion(), "\"1.21.40\"");
        openOneLink(list);
        // The driver version is only known once an adapter has been opened.
        EXPECT_EQ(getFtdiDriverVersion(), "\"2.12.28\"");  // read at the first open

        // With the library call failing, the version falls back to null while the list is still
        // alive.
        write("fail", "FT_GetLibraryVersion");
        EXPECT_EQ(getFtdiLibraryVersion(), "null");
    }
    EXPECT_EQ(getFtdiLibraryVersion(), "null");  // the list is gone, and the library with it
    // The driver version read at the open outlives the list, unlike the library version.
    EXPECT_EQ(getFtdiDriverVersion(), "\"2.12.28\"");
}

TEST(Kd25Versions, TextOfAVersionWord)
{
    // The low three bytes give the version, and the top byte is ignored: 0x00020C1C is 02, 0C, 1C,
    // which reads "2.12.28". A word of 0 is an unquoted JSON null.
    EXPECT_EQ(ftdiVersionText(0), "null");
    EXPECT_EQ(ftdiVersionText(0x00020C1C), "\"2.12.28\"");
    EXPECT_EQ(ftdiVersionText(0xFF010203), "\"1.2.3\"");
}

TEST_F(Kd25LinkTest, OneNewLinkPerRefreshWithTheLineSettings)
{
    Kd25FtdiDeviceList list(FtdiLibrary::FILE_NAME, testClock());
    // No adapters file means zero adapters: the count is made and nothing is opened.
    list.refresh();
    EXPECT_TRUE(list.getLinks().empty());

    write("adapters", "2");
    // Adapters are counted at most once a second, so without this step the new count would not be
    // made.
    advance(std::chrono::seconds(1));  // the next count
    // Each refresh opens one new link, even though two adapters are known.
    list.refresh();
    ASSERT_EQ(list.getLinks().size(), 1u);
    list.refresh();
    ASSERT_EQ(list.getLinks().size(), 2u);
    list.refresh();
    EXPECT_EQ(list.getLinks().size(), 2u);
    EXPECT_EQ(list.getLinks()[0]->getIndex(), 0u);
    EXPECT_EQ(list.getLinks()[1]->getIndex(), 1u);
    // Only two counts appear, because the later refreshes fall within the same second. Each open
    // is followed by the line settings 4800 baud and 8, 2, 2.
    EXPECT_EQ(read("calls"),
              "FT_CreateDeviceInfoList\nFT_CreateDeviceInfoList\n"
              "FT_Open 0\nFT_SetBaudRate 0 4800\nFT_SetDataCharacteristics 0 8 2 2\n"
              "FT_Open 1\nFT_SetBaudRate 1 4800\nFT_SetDataCharacteristics 1 8 2 2\n");
    EXPECT_EQ(console.text(), "open index: 0\nopen index: 1\n");
}

TEST_F(Kd25LinkTest, AdaptersBeyondTheFifthAreLeftAloneWithOneConsoleLine)
{
    Kd25FtdiDeviceList list(FtdiLibrary::FILE_NAME, testClock());
    write("adapters", "7");
    // Eight counts a second apart. The excess is reported only once, and no open beyond index 4 is
    // tried.
    for (int turn = 0; turn < 8; ++turn) {
        list.refresh();
        advance(std::chrono::seconds(1));
    }
    ASSERT_EQ(list.getLinks().size(), Kd25FtdiDeviceList::MAX_LINKS);
    EXPECT_EQ(list.getLinks()[4]->getIndex(), 4u);
    EXPECT_EQ(read("calls").find("FT_Open 5"), std::string::npos);
    EXPECT_EQ(console.text(), "KD 25: 7 adapters attached, only 5 are read\n"
                              "open index: 0\nopen index: 1\nopen index: 2\nopen index: 3\nopen index: 4\n");
}

TEST_F(Kd25LinkTest, FiveAdaptersWithAScaleEachGiveFiveDistinctScales)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list(FtdiLibrary::FILE_NAME, testClock());
    write("adapters", "5");
    for (int turn = 0; turn < 5; ++turn) {
        // The first refresh counts five adapters; each refresh opens one link, and no recount is
        // needed for the later ones.
        list.refresh();
    }
    ASSERT_EQ(list.getLinks().size(), 5u);
    // Every scale sends as its own number 13 (b0 low nibble 12): the link index tells them apart.
    Bytes telegram = kFormA;
    // Every link gets the same scale number, so the five scales are distinct only if the link's
    // index enters their MVUIDs.
    telegram[7] = 0x2C;
    for (uint32_t adapter = 0; adapter < 5; ++adapter) {
        send(adapter, telegram);
    }
    const uint32_t changes = registry.getChangeCounter();
    for (const auto& link : list.getLinks()) {
        link->poll();
    }
    // Five new scales, one for each link.
    EXPECT_EQ(registry.getChangeCounter(), changes + 5);  // five new scales
    std::vector<std::string> heard;
    for (const auto& scale : registry.getKd25List()) {
        heard.push_back(scale->getMvuidText());
    }
    // For the first three adapters the number is 100 times the adapter index plus 13. IsSupersetOf
    // is used because scales from earlier tests can still be listed.
    EXPECT_THAT(heard, testing::IsSupersetOf({"203-001-13", "203-001-113", "203-001-213", "203-001-57",
                                              "203-001-157"}));
}

TEST_F(Kd25LinkTest, FormATelegramCreatesAndUpdatesTheScale)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list;
    Kd25FtdiDevice& link = openOneLink(list);

    send(0, kFormA);
    // A single poll reads the whole telegram and creates scale 4 with its reading; request mode 0
    // marks a form-A link.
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
    // The tx file is still empty after a second poll.
    EXPECT_TRUE(written(0).empty());
}

TEST_F(Kd25LinkTest, BytesArrivingOneAtATimeGiveTheSameReading)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list;
    Kd25FtdiDevice& link = openOneLink(list);

    // The test library now hands over one byte per read, so each poll takes one byte.
    write("chunk", "1");
    Bytes telegram = kFormA;
    telegram[7] = 0x26;  // scale 7
    send(0, telegram);
    for (size_t i = 0; i < telegram.size(); ++i) {
        // The scale must not exist before the telegram's last byte has been read, which shows that
        // partial telegrams are kept between polls.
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

    // The zero is asked for through the static-scale interface, by MVUID.
    registry.getStaticScale(0xCB010004).setZero();
    link.poll();
    // Written on the next poll, and the request flag is cleared.
    EXPECT_EQ(written(0), kd25ZeroTelegram);
    EXPECT_FALSE(registry.getKd25(4).zeroRequested);
    link.poll();
    // A further poll writes nothing more: the file still holds exactly one zero telegram.
    EXPECT_EQ(written(0), kd25ZeroTelegram);
}

TEST_F(Kd25LinkTest, AZeroGoesOutOnTheAdapterOfItsScaleAndStaysPendingWhileTheWriteFails)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list;
    write("adapters", "2");
    list.refresh();
    // A second refresh without a recount opens the second adapter.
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
    // Adapter 0 polls first and leaves the zero of scale 101 pending, so a link sends only the
    // zeros of its own scales.
    formA.poll();
    EXPECT_TRUE(written(0).empty());
    EXPECT_TRUE(registry.getKd25(101).zeroRequested);
    // Adapter 1 is a form-B link on the real clock, so the zero goes out with its next request;
    // the test waits until the flag clears.
    ASSERT_TRUE(eventually([&] { return !registry.getKd25(101).zeroRequested; }, [&] { formB.poll(); }));
    // Only the zero command request has been written, not the zero telegram that form-A scales
    // get.
    EXPECT_EQ(written(1), kd25ZeroCommandRequest);

    // A zero telegram the adapter refuses is not taken for sent.
    write("fail", "FT_Write");
    registry.getKd25(4).setZero();
    formA.poll();
    EXPECT_TRUE(registry.getKd25(4).zeroRequested);
    EXPECT_TRUE(written(0).empty());
    write("fail", "");
    // Once writes work again, the next poll sends the zero and clears the flag.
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
    // Request mode 1 marks a link whose scale must be asked for its reading.
    EXPECT_EQ(link.getRequestMode(), 1u);

    // The first periodic request falls due on the real clock, so the test polls until something is
    // written.
    ASSERT_TRUE(eventually([&] { return !written(0).empty(); }, [&] { link.poll(); }));
    EXPECT_EQ(written(0), kd25PeriodicRequest);
    link.poll();  // well within 700 ms of the request
    EXPECT_EQ(written(0), kd25PeriodicRequest);

    registry.getKd25(1).setZero();
    // Waits until tx grows beyond one request. The expected bytes show that the zero command went
    // out as the next request, following the first periodic request.
    ASSERT_TRUE(eventually([&] { return written(0).size() > kd25PeriodicRequest.size(); }, [&] { link.poll(); }));
    Bytes expected = kd25PeriodicRequest;
    expected.insert(expected.end(), kd25ZeroCommandRequest.begin(), kd25ZeroCommandRequest.end());
    EXPECT_EQ(written(0), expected);
    EXPECT_FALSE(registry.getKd25(1).zeroRequested);
}

TEST_F(Kd25LinkTest, UnpluggedAdapterIsClosedAndDroppedAtTheNextCount)
{
    Kd25FtdiDeviceList list(FtdiLibrary::FILE_NAME, testClock());
    openOneLink(list);
    write("adapters", "0");
    // The poll sees the adapter gone, closes its handle and keeps the link.
    list.getLinks()[0]->poll();
    EXPECT_FALSE(list.getLinks()[0]->hasHandle());
    EXPECT_NE(read("calls").find("FT_Close 0\n"), std::string::npos);
    list.refresh();
    // Within the same second no recount is made, so the closed link is still listed.
    EXPECT_EQ(list.getLinks().size(), 1u);  // not counted again yet
    advance(std::chrono::seconds(1));
    // The recount a second later drops the link and prints "closed.".
    list.refresh();
    EXPECT_TRUE(list.getLinks().empty());
    EXPECT_NE(console.text().find("closed. \n"), std::string::npos);

    // Plugged in again: the freed index is taken anew.
    write("adapters", "1");
    advance(std::chrono::seconds(1));
    list.refresh();
    ASSERT_EQ(list.getLinks().size(), 1u);
    // The index freed by the drop is taken again by the new link.
    EXPECT_EQ(list.getLinks()[0]->getIndex(), 0u);
}

TEST_F(Kd25LinkTest, AnAdapterThatCannotBeOpenedIsTriedAgainLater)
{
    Kd25FtdiDeviceList list;
    write("adapters", "1");
    write("fail", "FT_Open");
    // The open fails, yet the link is listed without a handle.
    list.refresh();
    ASSERT_EQ(list.getLinks().size(), 1u);
    Kd25FtdiDevice& link = *list.getLinks()[0];
    EXPECT_FALSE(link.hasHandle());

    write("fail", "");
    // Polls retry the open after a pause on the real clock until a handle is held.
    ASSERT_TRUE(eventually([&] { return link.hasHandle(); }, [&] { link.poll(); }));
    list.refresh();
    // The refresh does not add a second link for the adapter that now works.
    EXPECT_EQ(list.getLinks().size(), 1u);
}

TEST_F(Kd25LinkTest, LineSettingsThatFailShutTheAdapterWithoutEndingThePass)
{
    for (const char* call : {"FT_SetBaudRate", "FT_SetDataCharacteristics"}) {
        SCOPED_TRACE(call);
        // The calls file is removed so the FT_Close check sees only this pass; the list is built
        // inside the loop, so each pass starts fresh.
        fs::remove(folder / "calls");
        Kd25FtdiDeviceList list;
        write("adapters", "1");
        write("fail", call);
        // A failing line setting neither throws out of refresh nor stops it: the link is made, its
        // handle is closed, and later polls reopen it.
        ASSERT_NO_THROW(list.refresh());
        ASSERT_EQ(list.getLinks().size(), 1u);
        Kd25FtdiDevice& link = *list.getLinks()[0];
        EXPECT_FALSE(link.hasHandle());
        EXPECT_NE(read("calls").find("FT_Close 0\n"), std::string::npos);

        write("fail", "");
        ASSERT_TRUE(eventually([&] { return link.hasHandle(); }, [&] { ASSERT_NO_THROW(link.poll()); }));
    }
    // The console texts are matched as they are printed.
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
    // However much arrives, the link keeps at most MAX_BUFFERED bytes.
    EXPECT_LE(link.getBufferedSize(), Kd25FtdiDevice::MAX_BUFFERED);

    // The link still reads telegrams once the stream is sane again.
    Bytes telegram = kFormA;
    telegram[7] = 0x28;  // scale 9
    send(0, telegram);
    // Several polls may be needed before the leftover garbage is passed and the telegram is read.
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
    // The link runs on the real clock, so the drop is timed with the real steady clock.
    const auto heard = std::chrono::steady_clock::now();

    ASSERT_TRUE(eventually([&] { return !registry.hasKd25(11); }, [&] { registry.process(); },
                           std::chrono::milliseconds(15000)));
    // 2900 ms allows 100 ms below the 3 s, for the gap between the reading and this timestamp.
    EXPECT_GE(std::chrono::steady_clock::now() - heard, std::chrono::milliseconds(2900));
    // At least one change: the drop. Leftover scales from earlier tests may add more.
    EXPECT_GE(registry.getChangeCounter(), changes + 1);
    try {
        registry.getKd25(11);
        FAIL() << "still there";
    } catch (const char* message) {
        EXPECT_STREQ(message, "KD 25 not connected");
    }
}

// Turns of the main loop's KD 25 step on the test clock, `step` apart.
void runTurns(Kd25FtdiDeviceList& list, int turns, const std::function<void()>& step)
{
    // One turn refreshes the list, polls every link, then lets `step` move the clock.
    for (int turn = 0; turn < turns; ++turn) {
        list.refresh();
        for (const auto& link : list.getLinks()) {
            link->poll();
        }
        step();
    }
}

TEST_F(Kd25LinkTest, AdaptersAreCountedOnceASecondWhileTheLinksAreReadEveryTurn)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list(FtdiLibrary::FILE_NAME, testClock());
    // This first count is the one FT_CreateDeviceInfoList recorded below.
    Kd25FtdiDevice& link = openOneLink(list);  // the first refresh counts at once
    EXPECT_EQ(occurrences(read("calls"), "FT_CreateDeviceInfoList\n"), 1u);

    // Three seconds of 1 ms turns.
    runTurns(list, 3000, [&] { advance(std::chrono::milliseconds(1)); });
    const size_t counts = occurrences(read("calls"), "FT_CreateDeviceInfoList\n");
    // 3000 turns of 1 ms make 3 s, so about three more counts, with one either way allowed for
    // where the seconds fall.
    EXPECT_GE(counts, 3u);
    EXPECT_LE(counts, 5u);

    // Between two counts the link is still read on every turn.
    Bytes telegram = kFormA;
    telegram[7] = 0x2D;  // scale 14
    send(0, telegram);
    // A single poll between two counts still reads the telegram.
    link.poll();
    EXPECT_TRUE(registry.hasKd25(14));
}

TEST_F(Kd25LinkTest, AFailingStatusQueryShutsTheAdapterForThePause)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list(FtdiLibrary::FILE_NAME, testClock());
    Kd25FtdiDevice& link = openOneLink(list);

    write("fail", "FT_GetStatus");
    // Each failed status query closes the handle; the link tries again after a 700 ms pause.
    runTurns(list, 2000, [&] { advance(std::chrono::milliseconds(1)); });  // two seconds
    ASSERT_EQ(list.getLinks().size(), 1u);  // the adapter is still attached: the link stays
    // A try every 700 ms: the first opening and about three more, each failing once.
    const size_t opens = occurrences(read("calls"), "FT_Open 0\n");
    EXPECT_GE(opens, 3u);
    EXPECT_LE(opens, 5u);
    // Every open except the current one was followed by a close. If the link is shut at the end,
    // its last open was closed as well.
    EXPECT_EQ(occurrences(read("calls"), "FT_Close 0\n"), opens - 1 + (link.hasHandle() ? 0 : 1));
    const size_t failures = occurrences(console.text(), "FT_GetStatus failed on index: 0\n");
    EXPECT_GE(failures, 2u);
    EXPECT_LE(failures, 5u);

    // A read that fails shuts it the same way.
    write("fail", "");
    // 800 ms is longer than the 700 ms pause, so the link is open again before the read fails.
    runTurns(list, 800, [&] { advance(std::chrono::milliseconds(1)); });
    ASSERT_TRUE(link.hasHandle());
    write("fail", "FT_Read");
    Bytes telegram = kFormA;
    telegram[7] = 0x2E;  // scale 15
    send(0, telegram);
    link.poll();
    EXPECT_FALSE(link.hasHandle());
    EXPECT_EQ(occurrences(console.text(), "FT_Read failed on index: 0\n"), 1u);
    link.poll();
    // Only the pause ends the shutdown; an immediate poll does not reopen.
    EXPECT_FALSE(link.hasHandle());  // not before the pause

    write("fail", "");
    runTurns(list, 800, [&] { advance(std::chrono::milliseconds(1)); });
    EXPECT_TRUE(link.hasHandle());
    // The rx file still held the telegram, so the reopened link read it and created scale 15.
    EXPECT_TRUE(registry.hasKd25(15));  // the bytes were still queued in the adapter
}

TEST_F(Kd25LinkTest, RequestsAndValidityRunOnTheLinksSteadyClockAlone)
{
    DeviceRegistry& registry = DeviceRegistry::instance();
    Kd25FtdiDeviceList list(FtdiLibrary::FILE_NAME, testClock());
    Kd25FtdiDevice& link = openOneLink(list);
    send(0, kFormB);  // scale 1, form B: it speaks only when asked
    link.poll();
    ASSERT_EQ(link.getRequestMode(), 1u);

    // The clock the link reads stands still: however much time passes on the machine's clocks, no
    // request is due and the scale stays valid.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    link.poll();
    EXPECT_TRUE(written(0).empty());
    registry.process();
    ASSERT_TRUE(registry.hasKd25(1));

    // It moves on: one request per 700 ms, whatever the wall clock does meanwhile.
    for (int period = 0; period < 5; ++period) {
        // 701 ms is just over one period, so each step makes exactly one request due. The answer
        // after it keeps the scale's reading fresh.
        advance(std::chrono::milliseconds(701));
        link.poll();
        send(0, kFormB);  // the scale answers
        link.poll();
    }
    // Five periods give exactly five requests.
    EXPECT_EQ(written(0).size(), 5 * kd25PeriodicRequest.size());

    // The scale goes silent: valid for 3 s of the link's clock, then dropped.
    advance(std::chrono::milliseconds(2990));
    registry.process();
    ASSERT_TRUE(registry.hasKd25(1));
    EXPECT_TRUE(registry.getKd25(1).isLoadValid());
    // 20 ms more makes 3010 ms: the load is no longer valid, and the next process drops the scale.
    advance(std::chrono::milliseconds(20));
    EXPECT_FALSE(registry.getKd25(1).isLoadValid());
    registry.process();
    EXPECT_FALSE(registry.hasKd25(1));
}

}  // namespace
