/*
 * Checks the KD 25 scale model and the telegram decoding that feeds it. A Kd25 is built from its
 * scale number and fed Kd25Reading records through update. It is then asked for what it derives
 * from them: division and unit from the mode, a capacity guess from the weight grid, steadiness
 * over a sample window, the minimum load and time-limited validity. scanKd25Telegram cuts form A
 * and form B telegrams out of a byte buffer that it trims in place, one step per call, and
 * decodeKd25Block turns one four-byte block into a reading. The helpers build records and catch
 * the C-string exceptions the scale throws.
 */
#include "devices/kd25.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kd25_ftdi.h"

namespace {

// Sets only number, mode and weight. The other fields keep Kd25Reading's own initialisation, and
// later checks compare whole records through their printed text.
Kd25Reading reading(uint8_t number, uint8_t mode, int16_t weight)
{
    Kd25Reading result;
    result.number = number;
    result.mode = mode;
    result.weight = weight;
    return result;
}

// Returns the C string the action throws, or a marker text when it returns normally. An exception
// of any other type is not caught here and fails the test.
std::string thrownBy(const std::function<void()>& action)
{
    try {
        action();
    } catch (const char* message) {
        return message;
    }
    return "(nothing thrown)";
}

// ---- The scale ----------------------------------------------------------------------------------

TEST(Kd25, IsNamedByItsScaleNumber)
{
    // A KD 25 has no parameters to query over a link, so these answers hold from construction:
    // scale number 7 is the serial number and the MVUID's low part, there is no adjustment counter
    // or checksum, and it counts as initialised and zeroed.
    const Kd25 scale(7);
    EXPECT_EQ(scale.getMvuid(), 0xCB010007u);
    EXPECT_EQ(scale.getMvuidText(), "203-001-7");
    EXPECT_EQ(scale.getSerialNumber(), 7);
    EXPECT_EQ(scale.getClassName(), "KD 25");
    EXPECT_EQ(scale.getModelNumber(), 25u);
    EXPECT_FALSE(scale.hasAdjustmentCounter());
    EXPECT_FALSE(scale.hasChecksum());
    EXPECT_FALSE(scale.reservedFlag());
    EXPECT_TRUE(scale.isInitialized());
    EXPECT_TRUE(scale.isZeroSetDone());
    EXPECT_EQ(scale.getHardwareVersionText(), "undefined");
    // Nothing heard yet: the guess of the big model, and no valid load.
    EXPECT_EQ(scale.getCapacityCode(), 3u);
    EXPECT_FALSE(scale.isLoadValid());
}

// One row of the mode table: the raw mode, the division it must give, and the unit flag it must
// give (1 is the pound unit and 0 kilograms, going by the capacity checks below).
struct ModeCase {
    uint8_t mode;
    uint32_t division;
    uint32_t unit;
};

class Kd25Modes : public testing::TestWithParam<ModeCase> {};

// A single zero-weight record sets the mode. Division and unit follow only the latest mode.
TEST_P(Kd25Modes, GiveDivisionAndUnit)
{
    Kd25 scale(1);
    scale.update(reading(1, GetParam().mode, 0));
    EXPECT_EQ(scale.getDivision(), GetParam().division);
    EXPECT_EQ(scale.getUnit(), GetParam().unit);
}

// Modes 6, 7, 10 and 11 have division 0. In the others, the even mode is the unit-1 variant and
// its odd neighbour the unit-0 one, e.g. mode 4 gives 20 with unit 1 and mode 5 gives 10 with unit
// 0.
INSTANTIATE_TEST_SUITE_P(
    AllSixteen, Kd25Modes,
    testing::Values(ModeCase{0, 4, 1}, ModeCase{1, 2, 0}, ModeCase{2, 10, 1}, ModeCase{3, 5, 0}, ModeCase{4, 20, 1},
                    ModeCase{5, 10, 0}, ModeCase{6, 0, 1}, ModeCase{7, 0, 0}, ModeCase{8, 50, 1},
                    ModeCase{9, 20, 0}, ModeCase{10, 0, 1}, ModeCase{11, 0, 0}, ModeCase{12, 100, 1},
                    ModeCase{13, 50, 0}, ModeCase{14, 200, 1}, ModeCase{15, 100, 0}));

// The capacity starts as the large-model guess. Mode 3 divides by 5, and 1235 is 247 whole
// divisions, so the guess stands.
TEST(Kd25, CapacityTurnsSmallForGoodOnAWeightOffTheCoarseGrid)
{
    Kd25 scale(4);
    scale.update(reading(4, 3, 1235));  // division 5, kg: on the grid
    EXPECT_TRUE(scale.isLoadValid());
    EXPECT_EQ(scale.getModelName(), "10/15 t");
    EXPECT_EQ(scale.getCapacity(), 10000u);

    // 1237 leaves remainder 2 against division 5. A weight off that grid switches the scale to the
    // small model.
    scale.update(reading(4, 3, 1237));
    EXPECT_EQ(scale.getModelName(), "2/3 t");
    EXPECT_EQ(scale.getCapacity(), 2000u);

    scale.update(reading(4, 3, 1240));  // never back
    EXPECT_EQ(scale.getModelName(), "2/3 t");
}

// The grid check takes the weight as a 32-bit unsigned word. -20 becomes 4294967276, whose
// remainder by 10 is 6, so a weight that is a whole number of divisions when signed still switches
// to the small model.
TEST(Kd25, NegativePoundWeightIsJudgedAsAnUnsignedWord)
{
    Kd25 scale(4);
    scale.update(reading(4, 2, -20));  // lb, division 10; 0xFFFFFFEC is no multiple of 10
    EXPECT_EQ(scale.getModelName(), "5000/7500 lb");
    EXPECT_EQ(scale.getCapacity(), 5000u);
}

// Each no-division mode gets a fresh scale, so a switch in one mode cannot hide a failure in
// another. Code 3 is the start value and must survive the off-grid 1237.
TEST(Kd25, ModeWithoutDivisionLeavesTheCapacityAlone)
{
    for (const uint8_t mode : {6, 7, 10, 11}) {
        Kd25 scale(4);
        scale.update(reading(4, mode, 1237));  // would divide by zero
        EXPECT_EQ(scale.getCapacityCode(), 3u) << "mode " << int{mode};
    }
}

// Steady needs at least seven samples, and the highest minus the lowest in the window must not
// exceed the current division. Six samples fail on count. The seventh gives spread 104 − 100 = 4,
// which equals division 4, so the scale is steady. Mode 1 halves the division to 2, and the same
// spread fails.
TEST(Kd25, SteadyNeedsSevenWeightsWithinOneDivision)
{
    Kd25 scale(1);
    for (const int16_t weight : {100, 100, 104, 100, 100, 100}) {
        scale.update(reading(1, 0, weight));  // mode 0: division 4
    }
    EXPECT_FALSE(scale.isSteady());  // six samples
    scale.update(reading(1, 0, 100));
    EXPECT_TRUE(scale.isSteady());  // spread 4
    scale.update(reading(1, 1, 100));  // division 2 now
    EXPECT_FALSE(scale.isSteady());

    // The window keeps the last eight: the 104 falls out after eight more samples.
    for (int i = 0; i < 8; ++i) {
        scale.update(reading(1, 1, 100));
    }
    EXPECT_TRUE(scale.isSteady());
}

TEST(Kd25, WeightsBelowTheSearchStartAreSeenAtIt)
{
    // Seven samples meet the count rule, so only the spread can make this unsteady.
    Kd25 scale(1);
    for (int i = 0; i < 7; ++i) {
        scale.update(reading(1, 12, -31000));  // division 100
    }
    EXPECT_FALSE(scale.isSteady());  // spread 1000 (-30000 against -31000)
}

// With division 10 the minimum load is ten divisions, 100: 0 and 99 are below it, 100 is not. A
// negative weight never counts as below.
TEST(Kd25, BelowMinLoadIsUnderTenDivisionsAndNeverNegative)
{
    Kd25 scale(1);
    const struct {
        int16_t weight;
        bool below;
    } cases[] = {{-3, false}, {0, true}, {99, true}, {100, false}};
    // One scale serves all cases, because the result depends only on the latest record.
    for (const auto& entry : cases) {
        scale.update(reading(1, 2, entry.weight));  // division 10
        EXPECT_EQ(scale.isBelowMinLoad(), entry.below) << entry.weight;
    }
}

// update copies every status field of the record, not just the weight. isZero becomes true once a
// record with weight 0 arrives.
TEST(Kd25, TakesTheWholeRecord)
{
    Kd25 scale(9);
    Kd25Reading record = reading(9, 5, -12);
    record.overload = 1;
    record.underload = 1;
    record.transmissionError = 8;
    record.error = 3;
    scale.update(record);
    EXPECT_EQ(scale.getLoad(), -12);
    EXPECT_TRUE(scale.isOverload());
    EXPECT_TRUE(scale.isUnderload());
    EXPECT_EQ(scale.getTransmissionError(), 8);
    EXPECT_EQ(scale.getError(), 3u);
    EXPECT_FALSE(scale.isZero());
    scale.update(reading(9, 5, 0));
    EXPECT_TRUE(scale.isZero());
}

// The injected clock counts in microseconds. A load stays valid while less than 3,000,000 have
// passed since its update, so 2,999,999 later is valid and one tick more is not. Since the clock
// starts at 0, a never-updated scale must still read as invalid.
TEST(Kd25, ValidForThreeSecondsOfItsClock)
{
    uint64_t now = 0;  // a steady clock may start anywhere, even at 0
    Kd25 scale(4, [&now] { return now; });
    EXPECT_FALSE(scale.isLoadValid());  // nothing heard yet
    scale.update(reading(4, 3, 10));
    now += 2'999'999;
    EXPECT_TRUE(scale.isLoadValid());
    now += 1;
    EXPECT_FALSE(scale.isLoadValid());
}

// A record carrying another scale's number throws this message as it stands. The refused record
// must not count as heard, so no load becomes valid.
TEST(Kd25, RefusesAnotherScalesRecord)
{
    Kd25 scale(4);
    EXPECT_EQ(thrownBy([&] { scale.update(reading(5, 3, 10)); }), "KD 25 Number missmatch");
    EXPECT_FALSE(scale.isLoadValid());
}

// setZero and reset both only raise the public zeroRequested flag for the link to act on.
// isZeroSetDone is already true right after setZero.
TEST(Kd25, ZeroAndResetBothAskTheLink)
{
    Kd25 scale(1);
    scale.setZero();
    EXPECT_TRUE(scale.zeroRequested);
    EXPECT_TRUE(scale.isZeroSetDone());
    scale.zeroRequested = false;
    scale.reset();
    EXPECT_TRUE(scale.zeroRequested);
}

// The codes combine bits: 4 interruption, 8 parity, 16 overrun, 32 framing, and 12 (4 + 8) reads
// as checksum. Combinations with no text, such as 20 (16 + 4) or 128, print nothing.
TEST(Kd25, TransmissionErrorTexts)
{
    const std::vector<std::pair<uint8_t, std::string>> texts{
        {0, "none"},         {4, "interruption"},       {8, "parity"},   {12, "checksum"},
        {16, "overrun"},     {24, "overrun and parity"}, {32, "framing"}, {40, "framing and parity"},
        {48, "framing and overrun"}, {56, "framing, overrun and parity"}, {20, ""}, {128, ""}};
    for (const auto& [code, text] : texts) {
        std::ostringstream out;
        printTransmissionError(out, code);
        EXPECT_EQ(out.str(), text) << int{code};
    }
}

// The console line puts the weight first with a kg suffix, then the fields in a fixed order.
// DecodesDataBlocks relies on this text to compare whole records.
TEST(Kd25, ReadingConsoleLine)
{
    Kd25Reading record = reading(4, 2, 1000);
    record.overload = 1;
    record.transmissionError = 4;
    std::ostringstream out;
    out << record;
    EXPECT_EQ(out.str(), "1000 kg. \t\t\tmode:2, overload:1, underload:0, scale number: 4, error: 0, "
                         "transmissionError: 4");
}

// ---- Telegrams ----------------------------------------------------------------------------------

struct BlockCase {
    // From the cases, link n adds 100·n to the scale number, and the sum wraps at 256: link 3 with
    // number 16 gives 316 − 256 = 60.
    uint32_t link;
    std::vector<uint8_t> block;
    // Given in field order: mode, number, overload, underload, transmissionError, error, weight.
    Kd25Reading expected;
};

TEST(Kd25Telegram, DecodesDataBlocks)
{
    const std::vector<BlockCase> cases{
        // mode 2, number 3 + 1, overload and an interruption, weight 1000
        {0, {0x23, 0x05, 0xE8, 0x03}, {2, 4, 1, 0, 4, 0, 1000}},
        {0, {0x10, 0x85, 0x00, 0x00}, {1, 1, 0, 0, 0, 5, 0}},           // an error code
        {0, {0x10, 0x80, 0x00, 0x00}, {1, 1, 0, 0, 0x80, 0, 0}},        // 128 is still status bits
        {0, {0x1F, 0x02, 0x18, 0xFC}, {1, 16, 0, 1, 0, 0, -1000}},      // underload, negative
        {1, {0x30, 0x00, 0x01, 0x00}, {3, 101, 0, 0, 0, 0, 1}},         // second link
        {2, {0x3F, 0x00, 0x01, 0x00}, {3, 216, 0, 0, 0, 0, 1}},         // 200 + 16
        {3, {0x3F, 0x00, 0x01, 0x00}, {3, 60, 0, 0, 0, 0, 1}},          // 316 wraps to 60
    };
    for (const BlockCase& entry : cases) {
        // The four block bytes are passed separately, in stream order.
        const Kd25Reading got = decodeKd25Block(entry.link, entry.block[0], entry.block[1], entry.block[2],
                                                entry.block[3]);
        std::ostringstream gotText, expectedText;
        gotText << got;
        expectedText << entry.expected;
        // Comparing the printed text checks all printed fields at once, and on failure it shows
        // both records in full.
        EXPECT_EQ(gotText.str(), expectedText.str());
        EXPECT_EQ(got.mode, entry.expected.mode);
    }
}

// A complete form A telegram around the same block as the first decode case, so its reading is
// scale 4, weight 1000.
const std::vector<uint8_t> kFormA{0x55, 0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0x23, 0x05,
                                  0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x2A};

// Runs scan steps until one completes a telegram or nothing is left to do.
Kd25ScanResult scanUntilDone(std::vector<uint8_t>& buffer, int steps = 64)
{
    for (int i = 0; i < steps; ++i) {
        const size_t before = buffer.size();
        Kd25ScanResult result = scanKd25Telegram(buffer, 0);
        // A step that removed nothing means the scanner waits for more bytes. The step cap keeps a
        // stuck scan from looping forever.
        if (result.form != Kd25ScanResult::Form::None || buffer.size() == before) {
            return result;
        }
    }
    return {};
}

// Only the telegram's own bytes are consumed. The byte after it stays as the start of the next
// telegram.
TEST(Kd25Telegram, FormAGivesOneReading)
{
    std::vector<uint8_t> buffer = kFormA;
    buffer.push_back(0x55);  // the next telegram begins
    const Kd25ScanResult result = scanKd25Telegram(buffer, 0);
    ASSERT_EQ(result.form, Kd25ScanResult::Form::A);
    ASSERT_EQ(result.readings.size(), 1u);
    EXPECT_EQ(result.readings[0].number, 4);
    EXPECT_EQ(result.readings[0].weight, 1000);
    EXPECT_EQ(buffer, std::vector<uint8_t>{0x55});
}

// With one end mark broken, the whole telegram goes in a single step and gives no reading.
TEST(Kd25Telegram, FormAWithoutEndMarksIsDroppedWhole)
{
    std::vector<uint8_t> buffer = kFormA;
    buffer[16] = 0x00;
    const Kd25ScanResult result = scanKd25Telegram(buffer, 0);
    EXPECT_EQ(result.form, Kd25ScanResult::Form::None);
    EXPECT_TRUE(result.readings.empty());
    EXPECT_TRUE(buffer.empty());
}

// A form A telegram one byte short, and a form B one without its end, are left untouched, so a
// later call can finish them with more bytes.
TEST(Kd25Telegram, WaitsForWholeTelegrams)
{
    std::vector<uint8_t> buffer(kFormA.begin(), kFormA.begin() + 16);
    EXPECT_EQ(scanKd25Telegram(buffer, 0).form, Kd25ScanResult::Form::None);
    EXPECT_EQ(buffer.size(), 16u);

    std::vector<uint8_t> shortB{0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0x10, 0x00, 0xE8, 0x03};
    EXPECT_EQ(scanKd25Telegram(shortB, 0).form, Kd25ScanResult::Form::None);
    EXPECT_EQ(shortB.size(), 10u);
}

// Even when its only record gives no reading, the telegram still reports form B. Everything before
// the closing '*' is consumed.
TEST(Kd25Telegram, FormBSkipsRecordsWithoutWeight)
{
    std::vector<uint8_t> buffer{0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0x10, 0x00, 0xEF, 0xD8, 0xD7, '*'};
    const Kd25ScanResult result = scanKd25Telegram(buffer, 0);
    EXPECT_EQ(result.form, Kd25ScanResult::Form::B);
    EXPECT_TRUE(result.readings.empty());
    EXPECT_EQ(buffer, std::vector<uint8_t>{'*'});  // dropped by a later step
}

// Records are taken one after another. A good sum gives a reading, a stray byte is stepped over,
// and a record with a bad sum is skipped without ending the telegram.
TEST(Kd25Telegram, FormBGivesEveryRecordWithAGoodSum)
{
    std::vector<uint8_t> buffer{0x55, 0x55, 0x55, 0x55, 0xAA,
                                0xAA, 0x10, 0x00, 0xE8, 0x03, 0xFB,   // scale 1, 1000 kg
                                0x17, 0xAA, 0x11, 0x00, 0x01, 0x00,   // a stray byte, then a bad sum
                                0xAA, 0x31, 0x00, 0x02, 0x00, 0x33,   // scale 2, mode 3, 2 kg
                                '*'};
    const Kd25ScanResult result = scanKd25Telegram(buffer, 0);
    ASSERT_EQ(result.form, Kd25ScanResult::Form::B);
    ASSERT_EQ(result.readings.size(), 2u);
    EXPECT_EQ(result.readings[0].number, 1);
    EXPECT_EQ(result.readings[0].weight, 1000);
    EXPECT_EQ(result.readings[1].number, 2);
    EXPECT_EQ(result.readings[1].mode, 3);
    EXPECT_EQ(result.readings[1].weight, 2);
}

// Without the closing '*', the whole form B telegram stays buffered. Once the '*' arrives, the
// same bytes give the one reading.
TEST(Kd25Telegram, FormBWithoutEndWaitsAndKeepsItsBytes)
{
    std::vector<uint8_t> buffer{0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0x10, 0x00, 0xE8, 0x03, 0xFB, 0x00};
    const Kd25ScanResult result = scanKd25Telegram(buffer, 0);
    EXPECT_EQ(result.form, Kd25ScanResult::Form::None);
    EXPECT_TRUE(result.readings.empty());
    EXPECT_EQ(buffer.size(), 12u);
    buffer.push_back('*');
    EXPECT_EQ(scanKd25Telegram(buffer, 0).readings.size(), 1u);
}

// Bytes that only look like telegram starts or ends are shed one per step until the real telegram
// lines up.
TEST(Kd25Telegram, GarbageIsDroppedByteByByte)
{
    std::vector<uint8_t> buffer{0x01, 0x55, 0x55, 0x02, 0xAA, 0x2A, 0x2A, 0x00};
    buffer.insert(buffer.end(), kFormA.begin(), kFormA.end());
    const Kd25ScanResult result = scanUntilDone(buffer);
    EXPECT_EQ(result.form, Kd25ScanResult::Form::A);
    EXPECT_TRUE(buffer.empty());
}

// Scanning the stream as one buffer and scanning it as it grows byte by byte must give the same
// readings in the same order. That is three: the two form A telegrams and the one good form B
// record. The extra 200 steps drain whatever the per-byte pass left buffered.
TEST(Kd25Telegram, BytesOneAtATimeGiveTheSameReadings)
{
    std::vector<uint8_t> stream{0x03, '*'};
    stream.insert(stream.end(), kFormA.begin(), kFormA.end());
    const std::vector<uint8_t> formB{0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0x10, 0x00, 0xE8, 0x03, 0xFB, '*'};
    stream.insert(stream.end(), formB.begin(), formB.end());
    stream.insert(stream.end(), kFormA.begin(), kFormA.end());

    std::vector<std::string> whole;
    std::vector<std::string> trickled;
    auto collect = [](std::vector<std::string>& into, const Kd25ScanResult& result) {
        for (const Kd25Reading& reading : result.readings) {
            std::ostringstream text;
            text << reading;
            into.push_back(text.str());
        }
    };
    std::vector<uint8_t> buffer = stream;
    for (int i = 0; i < 200; ++i) {
        collect(whole, scanKd25Telegram(buffer, 0));
    }
    buffer.clear();
    for (const uint8_t byte : stream) {
        buffer.push_back(byte);
        collect(trickled, scanKd25Telegram(buffer, 0));  // one step per byte, as one poll per turn
    }
    for (int i = 0; i < 200; ++i) {
        collect(trickled, scanKd25Telegram(buffer, 0));
    }
    EXPECT_EQ(whole.size(), 3u);
    EXPECT_EQ(trickled, whole);
}

}  // namespace
