#include "devices/crc16.h"

#include <array>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct CrcCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t crc;
};

// The case's name is enough in test listings (gtest would print the raw bytes of the struct).
void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class Crc16Test : public testing::TestWithParam<CrcCase> {};

TEST_P(Crc16Test, MatchesCcittFalse)
{
    const CrcCase& c = GetParam();
    EXPECT_EQ(Crc16(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.crc);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Crc16Test,
    testing::Values(CrcCase{"empty", {}, 0xFFFF},
                    CrcCase{"check", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x29B1},
                    CrcCase{"singleZero", {0x00}, 0xE1F0},
                    CrcCase{"singleFF", {0xFF}, 0xFF00},
                    // The CRC of a block followed by its own CRC (big-endian) is 0.
                    CrcCase{"withOwnCrc", {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x29, 0xB1}, 0x0000}),
    [](const testing::TestParamInfo<CrcCase>& info) { return info.param.name; });

TEST(RecordSignature, ZeroCrcIsSignedE40BAndSignatureZeroNeverMatches)
{
    // A block whose CRC is 0 (see above) gets the replacement signature.
    const std::array<uint8_t, 11> block{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x29, 0xB1};
    const uint16_t crc = Crc16(block.data(), block.size());
    ASSERT_EQ(crc, 0);
    EXPECT_EQ(recordSignature(crc), 0xE40B);

    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(recordSignature(Crc16(digits, sizeof digits)), 0x29B1);

    // A received signature is compared with the rule's result: 0 matches no CRC at all.
    for (uint32_t anyCrc = 0; anyCrc <= 0xFFFF; ++anyCrc) {
        ASSERT_NE(recordSignature(static_cast<uint16_t>(anyCrc)), 0) << anyCrc;
    }
}

}  // namespace
