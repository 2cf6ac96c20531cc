#include "server/signed_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

uint32_t crcOf(const std::string& bytes, uint32_t key) {
    return crc32cSeeded(bytes.data(), static_cast<uint32_t>(bytes.size()), key);
}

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

TEST(Crc32cSeeded, DefaultsToTheSigningKey) {
    EXPECT_EQ(crc32cSeeded("", 0), ~signingKey);
    EXPECT_EQ(crcOf(R"({"a":1})", signingKey), 0x325BF2A8u);
    EXPECT_EQ(crc32cSeeded(R"({"a":1})", 7), 0x325BF2A8u);
}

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

TEST_P(SignRoundTrip, VerifiesAndExtractsTheCompactData) {
    const std::string document = signJson(GetParam().text);
    ASSERT_NE(document, "{}");
    EXPECT_TRUE(verifySignedJson(document));
    rapidjson::Document original;
    parseJson(original, GetParam().text);
    rapidjson::Document extracted;
    parseJson(extracted, extractSignedData(document));
    EXPECT_TRUE(extracted == original);
}

INSTANTIATE_TEST_SUITE_P(Payloads, SignRoundTrip,
                         testing::Values(Payload{"AccessObject", R"({"100-001-5":{"division":true}})"},
                                         Payload{"EscapesHighBytesAndNumbers",
                                                 R"({ "text": "\u00e9 \"quoted\" \\", "n": -3.25, "list": [1, 2e3, null] })"},
                                         Payload{"Array", "[1,2,3]"}, Payload{"Number", "42"},
                                         Payload{"ByteOrderMark", "\xEF\xBB\xBF{\"bom\":true}"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignedJson, NotJsonSignsAsEmptyObject) {
    EXPECT_EQ(signJson("not json"), "{}");
    EXPECT_EQ(signJson(""), "{}");
}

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

TEST_P(VerifyRejects, FailsAndExtractsEmptyObject) {
    EXPECT_FALSE(verifySignedJson(GetParam().text));
    EXPECT_EQ(extractSignedData(GetParam().text), "{}");
}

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

TEST_F(ReadFile, ReadsBinaryAndStopsAtTheFirstZeroByte) {
    const auto path = folder_ / "file";
    std::ofstream(path, std::ios::binary) << std::string("line\r\nnext\0hidden", 16);
    EXPECT_EQ(readFile(path.string()), "line\r\nnext");
}

TEST_F(ReadFile, MissingFileOrFolderGivesEmptyText) {
    EXPECT_EQ(readFile((folder_ / "missing").string()), "");
    EXPECT_EQ(readFile(folder_.string()), "");
}

}  // namespace
