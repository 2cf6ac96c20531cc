#pragma once
// The server's settings in three layers: built-in defaults, then config.json, then the command line.

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

struct Settings {
    uint32_t mvuid = 0x01010064;  // own MVUID 001-001-100
    uint16_t port = 8888;         // HTTP port
    std::string host = "127.0.0.1";
    uint16_t socketPort = 50505;  // MVP over TCP
    std::string access = "./access/";
    std::string logs = "./log/";
    std::string storage = "./storage/";
    std::string publicFolder = "./public/";
    std::string url;  // browser URL; empty means the local one
    bool startBrowser = false;
    bool hideConsole = false;
    bool socketServer = false;
    bool disableSocket = false;
    bool disableUsb = false;
    int64_t autoOffTimeout = 0;  // seconds without an HTTP request until the server stops; 0 = never

    bool operator==(const Settings&) const = default;
};

namespace Config {

// The process-wide settings.
Settings& settings();

// Settles the settings from the defaults, the configuration file and the command line, writes the file
// back on "--save" (never one whose settings were not read: one that is there but could not be read or
// parsed, that is no JSON object or holds a NUL byte; that is a line on `out` naming it, beside the one
// at the start) and reloads the access table. Returns an exit code when the process must end now:
// 0 after help or version, 1 after a command-line error. Messages go to `out` and `err`.
std::optional<int> parse(int argc, const char* const* argv, std::ostream& out = std::cout,
                         std::ostream& err = std::cerr);

// The file's contents up to its first NUL byte, if any; a missing file is first created with the default text (written to a temporary
// file of its own beside it and renamed into place; a failure is a line on `out` naming the path and
// the reason). None, after a line on `out` naming the path, when the path exists but cannot be read as
// a regular file (or is larger than kMaxReadFileBytes); it is then left untouched.
std::optional<std::string> loadText(const std::string& path, std::ostream& out = std::cout);

// Writes the current settings as JSON to the path, replacing the file the same way: a link there stays
// and the file it leads to is replaced, with its permissions and always readable and writable by its
// owner. A link in a sticky folder that everyone may write to is followed only when it belongs to this
// user or to the folder's owner, as the kernel's own rule has it. A failure, or a link not followed, is
// a line on `out` naming the path and the reason; the file is then left as it was.
void toJson(const std::string& path, std::ostream& out = std::cout);

std::string getPublic();
std::string getUrl();
std::string getHost();

}  // namespace Config

// The program's version text, 0.1.10.
std::string getVersion();
