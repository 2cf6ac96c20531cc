/*
 * Checks the parameter value template from the outside: each value type's round trip from received
 * bytes to stored value, serialised bytes and console text; the frames it refuses; when the
 * owner's callback runs; how far setRaw reaches; the assignment rule; the four-byte boolean form;
 * and JSON members. Most checks share one address, group 0x16 and index 1, packed into `id`. The
 * helpers turn results into plain values: `thrownText` into the thrown text, `consoleText` into
 * the printed form, `serialized` into the bytes written, with a sentinel check. Table-driven
 * suites keep one row per type or form.
 */
#include "protocol/parameter.h"

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// A value type the way a device model adds one: a record with default member values, its own wire
// decoding (flag bits) and its own text. Only the traits below make it a parameter value.
namespace test_model {

// A plain record with defaulted equality, so the wire rows can compare a decoded Stamp with the
// expected one by ==.
struct Stamp {
    uint32_t time = 0;
    uint16_t check = 0;
    bool error = false;
    bool overload = false;
    bool operator==(const Stamp&) const = default;
};

}  // namespace test_model

// Seven wire bytes: time as four little-endian bytes, check as two, then one flag byte. In the
// ModelType row, 01 02 00 00 gives time 0x0201 = 513, 34 12 gives check 0x1234 = 4660, and flag
// byte 0xFE gives error false, overload true.
template <>
struct mvp::ParameterTraits<test_model::Stamp> {
    // Must equal the number of bytes encode writes; `serialized` fails the test if encode writes
    // past it.
    static constexpr uint8_t size = 7;
    static void encode(const test_model::Stamp& value, uint8_t* out)
    {
        storeLittleEndian(value.time, out);
        storeLittleEndian(value.check, out + 4);
        // Only bits 0x01 and 0x02 are ever set, so a received 0xFE goes back out as 0x02.
        out[6] = static_cast<uint8_t>((value.error ? 0x01 : 0) | (value.overload ? 0x02 : 0));
    }
    static void decode(const uint8_t* in, test_model::Stamp& value)
    {
        value.time = loadLittleEndian<uint32_t>(in);
        value.check = loadLittleEndian<uint16_t>(in + 4);
        // Every other bit of the flag byte is ignored here, which drops undefined bits on the way
        // in.
        value.error = (in[6] & 0x01) != 0;
        value.overload = (in[6] & 0x02) != 0;
    }
    static void writeText(std::ostream& os, const test_model::Stamp& value)
    {
        // A flag adds its letter only when set, so {513, 4660, false, true} prints as "513/4660
        // O".
        os << value.time << "/" << value.check << (value.error ? " E" : "") << (value.overload ? " O" : "");
    }
};

