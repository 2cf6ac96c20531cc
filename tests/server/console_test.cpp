#include "server/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `check` in a forked child and returns its exit status (0 when the check held).
int inChild(int (*check)()) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(check());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConsoleOwner, ProcessThatDoesNotLeadItsSessionDoesNotOwnTheTerminal) {
    EXPECT_EQ(inChild([] { return getsid(0) != getpid() && !isConsoleOwner() ? 0 : 1; }), 0);
}

TEST(ConsoleOwner, SessionLeaderWithoutTerminalDoesNotOwnOne) {
    EXPECT_EQ(inChild([] { return setsid() >= 0 && !isConsoleOwner() ? 0 : 1; }), 0);
}

TEST(ConsoleOwner, SessionLeaderOfItsOwnTerminalOwnsIt) {
    // A fresh pseudo terminal that becomes the controlling terminal of a new session, as when a
    // terminal window is opened for the server alone.
    EXPECT_EQ(inChild([] {
                  const int master = posix_openpt(O_RDWR | O_NOCTTY);
                  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0) {
                      return 2;
                  }
                  const int terminal = open(ptsname(master), O_RDWR);  // first terminal of a session leader
                  if (terminal < 0) {
                      return 3;
                  }
                  return isConsoleOwner() ? 0 : 1;
              }),
              0);
}

TEST(ConsoleVisibility, HideRequestIsRememberedAndVisibilityNeedsATerminal) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    hideConsole();
    EXPECT_FALSE(isConsoleVisible());
    showConsole();
    EXPECT_EQ(isConsoleVisible(), terminal);
}

class OpenBrowser : public testing::Test {
protected:
    void SetUp() override {
        if (const char* path = std::getenv("PATH")) {
            savedPath_ = path;
        }
        char pattern[] = "/tmp/morvik-browser-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        setenv("PATH", folder_.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        std::filesystem::remove_all(folder_);
    }
    std::string savedPath_;
    std::string folder_;
};

TEST_F(OpenBrowser, MissingOpenerIsHarmless) {
    openBrowser("http://localhost:8888");
    // Nothing was started, so nothing is left to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(OpenBrowser, StartsTheOpenerWithTheUrlAsItsOnlyArgumentAndLeavesNoZombie) {
    const std::string report = folder_ + "/report";
    {
        std::ofstream script(folder_ + "/xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$#\" \"$1\" > '" << report << ".tmp'\n"
               << "exec 3<> '" << report << "'\n"  // appears only once the text above is complete
               << "printf done >&3\n";
    }
    chmod((folder_ + "/xdg-open").c_str(), 0755);

    const std::string url = "http://localhost:8888/a b?x=1&y='2';$HOME";  // a shell would split and expand
    openBrowser(url);

    std::string reported;
    for (int i = 0; i < 1000 && reported != "done"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(report);
        reported.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(reported, "done");

    std::ifstream in(report + ".tmp");
    std::string pid, count, argument;
    std::getline(in, pid);
    std::getline(in, count);
    std::getline(in, argument);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(argument, url);

    // Reaped by the server itself: the process entry disappears rather than staying a zombie.
    const std::string entry = "/proc/" + pid;
    for (int i = 0; i < 1000 && std::filesystem::exists(entry); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
