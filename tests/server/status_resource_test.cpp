// /api/status: the body and the remote controls of a PUT.

#include "server/resources/status_resource.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server/config.h"
#include "server/console.h"
#include "server/run_state.h"

namespace {

// Every test runs with the run flag set and the console hidden. SetUp saves the global settings,
// the time of the last request and the run flag first, so that TearDown can put them back.
class StatusTest : public testing::Test {
protected:
    void SetUp() override {
        savedSettings_ = Config::settings();
        savedLastRequest_ = lastRequestTime();
        savedFlag_ = runFlag();
        touch();
        setRunFlag(true);
        hideConsole();  // visible needs a terminal; off one the answer is always false
    }
    void TearDown() override {
        Config::settings() = savedSettings_;
        setLastRequestTime(savedLastRequest_);
        setRunFlag(savedFlag_);
        // The console is shown again after every test, whatever its state was before the test
        // began.
        showConsole();
    }
    Settings savedSettings_;
    uint64_t savedLastRequest_ = 0;
    bool savedFlag_ = true;
};

// One row holds the settings a case writes and the exact body that GET must then return.
struct BodyCase {
    const char* name;
    bool disableSocket;
    bool socketServer;
    bool disableUsb;
    int64_t autoOffTimeout;
    bool running;
    const char* body;
};

// This lets a failing parameter print as its case name rather than as the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class StatusBody : public StatusTest, public testing::WithParamInterface<BodyCase> {};

// The body is compared as a whole string, so member order, spacing and number formatting all
// count. A GET answers 200 and the resource is done at once, with no waiting on a device.
TEST_P(StatusBody, MembersInOrder) {
    const BodyCase& c = GetParam();
    Settings& settings = Config::settings();
    settings.disableSocket = c.disableSocket;
    settings.socketServer = c.socketServer;
    // The port is the same in every case, so it shows as 50505 in each body that reports the
    // socket.
    settings.socketPort = 50505;
    settings.disableUsb = c.disableUsb;
    settings.autoOffTimeout = c.autoOffTimeout;
    setRunFlag(c.running);
    StatusRessource status("/api/status");
    EXPECT_EQ(status.onGet(""), 200);
    EXPECT_TRUE(status.isValid());
    EXPECT_TRUE(status.isDone());
    EXPECT_TRUE(status.allowsPut());
    EXPECT_EQ(status.getPath(), "/api/status");
    EXPECT_EQ(status.getContent(), c.body);
}

// Test names come from the name field. The second case shows that 4294967295 comes back unchanged.
// The third case has socketServer set, yet with disableSocket its role and port are left out.
INSTANTIATE_TEST_SUITE_P(
    Status, StatusBody,
    testing::Values(
        BodyCase{"socket_server", false, true, true, 0, true,
                 R"({"isRunning":true,"consoleVisible":false,"version":"0.1.10","autoOffTimeout":0,)"
                 R"("disableMvpSocket":false,"mvpSocketPort":50505,"mvpSocketServer":true,"disableUsb":true,)"
                 R"("mvpVersion":"1.5.0","kd25LibraryVersion":null,"kd25DriverVersion":null})"},
        BodyCase{"socket_client_stopping", false, false, false, 4294967295, false,
                 R"({"isRunning":false,"consoleVisible":false,"version":"0.1.10","autoOffTimeout":4294967295,)"
                 R"("disableMvpSocket":false,"mvpSocketPort":50505,"mvpSocketServer":false,"disableUsb":false,)"
                 R"("mvpVersion":"1.5.0","kd25LibraryVersion":null,"kd25DriverVersion":null})"},
        // Without a socket, neither its port nor its role is reported.
        BodyCase{"socket_disabled", true, true, false, 10, true,
                 R"({"isRunning":true,"consoleVisible":false,"version":"0.1.10","autoOffTimeout":10,)"
                 R"("disableMvpSocket":true,"disableUsb":false,)"
                 R"("mvpVersion":"1.5.0","kd25LibraryVersion":null,"kd25DriverVersion":null})"}),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// The last request is set 2,000,000 µs before now, with a timeout of 1. The body then reports
// isRunning false, but reading it leaves the run flag itself set.
TEST_F(StatusTest, ExpiredTimeoutShowsNotRunningWhileTheFlagHolds) {
    Config::settings().autoOffTimeout = 1;
    setLastRequestTime(nowMicros() - 2'000'000);
    StatusRessource status("/api/status");
    // rfind with position 0 matches only at the start, so this checks that the body begins with
    // this text.
    EXPECT_EQ(status.getContent().rfind(R"({"isRunning":false,)", 0), 0u);
    EXPECT_TRUE(runFlag());
}

// Each row is a PUT body and the run flag and timeout expected after it. Every case starts from
// the run flag set by SetUp.
struct PutCase {
    const char* name;
    const char* body;
    bool runFlag;
    int64_t autoOffTimeout;
};

void PrintTo(const PutCase& c, std::ostream* os) { *os << c.name; }

class StatusPut : public StatusTest, public testing::WithParamInterface<PutCase> {};

// onPut answers 200 for every body here, including malformed ones, so only the changed state tells
// the cases apart.
TEST_P(StatusPut, AppliesOnlyMembersOfTheRightType) {
    const PutCase& c = GetParam();
    // 7 marks "untouched": a case that expects 7 must have left the timeout alone.
    Config::settings().autoOffTimeout = 7;
    StatusRessource status("/api/status");
    EXPECT_EQ(status.onPut(c.body), 200);
    EXPECT_EQ(runFlag(), c.runFlag);
    EXPECT_EQ(Config::settings().autoOffTimeout, c.autoOffTimeout);
    // The reply already shows the new state.
    const std::string body = status.getContent();
    // The trailing comma stops a value like 3 from matching inside 30.
    EXPECT_NE(body.find(std::string("\"autoOffTimeout\":") + std::to_string(c.autoOffTimeout) + ","),
              std::string::npos)
        << body;
    EXPECT_EQ(body.rfind(std::string("{\"isRunning\":") + (c.runFlag ? "true" : "false") + ",", 0), 0u) << body;
}

// A stop request followed by a member nested far too deeply: the whole body is malformed.
const std::string deeplyNestedStop =
    R"({"isRunning":false,"x":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";

INSTANTIATE_TEST_SUITE_P(
    Status, StatusPut,
    testing::Values(PutCase{"stop", R"({"isRunning":false})", false, 7},
                    PutCase{"true_changes_nothing", R"({"isRunning":true})", true, 7},
                    PutCase{"flag_as_text_ignored", R"({"isRunning":"false"})", true, 7},
                    PutCase{"timeout_off", R"({"autoOffTimeout":0})", true, 0},
                    PutCase{"timeout", R"({"autoOffTimeout":30})", true, 30},
                    PutCase{"largest_timeout", R"({"autoOffTimeout":4294967295})", true, 4294967295},
                    PutCase{"fraction_cut", R"({"autoOffTimeout":2.9})", true, 2},
                    PutCase{"timeout_as_text_ignored", R"({"autoOffTimeout":"5"})", true, 7},
                    PutCase{"both", R"({"autoOffTimeout":3,"isRunning":false})", false, 3},
                    PutCase{"not_json", R"({"isRunning":false)", true, 7},
                    PutCase{"not_an_object", R"([{"isRunning":false}])", true, 7},
                    PutCase{"empty", "", true, 7},
                    PutCase{"deeply_nested", deeplyNestedStop.c_str(), true, 7}),
    [](const testing::TestParamInfo<PutCase>& info) { return info.param.name; });

// Standard output on a fresh pseudo terminal while the object lives, so that the console can be seen.
class StdoutOnTerminal {
public:
    // stdout is flushed first so buffered text still goes to the old target. The original
    // descriptor is kept in saved_. grantpt and unlockpt must succeed before the slave named by
    // ptsname can be opened. O_NOCTTY keeps the terminal from becoming the process's controlling
    // terminal.
    StdoutOnTerminal() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            const int terminal = open(ptsname(master_), O_RDWR | O_NOCTTY);
            ok_ = terminal >= 0 && dup2(terminal, STDOUT_FILENO) >= 0;
            // stdout now holds its own copy through dup2, so the descriptor from open can be
            // closed.
            if (terminal >= 0) close(terminal);
        }
    }
    // Output written while redirected is flushed to the terminal before stdout goes back to the
    // saved descriptor. The master stays open until this point so the slave stays usable while the
    // object lives.
    ~StdoutOnTerminal() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    int master_ = -1;
    bool ok_ = false;
};

// Results are gathered into locals and checked only after the block ends. While stdout is the
// pseudo terminal, gtest's own messages would land there and be lost.
TEST_F(StatusTest, ConsoleVisibleShowsAndHidesTheConsole) {
    bool hidden = true;
    bool shown = false;
    std::string hiddenBody;
    std::string shownBody;
    bool terminal = false;
    {
        StdoutOnTerminal onTerminal;  // no test output until it is gone
        terminal = onTerminal.ok();
        StatusRessource status("/api/status");
        // The return code of each PUT is not checked; only the console state and the reply body
        // are.
        status.onPut(R"({"consoleVisible":false})");
        hidden = !isConsoleVisible();
        hiddenBody = status.getContent();
        status.onPut(R"({"consoleVisible":true})");
        shown = isConsoleVisible();
        shownBody = status.getContent();
    }
    // Without a terminal the console cannot be seen, so the test stops here instead of reporting
    // misleading visibility results.
    ASSERT_TRUE(terminal);
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(shown);
    EXPECT_NE(hiddenBody.find(R"("consoleVisible":false)"), std::string::npos);
    EXPECT_NE(shownBody.find(R"("consoleVisible":true)"), std::string::npos);
}

}  // namespace
