// /api/simulation PUT: how many emulations one request may leave, decided before anything changes.

#include "server/resources/simulation_resource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/config.h"
#include "support/test_support.h"

namespace {

constexpr int kBadRequest = 400;

// The MVUID text of PC interface number `serial`.
std::string interface(int serial) {
    char text[32];
    std::snprintf(text, sizeof text, "100-001-%d", serial);
    return text;
}

// A PUT body naming the given member texts.
std::string body(const std::vector<std::string>& names) {
    std::string text = "{";
    for (const std::string& name : names) {
        text += (text.size() > 1 ? ",\"" : "\"") + name + "\":{}";
    }
    return text + "}";
}

// The interfaces first..last (inclusive) as member names.
std::vector<std::string> interfaces(int first, int last) {
    std::vector<std::string> names;
    for (int serial = first; serial <= last; ++serial) {
        names.push_back(interface(serial));
    }
    return names;
}

std::vector<MvpDeviceEmulation*> listed() {
    std::vector<MvpDeviceEmulation*> emulations;
    for (const EmulationPtr<>& emulation : getEmulations()) {
        emulations.push_back(emulation.get());
    }
    return emulations;
}

class SimulationPut : public testing::Test {
protected:
    void SetUp() override {
        saved_ = Config::settings();
        // Nobody listens there, so that the emulations' connect attempts fail at once.
        Config::settings().socketPort = test_support::freePort();
        ASSERT_TRUE(getEmulations().empty());
        // Two running emulations to start from: interfaces 1 and 2.
        ASSERT_EQ(put(body({interface(1), interface(2)})), 200);
        before_ = listed();
        ASSERT_EQ(before_.size(), 2u);
    }
    void TearDown() override {
        stopAllEmulations();
        Config::settings() = saved_;
    }

    static int put(const std::string& text) {
        SimulationResource resource("/api/simulation");
        return resource.onPut(text);
    }

    Settings saved_;
    std::vector<MvpDeviceEmulation*> before_;
};

struct TooManyCase {
    const char* name;
    std::vector<std::string> names;
};

void PrintTo(const TooManyCase& c, std::ostream* os) { *os << c.name; }

class SimulationPutTooMany : public SimulationPut, public testing::WithParamInterface<TooManyCase> {};

TEST_P(SimulationPutTooMany, IsABadRequestAndChangesNothing) {
    EXPECT_EQ(put(body(GetParam().names)), kBadRequest);
    EXPECT_EQ(listed(), before_);
}

std::vector<std::string> keptAndNew(std::vector<std::string> kept, int created) {
    const std::vector<std::string> fresh = interfaces(3, 2 + created);
    kept.insert(kept.end(), fresh.begin(), fresh.end());
    return kept;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SimulationPutTooMany,
    testing::Values(TooManyCase{"BothKeptAnd124New", keptAndNew({interface(1), interface(2)}, 124)},
                    // Interface 2 would be removed first, and the whole request still fails.
                    TooManyCase{"OneKeptAnd125New", keptAndNew({interface(1)}, 125)},
                    TooManyCase{"NoneKeptAnd126New", keptAndNew({}, 126)},
                    TooManyCase{"ThousandsNew", keptAndNew({}, 1200)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulationPut, ADeeplyNestedBodyIsABadRequestAndChangesNothing) {
    EXPECT_EQ(put(R"({"100-001-1":{},"100-001-3":)" + std::string(1'000'000, '[')), kBadRequest);
    EXPECT_EQ(listed(), before_);
}

TEST_F(SimulationPut, AsManyAsTheNetworkHoldsAreAccepted) {
    // Kept 1 and 2, 123 new; a repeated name, a name of the same MVUID spelt otherwise, a type without
    // an emulation and a text that is no MVUID create nothing and so do not count.
    std::vector<std::string> names = keptAndNew({interface(1), interface(2)}, 123);
    names.insert(names.end(), {interface(3), "100-001-0003", "201-001-1", "not-an-mvuid"});
    EXPECT_EQ(put(body(names)), 200);
    const std::vector<MvpDeviceEmulation*> after = listed();
    ASSERT_EQ(after.size(), 125u);
    EXPECT_EQ(after[0], before_[0]);
    EXPECT_EQ(after[1], before_[1]);
}

// A name is taken whole: text after a NUL character does not make it another MVUID's name.
TEST_F(SimulationPut, ANameWithANulCharacterNamesNoEmulation) {
    EXPECT_EQ(put(R"({"100-001-1":{},"100-001-2":{},"100-001-5\u0000junk":{}})"), 200);
    EXPECT_EQ(listed(), before_);
}

}  // namespace