namespace {

using mvp::makeParameterId;
using mvp::Parameter;
using mvp::ParameterBase;
using mvp::ParameterBool32;
using Bytes = std::vector<uint8_t>;

// The group, index and id used by most checks; `id` is the group in the top byte and the index in
// the low 24 bits.
constexpr uint8_t group = 0x16;
constexpr uint32_t index = 1;
constexpr uint32_t id = 0x16000001;

// Deleting through the interface must not compile; owners keep parameters as members.
static_assert(!std::is_destructible_v<ParameterBase>);
static_assert(!std::has_virtual_destructor_v<ParameterBase>);
static_assert(std::is_abstract_v<ParameterBase>);
// 0x16 shifted into the top byte plus index 1 gives 0x16000001.
static_assert(makeParameterId(0x16, 1) == id);
// The largest group and the largest 24-bit index fill all 32 bits between them.
static_assert(makeParameterId(0xFF, 0xFFFFFF) == 0xFFFFFFFFu);

// Runs f and returns the text of the const char* it throws ("" when it throws nothing).
template <typename F>
std::string thrownText(F&& f)
{
    // Only a thrown const char* is caught; any other exception leaves this helper and reaches the
    // test.
    try {
        f();
    } catch (const char* text) {
        return text;
    }
    return "";
}

using test_support::CoutCapture;

// Uses the same stream operator that the length-mismatch line prints after its own text.
template <typename P>
std::string consoleText(const P& parameter)
{
    std::ostringstream os;
    os << parameter;
    return os.str();
}

// Sentinel around the serialised bytes: serialize must write exactly getSize() bytes.
constexpr uint8_t untouched = 0xA5;

// The buffer is filled with 0xA5 and the value written from offset 4. For a two-byte value only
// bytes 4 and 5 may change; bytes 0 to 3 and 6 to 15 must still hold the sentinel. This works for
// values of up to 12 bytes.
Bytes serialized(const ParameterBase& parameter)
{
    std::array<uint8_t, 16> buffer;
    buffer.fill(untouched);
    parameter.serialize(buffer.data() + 4);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        // Checks only positions outside the written span; bytes inside it may hold any value, 0xA5
        // included.
        if ((i < 4 || i >= 4u + parameter.getSize()) && buffer[i] != untouched) {
            ADD_FAILURE() << "serialize wrote outside its " << unsigned(parameter.getSize()) << " bytes";
        }
    }
    // Returns just the getSize() bytes written, for comparison with a row's expected bytes.
    return Bytes(buffer.begin() + 4, buffer.begin() + 4 + parameter.getSize());
}

// --- one row per value type: received bytes -> value -> serialised bytes and console text -----------

struct WireCase {
    // Rows of different value types share one vector because each row carries its checks as a
    // closure.
    std::string name;
    std::function<void(const WireCase&)> check;
};

// Captures the row's data by copy. The check counts callback calls and keeps the value the
// callback saw, so one accepted frame must give exactly one call with the decoded value.
template <typename T>
WireCase wireCase(std::string name, Bytes received, T expected, Bytes sent, std::string dataText)
{
    auto check = [=](const WireCase&) {
        int calls = 0;
        T seen{};
        Parameter<T> parameter(id, "p", [&](T& v) {
            ++calls;
            seen = v;
        });

        // Row sizes are at most eight bytes, so the cast to uint8_t keeps the length.
        parameter.receive(group, index, received.data(), static_cast<uint8_t>(received.size()));
        EXPECT_TRUE(parameter.value == expected);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(seen == expected);

        EXPECT_EQ(parameter.getSize(), sent.size());
        EXPECT_EQ(serialized(parameter), sent);
        // The text shows the name in quotes, the group in decimal (0x16 is 22), the index, the
        // value text and the wire length.
        EXPECT_EQ(consoleText(parameter), "Parameter \"p\" (22,1) {Data: " + dataText +
                                              ", Length: " + std::to_string(sent.size()) + "}");
    };
    return {std::move(name), check};
}

using Seconds64 = std::chrono::duration<int64_t>;
using Seconds32 = std::chrono::duration<int32_t>;
using Bytes7 = std::array<uint8_t, 7>;
using Bytes5 = std::array<uint8_t, 5>;
using Bytes0 = std::array<uint8_t, 0>;

