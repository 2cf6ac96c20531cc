/*
 * Checks that errorText and PmException map a numeric code to a fixed text. Codes 2 through 18
 * each have their own text, and every other code gets "undefined error": that covers 0, 1,
 * negative numbers and both int32 extremes. A parameterised suite sends each code through the free
 * function and through the exception, and expects both to give the same text. Separate tests cover
 * the message constructor, a null message, and catching and copying the exception through
 * std::exception.
 */
#include "protocol/pm_exception.h"

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

struct CodeCase {
    int32_t code;
    const char* text;
};

// Lets gtest name a failing case by its code rather than print the struct as raw bytes.
void PrintTo(const CodeCase& c, std::ostream* os)
{
    *os << c.code;
}

class ErrorTextTest : public testing::TestWithParam<CodeCase> {};

TEST_P(ErrorTextTest, TableTextForCode)
{
    EXPECT_STREQ(errorText(GetParam().code), GetParam().text);

    const PmException error(GetParam().code);
    EXPECT_STREQ(error.what(), GetParam().text);
    EXPECT_EQ(error.code(), GetParam().code);
    // An exception built from a code carries no message, so message() must be empty rather than
    // repeat the table text.
    EXPECT_EQ(error.message(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTextTest,
    testing::Values(CodeCase{2, "impossible to mount SD card"}, CodeCase{3, "impossible to open file"},
                    CodeCase{4, "impossible to read file"}, CodeCase{5, "impossible to write file"},
                    CodeCase{6, "impossible to open directory"}, CodeCase{7, "MVP parameter length missmatch"},
                    CodeCase{8, "cannot access realtime clock"}, CodeCase{9, "logic error"},
                    CodeCase{10, "multiple keyboards started"}, CodeCase{11, "can't bind socket"},
                    CodeCase{12, "error in USB Mass Storage driver"}, CodeCase{13, "IT Error HF"},
                    CodeCase{14, "IT Error MM"}, CodeCase{15, "IT Error BF"}, CodeCase{16, "IT Error UF"},
                    CodeCase{17, "Printer Error"}, CodeCase{18, "Font File"},
                    // outside the table
                    CodeCase{1, "undefined error"}, CodeCase{0, "undefined error"},
                    CodeCase{19, "undefined error"}, CodeCase{-1, "undefined error"},
                    CodeCase{INT32_MIN, "undefined error"}, CodeCase{INT32_MAX, "undefined error"}));

// The message constructor stores its text only in message(). what() still comes from the table for
// code 1, which lies outside the table, so it reads "undefined error".
TEST(PmExceptionTest, MessageExceptionReportsUndefinedErrorNotTheMessage)
{
    const PmException error("anything");
    EXPECT_STREQ(error.what(), "undefined error");
    EXPECT_EQ(error.message(), "anything");
    EXPECT_EQ(error.code(), 1);
}

TEST(PmExceptionTest, NullMessageIsEmpty)
{
    // The cast selects the const char* constructor rather than the integer one. A null pointer
    // must then give an empty message.
    const PmException error(static_cast<const char*>(nullptr));
    EXPECT_EQ(error.message(), "");
    EXPECT_STREQ(error.what(), "undefined error");
}

TEST(PmExceptionTest, CaughtAsStandardExceptionAndCopiedMemberwise)
{
    // Makes a change of base class fail at compile time, before the catch clause below could
    // quietly stop matching.
    static_assert(std::is_base_of_v<std::exception, PmException>);
    try {
        throw PmException(11);
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "can't bind socket");
        const auto* pm = dynamic_cast<const PmException*>(&caught);
        ASSERT_NE(pm, nullptr);
        // The copy is taken from the caught object. The checks that follow show that code and text
        // survive the copy.
        PmException copy = *pm;
        EXPECT_EQ(copy.code(), 11);
        EXPECT_STREQ(copy.what(), "can't bind socket");
        // Unequal pointers show that the copy's what() does not point into the original's buffer.
        EXPECT_NE(copy.what(), pm->what());  // the copy owns its text
    }
}

}  // namespace
