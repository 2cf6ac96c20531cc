// The server's entry: passes of configure, build, poll and tear down, restarted after a failure until
// the run test fails (run flag cleared over the API, inactivity time-out, the HTTP or MVP socket
// port in use, or an HTTP listener that select() cannot watch).

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <rang.hpp>

#include "devices/device_registry.h"
#include "devices/kd25_ftdi.h"
#include "devices/mvp_stack.h"
#include "emulation/mvp_device_emulation.h"
#include "protocol/console_log.h"
#include "protocol/pm_exception.h"
#include "protocol/socket.h"
#include "server/config.h"
#include "server/console.h"
#include "server/failure_report.h"
#include "server/router.h"
#include "server/run_state.h"
#include "server/web_server.h"

namespace {

constexpr int kBindFailed = 11;  // PmException code "can't bind socket"
constexpr auto kRestartPause = std::chrono::milliseconds(700);

void printBanner(MvpStack& stack) {
    const std::string url = WebServer::url();
    std::cout << rang::style::bold << "MORVIK WebServer " << rang::style::reset << rang::style::dim << "(Version "
              << getVersion() << ")" << rang::style::reset << "\n";
    std::cout << "Server started with" << rang::fg::cyan << rang::style::bold << " MVUID " << stack.getMvuidText()
              << rang::style::reset << " and listening on port " << rang::fg::green << rang::style::bold
              << WebServer::port() << rang::style::reset << "\n";
    std::cout << "Please visit: " << rang::fg::green << rang::style::bold << url << rang::style::reset
              << " to access public folder\n";
    std::cout << "or: " << rang::fg::green << rang::style::bold << url << "/api" << rang::style::reset
              << " to discover the API\n"
              << std::endl;
}

std::unique_ptr<MvRessource> routeRequest(const std::string& uri) {
    return createResource(DeviceRegistry::instance(), uri);
}

// A failure inside one request is answered with an error reply; the pass goes on.
int onRequestFailure(std::exception_ptr error) { return answerRequestFailure(error); }

// One pass: build, greet, poll until the run test fails. Leaving it, by return or exception,
// closes the KD 25 links first, then destroys the web server (its parked requests are answered 503),
// then the device stack.
void runPass() {
    const Settings& settings = Config::settings();
    MvpStack stack(settings.mvuid, settings.socketPort, settings.socketServer, !settings.disableSocket,
                   !settings.disableUsb);
    WebServer web(settings.port, settings.publicFolder, settings.host, routeRequest, onRequestFailure);
    initLogging();
    Kd25FtdiDeviceList kd25Links;  // loads the FTDI library; without it no KD 25 link this pass
    printBanner(stack);
    if (settings.startBrowser) {
        openBrowser(!settings.url.empty() ? settings.url : WebServer::url());
    }
    if (isConsoleOwner() && settings.hideConsole) {
        hideConsole();
    }

    SocketPoll deviceNetwork;  // what the wait watches for the stack; refilled every turn
    while (isRunning()) {
        stack.process();  // engine, USB, TCP, devices, strip-sensor supervisor
        deviceNetwork.clear();
        stack.watch(deviceNetwork);  // MVP sockets, and whether it has work now
        web.poll(deviceNetwork);     // waits at most 1 ms, until HTTP or the device network has work; serves HTTP
        kd25Links.refresh();  // adapters counted once a second; at most one new link per turn
        for (const auto& link : kd25Links.getLinks()) {
            link->poll();  // read, one telegram step, the request due
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    stopOnTerminationSignals();
    while (isRunning()) {
        try {
            if (const std::optional<int> exitCode = Config::parse(argc, argv)) {
                return *exitCode;
            }
            runPass();
        } catch (const ListenerNotWatchable& exception) {
            printFailure(std::string(kExceptionCaught) + exception.what());
            setRunFlag(false);  // the descriptors stay open: a restart would fail the same way
        } catch (const PmException& exception) {
            printFailure(std::string(kPmExceptionCaught) + exception.what());
            if (exception.code() == kBindFailed) {
                // The port that could not be bound may be the MVP socket's, before any web server
                // took the settings: the URL comes from the settings themselves.
                const Settings& settings = Config::settings();
                if (settings.startBrowser) {
                    openBrowser(WebServer::url(settings.host, settings.port));
                }
                setRunFlag(false);
            }
        } catch (const std::exception& exception) {
            printFailure(std::string(kExceptionCaught) + exception.what());
        } catch (const char* text) {
            printFailure(std::string(kStringCaught) + (text != nullptr ? text : ""));
        } catch (...) {
            printFailure(kUnknownCaught);
        }
        if (isRunning()) {
            std::cout << "Restart Application...\n\n\n\n" << std::flush;
            std::this_thread::sleep_for(kRestartPause);
        }
    }
    std::cout << rang::fg::magenta << rang::style::bold << "\n\nServer turned off.\n"
              << rang::style::reset << std::endl;
    stopAllEmulations();  // none outlives main
    return 0;
}