// Each row's outgoing bytes can differ from its incoming ones. BoolAnyNonZero reads 0x80 as true
// and sends 0x01 back. A uint8_t prints as a character, so 65 shows as "A". A float prints six
// significant digits, so 3.14159274 shows as "3.14159". Durations go out as little-endian counts,
// 0x0E10 = 3600 seconds.
std::vector<WireCase> wireCases()
{
    return {
        wireCase<uint32_t>("U32", {0x78, 0x56, 0x34, 0x12}, 0x12345678, {0x78, 0x56, 0x34, 0x12}, "305419896"),
        wireCase<uint32_t>("U32Max", {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"),
        wireCase<uint16_t>("U16", {0xEF, 0xBE}, 0xBEEF, {0xEF, 0xBE}, "48879"),
        wireCase<uint8_t>("U8IsACharacter", {0x41}, 65, {0x41}, "A"),
        wireCase<int32_t>("I32", {0xFE, 0xFF, 0xFF, 0xFF}, -2, {0xFE, 0xFF, 0xFF, 0xFF}, "-2"),
        wireCase<int16_t>("I16", {0xD4, 0xFE}, -300, {0xD4, 0xFE}, "-300"),
        wireCase<float>("Float", {0x00, 0x00, 0xC0, 0x3F}, 1.5f, {0x00, 0x00, 0xC0, 0x3F}, "1.5"),
        wireCase<float>("FloatSixDigits", {0xDB, 0x0F, 0x49, 0x40}, 3.14159274f, {0xDB, 0x0F, 0x49, 0x40}, "3.14159"),
        wireCase<bool>("BoolTrue", {0x01}, true, {0x01}, "1"),
        wireCase<bool>("BoolFalse", {0x00}, false, {0x00}, "0"),
        wireCase<bool>("BoolAnyNonZero", {0x80}, true, {0x01}, "1"),
        wireCase<Bytes7>("Array7", {1, 2, 3, 4, 5, 6, 200}, Bytes7{1, 2, 3, 4, 5, 6, 200}, {1, 2, 3, 4, 5, 6, 200},
                         "[ 1 2 3 4 5 6 200 ]"),
        wireCase<Bytes5>("Array5", {1, 2, 3, 4, 5}, Bytes5{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, "[ 1 2 3 4 5 ]"),
        wireCase<Bytes0>("Array0Command", {}, Bytes0{}, {}, "[ ]"),
        wireCase<Seconds64>("Seconds64", {0x10, 0x0E, 0, 0, 0, 0, 0, 0}, Seconds64{3600},
                            {0x10, 0x0E, 0, 0, 0, 0, 0, 0}, "3600 s"),
        wireCase<Seconds64>("Seconds64Negative", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Seconds64{-1},
                            {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-1 s"),
        wireCase<Seconds32>("Seconds32", {0xFB, 0xFF, 0xFF, 0xFF}, Seconds32{-5}, {0xFB, 0xFF, 0xFF, 0xFF}, "-5 s"),
        // the model's type: undefined flag bits are dropped on the way in
        wireCase<test_model::Stamp>("ModelType", {0x01, 0x02, 0x00, 0x00, 0x34, 0x12, 0xFE},
                                    test_model::Stamp{0x0201, 0x1234, false, true},
                                    {0x01, 0x02, 0x00, 0x00, 0x34, 0x12, 0x02}, "513/4660 O"),
    };
}

// Makes test output show the row name instead of the closure's bytes.
void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.name;
}

class ParameterWireTest : public testing::TestWithParam<WireCase> {};

TEST_P(ParameterWireTest, ReceiveSerializeAndText)
{
    // The closure takes the row itself as its argument.
    GetParam().check(GetParam());
}

// Test names come from the row names, so each name must be unique and made of identifier
// characters.
INSTANTIATE_TEST_SUITE_P(ValueTypes, ParameterWireTest, testing::ValuesIn(wireCases()),
                         [](const testing::TestParamInfo<WireCase>& info) { return info.param.name; });

// --- frames that are refused ----------------------------------------------------------------------------

TEST(ParameterTest, IdentityAccessors)
{
    // 0x16ABCDEF splits into group 0x16 (top byte) and index 0xABCDEF (low 24 bits).
    const Parameter<uint32_t> parameter(makeParameterId(0x16, 0xABCDEF), "Weight");
    EXPECT_EQ(parameter.getGroup(), 0x16);
    EXPECT_EQ(parameter.getIndex(), 0xABCDEFu);
    EXPECT_EQ(parameter.getId(), 0x16ABCDEFu);
    EXPECT_EQ(parameter.getName(), "Weight");
    EXPECT_EQ(parameter.value, 0u);  // value-initialised until the owner or a frame sets it
}

// A group and index as a received frame carries them, to be passed to receive.
struct Address {
    uint8_t group;
    uint32_t index;
};

void PrintTo(const Address& a, std::ostream* os)
{
    *os << unsigned(a.group) << "," << a.index;
}

class InvalidIdTest : public testing::TestWithParam<Address> {};

// A wrong address must throw before anything is printed, stored or called back: the value stays 7
// and the callback count stays 0.
TEST_P(InvalidIdTest, ThrowsPrintsNothingKeepsValue)
{
    int calls = 0;
    Parameter<uint32_t> parameter(id, "p", [&](uint32_t&) { ++calls; });
    parameter.setValue(7);
    const uint8_t data[4] = {1, 2, 3, 4};

    CoutCapture capture;
    EXPECT_EQ(thrownText([&] { parameter.receive(GetParam().group, GetParam().index, data, 4); }),
              "Invalid ParameterId");
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(parameter.value, 7u);
    EXPECT_EQ(calls, 0);
}

// The last two rows would both give 0x16000001 if group and index were simply ORed together (0 |
// 0x16000001, and 0x06000000 | 0x10000001). They still have to be refused.
INSTANTIATE_TEST_SUITE_P(Addresses, InvalidIdTest,
                         testing::Values(Address{0x16, 2}, Address{0x17, 1}, Address{0x00, 1},
                                         // a wide index must not alias group and index
                                         Address{0x00, 0x16000001}, Address{0x06, 0x10000001}));

TEST(ParameterTest, WrongLengthPrintsMismatchLineAndKeepsValue)
{
    int calls = 0;
    Parameter<uint32_t> parameter(id, "Weight", [&](uint32_t&) { ++calls; });
    parameter.setValue(7);
    const uint8_t data[3] = {1, 2, 3};

    CoutCapture capture;
    // The thrown text and the printed line are compared character for character, spelling
    // included.
    EXPECT_EQ(thrownText([&] { parameter.receive(group, index, data, 3); }), "Length missmatch");
    // The line gives the expected and received lengths, then the parameter's own text with its old
    // value, then a newline.
    EXPECT_EQ(capture.text(),
              "Length missmatch: (expected: 4/ received: 3)Parameter \"Weight\" (22,1) {Data: 7, Length: 4}\n");
    EXPECT_EQ(parameter.value, 7u);
    EXPECT_EQ(calls, 0);
}

// A frame longer than the value is refused too; it is not cut down to the first two bytes.
TEST(ParameterTest, LongerFrameIsRefusedToo)
{
    Parameter<uint16_t> parameter(id, "p");
    const uint8_t data[8] = {};
    CoutCapture capture;
    EXPECT_EQ(thrownText([&] { parameter.receive(group, index, data, 8); }), "Length missmatch");
    EXPECT_EQ(capture.text(),
              "Length missmatch: (expected: 2/ received: 8)Parameter \"p\" (22,1) {Data: 0, Length: 2}\n");
}

// --- callbacks ------------------------------------------------------------------------------------------

TEST(ParameterTest, OnChangeRunsOnEveryAcceptedFrameEvenWithEqualValue)
{
    // The callback runs for each accepted frame, not only when the value changes: two equal frames
    // give two calls.
    int calls = 0;
    Parameter<uint32_t> parameter(id, "p", [&](uint32_t&) { ++calls; });
    const uint8_t data[4] = {0x78, 0x56, 0x34, 0x12};
    parameter.receive(group, index, data, 4);
    parameter.receive(group, index, data, 4);
    EXPECT_EQ(parameter.value, 0x12345678u);
    EXPECT_EQ(calls, 2);
}

TEST(ParameterTest, EmptyCallbackIsAllowed)
{
    // A null callback is allowed: receive still stores the value.
    Parameter<uint16_t> parameter(id, "p", nullptr);
    const uint8_t data[2] = {0x01, 0x02};
    parameter.receive(group, index, data, 2);
    EXPECT_EQ(parameter.value, 0x0201u);
}

TEST(ParameterTest, CallbackExceptionLeavesValueStored)
{
    // The value is stored before the callback runs, so it stays 0x0201 when the callback throws;
    // the exception leaves receive unchanged.
    Parameter<uint16_t> parameter(id, "p", [](uint16_t&) { throw std::runtime_error("owner failed"); });
    const uint8_t data[2] = {0x01, 0x02};
    EXPECT_THROW(parameter.receive(group, index, data, 2), std::runtime_error);
    EXPECT_EQ(parameter.value, 0x0201u);
}

TEST(ParameterTest, SetValueAndSetRawDoNotCallBack)
{
    // Only receive runs the callback; setValue and setRaw change the value without it.
    int calls = 0;
    Parameter<uint16_t> parameter(id, "p", [&](uint16_t&) { ++calls; });
    parameter.setValue(9);
    EXPECT_EQ(parameter.value, 9u);
    const uint8_t data[2] = {0x34, 0x12};
    parameter.setRaw(data, 2);
    EXPECT_EQ(parameter.value, 0x1234u);
    EXPECT_EQ(calls, 0);
}

// --- setRaw never writes past the value -------------------------------------------------------------------

TEST(ParameterTest, SetRawTakesAtMostTheWireSize)
{
    // setRaw takes at most getSize() bytes: of the eight given, only 34 12 are read, giving
    // 0x1234.
    Parameter<uint16_t> narrow(id, "p");
    const uint8_t many[8] = {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    narrow.setRaw(many, 8);
    EXPECT_EQ(narrow.value, 0x1234u);

    // With a zero-byte value nothing is copied; the check is that the call completes.
    Parameter<Bytes0> command(id, "p");
    command.setRaw(many, 8);  // nothing to take

    // Only the first four bytes are read, and they are all zero, so the nonzero bytes after them
    // do not make the flag true.
    ParameterBool32 flag(id, "p");
    const uint8_t word[8] = {0, 0, 0, 0, 1, 1, 1, 1};
    flag.setRaw(word, 8);
    EXPECT_FALSE(flag.value);
}

TEST(ParameterTest, ShortSetRawKeepsTheRemainingBytes)
{
    // One byte replaces only the lowest-order byte: 0x12345678 becomes 0x123456AA, and the other
    // three bytes are kept.
    Parameter<uint32_t> parameter(id, "p");
    parameter.setValue(0x12345678);
    const uint8_t low = 0xAA;
    parameter.setRaw(&low, 1);
    EXPECT_EQ(parameter.value, 0x123456AAu);
}

TEST(ParameterTest, CommandWithoutPayloadAcceptsEmptyFrame)
{
    int calls = 0;
    // A command with no payload is accepted with a null pointer and length 0, and still calls
    // back.
    Parameter<Bytes0> command(id, "Reset", [&](Bytes0&) { ++calls; });
    command.receive(group, index, nullptr, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(consoleText(command), "Parameter \"Reset\" (22,1) {Data: [ ], Length: 0}");
}

// --- assignment ----------------------------------------------------------------------------------------

TEST(ParameterTest, AssignmentWithSameIdCopiesOnlyTheValue)
{
    // Assignment between parameters with the same id copies the value only. The target keeps its
    // own name and callback, and no callback runs.
    int targetCalls = 0;
    int sourceCalls = 0;
    Parameter<uint32_t> target(id, "target", [&](uint32_t&) { ++targetCalls; });
    Parameter<uint32_t> source(id, "source", [&](uint32_t&) { ++sourceCalls; });
    source.setValue(42);

    target = source;
    EXPECT_EQ(target.value, 42u);
    EXPECT_EQ(target.getName(), "target");
    EXPECT_EQ(targetCalls, 0);

    const uint8_t data[4] = {1, 0, 0, 0};
    target.receive(group, index, data, 4);
    EXPECT_EQ(targetCalls, 1);  // the target keeps its own callback
    EXPECT_EQ(sourceCalls, 0);
}

TEST(ParameterTest, AssignmentBetweenIdsThrowsAndKeepsTheTarget)
{
    // A different id makes assignment throw "Invalid assignement" before the value changes, so the
    // target keeps 5.
    Parameter<uint32_t> target(id, "target");
    target.setValue(5);
    Parameter<uint32_t> other(id + 1, "other");
    other.setValue(6);

    EXPECT_EQ(thrownText([&] { target = other; }), "Invalid assignement");
    EXPECT_EQ(target.value, 5u);
}

TEST(ParameterBool32Test, AssignmentFollowsTheSameRule)
{
    ParameterBool32 target(id, "target");
    ParameterBool32 same(id, "same");
    same.setValue(true);
    target = same;
    EXPECT_TRUE(target.value);

    ParameterBool32 other(id + 1, "other");
    EXPECT_EQ(thrownText([&] { target = other; }), "Invalid assignement");
    EXPECT_TRUE(target.value);
}

// --- ParameterBool32 ----------------------------------------------------------------------------------

struct Bool32Case {
    // A received four-byte word, the boolean it must give, and the word written back, always 01 00
    // 00 00 or all zeros.
    Bytes received;
    bool expected;
    Bytes sent;
};

// Names each case by its received bytes.
void PrintTo(const Bool32Case& c, std::ostream* os)
{
    for (const uint8_t byte : c.received) {
        *os << unsigned(byte) << " ";
    }
}

class ParameterBool32WireTest : public testing::TestWithParam<Bool32Case> {};

TEST_P(ParameterBool32WireTest, AnyNonZeroWordIsTrue)
{
    // Starting from the opposite value shows that receive itself set the expected one.
    int calls = 0;
    ParameterBool32 flag(id, "Radio", [&](bool&) { ++calls; });
    flag.setValue(!GetParam().expected);
    flag.receive(group, index, GetParam().received.data(), 4);
    EXPECT_EQ(flag.value, GetParam().expected);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(flag.getSize(), 4);
    EXPECT_EQ(serialized(flag), GetParam().sent);
}

// A nonzero byte in any position of the word means true, and true always goes out as 01 00 00 00.
INSTANTIATE_TEST_SUITE_P(Words, ParameterBool32WireTest,
                         testing::Values(Bool32Case{{0x00, 0x01, 0x00, 0x00}, true, {0x01, 0x00, 0x00, 0x00}},
                                         Bool32Case{{0x00, 0x00, 0x00, 0x80}, true, {0x01, 0x00, 0x00, 0x00}},
                                         Bool32Case{{0x01, 0x00, 0x00, 0x00}, true, {0x01, 0x00, 0x00, 0x00}},
                                         Bool32Case{{0x00, 0x00, 0x00, 0x00}, false, {0x00, 0x00, 0x00, 0x00}}));

// For this type the mismatch line is followed by the value ("1"), not by the parameter description
// Parameter<T> prints.
TEST(ParameterBool32Test, RefusedFramesWriteTheValueInPlaceOfTheText)
{
    ParameterBool32 flag(id, "Radio");
    flag.setValue(true);
    const uint8_t data[4] = {};

    CoutCapture capture;
    EXPECT_EQ(thrownText([&] { flag.receive(group, 2, data, 4); }), "Invalid ParameterId");
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(thrownText([&] { flag.receive(group, index, data, 1); }), "Length missmatch");
    // The capture still holds nothing from the refused address, so only the mismatch line appears.
    EXPECT_EQ(capture.text(), "Length missmatch: (expected: 4/ received: 1)1\n");
    EXPECT_TRUE(flag.value);
}

// --- JSON members -------------------------------------------------------------------------------------

std::string compact(const rapidjson::Document& document)
{
    // The Writer adds no whitespace, so results compare as exact strings.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return buffer.GetString();
}

// One JSON form: a row name, a closure that adds one member to a document, and the exact JSON
// expected.
struct JsonCase {
    std::string name;
    std::function<void(rapidjson::Document&)> add;
    std::string json;
};

// P is the parameter type and V the value type; every member is named "v".
template <typename P, typename V>
JsonCase jsonCase(std::string name, V value, std::string json)
{
    return {std::move(name),
            [value](rapidjson::Document& document) {
                P parameter(id, "v");
                parameter.setValue(value);
                mvp::addParameterMember(document, parameter);
            },
            std::move(json)};
}

void PrintTo(const JsonCase& c, std::ostream* os)
{
    *os << c.name;
}

class ParameterJsonTest : public testing::TestWithParam<JsonCase> {};

TEST_P(ParameterJsonTest, MemberNamedAfterTheParameter)
{
    rapidjson::Document document;
    document.SetObject();
    GetParam().add(document);
    EXPECT_EQ(compact(document), GetParam().json);
}

// uint8_t comes out as a number here, not a character. A float is widened to double, so 0.1f shows
// as 0.10000000149011612, and NaN or infinity becomes null. Both boolean forms give true or false.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParameterJsonTest,
    testing::Values(jsonCase<Parameter<uint8_t>>("U8IsANumber", uint8_t{65}, R"({"v":65})"),
                    jsonCase<Parameter<uint16_t>>("U16", uint16_t{65535}, R"({"v":65535})"),
                    jsonCase<Parameter<uint32_t>>("U32", uint32_t{4000000000u}, R"({"v":4000000000})"),
                    jsonCase<Parameter<float>>("FloatWidened", 0.1f, R"({"v":0.10000000149011612})"),
                    jsonCase<Parameter<float>>("FloatNegative", -2.5f, R"({"v":-2.5})"),
                    jsonCase<Parameter<float>>("FloatNanIsNull", std::numeric_limits<float>::quiet_NaN(),
                                               R"({"v":null})"),
                    jsonCase<Parameter<float>>("FloatInfinityIsNull", -std::numeric_limits<float>::infinity(),
                                               R"({"v":null})"),
                    jsonCase<Parameter<bool>>("BoolTrue", true, R"({"v":true})"),
                    jsonCase<Parameter<bool>>("BoolFalse", false, R"({"v":false})"),
                    jsonCase<ParameterBool32>("Bool32True", true, R"({"v":true})"),
                    jsonCase<ParameterBool32>("Bool32False", false, R"({"v":false})")),
    [](const testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

// A member with a name already in the object is appended, not merged, and the output keeps the
// order of adding.
TEST(ParameterJsonDocumentTest, SecondMemberOfTheSameNameIsAddedAgainWithItsOwnCopyOfTheName)
{
    rapidjson::Document document;
    document.SetObject();
    {
        Parameter<uint16_t> first(id, "Counter");
        first.setValue(1);
        mvp::addParameterMember(document, first);
        Parameter<uint16_t> second(id, "Counter");
        second.setValue(2);
        mvp::addParameterMember(document, second);
    }  // the parameters are gone; the document must not point into them
    EXPECT_EQ(compact(document), R"({"Counter":1,"Counter":2})");
}

TEST(ParameterJsonDocumentTest, RootThatIsNoObjectIsRefused)
{
    // A default-constructed Document is null.
    rapidjson::Document document;  // null until the caller makes it an object
    const Parameter<uint8_t> parameter(id, "v");
    // A root that is not an object is refused with invalid_argument, and the document is left
    // null.
    EXPECT_THROW(mvp::addParameterMember(document, parameter), std::invalid_argument);
    EXPECT_TRUE(document.IsNull());
}

}  // namespace
