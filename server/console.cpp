#include "server/console.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

std::atomic<bool>& hideRequested() {
    static std::atomic<bool> requested{false};
    return requested;
}

}  // namespace

bool isConsoleOwner() {
    const pid_t self = getpid();
    if (getsid(0) != self) {
        return false;
    }
    const int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        return false;  // no controlling terminal
    }
    const pid_t owner = tcgetsid(terminal);
    close(terminal);
    return owner == self;
}

void hideConsole() { hideRequested().store(true); }

void showConsole() { hideRequested().store(false); }

bool isConsoleVisible() {
    // Asked every time: standard output can be redirected while the process runs, and a status
    // request is rare enough for the system call.
    return isatty(STDOUT_FILENO) == 1 && !hideRequested().load();
}

void openBrowser(std::string url) {
    char program[] = "xdg-open";
    char* const arguments[] = {program, url.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, program, nullptr, nullptr, arguments, environ) != 0) {
        return;  // no opener on this machine: nothing to show, nothing to clean up
    }
    // A waiter for exactly this child: it leaves no zombie behind and never reaps anyone else's child.
    try {
        std::thread([child] {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the opener still runs, only its exit status stays unreaped.
    }
}
