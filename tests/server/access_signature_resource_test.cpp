// /api/access and /api/signature: bodies, PUTs and the 5 s spacing of their replies.

#include "server/resources/access_resource.h"
#include "server/resources/signature_resource.h"

#include <gtest/gtest.h>

#include <string>

#include "server/access_rights.h"
#include "server/signed_json.h"

namespace {

// ReplySpacing times are microseconds; e.g. 5 * kSecond is 5,000,000.
constexpr uint64_t kSecond = 1'000'000;

// isDue needs now - last to exceed 5 s: exactly 5,000,000 µs is not due, 5,000,001 is.
TEST(ReplySpacing, DueOnlyStrictlyAfterFiveSeconds) {
    ReplySpacing spacing;
    const uint64_t last = 1'700'000'000 * kSecond;
    spacing.stamp(last);
    EXPECT_FALSE(spacing.isDue(last));
    EXPECT_FALSE(spacing.isDue(last + 5 * kSecond));
    EXPECT_TRUE(spacing.isDue(last + 5 * kSecond + 1));
}

// The constructor stamps the current time, so a new spacing is not due for 5 s.
TEST(ReplySpacing, StartsAtTheTimeItIsMade) {
    const uint64_t before = ReplySpacing::now();
    const ReplySpacing spacing;
    EXPECT_GE(spacing.last(), before);
    EXPECT_LE(spacing.last(), ReplySpacing::now());
}

// Both classes' stamps are process-wide; each test starts with both long past and restores them.
class SpacedResourceTest : public testing::Test {
protected:
    void SetUp() override {
        savedAccess_ = AccessResource::replySpacing().last();
        savedSignature_ = SignatureResource::replySpacing().last();
        // Stamping 6 s back makes each class due at the start of the test.
        AccessResource::replySpacing().stamp(ReplySpacing::now() - 6 * kSecond);
        SignatureResource::replySpacing().stamp(ReplySpacing::now() - 6 * kSecond);
        AccessRights::instance().clear();
    }
    void TearDown() override {
        // Restoring the saved stamps keeps this suite from shifting other tests' timing.
        AccessResource::replySpacing().stamp(savedAccess_);
        SignatureResource::replySpacing().stamp(savedSignature_);
        AccessRights::instance().clear();
    }
    uint64_t savedAccess_ = 0;
    uint64_t savedSignature_ = 0;
};

TEST_F(SpacedResourceTest, AccessBodyListsEveryRightInFixedOrder) {
    AccessResource access("/api/access");
    // With an empty table the body is an empty object.
    EXPECT_EQ(access.onGet(""), 200);
    EXPECT_EQ(access.getContent(), "{}");

    EXPECT_EQ(access.onPut(signJson(R"({"200-001-5":{"division":true,"capacity":true},)"
                                    R"("201-001-12":{"sensitivity":true,"unit":true}})")),
              200);
    // Each id lists all four rights in the order division, unit, capacity, sensitivity, with false
    // for any right the document left out.
    EXPECT_EQ(access.getContent(),
              R"({"200-001-5":{"division":true,"unit":false,"capacity":true,"sensitivity":false},)"
              R"("201-001-12":{"division":false,"unit":true,"capacity":false,"sensitivity":true}})");
    EXPECT_TRUE(access.isValid());
    EXPECT_TRUE(access.allowsPut());
    EXPECT_EQ(access.getPath(), "/api/access");
}

TEST_F(SpacedResourceTest, AccessPutOfAnUnsignedDocumentAddsNothing) {
    AccessResource access("/api/access");
    // A rejected PUT still answers 200; only the body shows that nothing was added.
    EXPECT_EQ(access.onPut(R"({"data":{"200-001-5":{"unit":true}},"signature":1})"), 200);
    EXPECT_EQ(access.onPut("not json"), 200);
    EXPECT_EQ(access.getContent(), "{}");
}

// name labels the generated test and its printout; put chooses onPut or onGet for body; reply is
// the expected content.
struct SignatureCase {
    const char* name;
    bool put;
    std::string body;
    const char* reply;
};

// Prints only the case name, so failure messages stay short.
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class SignatureCheck : public SpacedResourceTest, public testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureCheck, ReplyShowsTheResultOfAPut) {
    const SignatureCase& c = GetParam();
    SignatureResource signature("/api/signature");
    // Every case answers 200; isDone holds because SetUp stamped the class 6 s back.
    EXPECT_EQ(c.put ? signature.onPut(c.body) : signature.onGet(c.body), 200);
    EXPECT_TRUE(signature.isDone());
    EXPECT_EQ(signature.getContent(), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Signature, SignatureCheck,
    testing::Values(SignatureCase{"get", false, "", "{}"},
                    SignatureCase{"signed", true, signJson(R"({"load":1025,"unit":"kg"})"), R"({"valid":true})"},
                    SignatureCase{"tampered", true,
                                  [] {
                                      std::string text = signJson(R"({"load":1025})");
                                      // Changing 1025 to 1026 after signing keeps the length but
                                      // breaks the signature.
                                      text.replace(text.find("1025"), 4, "1026");
                                      return text;
                                  }(),
                                  R"({"valid":false})"},
                    SignatureCase{"not_json", true, "{", R"({"valid":false})"},
                    SignatureCase{"empty", true, "", R"({"valid":false})"}),
    [](const testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// A body built by one object of a class holds back every object of that class, not the other class.
TEST_F(SpacedResourceTest, EachClassAnswersOncePerFiveSeconds) {
    AccessResource firstAccess("/api/access");
    AccessResource secondAccess("/api/access");
    SignatureResource signature("/api/signature");
    ASSERT_TRUE(firstAccess.isDone());
    ASSERT_TRUE(signature.isDone());

    // Building a body stamps the class-wide spacing, so every AccessResource, including one that
    // built nothing, stops being due.
    firstAccess.getContent();
    EXPECT_FALSE(firstAccess.isDone());
    EXPECT_FALSE(secondAccess.isDone());
    EXPECT_TRUE(signature.isDone());

    signature.getContent();
    EXPECT_FALSE(signature.isDone());
    // Even an object made after the stamp is held back, since the stamp belongs to the class.
    EXPECT_FALSE(SignatureResource("/api/signature").isDone());

    // 5 s plus 1000 µs back is past the strict 5 s limit, so the class is due again.
    AccessResource::replySpacing().stamp(ReplySpacing::now() - 5 * kSecond - 1000);
    EXPECT_TRUE(secondAccess.isDone());
}

}  // namespace
