/*
 * Checks the time helpers. writeIsoTime prints microseconds since 1970 as UTC ISO 8601 with six
 * fractional digits and returns the same stream. fileTimeStamp rounds to the nearest second, with
 * ties going to the even second, and writes date and time joined by dashes, with a double dash
 * between them. nowMillis and nowMicros must read the same wall clock. The first two are
 * table-driven, with a PrintTo overload so that gtest names each case readably.
 */
#include "protocol/time.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// 2026-12-06T02:28:17Z and 2024-02-29T12:00:00Z as seconds since 1970.
constexpr uint64_t sample = 1796524097;
constexpr uint64_t leapNoon = 1709208000;
// Microseconds per second. sample * million is about 1.8e15, far below the uint64 limit of about
// 1.8e19.
constexpr uint64_t million = 1000000;

std::string isoText(uint64_t micros)
{
    std::ostringstream os;
    // The "|" is written through the returned reference, so it lands in os only if the function
    // returns the stream it was given.
    writeIsoTime(os, micros) << "|";  // the stream comes back for chaining
    return os.str();
}

struct IsoCase {
    uint64_t micros;
    const char* text;
};

// Names a failing ISO case by its expected text rather than by raw struct bytes.
void PrintTo(const IsoCase& c, std::ostream* os)
{
    *os << c.text;
}

class IsoTimeTest : public testing::TestWithParam<IsoCase> {};

TEST_P(IsoTimeTest, WritesUtcWithSixFractionalDigits)
{
    EXPECT_EQ(isoText(GetParam().micros), std::string(GetParam().text) + "|");
}

INSTANTIATE_TEST_SUITE_P(Cases, IsoTimeTest,
                         testing::Values(IsoCase{0, "1970-01-01T00:00:00.000000Z"},
                                         IsoCase{sample * million + 123456, "2026-12-06T02:28:17.123456Z"},
                                         IsoCase{sample * million + 1, "2026-12-06T02:28:17.000001Z"},
                                         IsoCase{leapNoon * million - 1, "2024-02-29T11:59:59.999999Z"}));

struct StampCase {
    uint64_t micros;
    const char* text;
};

// Names a failing rounding case by its microsecond count, which is the input being rounded.
void PrintTo(const StampCase& c, std::ostream* os)
{
    *os << c.micros;
}

class FileTimeStampTest : public testing::TestWithParam<StampCase> {};

TEST_P(FileTimeStampTest, RoundsToNearestSecondTieToEven)
{
    EXPECT_EQ(fileTimeStamp(GetParam().micros), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileTimeStampTest,
    testing::Values(StampCase{sample * million, "2026-12-06--02-28-17"},
                    StampCase{sample * million + 123456, "2026-12-06--02-28-17"},
                    StampCase{leapNoon * million + 500000, "2024-02-29--12-00-00"},   // tie, 0 is even
                    StampCase{leapNoon * million + 1500000, "2024-02-29--12-00-02"},  // tie, 1 is odd
                    StampCase{leapNoon * million + 1500001, "2024-02-29--12-00-02"},
                    StampCase{leapNoon * million + 499999, "2024-02-29--12-00-00"},
                    StampCase{leapNoon * million - 500001, "2024-02-29--11-59-59"},
                    StampCase{leapNoon * million - 1, "2024-02-29--12-00-00"},  // carries into the next minute
                    StampCase{0, "1970-01-01--00-00-00"}));

TEST(NowTest, MillisAndMicrosShareOneClock)
{
    const uint64_t millisBefore = nowMillis();
    const uint64_t micros = nowMicros();
    const uint64_t millisAfter = nowMillis();
    // Millisecond readings taken before and after bracket the microsecond reading. Different
    // clocks or epochs would break the bracket.
    EXPECT_LE(millisBefore, micros / 1000);
    EXPECT_GE(millisAfter, micros / 1000);
    EXPECT_GT(micros, 946684800 * million);  // since 1970 (past 2000), not a time since boot
}

}  // namespace
