/*
 * Checks the device connect and disconnect lines that go to std::cout, which are plain when file
 * descriptor 1 is not a terminal and coloured when it is a pseudo terminal, and checks that
 * initLogging sets the spdlog pattern only once. StdoutDescriptor points descriptor 1 at a file
 * the test picks and puts it back on destruction. FileDescriptor closes whatever descriptor it was
 * given, and CoutCapture collects the printed text. The redirect has to be in place before the log
 * call so that the terminal check inside the logger sees the chosen file.
 */
#include "protocol/console_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace {

// Points file descriptor 1 at another file for the lifetime of the object, so that the test decides
// whether standard output is a terminal, whatever the test runner's stdout is.
class StdoutDescriptor {
public:
    explicit StdoutDescriptor(int fd)
    {
        // Flushing first sends anything still buffered to the old target instead of to the file
        // swapped in.
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        // Stays false if either the dup or the dup2 fails, and each test asserts ok() before
        // logging.
        ok_ = saved_ >= 0 && dup2(fd, STDOUT_FILENO) >= 0;
    }
    ~StdoutDescriptor()
    {
        std::fflush(stdout);
        // Puts the saved descriptor back as 1 and closes the copy; when the dup failed there is
        // nothing to restore.
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    StdoutDescriptor(const StdoutDescriptor&) = delete;
    StdoutDescriptor& operator=(const StdoutDescriptor&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

using test_support::CoutCapture;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

using DeviceLine = void (*)(std::string);

struct LineCase {
    const char* name;
    DeviceLine log;
    const char* plain;
    const char* coloured;
};

// Both lines use the MVUID 200-001-7; the coloured form wraps the MVP tag and the MVUID in cyan
// and bold and ends each with a reset.
const LineCase lineCases[] = {
    {"Connected", logDeviceConnected, "MVP\tMorvik Device Connected (MVUID: 200-001-7)\n",
     "\033[36m\033[1mMVP\t\033[0mMorvik Device Connected \033[36m\033[1m(MVUID: 200-001-7)\033[0m\n"},
    {"Disconnected", logDeviceDisconnected, "MVP\tMorvik Device Disconnected (MVUID: 200-001-7)\n",
     "\033[36m\033[1mMVP\t\033[0mMorvik Device Disconnected \033[36m\033[1m(MVUID: 200-001-7)\033[0m\n"},
};

// Gives gtest the case name to print instead of a dump of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(DeviceLineTest, PlainWhenStdoutIsNotATerminal)
{
    const FileDescriptor devNull(open("/dev/null", O_WRONLY));
    ASSERT_GE(devNull.get(), 0);
    const StdoutDescriptor redirect(devNull.get());
    ASSERT_TRUE(redirect.ok());

    CoutCapture capture;
    GetParam().log("200-001-7");
    EXPECT_EQ(capture.text(), GetParam().plain);
    EXPECT_EQ(capture.text().find('\033'), std::string::npos);
}

TEST_P(DeviceLineTest, ColouredWhenStdoutIsATerminal)
{
    // A pseudo terminal needs grantpt and unlockpt before its other end can be opened; without one
    // the coloured case is skipped rather than failed.
    const FileDescriptor master(posix_openpt(O_RDWR | O_NOCTTY));
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        GTEST_SKIP() << "no pseudo terminal available";
    }
    const char* slaveName = ptsname(master.get());
    ASSERT_NE(slaveName, nullptr);
    // Opening the other end write-only and making it descriptor 1 is what makes standard output
    // count as a terminal.
    const FileDescriptor slave(open(slaveName, O_WRONLY | O_NOCTTY));
    ASSERT_GE(slave.get(), 0);
    const StdoutDescriptor redirect(slave.get());
    ASSERT_TRUE(redirect.ok());

    CoutCapture capture;
    GetParam().log("200-001-7");
    EXPECT_EQ(capture.text(), GetParam().coloured);
}

// The name generator turns each case into a test called Connected or Disconnected.
INSTANTIATE_TEST_SUITE_P(Lines, DeviceLineTest, testing::ValuesIn(lineCases),
                         [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(InitLoggingTest, SetsThePatternOnlyOnce)
{
    initLogging();
    initLogging();

    std::ostringstream out;
    auto logger = std::make_shared<spdlog::logger>("unit", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    spdlog::initialize_logger(logger);  // takes the registry's pattern
    logger->info("hello");
    std::string shape = out.str();  // every digit becomes 9: the pattern without the clock
    std::replace_if(shape.begin(), shape.end(), [](unsigned char c) { return std::isdigit(c) != 0; }, '9');
    // Date, time with milliseconds, logger name in brackets, level and message, all separated by
    // tabs.
    EXPECT_EQ(shape, "9999-99-99\t99:99:99:999\t[unit]\t [info] \thello\n");

    // A later pattern is not overwritten by another call: the set-up ran once.
    spdlog::set_pattern("%v");
    initLogging();
    out.str("");
    logger->info("again");
    EXPECT_EQ(out.str().substr(0, 5), "again");

    // Puts back the pattern the first check showed, and drop frees the name "unit" so the registry
    // no longer holds this logger.
    spdlog::set_pattern("%Y-%m-%d\t%H:%M:%S:%e\t[%n]\t %^[%l]%$ \t%v");
    spdlog::drop("unit");
}

}  // namespace
