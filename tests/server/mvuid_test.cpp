/*
 * Checks the text form of a packed 32-bit MVUID, type<<24 | variant<<16 | serial: formatting
 * writes the type and variant as three zero-padded digits and the serial as plain decimal, and
 * parsing reads that form back. Parsing takes exactly three digits, three digits and one or more
 * digits, optionally followed by a path that starts with a slash, and returns 0 for any other
 * text, including a stray space or line break. The fields are combined by OR without masking, so
 * an oversized variant or serial spills into the field above, while a serial past the signed
 * 32-bit range throws std::out_of_range. Version text forms are checked as well.
 */
#include "devices/mvuid.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct TextCase {
    uint32_t mvuid;
    const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class MvuidText : public testing::TestWithParam<TextCase> {};

// Each row must round-trip: formatting gives the text, and parsing that text gives back the same
// packed value.
TEST_P(MvuidText, FormatsAndParsesBack) {
    EXPECT_EQ(formatMvuid(GetParam().mvuid), GetParam().text);
    EXPECT_EQ(parseMvuid(GetParam().text), GetParam().mvuid);
}

// For example, 0x01010064 is type 1, variant 1 and serial 0x64 = 100, written "001-001-100"; the
// all-zero value is written "000-000-0".
INSTANTIATE_TEST_SUITE_P(Devices, MvuidText,
                         testing::Values(TextCase{80u << 24 | 1u << 16 | 1u, "080-001-1"},
                                         TextCase{200u << 24 | 1u << 16 | 5u, "200-001-5"},
                                         TextCase{203u << 24 | 1u << 16 | 7u, "203-001-7"},
                                         TextCase{0x01010064, "001-001-100"},
                                         TextCase{100u << 24 | 3u << 16 | 65535u, "100-003-65535"},
                                         TextCase{0, "000-000-0"}));

struct ParseCase {
    const char* text;
    uint32_t mvuid;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class MvuidParse : public testing::TestWithParam<ParseCase> {};

TEST_P(MvuidParse, Parses) { EXPECT_EQ(parseMvuid(GetParam().text), GetParam().mvuid); }

// Worked example: "001-600-5" packs 600<<16 = 0x02580000, whose 0x02 lands in the type byte,
// giving type 1|2 = 3 and variant 0x58 = 88; "300" shifted by 24 keeps only its low byte, 300 -
// 256 = 44.
INSTANTIATE_TEST_SUITE_P(
    Edges, MvuidParse,
    testing::Values(ParseCase{"200-001-5/zero", 200u << 24 | 1u << 16 | 5u},  // path suffix ignored
                    ParseCase{"200-001-5/", 200u << 24 | 1u << 16 | 5u},
                    ParseCase{"20-001-5", 0},                                 // two digits
                    ParseCase{"200-01-5", 0},
                    ParseCase{"200-001-", 0},
                    ParseCase{"200-001-5x", 0},
                    ParseCase{"2000-001-5", 0},
                    ParseCase{"200-0011-5", 0},
                    ParseCase{"200-001-5/a\nb", 0},                          // the path holds no line break
                    ParseCase{"200-001-5\n", 0},
                    ParseCase{" 200-001-5", 0},
                    ParseCase{"", 0},
                    ParseCase{"300-001-5", 44u << 24 | 1u << 16 | 5u},        // type loses its high bits
                    ParseCase{"001-600-5", 3u << 24 | 88u << 16 | 5u},        // variant spills into the type by OR
                    ParseCase{"001-001-131072", 1u << 24 | 3u << 16}));       // serial spills into the variant by OR

// With the second argument true, a trailing "/x" is accepted and left out of the fields; with
// false, the same text is rejected. The fields keep their digits as text, leading zeros included.
TEST(Mvuid, SplitsTheDigitGroupsWithOrWithoutPath) {
    const auto fields = splitMvuidText("203-001-0042/x", true);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->type, "203");
    EXPECT_EQ(fields->variant, "001");
    EXPECT_EQ(fields->serial, "0042");
    EXPECT_FALSE(splitMvuidText("203-001-0042/x", false));
    EXPECT_TRUE(splitMvuidText("203-001-0042", false));
}

// 2147483647 is the largest serial accepted; one more throws, as does a twenty-digit serial.
TEST(Mvuid, SerialBeyondSignedRangeThrowsOutOfRange) {
    EXPECT_EQ(parseMvuid("001-001-2147483647"), (1u << 24 | 1u << 16) | 2147483647u);
    EXPECT_THROW(parseMvuid("001-001-2147483648"), std::out_of_range);
    EXPECT_THROW(parseMvuid("001-001-99999999999999999999"), std::out_of_range);
}

// A packed version holds the major number in the top byte, the minor number in the next byte and
// the patch in the low 16 bits, so 0xFFFFFFFF reads as 255.255.65535.
TEST(Version, TextForms) {
    EXPECT_EQ(versionToString(0, 1, 10), "0.1.10");
    EXPECT_EQ(packedVersionToString(0), "0.0.0");
    EXPECT_EQ(packedVersionToString(1u << 24 | 5u << 16), "1.5.0");
    EXPECT_EQ(packedVersionToString(0xFFFFFFFF), "255.255.65535");
}

}  // namespace
