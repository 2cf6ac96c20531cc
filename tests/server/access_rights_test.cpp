/*
 * Tests the process-wide AccessRights table, which reads signed JSON documents mapping ids such as
 * 200-001-5 to boolean rights. Each fixture test empties the shared singleton and makes a fresh
 * temporary folder. It then writes files there, loads either the whole folder or one signed text,
 * and checks which ids were kept, how rights merge and what gets rejected. A last plain test
 * checks parseMvuid on its own.
 */
#include "server/access_rights.h"

#include "server/signed_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using testing::ElementsAre;

// Each constant packs its commented id as first field << 24 | second << 16 | third, which is the
// value parseMvuid is expected to return.
constexpr uint32_t kd28 = 200u << 24 | 1u << 16 | 5u;    // 200-001-5
constexpr uint32_t kd60 = 201u << 24 | 1u << 16 | 12u;   // 201-001-12
constexpr uint32_t pcIf = 100u << 24 | 1u << 16 | 5u;    // 100-001-5

class AccessRightsTest : public testing::Test {
protected:
    void SetUp() override {
        // The singleton outlives each test, so it is emptied before and after every one.
        AccessRights::instance().clear();
        // mkdtemp fills in the trailing XXXXXX in place, so pattern then names the created folder;
        // the added slash lets file names be appended directly.
        char pattern[] = "/tmp/morvik-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = std::string(pattern) + "/";
    }
    void TearDown() override {
        AccessRights::instance().clear();
        std::filesystem::remove_all(folder_);
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(folder_ + name, std::ios::binary) << text;
    }
    // A missing id is recorded as a non-fatal failure, and a static default entry is returned so
    // that the caller's field checks still read a valid reference.
    static const AccessEntry& entry(uint32_t mvuid) {
        const AccessEntry* found = AccessRights::instance().find(mvuid);
        EXPECT_NE(found, nullptr);
        static const AccessEntry none{};
        return found ? *found : none;
    }
    std::string folder_;
};

TEST_F(AccessRightsTest, FilesInTheFolderAreMergedPerMvuid) {
    write("a.json", signJson(R"({"200-001-5":{"division":true},"201-001-12":{"sensitivity":true}})"));
    write("b.json", signJson(R"({"200-001-5":{"unit":true,"division":false}})"));
    // kd28 ends with both division and unit true, so rights from both files combine; ids appear in
    // the order they were first seen.
    AccessRights::instance().loadFolder(folder_);

    EXPECT_THAT(AccessRights::instance().getMvuids(), ElementsAre(kd28, kd60));
    EXPECT_TRUE(entry(kd28).division);
    EXPECT_TRUE(entry(kd28).unit);
    EXPECT_FALSE(entry(kd28).sensitivity);
    EXPECT_FALSE(entry(kd28).capacity);
    EXPECT_TRUE(entry(kd60).sensitivity);
    EXPECT_TRUE(AccessRights::instance().isGranted(kd60));
}

TEST_F(AccessRightsTest, DotFilesAreNeverRead) {
    write(".hidden", signJson(R"({"200-001-5":{"capacity":true}})"));
    write("visible", signJson(R"({"201-001-12":{"capacity":true}})"));
    std::filesystem::create_directory(folder_ + ".git");
    // listFolder skips dot files and dot directories alike.
    EXPECT_THAT(listFolder(folder_), ElementsAre("visible"));
    AccessRights::instance().loadFolder(folder_);
    EXPECT_THAT(AccessRights::instance().getMvuids(), ElementsAre(kd60));
}

TEST_F(AccessRightsTest, UnverifiableFilesAreIgnored) {
    std::string tampered = signJson(R"({"200-001-5":{"capacity":false}})");
    // The replacement keeps the text the same length, but the signed content changes, so
    // verification must fail.
    tampered.replace(tampered.find("false"), 5, "true ");
    write("tampered", tampered);
    write("unsigned", R"({"data":{"200-001-5":{"capacity":true}}})");
    write("garbage", "\x01\x02 not json");
    // A million unclosed brackets after a plausible prefix; loading must still finish and add
    // nothing.
    write("deep", R"({"data":{"200-001-5":{"capacity":true}},"signature":1,"x":)" + std::string(1'000'000, '['));
    std::filesystem::create_directory(folder_ + "subfolder");
    AccessRights::instance().loadFolder(folder_);
    EXPECT_TRUE(AccessRights::instance().getMvuids().empty());
    EXPECT_FALSE(AccessRights::instance().isGranted(kd28));
}

