/*
 * Tests the signing layer: a seeded CRC-32C, `signJson` wrapping compact data with its checksum,
 * and `verifySignedJson`/`extractSignedData` recomputing it. Failure on either side is reported as
 * the text "{}". Every parse goes through `parseJson`, which stops at `kMaxJsonDepth` levels with
 * a termination error before nesting grows further. `readFile` is tested for its size bound and
 * for cutting at the first zero byte.
 */
#include "server/signed_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Passes `key` as the CRC's start value for the whole string.
uint32_t crcOf(const std::string& bytes, uint32_t key) {
    return crc32cSeeded(bytes.data(), static_cast<uint32_t>(bytes.size()), key);
}

// With the usual all-ones start value the function gives the standard CRC-32C check value.
TEST(Crc32cSeeded, MatchesPublishedCheckValueWithStandardStart) {
    EXPECT_EQ(crcOf("123456789", 0xFFFFFFFF), 0xE3069283u);
}

TEST(Crc32cSeeded, SignExtendsHighBytes) {
    // Published CRC-32C: 0x80 -> 0xD08B6829, 0xFF -> 0xFF000000. The sign-extended byte also flips
    // the upper 24 bits of the register, which after the 8 steps differ in exactly the low 24 bits.
    EXPECT_EQ(crcOf("\x80", 0xFFFFFFFF), 0xD07497D6u);
    EXPECT_EQ(crcOf("\xFF", 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(crcOf("\x80", 0xFFFFFFFF) ^ 0xD08B6829u, 0x00FFFFFFu);
}

// The checksum of {"a":1} under `signingKey` is 0x325BF2A8, the value the signing and verifying
// tests below rely on.
TEST(Crc32cSeeded, DefaultsToTheSigningKey) {
    EXPECT_EQ(crc32cSeeded("", 0), ~signingKey);
    EXPECT_EQ(crcOf(R"({"a":1})", signingKey), 0x325BF2A8u);
    EXPECT_EQ(crc32cSeeded(R"({"a":1})", 7), 0x325BF2A8u);
}

// Data comes first, then the signature as a decimal integer, pretty-printed with four-space
// indentation.
TEST(SignedJson, SignedDocumentHasDataThenSignatureWithFourSpaceIndent) {
    EXPECT_EQ(signJson(R"({"a":1})"), "{\n"
                                      "    \"data\": {\n"
                                      "        \"a\": 1\n"
                                      "    },\n"
                                      "    \"signature\": 844886696\n"
                                      "}");  // 0x325BF2A8
}

struct Payload {
    const char* name;
    const char* text;
};

void PrintTo(const Payload& p, std::ostream* os) { *os << p.name; }

class SignRoundTrip : public testing::TestWithParam<Payload> {};

// The extracted text is the compact form, for example without the spaces of the escapes case, so
// the comparison is between parsed values rather than texts. A leading byte order mark is
// accepted.
TEST_P(SignRoundTrip, VerifiesAndExtractsTheCompactData) {
    const std::string document = signJson(GetParam().text);
    ASSERT_NE(document, "{}");
    EXPECT_TRUE(verifySignedJson(document));
    rapidjson::Document original;
    ASSERT_FALSE(parseJson(original, GetParam().text).IsError());
    rapidjson::Document extracted;
    ASSERT_FALSE(parseJson(extracted, extractSignedData(document)).IsError());
    EXPECT_TRUE(extracted == original);
}

INSTANTIATE_TEST_SUITE_P(Payloads, SignRoundTrip,
                         testing::Values(Payload{"AccessObject", R"({"100-001-5":{"division":true}})"},
                                         Payload{"EscapesHighBytesAndNumbers",
                                                 R"({ "text": "\u00e9 \"quoted\" \\", "n": -3.25, "list": [1, 2e3, null] })"},
                                         Payload{"Array", "[1,2,3]"}, Payload{"Number", "42"},
                                         Payload{"ByteOrderMark", "\xEF\xBB\xBF{\"bom\":true}"}),
                         [](const auto& info) { return std::string(info.param.name); });

// "{}" doubles as the failure result, which is why the round trip asserts it was not returned.
TEST(SignedJson, NotJsonSignsAsEmptyObject) {
    EXPECT_EQ(signJson("not json"), "{}");
    EXPECT_EQ(signJson(""), "{}");
}

// The checksum covers only the compact data. The outer member order and whitespace are free.
TEST(SignedJson, OuterFormattingDoesNotMatter) {
    const std::string compact = R"({"signature":844886696,"data":{"a":1}})";
    EXPECT_TRUE(verifySignedJson(compact));
    EXPECT_EQ(extractSignedData(compact), R"({"a":1})");
}

struct Rejected {
    const char* name;
    const char* text;
};

void PrintTo(const Rejected& r, std::ostream* os) { *os << r.name; }

class VerifyRejects : public testing::TestWithParam<Rejected> {};

// Every rejection gives both false and the "{}" failure text.
TEST_P(VerifyRejects, FailsAndExtractsEmptyObject) {
    EXPECT_FALSE(verifySignedJson(GetParam().text));
    EXPECT_EQ(extractSignedData(GetParam().text), "{}");
}

// The signature must be an integral number. The data is re-serialized as written, so 1.0 for 1 or
// a reordered object changes the checksum.
INSTANTIATE_TEST_SUITE_P(
    Documents, VerifyRejects,
    testing::Values(Rejected{"SignatureAsString", R"({"data":{"a":1},"signature":"844886696"})"},
                    Rejected{"SignatureWithFraction", R"({"data":{"a":1},"signature":844886696.5})"},
                    Rejected{"TamperedValue", R"({"data":{"a":2},"signature":844886696})"},
                    Rejected{"TamperedFormatting", R"({"data":{"a":1.0},"signature":844886696})"},
                    Rejected{"TamperedOrder", R"({"data":{"b":0,"a":1},"signature":844886696})"},
                    Rejected{"WrongSignature", R"({"data":{"a":1},"signature":844886697})"},
                    Rejected{"NoSignature", R"({"data":{"a":1}})"},
                    Rejected{"NoData", R"({"signature":844886696})"},
                    Rejected{"NotAnObject", R"([{"a":1},844886696])"},
                    Rejected{"NotJson", "{"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignedJson, SignatureIsComparedInItsLow32Bits) {
    // 844886696 + 2^32 carries the same low 32 bits.
    EXPECT_TRUE(verifySignedJson(R"({"data":{"a":1},"signature":5139853992})"));
}

// ---- Nesting depth ---------------------------------------------------------------------------------

constexpr size_t kDeep = 1'000'000;

// `levels` arrays inside each other around a 1.
std::string nestedArrays(size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// `offset` is where the parser reports the first bracket past the limit.
struct NestingCase {
    const char* name;
    std::string text;
    size_t offset;  // of the bracket that goes too deep
};

void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

// Each level adds the 5 characters {"a": so the failing bracket sits at kMaxJsonDepth * 5.
std::string nestedObjects(size_t levels) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(levels, '}');
}

class TooDeep : public testing::TestWithParam<NestingCase> {};

// The document starts as an object to show that a depth failure leaves it null.
TEST_P(TooDeep, IsAParseErrorAtTheBracketBeyondTheLimit) {
    rapidjson::Document document;
    document.SetObject();
    const rapidjson::ParseResult result = parseJson(document, GetParam().text);
    EXPECT_EQ(result.Code(), rapidjson::kParseErrorTermination);
    EXPECT_EQ(result.Offset(), GetParam().offset);
    EXPECT_STREQ(parseErrorMessage(result), "Nested too deeply.");
    EXPECT_TRUE(document.IsNull());
}

// A bracket at depth d+1 sits at offset d in a plain run, so the failing one is at kMaxJsonDepth.
// The offset is counted after the byte order mark. In the last case the 6-character prefix ["\\",
// holds depth 1, so the run's brackets start at offset 6 with depth 2, and the failing one is at 6
// + kMaxJsonDepth - 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, TooDeep,
    testing::Values(NestingCase{"OpenArraysOnly", std::string(kDeep, '['), kMaxJsonDepth},
                    NestingCase{"ClosedArrays", nestedArrays(kDeep), kMaxJsonDepth},
                    NestingCase{"Objects", nestedObjects(kDeep), kMaxJsonDepth * 5},
                    NestingCase{"OneLevelTooMany", nestedArrays(kMaxJsonDepth + 1), kMaxJsonDepth},
                    NestingCase{"AfterByteOrderMark", "\xEF\xBB\xBF" + std::string(kDeep, '{'), kMaxJsonDepth},
                    // The string ends at the quote after the escaped backslash: the brackets count.
                    NestingCase{"AfterAStringEndingInABackslash", "[\"\\\\\"," + std::string(kDeep, '['),
                                kMaxJsonDepth + 5}),
    [](const auto& info) { return std::string(info.param.name); });

// None of these may end in the depth error: exactly the limit, brackets inside a string, after an
// escaped quote, or closing brackets alone. Other parse errors are allowed.
TEST(ParseJson, NestingUpToTheLimitAndBracketsInStringsParse) {
    const std::string brackets(kDeep, '[');
    for (const std::string& text : {nestedArrays(kMaxJsonDepth), "[\"" + brackets + "\"]",
                                    "[\"\\\"" + brackets + "\"]",  // an escaped quote does not end it
                                    std::string(kDeep, ']')}) {     // closing brackets are the parser's
        rapidjson::Document document;
        const rapidjson::ParseResult result = parseJson(document, text);
        EXPECT_NE(result.Code(), rapidjson::kParseErrorTermination) << text.substr(0, 20);
    }
    rapidjson::Document document;
    EXPECT_FALSE(parseJson(document, nestedArrays(kMaxJsonDepth)).IsError());
}

TEST(SignedJson, TooDeepDataIsNeitherSignedNorVerified) {
    const std::string deep = nestedArrays(kDeep);
    EXPECT_EQ(signJson(deep), "{}");
    // The signed wrapper is one level more: data at the limit would never verify, so it is not signed.
    EXPECT_EQ(signJson(nestedArrays(kMaxJsonDepth)), "{}");
    const std::string signedDocument = signJson(nestedArrays(kMaxJsonDepth - 1));
    EXPECT_TRUE(verifySignedJson(signedDocument));
    EXPECT_EQ(extractSignedData(signedDocument), nestedArrays(kMaxJsonDepth - 1));

    // A too-deep data member inside an otherwise well-formed wrapper is rejected, as is a bare run
    // of open brackets.
    for (const std::string& text : {"{\"data\":" + deep + ",\"signature\":1}", std::string(kDeep, '[')}) {
        EXPECT_FALSE(verifySignedJson(text));
        EXPECT_EQ(extractSignedData(text), "{}");
    }
}

// Each test gets its own new folder, removed with everything in it afterwards.
class ReadFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/morvik-readfile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_;
};

// The explicit length 16 keeps the NUL and the text after it in the file. CR LF comes back
// unchanged.
TEST_F(ReadFile, ReadsBinaryAndStopsAtTheFirstZeroByte) {
    const auto path = folder_ / "file";
    std::ofstream(path, std::ios::binary) << std::string("line\r\nnext\0hidden", 16);
    EXPECT_EQ(readFile(path.string()), "line\r\nnext");
}

// The message gives the bound as 16777216 bytes. One byte over yields empty text and one console
// line; the bound itself is still read.
TEST_F(ReadFile, FileBeyondTheBoundIsSkippedWithAConsoleLine) {
    const auto path = folder_ / "huge";
    std::ofstream(path, std::ios::binary) << "{}";
    std::filesystem::resize_file(path, kMaxReadFileBytes + 1);  // sparse: costs no disk
    testing::internal::CaptureStdout();
    EXPECT_EQ(readFile(path.string()), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: " + path.string() + " is larger than 16777216 bytes and was skipped\n");

    std::filesystem::resize_file(path, kMaxReadFileBytes);
    EXPECT_EQ(readFile(path.string()), "{}");  // the bound itself is read (up to the first zero byte)
}

// A path that is missing or names a folder yields empty text rather than an error.
TEST_F(ReadFile, MissingFileOrFolderGivesEmptyText) {
    EXPECT_EQ(readFile((folder_ / "missing").string()), "");
    EXPECT_EQ(readFile(folder_.string()), "");
}

}  // namespace
