// The dongle transport against the scripted hidapi fake and a recording stand-in for the engine's
// port interface.

#include "protocol/usb_hid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/fake_hidapi.h"
#include "protocol/morvik_com.h"

namespace {

using fake_hid::Report;

// The engine as the transport sees it: one transmit queue per port, every received frame, resets.
class RecordingPort final : public MvpPortInterface {
public:
    // Pairs each frame with the port it came in on, so tests can check that a device forwards on
    // its own port only.
    struct Received {
        MvpFrame frame;
        uint8_t port;
    };

    // One queue per port. popTransmitFrame and peekTransmitLength read its front, and resetPort
    // empties it, so a test can tell a frame that was written from one that was thrown away.
    std::array<std::deque<MvpFrame>, MVP_PORT_COUNT> transmit;
    std::vector<Received> received;
    // Counts resetPort calls per port. Tests use it to see when a port's backlog was dropped while
    // no dongle served it.
    std::array<int, MVP_PORT_COUNT> resets{};

    uint32_t receiveFrame(MvpFrame& frame, uint8_t port) override {
        received.push_back({frame, port});
        return MVP_OK;
    }
    uint32_t popTransmitFrame(MvpFrame& out, uint8_t port) override {
        // Rejects an out-of-range port with an error code instead of indexing past the array.
        if (port >= MVP_PORT_COUNT) {
            return MVP_BAD_PORT_OUT;
        }
        if (transmit[port].empty()) {
            return MVP_RING_EMPTY;
        }
        out = transmit[port].front();
        transmit[port].pop_front();
        return MVP_OK;
    }
    // Gives the front frame's data length without removing the frame, so a caller can check
    // whether it fits before popping it.
    uint32_t peekTransmitLength(uint8_t* out, uint8_t port) override {
        if (out == nullptr) {
            return MVP_NULL_ARGUMENT;
        }
        if (port >= MVP_PORT_COUNT) {
            return MVP_BAD_PORT_OUT;
        }
        if (transmit[port].empty()) {
            return MVP_RING_EMPTY;
        }
        *out = transmit[port].front().length;
        return MVP_OK;
    }
    uint32_t clearReceiveRing() override { return MVP_OK; }
    uint32_t resetPort(uint8_t port) override {
        if (port >= MVP_PORT_COUNT) {
            return MVP_BAD_PORT_OUT;
        }
        ++resets[port];
        transmit[port].clear();
        return MVP_OK;
    }
    // The identity and error-reply paths are outside these tests: they return fixed values or do
    // nothing.
    uint32_t getOwnMvuid() override { return 0; }
    uint8_t getOwnAddress() override { return MVP_MASTER_ADDRESS; }
    void sendErrorResponse(const MvpFrame&, uint32_t, uint16_t) override {}
    void sendErrorResponseTo(uint32_t, uint32_t, uint16_t) override {}
    void sendErrorToMaster(uint32_t, uint16_t) override {}
};

// Copies the listed data into the frame's buffer and sets length from the list size. Fields not
// named keep their defaults.
MvpFrame makeFrame(uint8_t type, uint8_t requester, uint8_t target, uint8_t group, uint8_t indexLength,
                   std::initializer_list<uint8_t> data) {
    MvpFrame frame;
    frame.type = type;
    frame.requester = requester;
    frame.target = target;
    frame.group = group;
    frame.indexLength = indexLength;
    std::copy(data.begin(), data.end(), frame.data);
    frame.length = static_cast<uint8_t>(data.size());
    return frame;
}

// Eight data bytes led by marker. Encoded, this is a record of a length byte 12 plus 12 bytes, so
// 13 bytes in all.
MvpFrame fullFrame(uint8_t marker) {
    return makeFrame(MVP_T_WRITE, 1, 2, 0x16, 1, {marker, 1, 2, 3, 4, 5, 6, 7});
}

// Joins byte blocks in order, to assemble a received report from its leading byte and its records.
Report concat(std::initializer_list<Report> parts) {
    Report joined;
    for (const Report& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// A received report: the first byte is not part of the records, so it carries a value that would be
// a valid record length if it were read.
Report incoming(std::initializer_list<Report> records) {
    // Byte 0 is put in front of the records, so a parser that wrongly read it would see a
    // plausible length of 5.
    Report report{0x05};
    return concat({report, concat(records)});
}

// A record with `dataLength` data bytes whose first data byte is `marker`.
Report record(uint8_t dataLength, uint8_t marker) {
    // The length byte counts everything after itself: type, two address bytes, group and data. So
    // record(8, m) starts with 12. The address bytes 0x02, 0x00 and the group 0x0A are the same in
    // every record.
    Report bytes{static_cast<uint8_t>(dataLength + 4), MVP_T_DATA_NA, 0x02, 0x00, 0x0A};
    for (uint8_t i = 0; i < dataLength; ++i) {
        bytes.push_back(static_cast<uint8_t>(marker + i));
    }
    return bytes;
}

fake_hid::Dongle dongle(const std::wstring& serial) {
    fake_hid::Dongle d;
    d.serial = serial;
    return d;
}

// Type in the top 8 bits, variant in the next 8, serial in the low 16. For example, mvuid(100, 1,
// 42) is 0x6401002A.
constexpr uint32_t mvuid(uint32_t type, uint32_t variant, uint32_t serial) {
    return (type << 24) | (variant << 16) | serial;
}

// One millisecond past the interval, since a poll of exactly RESCAN_INTERVAL_MS does not yet
// rescan.
constexpr uint32_t RESCAN_NOW = UsbHidManager::RESCAN_INTERVAL_MS + 1;

std::vector<uint8_t> portsOf(const UsbHidManager& manager) {
    std::vector<uint8_t> ports;
    for (const auto& device : manager.devices()) {
        ports.push_back(device->port());
    }
    return ports;
}

std::vector<uint32_t> mvuidsOf(const UsbHidManager& manager) {
    std::vector<uint32_t> mvuids;
    for (const auto& device : manager.devices()) {
        mvuids.push_back(device->mvuid());
    }
    return mvuids;
}

class UsbHidTest : public ::testing::Test {
protected:
    void SetUp() override { fake_hid::reset(); }
    // Every test must leave no open handle, no unfreed enumeration and no blocking read, and must
    // pair each library init with an exit.
    void TearDown() override {
        EXPECT_EQ(fake_hid::openHandles(), 0);
        EXPECT_EQ(fake_hid::outstandingEnumerations(), 0);
        EXPECT_EQ(fake_hid::blockingReads(), 0);
        EXPECT_EQ(fake_hid::initCount(), fake_hid::exitCount());
    }

    RecordingPort engine;
};

// ---- identification ----

struct IdentificationCase {
    const char* name;
    fake_hid::Dongle dongle;
    std::optional<uint32_t> expected;
};

void PrintTo(const IdentificationCase& c, std::ostream* os) {
    *os << c.name;
}

// Starts from a serial that is accepted and applies one change, so each case differs from the
// "Dongle" case in a single field.
fake_hid::Dongle with(std::function<void(fake_hid::Dongle&)> change) {
    fake_hid::Dongle d = dongle(L"MVUID-100-001-42");
    change(d);
    return d;
}

class UsbHidIdentificationTest : public UsbHidTest, public ::testing::WithParamInterface<IdentificationCase> {};

TEST_P(UsbHidIdentificationTest, ListsOnlyMorvikDonglesWithAReadableSerial) {
    fake_hid::plug(GetParam().dongle);
    const UsbHidManager manager(engine);
    const std::vector<uint32_t> found = manager.enumerate();
    if (GetParam().expected) {
        // An accepted dongle yields exactly one identifier. A rejected one yields nothing, and no
        // error is raised.
        EXPECT_EQ(found, std::vector<uint32_t>{*GetParam().expected});
    } else {
        EXPECT_TRUE(found.empty());
    }
}

const IdentificationCase identificationCases[] = {
    {"Dongle", dongle(L"MVUID-100-001-42"), mvuid(100, 1, 42)},
    {"SerialNumberTakenAs16Bits", dongle(L"MVUID-201-002-70000"), mvuid(201, 2, 70000 & 0xFFFF)},
    {"ProductCaseDiffers", with([](auto& d) { d.product = L"MORVIK PC-interface"; }), std::nullopt},
    {"ManufacturerDiffers", with([](auto& d) { d.manufacturer = L"MORVIK Instruments Inc"; }), std::nullopt},
    {"NoManufacturer", with([](auto& d) { d.manufacturer.reset(); }), std::nullopt},
    {"NoProduct", with([](auto& d) { d.product.reset(); }), std::nullopt},
    {"OtherProductId", with([](auto& d) { d.productId = 0x5745; }), std::nullopt},
    {"NoSerial", with([](auto& d) { d.serial.reset(); }), std::nullopt},
    {"EmptySerial", dongle(L""), std::nullopt},
    {"SerialWithoutNumber", dongle(L"MVUID-100-001-"), std::nullopt},
    {"ShortSerial", dongle(L"MVUID-100"), std::nullopt},
    {"LetterInField", dongle(L"MVUID-1x0-001-42"), std::nullopt},
    {"TypeAbove255", dongle(L"MVUID-300-001-42"), std::nullopt},
    {"TrailingCharacters", dongle(L"MVUID-100-001-42x"), std::nullopt},
    {"LongerThan20", dongle(L"MVUID-100-001-0000042"), std::nullopt},
    {"NonAsciiDigit", dongle(L"MVUID-100-001-4\u0662"), std::nullopt},
    {"OtherPrefix", dongle(L"XXXXX-100-001-42"), std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Serials, UsbHidIdentificationTest, ::testing::ValuesIn(identificationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbHidTest, ADongleListedTwiceIsServedOnce) {
    fake_hid::plug(dongle(L"MVUID-100-001-42"));
    fake_hid::plug(dongle(L"MVUID-100-001-42"));
    UsbHidManager manager(engine);
    // The same serial enumerated twice yields one served device.
    manager.rescan();
    EXPECT_EQ(mvuidsOf(manager), std::vector<uint32_t>{mvuid(100, 1, 42)});
}

// ---- rescans and ports ----

TEST_F(UsbHidTest, TwoOfThreeDonglesAreServedUntilOneIsUnpluggedAndDropped) {
    const int first = fake_hid::plug(dongle(L"MVUID-100-001-1"));
    fake_hid::plug(dongle(L"MVUID-100-002-2"));
    const int third = fake_hid::plug(dongle(L"MVUID-100-003-3"));
    UsbHidManager manager(engine);

    // Two of the three plugged dongles get devices, on ports 0 and 3. After the first is unplugged
    // and dropped, its port 0 goes to the third.
    manager.poll(UsbHidManager::RESCAN_INTERVAL_MS);
    EXPECT_TRUE(manager.devices().empty()) << "200 ms accumulated do not exceed the interval";
    manager.poll(1);
    EXPECT_EQ(mvuidsOf(manager), (std::vector<uint32_t>{mvuid(100, 1, 1), mvuid(100, 2, 2)}));
    EXPECT_EQ(portsOf(manager), (std::vector<uint8_t>{0, 3}));
    EXPECT_EQ(fake_hid::openHandles(), 2);

    fake_hid::unplug(first);
    // The first read fails, which closes the device. The device is only removed at the next
    // rescan.
    manager.poll(1);  // the read fails: closed, still listed
    ASSERT_EQ(manager.devices().size(), 2u);
    EXPECT_FALSE(manager.devices()[0]->isOpen());

    engine.transmit[0].push_back(fullFrame(9));
    // This poll discards the frame queued on port 0 while the device there is closed. The rescan
    // then replaces that device with the third dongle.
    manager.poll(UsbHidManager::RESCAN_INTERVAL_MS);  // reopen fails, then the rescan drops it
    EXPECT_TRUE(engine.transmit[0].empty());
    EXPECT_EQ(mvuidsOf(manager), (std::vector<uint32_t>{mvuid(100, 2, 2), mvuid(100, 3, 3)}));
    // Surviving devices keep their place, and a newcomer is appended.
    EXPECT_EQ(portsOf(manager), (std::vector<uint8_t>{3, 0})) << "the freed port is taken again";
    EXPECT_TRUE(manager.devices()[1]->isOpen());
    manager.poll(0);
    EXPECT_TRUE(fake_hid::writes(third).empty()) << "the frame queued for the dropped dongle is not sent";
    // The library was started once, and it is not released while any device remains.
    EXPECT_EQ(fake_hid::initCount(), 1);
    EXPECT_EQ(fake_hid::exitCount(), 0);
}

TEST_F(UsbHidTest, HugeElapsedTimeStillRescans) {
    fake_hid::plug(dongle(L"MVUID-100-001-1"));
    UsbHidManager manager(engine);
    manager.poll(100);
    // Added to the 100 ms already counted, UINT32_MAX would wrap a 32-bit sum to 99. The rescan
    // must still happen.
    manager.poll(UINT32_MAX);
    EXPECT_EQ(manager.devices().size(), 1u);
}

// ---- packing ----

TEST_F(UsbHidTest, FourFullRecordsShareAReportAndTheFifthWaitsForTheNextTurn) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    UsbHidManager manager(engine);
    manager.rescan();
    for (uint8_t marker = 1; marker <= 5; ++marker) {
        engine.transmit[0].push_back(fullFrame(marker));
    }

    manager.poll(0);
    ASSERT_EQ(fake_hid::writes(id).size(), 1u);
    const Report& first = fake_hid::writes(id)[0];
    ASSERT_EQ(first.size(), MVP_HID_REPORT_SIZE);
    EXPECT_EQ(first[0], 0) << "report number";
    for (size_t i = 0; i < 4; ++i) {
        // A full record starts at 1 + 13 * i. Its first data byte sits five bytes later, after the
        // length, type, two address bytes and group. Four records fill bytes 1 to 52.
        EXPECT_EQ(first[1 + 13 * i], 12) << "record " << i;
        EXPECT_EQ(first[1 + 13 * i + 5], i + 1) << "record " << i;
    }
    EXPECT_TRUE(std::all_of(first.begin() + 53, first.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(engine.transmit[0].size(), 1u);
    // hasWorkNow tells the caller to poll again without waiting, because a frame is still queued.
    EXPECT_TRUE(manager.hasWorkNow()) << "the fifth waits: the next turn should come at once";

    manager.poll(0);
    ASSERT_EQ(fake_hid::writes(id).size(), 2u);
    const Report& second = fake_hid::writes(id)[1];
    EXPECT_EQ(second[1], 12);
    EXPECT_EQ(second[6], 5);
    EXPECT_EQ(second[14], 0) << "no second record";
    EXPECT_FALSE(manager.hasWorkNow());

    manager.poll(0);
    EXPECT_EQ(fake_hid::writes(id).size(), 2u) << "nothing to send, nothing written";
}

TEST_F(UsbHidTest, FrameTooLongForARecordIsDroppedWithoutOverrunningTheReport) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    UsbHidDevice device(mvuid(100, 1, 42), 3, engine);
    MvpFrame tooLong = fullFrame(2);
    // A frame with one byte more than the data area is popped and discarded, not written.
    tooLong.length = MVP_MAX_DATA + 1;
    engine.transmit[3] = {fullFrame(1), tooLong, makeFrame(MVP_T_DATA_NA, 1, 0, 5, 0, {9, 9})};

    device.service();
    device.service();
    ASSERT_EQ(fake_hid::writes(id).size(), 2u);
    const Report& first = fake_hid::writes(id)[0];
    EXPECT_EQ(first[1], 12);
    EXPECT_EQ(first[14], 0) << "the long frame is not in the report";
    // The short frame after the discarded one goes out in the next report, as a lone 6-byte-length
    // record, rather than behind the first frame.
    EXPECT_EQ(fake_hid::writes(id)[1][1], 6);
    EXPECT_TRUE(engine.transmit[3].empty());
}

// ---- record layout, both directions ----

struct RecordCase {
    const char* name;
    MvpFrame frame;
    Report bytes;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbHidRecordTest : public UsbHidTest, public ::testing::WithParamInterface<RecordCase> {};

const RecordCase recordCases[] = {
    {"WriteWithIndex", makeFrame(MVP_T_WRITE, 1, 2, 0x16, 1, {0x34, 0x12, 0x01}),
     {7, 11, 0x02, 0x09, 0x16, 0x34, 0x12, 0x01}},
    {"HighestAddresses", makeFrame(MVP_T_ERROR_ANSWER, 127, 127, 0, 3, {15, 0, 0, 0, 21, 1, 2, 3}),
     {12, 18, 0xFF, 0xFF, 0x00, 15, 0, 0, 0, 21, 1, 2, 3}},
    {"TargetHighBitInRequesterByte", makeFrame(MVP_T_READ, 0x55, 64, 0x0A, 2, {0x02, 0x01}),
     {6, 10, 0xAB, 0x02, 0x0A, 0x02, 0x01}},
    {"TargetLowBits", makeFrame(MVP_T_READ_ANSWER, 0, 63, 0x80, 0, {}), {4, 15, 0x00, 0xFC, 0x80}},
    {"WholeTypeByte", makeFrame(0x85, 3, 1, 0, 0, {0xAA}), {5, 0x85, 0x06, 0x04, 0x00, 0xAA}},
};

TEST_P(UsbHidRecordTest, Encodes) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    UsbHidDevice device(mvuid(100, 1, 42), 0, engine);
    engine.transmit[0].push_back(GetParam().frame);
    device.service();

    ASSERT_EQ(fake_hid::writes(id).size(), 1u);
    // A zeroed report with the record copied in after byte 0, the report number.
    Report expected(MVP_HID_REPORT_SIZE, 0);
    std::copy(GetParam().bytes.begin(), GetParam().bytes.end(), expected.begin() + 1);
    EXPECT_EQ(fake_hid::writes(id)[0], expected);
}

TEST_P(UsbHidRecordTest, Decodes) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    UsbHidDevice device(mvuid(100, 1, 42), 4, engine);
    // The same bytes, behind incoming's leading byte, must decode back to the frame field by
    // field, on the device's port 4.
    fake_hid::queueRead(id, incoming({GetParam().bytes}));
    device.service();

    ASSERT_EQ(engine.received.size(), 1u);
    const MvpFrame& got = engine.received[0].frame;
    const MvpFrame& sent = GetParam().frame;
    EXPECT_EQ(engine.received[0].port, 4);
    EXPECT_EQ(got.type, sent.type);
    EXPECT_EQ(got.requester, sent.requester);
    EXPECT_EQ(got.target, sent.target);
    EXPECT_EQ(got.group, sent.group);
    EXPECT_EQ(got.indexLength, sent.indexLength);
    ASSERT_EQ(got.length, sent.length);
    EXPECT_TRUE(std::equal(got.data, got.data + got.length, sent.data));
}

INSTANTIATE_TEST_SUITE_P(Layout, UsbHidRecordTest, ::testing::ValuesIn(recordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- unpacking ----

struct UnpackCase {
    const char* name;
    Report received;
    std::vector<uint8_t> markers;  // first data byte of every frame handed on
};

void PrintTo(const UnpackCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbHidUnpackTest : public UsbHidTest, public ::testing::WithParamInterface<UnpackCase> {};

TEST_P(UsbHidUnpackTest, HandsOnTheWholeRecordsUpToTheFirstUnusableOne) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    UsbHidDevice device(mvuid(100, 1, 42), 3, engine);
    fake_hid::queueRead(id, GetParam().received);
    device.service();

    std::vector<uint8_t> markers;
    for (const auto& received : engine.received) {
        EXPECT_EQ(received.port, 3);
        markers.push_back(received.frame.data[0]);
    }
    EXPECT_EQ(markers, GetParam().markers);
    // A bad record ends the parse but does not count as a device failure, so the handle stays
    // open.
    EXPECT_TRUE(device.isOpen());
}

Report padded(Report report, size_t size) {
    report.resize(size, 0);
    return report;
}

const UnpackCase unpackCases[] = {
    {"SeveralRecords", incoming({record(3, 10), record(8, 20), record(1, 30)}), {10, 20, 30}},
    {"ZeroEndsTheRecords", incoming({record(2, 10), {0}, record(2, 20)}), {10}},
    {"LengthBelow4EndsTheRecords", incoming({record(2, 10), {3, 1, 2, 3, 4}, record(2, 20)}), {10}},
    {"LengthAbove12EndsTheRecords", incoming({record(2, 10), {13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
                                              record(2, 20)}),
     {10}},
    {"BadLengthFirst", incoming({{0xFF}, record(2, 20)}), {}},
    {"IndexLongerThanDataIsSkipped", incoming({{5, 13, 0x02, 0x02, 0x0A, 0x99}, record(1, 20)}), {20}},
    {"RecordCutByTheEndOfAShortReport", incoming({record(1, 10), Report{12, 14, 0x02, 0x00}}), {10}},
    {"RecordCutByTheEndOfTheWindow",
     padded(incoming({record(8, 10), record(8, 20), record(8, 30), record(8, 40), record(7, 50)}), 65),
     {10, 20, 30, 40}},
    {"FullWindow", padded(incoming({record(8, 10), record(8, 20), record(8, 30), record(8, 40), record(6, 50)}), 64),
     {10, 20, 30, 40, 50}},
    {"OnlyTheFirstByte", Report{0x05}, {}},
};

INSTANTIATE_TEST_SUITE_P(Reports, UsbHidUnpackTest, ::testing::ValuesIn(unpackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- failures ----

struct FailureCase {
    const char* name;
    // Arms a single failure of either the next write or the next read. Each poll both writes and
    // reads, so either kind closes the device.
    void (*fail)(int dongle);
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbHidFailureTest : public UsbHidTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UsbHidFailureTest, ClosesResetsThePortWhileClosedReopensAndIsDroppedWhenItStaysClosed) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    UsbHidManager manager(engine);
    manager.rescan();
    ASSERT_EQ(manager.devices().size(), 1u);
    const UsbHidDevice& device = *manager.devices()[0];

    const int resetsWhileOpen = engine.resets[0];
    engine.transmit[0].push_back(fullFrame(1));
    GetParam().fail(id);
    manager.poll(0);
    EXPECT_FALSE(device.isOpen());
    // The failure itself closes the device without resetting its port.
    EXPECT_EQ(engine.resets[0], resetsWhileOpen);

    fake_hid::setOpenable(id, false);
    engine.transmit[0] = {fullFrame(2), fullFrame(3)};
    manager.poll(0);
    EXPECT_FALSE(device.isOpen());
    // A poll while the device is closed resets its port once, discarding the queued frames.
    EXPECT_EQ(engine.resets[0], resetsWhileOpen + 1);
    EXPECT_TRUE(engine.transmit[0].empty()) << "frames for a closed dongle do not pile up";

    fake_hid::setOpenable(id, true);
    fake_hid::queueRead(id, incoming({record(1, 7)}));
    manager.poll(0);
    EXPECT_FALSE(device.isOpen()) << "the next attempt waits for the pause after a failure";
    const size_t writesBefore = fake_hid::writes(id).size();
    engine.transmit[0].push_back(fullFrame(4));
    // Waiting FIRST_RETRY_MS allows the reopen. openCount 2 counts the first open plus this one.
    manager.poll(UsbHidDevice::FIRST_RETRY_MS);
    EXPECT_TRUE(device.isOpen());
    EXPECT_EQ(fake_hid::openCount(id), 2);
    ASSERT_EQ(engine.received.size(), 1u) << "the reopened handle is read again";
    // Opening the device cleared its port, so frame 4, queued before the open, is never written.
    EXPECT_EQ(fake_hid::writes(id).size(), writesBefore) << "what waited before the open is dropped";
    engine.transmit[0].push_back(fullFrame(5));
    manager.poll(0);
    ASSERT_EQ(fake_hid::writes(id).size(), writesBefore + 1);
    EXPECT_EQ(fake_hid::writes(id).back()[6], 5) << "and written again";

    fake_hid::unplug(id);
    manager.poll(0);
    EXPECT_FALSE(device.isOpen());
    // An unplugged device is closed but kept, and so is the library. The rescan then drops the
    // device, and as the last device it releases the library.
    EXPECT_EQ(fake_hid::exitCount(), 0);
    manager.poll(RESCAN_NOW);
    EXPECT_TRUE(manager.devices().empty());
    EXPECT_EQ(fake_hid::initCount(), 1);
    EXPECT_EQ(fake_hid::exitCount(), 1);
}

const FailureCase failureCases[] = {
    {"Write", fake_hid::failNextWrite},
    {"Read", fake_hid::failNextRead},
};

INSTANTIATE_TEST_SUITE_P(Failures, UsbHidFailureTest, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbHidTest, DongleThatNeverOpensStaysUntilTheNextRescanAndResetsItsPort) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    fake_hid::setOpenable(id, false);
    UsbHidManager manager(engine);
    manager.rescan();
    ASSERT_EQ(manager.devices().size(), 1u);
    EXPECT_FALSE(manager.devices()[0]->isOpen());
    manager.poll(0);
    // One poll while the device is closed resets its port once.
    EXPECT_EQ(engine.resets[0], 1);

    fake_hid::unplug(id);
    manager.poll(RESCAN_NOW);
    EXPECT_TRUE(manager.devices().empty());
}

TEST_F(UsbHidTest, ADongleThatCannotBeOpenedIsTriedAgainAfterAGrowingPause) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    fake_hid::setOpenable(id, false);
    UsbHidManager manager(engine);
    constexpr uint32_t kTurnMs = 10;
    constexpr int kTurns = 2000;  // 20 s of turns, 100 rescans
    for (int turn = 0; turn < kTurns; ++turn) {
        manager.poll(kTurnMs);
    }
    // At 10 ms per turn, the rescan interval is first exceeded on turn 21, which brings the first
    // open attempt.
    ASSERT_EQ(manager.devices().size(), 1u) << "the same object, kept while the dongle is attached";
    // First attempt at the first rescan, then after 250, 500, 1000, 2000, 4000, 8000, 8000 ms ...
    EXPECT_GE(fake_hid::openAttempts(), 5);
    EXPECT_LE(fake_hid::openAttempts(), 8);
    // Without a dongle object until the first rescan, on turn 21, then with one that stays closed:
    // the port's frames are dropped on every turn.
    EXPECT_EQ(engine.resets[0], kTurns);

    fake_hid::setOpenable(id, true);
    // Whatever pause is pending ends within LONGEST_RETRY_MS. Failed attempts are not counted as
    // opens, so exactly one open succeeds.
    for (uint32_t waited = 0; waited <= UsbHidDevice::LONGEST_RETRY_MS && !manager.devices()[0]->isOpen();
         waited += kTurnMs) {
        manager.poll(kTurnMs);
    }
    EXPECT_TRUE(manager.devices()[0]->isOpen());
    EXPECT_EQ(fake_hid::openCount(id), 1);
}

TEST_F(UsbHidTest, ADongleThatOpensButFailsKeepsItsGrowingPauseUntilItHasWorkedForAWhile) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    // The dongle opens, but then fails, so each open is followed by a failure and a longer pause.
    fake_hid::setBroken(id, true);
    UsbHidManager manager(engine);
    constexpr uint32_t kTurnMs = 10;
    const auto run = [&](uint32_t ms) {
        for (uint32_t done = 0; done < ms; done += kTurnMs) {
            // A frame queued on every turn makes sure each turn writes, so a broken handle fails
            // at once.
            engine.transmit[0].push_back(fullFrame(1));  // something to write on every turn
            manager.poll(kTurnMs);
        }
    };

    // 1000 turns: opened at the first rescan, then after 250, 500, 1000, 2000, 4000 and 8000 ms.
    run(1000 * kTurnMs);
    ASSERT_EQ(manager.devices().size(), 1u);
    EXPECT_GE(fake_hid::openCount(id), 5);
    EXPECT_LE(fake_hid::openCount(id), 7);

    // Repaired: taken up again after the longest pause at most.
    fake_hid::setBroken(id, false);
    const UsbHidDevice& device = *manager.devices()[0];
    for (uint32_t waited = 0; waited <= UsbHidDevice::LONGEST_RETRY_MS && !device.isOpen(); waited += kTurnMs) {
        run(kTurnMs);
    }
    ASSERT_TRUE(device.isOpen());

    // A failure before it has worked for a while: the pause is still the longest.
    run(UsbHidDevice::STEADY_MS / 2);
    int opens = fake_hid::openCount(id);
    fake_hid::failNextRead(id);
    run(UsbHidDevice::LONGEST_RETRY_MS / 2);
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(fake_hid::openCount(id), opens);
    run(UsbHidDevice::LONGEST_RETRY_MS / 2 + 2 * kTurnMs);
    ASSERT_TRUE(device.isOpen());

    // Once it has worked for STEADY_MS, a failure is followed by the first pause again.
    run(UsbHidDevice::STEADY_MS);
    opens = fake_hid::openCount(id);
    fake_hid::failNextWrite(id);
    // After STEADY_MS of work the pause falls back to FIRST_RETRY_MS, so one reopen follows within
    // that time plus two turns.
    run(UsbHidDevice::FIRST_RETRY_MS + 2 * kTurnMs);
    EXPECT_TRUE(device.isOpen());
    EXPECT_EQ(fake_hid::openCount(id), opens + 1);
}

// The real engine, as master, announces on every port on every round, whether a dongle is there or
// not. A dongle that comes later must hear the network as it is now, not a backlog.
TEST_F(UsbHidTest, ADongleOnAPortWhoseDongleWasForgottenGetsNoStaleFrame) {
    MorvikComCpp master(0x01010064, nullptr);
    // A master with an empty node table, in the no-address state.
    master.masterFlag = 1;
    master.clearNodeTable();
    master.setState(MVP_STATE_NO_ADDRESS);
    UsbHidManager manager(master);
    const auto run = [&](uint32_t ms) {
        for (uint32_t done = 0; done < ms; done += 10) {
            master.process(10);
            manager.poll(10);
        }
    };

    const int first = fake_hid::plug(dongle(L"MVUID-100-001-1"));
    run(1000);
    ASSERT_EQ(portsOf(manager), std::vector<uint8_t>{0});
    fake_hid::unplug(first);
    run(1000);
    ASSERT_TRUE(manager.devices().empty()) << "forgotten";
    run(60000);  // 60 rounds of announces for port 0

    const int second = fake_hid::plug(dongle(L"MVUID-100-002-2"));
    // Runs in 10 ms steps, for at most 10 s, until the new dongle receives its first report.
    for (int turn = 0; turn < 1000 && fake_hid::writes(second).empty(); ++turn) run(10);
    ASSERT_FALSE(fake_hid::writes(second).empty());
    EXPECT_EQ(portsOf(manager), std::vector<uint8_t>{0});
    const Report& report = fake_hid::writes(second).front();
    // One record: the announce of the round now running.
    EXPECT_EQ(report[1], 12) << "an announce record";
    EXPECT_EQ(report[2], MVP_T_MANAGEMENT);
    // The byte after the announce's header and seven data bytes must equal the engine's current
    // generation. That shows the announce belongs to the round now running, not to a backlog.
    EXPECT_EQ(report[1 + UsbHidDevice::RECORD_HEADER_SIZE + 7], master.getGeneration());
    EXPECT_EQ(report[1 + UsbHidDevice::RECORD_HEADER_SIZE + 8], 0) << "nothing behind it";
}

TEST_F(UsbHidTest, FramesWaitingWhenADongleOpensOnTheirPortAreDropped) {
    fake_hid::plug(dongle(L"MVUID-100-001-42"));
    engine.transmit[3] = {fullFrame(1), fullFrame(2)};
    // Constructing a device that opens discards frames already queued on its port.
    const UsbHidDevice device(mvuid(100, 1, 42), 3, engine);
    EXPECT_TRUE(device.isOpen());
    EXPECT_TRUE(engine.transmit[3].empty());
}

TEST_F(UsbHidTest, ADroppedDongleObjectTakesItsPortsFramesAlong) {
    fake_hid::plug(dongle(L"MVUID-100-001-42"));
    auto device = std::make_unique<UsbHidDevice>(mvuid(100, 1, 42), 4, engine);
    engine.transmit[4] = {fullFrame(1)};
    // Destroying a device clears its port's queue.
    device.reset();
    EXPECT_TRUE(engine.transmit[4].empty());
}

TEST_F(UsbHidTest, DonglePortsWithoutADongleKeepNoFrames) {
    fake_hid::plug(dongle(L"MVUID-100-001-42"));
    UsbHidManager manager(engine);
    manager.rescan();
    ASSERT_EQ(portsOf(manager), std::vector<uint8_t>{0});
    // Ports 3 and 4 have no dongle, yet their frames are cleared, while port 8 keeps its frame.
    for (const uint8_t port : {0, 3, 4, 8}) engine.transmit[port] = {fullFrame(port)};
    manager.poll(0);
    EXPECT_TRUE(engine.transmit[0].empty()) << "written";
    EXPECT_TRUE(engine.transmit[3].empty());
    EXPECT_TRUE(engine.transmit[4].empty());
    EXPECT_EQ(engine.transmit[8].size(), 1u) << "not a dongle port";
}

TEST_F(UsbHidTest, ABurstOfReportsIsTakenInTheSameTurnUpToTheBoundAndNoneIsLost) {
    const int id = fake_hid::plug(dongle(L"MVUID-100-001-42"));
    UsbHidDevice device(mvuid(100, 1, 42), 0, engine);
    // Three reports more than one turn may take. Each holds two records, marked 2i and 2i + 1, so
    // the frames must arrive numbered 0, 1, 2 and so on.
    const size_t burst = UsbHidDevice::MAX_REPORTS_PER_TURN + 3;
    for (size_t i = 0; i < burst; ++i) {
        fake_hid::queueRead(id, incoming({record(1, static_cast<uint8_t>(2 * i)), record(1, static_cast<uint8_t>(2 * i + 1))}));
    }
    // Before any read has been tried, the device knows of nothing waiting.
    EXPECT_FALSE(device.hasWorkNow()) << "nothing taken yet, nothing known to wait";
    device.service();
    // The first turn takes exactly MAX_REPORTS_PER_TURN reports, which is two frames each. The
    // remaining three reports wait in the queue.
    EXPECT_EQ(engine.received.size(), 2 * UsbHidDevice::MAX_REPORTS_PER_TURN);
    EXPECT_TRUE(device.hasWorkNow()) << "the turn took its most reports: more may wait";
    device.service();
    ASSERT_EQ(engine.received.size(), 2 * burst);
    EXPECT_FALSE(device.hasWorkNow());
    for (size_t i = 0; i < engine.received.size(); ++i) {
        EXPECT_EQ(engine.received[i].frame.data[0], i) << "in order";
    }
    EXPECT_TRUE(device.isOpen());
}

// ---- the HID library's lifetime ----

TEST_F(UsbHidTest, LibraryIsInitialisedWithTheFirstDongleObjectAndReleasedWithTheLast) {
    fake_hid::plug(dongle(L"MVUID-100-001-1"));
    auto first = std::make_unique<UsbHidDevice>(mvuid(100, 1, 1), 0, engine);
    // A device whose dongle is absent still counts as a user of the library, so releasing the
    // first device does not release the library.
    auto second = std::make_unique<UsbHidDevice>(mvuid(100, 1, 2), 3, engine);  // not attached
    EXPECT_TRUE(first->isOpen());
    EXPECT_FALSE(second->isOpen());
    EXPECT_EQ(fake_hid::initCount(), 1);

    first.reset();
    EXPECT_EQ(fake_hid::exitCount(), 0);
    second.reset();
    EXPECT_EQ(fake_hid::exitCount(), 1);

    {
        UsbHidManager manager(engine);
        manager.rescan();
        // The manager's devices start the library again after the earlier release.
        EXPECT_EQ(fake_hid::initCount(), 2);
    }
    EXPECT_EQ(fake_hid::exitCount(), 2) << "the manager closes its dongles";
}

}  // namespace