TEST_F(AccessRightsTest, OnlyMemberNamesOfThePatternWithObjectValuesCount) {
    AccessRights::instance().loadFile(signJson(R"({
        "100-001-5/x": {"unit": true},
        "1-001-5": {"unit": true},
        "100-001-5 ": {"unit": true},
        "000-000-0": {"unit": true},
        "200-001-5": true,
        "201-001-12": {"unit": "yes", "division": 1, "capacity": null},
        "100-001-5": {"unit": true},
        "100-001-99999999999": {"unit": true}
    })"));
    // Only the object-valued keys that match the pattern are kept, in document order. 000-000-0
    // packs to 0, the same value parseMvuid returns on rejection, so it is dropped too.
    EXPECT_THAT(AccessRights::instance().getMvuids(), ElementsAre(kd60, pcIf));
    EXPECT_FALSE(AccessRights::instance().isGranted(kd60));  // entry exists, but no right is a true boolean
    EXPECT_TRUE(AccessRights::instance().isGranted(pcIf));
    EXPECT_TRUE(entry(pcIf).unit);
}

TEST_F(AccessRightsTest, DataThatIsNotAnObjectAddsNothing) {
    AccessRights::instance().loadFile(signJson(R"(["200-001-5"])"));
    EXPECT_TRUE(AccessRights::instance().entries().empty());
}

TEST_F(AccessRightsTest, MissingFolderLoadsNothing) {
    AccessRights::instance().loadFolder(folder_ + "missing/");
    // A missing folder yields an empty listing rather than an error.
    EXPECT_TRUE(listFolder(folder_ + "missing/").empty());
    EXPECT_TRUE(AccessRights::instance().entries().empty());
}

TEST_F(AccessRightsTest, NewDevicesBeyondTheCapAreDroppedKnownOnesStillMerge) {
    // The cap is 65536, so serials 65537 and 65538 are the two dropped ones; serial 65536
    // overflows the low 16 bits but stays distinct.
    constexpr uint32_t base = 100u << 24;  // 100-000-serial: a wide serial stays unique
    std::string data = "{";
    for (size_t serial = 1; serial <= AccessRights::kMaxEntries + 2; ++serial) {
        data += (serial == 1 ? "\"" : ",\"") + std::string("100-000-") + std::to_string(serial) +
                "\":{\"division\":true}";
    }
    data += "}";
    testing::internal::CaptureStdout();
    AccessRights::instance().loadFile(signJson(data));
    // For 65538 new ids with room for 65536, exactly one line reports the cap and the 2 ignored.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: access table full (65536 entries), 2 devices ignored\n");
    const auto& entries = AccessRights::instance().entries();
    ASSERT_EQ(entries.size(), AccessRights::kMaxEntries);
    // The last kept id is serial 65536, the kMaxEntries-th in document order.
    EXPECT_EQ(entries.back().mvuid, base + AccessRights::kMaxEntries);
    EXPECT_EQ(AccessRights::instance().find(base + AccessRights::kMaxEntries + 1), nullptr);

    AccessRights::instance().loadFile(signJson(R"({"100-000-5":{"unit":true}})"));
    EXPECT_TRUE(entry(base + 5).unit);
    EXPECT_TRUE(entry(base + 5).division);
    // entries is a reference taken before this load; merging a known id adds no row.
    EXPECT_EQ(entries.size(), AccessRights::kMaxEntries);
}

TEST(AccessRightsParse, ParsesOnlyTheExactPattern) {
    EXPECT_EQ(AccessRights::parseMvuid("100-001-5"), pcIf);
    EXPECT_EQ(AccessRights::parseMvuid("100-001-5/x"), 0u);
    EXPECT_EQ(AccessRights::parseMvuid("1-001-5"), 0u);
    // 4294967296 is 2^32, one past uint32_t, and yields 0 instead of throwing.
    EXPECT_EQ(AccessRights::parseMvuid("100-001-4294967296"), 0u);  // no exception from access files
}

}  // namespace
