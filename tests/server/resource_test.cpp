// MvRessourceCombination: one answer for the same sub-path of several devices.

#include "server/resource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Each field sets what one Member reports. `key` is also the name the member is added under, and
// it is the prefix of each line the member writes into the shared call log.
struct MemberSetup {
    const char* key;
    bool valid;
    bool done;
    bool allowsPut;
    const char* content;
};

// Stands for a device resource; records what the combination asks of it.
class Member : public MvRessource {
public:
    // `calls_` is a reference to the vector in `Built`, so that vector must outlive every Member.
    // `build` puts both on the heap inside one object for this reason.
    Member(const MemberSetup& setup, std::vector<std::string>& calls) : setup_(setup), calls_(calls) {}

    // Logs "<key> get <body>" and answers 405. The operations test shows the combination answers
    // 200 whatever its members return.
    int onGet(const std::string& body) override {
        calls_.push_back(std::string(setup_.key) + " get " + body);
        return 405;  // ignored by the combination
    }
    int onPut(const std::string& body) override {
        calls_.push_back(std::string(setup_.key) + " put " + body);
        return 400;
    }
    std::string getContent() override {
        // The cases never put an invalid member's content in the expected text, so the combination
        // must skip invalid members rather than read them and drop the result.
        if (!setup_.valid) ADD_FAILURE() << "content asked of an invalid member " << setup_.key;
        return setup_.content;
    }
    bool isDone() override { return setup_.done; }
    bool isValid() const override { return setup_.valid; }
    // Deliberately different from the combination's path, so `getPath` on the combination can only
    // pass by returning its own constructor argument.
    const std::string& getPath() const override { return path_; }
    bool allowsPut() const override { return setup_.allowsPut; }

private:
    MemberSetup setup_;
    std::vector<std::string>& calls_;
    std::string path_ = "/zero";
};

// Members hold a reference to `calls`. The whole struct is therefore kept behind a unique_ptr, so
// moving the result out of `build` never moves the vector they point at.
struct Built {
    std::vector<std::string> calls;
    std::unique_ptr<MvRessourceCombination> combination;
};

// Adds the members in the order listed, all logging into the same vector. The path is fixed, so
// every case shares one combination path.
std::unique_ptr<Built> build(const std::vector<MemberSetup>& members) {
    auto built = std::make_unique<Built>();
    built->combination = std::make_unique<MvRessourceCombination>("/api/devices/zero");
    for (const MemberSetup& setup : members) {
        built->combination->add(setup.key, std::make_unique<Member>(setup, built->calls));
    }
    return built;
}

// `content`, `done` and `allowsPut` are the combination's expected answers for the member list.
struct Case {
    const char* name;
    std::vector<MemberSetup> members;
    const char* content;
    bool done;
    bool allowsPut;
};

// Expected content joins each valid member as "key":content, with the content inserted raw. For
// example, "invalid between valid" yields {"200-001-1":1,"201-001-3":{"x":3}}, skipping 200-001-2.
// Done ignores invalid members: a busy valid one makes it false ("valid member busy"), a busy
// invalid one does not ("gone member busy"). No members gives "{}" and done.
const Case kCases[] = {
    {"empty", {}, "{}", true, false},
    {"only invalid", {{"200-001-1", false, false, true, "1"}}, "{}", true, true},
    {"one valid", {{"200-001-1", true, true, false, "{\"load\":5}"}}, "{\"200-001-1\":{\"load\":5}}", true, false},
    {"invalid between valid",
     {{"200-001-1", true, true, false, "1"}, {"200-001-2", false, false, false, "2"},
      {"201-001-3", true, true, true, "{\"x\":3}"}},
     "{\"200-001-1\":1,\"201-001-3\":{\"x\":3}}",
     true,
     true},
    {"invalid first", {{"080-001-1", false, true, false, "1"}, {"100-001-2", true, true, false, "[]"}},
     "{\"100-001-2\":[]}", true, false},
    {"valid member busy", {{"200-001-1", true, true, false, "1"}, {"200-001-2", true, false, false, "2"}},
     "{\"200-001-1\":1,\"200-001-2\":2}", false, false},
    {"gone member busy", {{"200-001-1", true, true, false, "1"}, {"200-001-2", false, false, false, "2"}},
     "{\"200-001-1\":1}", true, false},
};

TEST(MvRessourceCombination, ContentDoneAndPutFollowTheValidMembers) {
    for (const Case& c : kCases) {
        auto built = build(c.members);
        MvRessourceCombination& combination = *built->combination;
        EXPECT_EQ(combination.isDone(), c.done) << c.name;
        EXPECT_EQ(combination.allowsPut(), c.allowsPut) << c.name;
        EXPECT_EQ(combination.getContent(), c.content) << c.name;
        // The combination itself stays valid even with no members or only invalid ones.
        EXPECT_TRUE(combination.isValid()) << c.name;
    }
}

// Every member, including the invalid one and the busy one, receives each operation in the order
// added. All gets come before all puts, and the body is passed unchanged.
TEST(MvRessourceCombination, OperationsReachEveryMemberInOrderAndAnswer200) {
    auto built = build({{"200-001-1", true, true, false, "1"},
                        {"200-001-2", false, true, false, "2"},
                        {"201-001-3", true, false, true, "3"}});
    EXPECT_EQ(built->combination->onGet("g"), 200);
    EXPECT_EQ(built->combination->onPut("{\"zero\":true}"), 200);
    EXPECT_EQ(built->calls, (std::vector<std::string>{"200-001-1 get g", "200-001-2 get g", "201-001-3 get g",
                                                       "200-001-1 put {\"zero\":true}",
                                                       "200-001-2 put {\"zero\":true}",
                                                       "201-001-3 put {\"zero\":true}"}));
}

// The members' own answers do not reach these calls: the call log stays empty and POST and DELETE
// keep the base answers.
TEST(MvRessourceCombination, KeepsTheBaseBehaviourForTheRest) {
    auto built = build({{"200-001-1", true, true, true, "1"}});
    MvRessourceCombination& combination = *built->combination;
    EXPECT_EQ(combination.getPath(), "/api/devices/zero");
    EXPECT_EQ(combination.onPost("x"), 405);
    EXPECT_EQ(combination.onDelete("x"), 405);
    EXPECT_EQ(combination.getStatus(), 200);
    EXPECT_FALSE(combination.allowsPost());
    EXPECT_FALSE(combination.allowsDelete());
    EXPECT_TRUE(built->calls.empty());
}

// Adding nullptr leaves the combination empty, so content, done and GET behave as with no members.
TEST(MvRessourceCombination, ANullMemberIsNotAdded) {
    MvRessourceCombination combination("/api/devices");
    combination.add("200-001-1", nullptr);
    EXPECT_EQ(combination.getContent(), "{}");
    EXPECT_TRUE(combination.isDone());
    EXPECT_EQ(combination.onGet(""), 200);
}

}  // namespace
