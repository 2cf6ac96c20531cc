#include "server/config.h"

#include "devices/mvuid.h"
#include "server/access_rights.h"
#include "server/signed_json.h"

#include <CLI/CLI.hpp>
#include <rang.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string_view>

namespace {

constexpr uint32_t fallbackMvuid = 0x01010064;  // 001-001-100

// A fresh installation runs with these values: the file is written on the first start.
constexpr std::string_view defaultText =
    "{\n"
    "  \"mvuid\": \"001-001-1\",\n"
    "  \"port\": 8888,\n"
    "  \"host\": \"127.0.0.1\",\n"
    "  \"access\": \"./access/\",\n"
    "  \"logs\": \"./logs/\",\n"
    "  \"storage\": \"./storage/\",\n"
    "  \"public\": \"./public/\",\n"
    "  \"startBrowser\":true,\n"
    "  \"hideConsole\":true,\n"
    "  \"autoOffTimeout\": 10,\n"
    "  \"socketPort\": 50505,\n"
    "  \"socketServer\": true,\n"
    "  \"disableSocket\": false,\n"
    "  \"disableUsb\": false\n"
    "}";

// What the command line gave; texts empty, switches off and ports 0 when absent.
struct CommandLine {
    bool version = false;
    bool save = false;
    bool help = false;
    std::string configPath = "./config.json";
    std::string port;
    std::string host;
    std::string log;
    std::string mvuid;
    bool hide = false;
    bool browse = false;
    std::string url;
    std::string publicFolder;
    std::string socketPort;
    bool socketServer = false;
    bool disableSocket = false;
    bool disableUsb = false;
    std::string autoOffTimeout;
};

// Plain decimal digits only, no sign, at most `max`. (CLI11's own integer reading would also take
// hexadecimal and octal forms.)
std::optional<uint64_t> decimalValue(const std::string& text, uint64_t max) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || value > max) {
        return std::nullopt;
    }
    return value;
}

CLI::Validator decimalNumber(uint64_t max) {
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            if (decimalValue(text, max)) {
                return {};
            }
            return "Value " + text + " is not a decimal number from 0 to " + std::to_string(max);
        },
        "", "DECIMAL");
}

// A text that does not look like an MVUID is allowed (it falls back to 001-001-100 later), but a
// serial beyond the conversion range would otherwise fail on every restart.
CLI::Validator mvuidInRange() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            try {
                parseMvuid(text);
            } catch (const std::out_of_range&) {
                return "MVUID " + text + " is out of range";
            }
            return {};
        },
        "", "MVUID");
}

void describe(CLI::App& app, CommandLine& line) {
    app.set_help_flag();  // our own help flag below carries "-?"
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-v,--version", line.version, "Version of the WebServer");
    app.add_option("-c,--config", line.configPath, "path to config file")->type_name("config.json");
    app.add_flag("-s,--save", line.save, "save (override) the configuration");
    app.add_option("-p,--port", line.port, "port of the WebServer")->type_name("port")->check(decimalNumber(0xFFFF));
    app.add_option("--host", line.host, "host address of the WebServer")->type_name("host");
    app.add_option("-l,--log", line.log, "path to log folder")->type_name("path");
    app.add_option("--mvuid", line.mvuid, "MVUID of the WebServer")->type_name("MVUID")->check(mvuidInRange());
    app.add_flag("--hide", line.hide, "hide console");
    app.add_flag("--browse", line.browse, "start browser and visit URL");
    app.add_option("--url", line.url, "URL to visit")->type_name("URL");
    app.add_option("--pubic", line.publicFolder, "path to public folder")->type_name("path");
    app.add_option("--socket-port", line.socketPort, "port of MVP socket")->type_name("port")->check(decimalNumber(0xFFFF));
    app.add_flag("--socket-server", line.socketServer, "run as MVP socket server");
    app.add_flag("--disable-socket", line.disableSocket, "don't run MVP over socket");
    app.add_flag("--disable-usb", line.disableUsb, "don't run MVP over USB");
    app.add_option("--auto-off-timeout", line.autoOffTimeout, "exit when inactive (no HTTP requests)")
        ->type_name("seconds")
        ->check(decimalNumber(std::numeric_limits<int32_t>::max()));
    app.add_flag("-?,-h,--help", line.help, "display usage information");
}

void applyString(const rapidjson::Document& document, const char* key, std::string& target) {
    const auto member = document.FindMember(key);
    if (member != document.MemberEnd() && member->value.IsString()) {
        target.assign(member->value.GetString(), member->value.GetStringLength());
    }
}

void applyBool(const rapidjson::Document& document, const char* key, bool& target) {
    const auto member = document.FindMember(key);
    if (member != document.MemberEnd() && member->value.IsBool()) {
        target = member->value.GetBool();
    }
}

const rapidjson::Value* number(const rapidjson::Document& document, const char* key) {
    const auto member = document.FindMember(key);
    return member != document.MemberEnd() && member->value.IsNumber() ? &member->value : nullptr;
}

// The file's own rule for its numbers: the integral part, of which the setting keeps its low 16 or
// 32 bits. The file is the operator's, read at start with no one to answer, so it is not refused like a
// request body. A double beyond the 64-bit range is held at its end so that no conversion is undefined.
int64_t fileInteger(const rapidjson::Value& number) {
    if (number.IsInt64()) {
        return number.GetInt64();
    }
    if (number.IsUint64()) {
        return static_cast<int64_t>(number.GetUint64());
    }
    const double value = std::trunc(number.GetDouble());
    if (value >= 0x1p63) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value < -0x1p63) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

// A file MVUID with an oversized serial names no device, like any other text that does not match.
uint32_t fileMvuid(const std::string& text) {
    try {
        return parseMvuid(text);
    } catch (const std::out_of_range&) {
        return 0;
    }
}

void applyFile(const rapidjson::Document& document, Settings& settings) {
    if (const auto member = document.FindMember("mvuid");
        member != document.MemberEnd() && member->value.IsString()) {
        settings.mvuid = fileMvuid({member->value.GetString(), member->value.GetStringLength()});
    }
    if (const auto* value = number(document, "port")) {
        settings.port = static_cast<uint16_t>(fileInteger(*value));
    }
    applyString(document, "host", settings.host);
    if (const auto* value = number(document, "socketPort")) {
        settings.socketPort = static_cast<uint16_t>(fileInteger(*value));
    }
    applyString(document, "access", settings.access);
    applyString(document, "logs", settings.logs);
    applyString(document, "storage", settings.storage);
    applyString(document, "public", settings.publicFolder);
    applyString(document, "url", settings.url);
    applyBool(document, "startBrowser", settings.startBrowser);
    applyBool(document, "hideConsole", settings.hideConsole);
    applyBool(document, "socketServer", settings.socketServer);
    applyBool(document, "disableSocket", settings.disableSocket);
    applyBool(document, "disableUsb", settings.disableUsb);
    if (const auto* value = number(document, "autoOffTimeout")) {
        settings.autoOffTimeout = static_cast<uint32_t>(fileInteger(*value));
    }
}

void applyCommandLine(const CommandLine& line, Settings& settings) {
    if (!line.publicFolder.empty()) {
        settings.publicFolder = line.publicFolder;
    }
    if (!line.log.empty()) {
        settings.logs = line.log;
    }
    if (!line.url.empty()) {
        settings.url = line.url;
    }
    if (!line.mvuid.empty()) {
        settings.mvuid = parseMvuid(line.mvuid);  // range checked while parsing the arguments
    }
    if (!line.autoOffTimeout.empty()) {
        settings.autoOffTimeout = static_cast<int64_t>(*decimalValue(line.autoOffTimeout, INT32_MAX));
    }
    if (settings.mvuid == 0) {
        settings.mvuid = fallbackMvuid;
    }
    if (const auto port = decimalValue(line.port, 0xFFFF); port && *port != 0) {
        settings.port = static_cast<uint16_t>(*port);
    }
    if (const auto port = decimalValue(line.socketPort, 0xFFFF); port && *port != 0) {
        settings.socketPort = static_cast<uint16_t>(*port);
    }
    if (!line.host.empty()) {
        settings.host = line.host;
    }
    // The command line can switch a setting on, never off.
    settings.hideConsole |= line.hide;
    settings.startBrowser |= line.browse;
    settings.socketServer |= line.socketServer;
    settings.disableSocket |= line.disableSocket;
    settings.disableUsb |= line.disableUsb;
}

// JSON string literal: quote, backslash and control characters escaped so the file reads back.
std::string quoted(const std::string& text) {
    std::string result = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': result += "\\\""; break;
        case '\\': result += "\\\\"; break;
        case '\b': result += "\\b"; break;
        case '\f': result += "\\f"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                constexpr char hex[] = "0123456789abcdef";
                result += "\\u00";
                result += hex[(c >> 4) & 0xF];
                result += hex[c & 0xF];
            } else {
                result += c;
            }
        }
    }
    return result + "\"";
}

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string failure(std::string what, int error) { return what + ": " + std::strerror(error); }

// The kernel's own rule for links (fs.protected_symlinks), kept whatever the machine's setting: in a
// folder that everyone may write to and whose entries only their owners may remove (sticky, as /tmp), a
// link is followed only when it belongs to this user or to the folder's owner. Any other user could
// have planted it there to have the file it points to replaced. Returns why a link is not followed.
std::optional<std::string> refusedLink(const std::filesystem::path& link, const struct stat& info) {
    const std::filesystem::path parent = link.parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    struct stat owner {};
    if (::stat(folder.c_str(), &owner) != 0) {
        const int error = errno;
        return failure("cannot look at the folder " + folder + " of the link " + link.string(), error);
    }
    const bool shared = (owner.st_mode & S_ISVTX) != 0 && (owner.st_mode & S_IWOTH) != 0;
    if (shared && info.st_uid != ::geteuid() && info.st_uid != owner.st_uid) {
        return "the link " + link.string() + " is not followed: it lies in " + folder +
               ", a sticky folder that everyone may write to, and belongs neither to this user nor to the "
               "folder's owner";
    }
    return std::nullopt;
}

// The file a path leads to at the end of its links; the path itself when it is no link or does not
// exist yet. None, with the reason, when a link cannot be read, the chain does not end, or a link is
// one that the kernel's rule would not follow.
std::optional<std::string> linkTarget(const std::string& path, std::string& why) {
    constexpr int kMaxLinks = 40;  // as the kernel's own limit
    std::filesystem::path current = path;
    for (int link = 0; link <= kMaxLinks; ++link) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            const int error = errno;
            if (error == ENOENT) {
                return current.string();
            }
            why = failure("cannot follow the link " + path, error);
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode)) {
            return current.string();
        }
        if (std::optional<std::string> refused = refusedLink(current, info)) {
            why = std::move(*refused);
            return std::nullopt;
        }
        std::error_code unreadable;
        const std::filesystem::path text = std::filesystem::read_symlink(current, unreadable);
        if (unreadable) {
            why = failure("cannot follow the link " + path, unreadable.value());
            return std::nullopt;
        }
        current = text.is_absolute() ? text : current.parent_path() / text;
    }
    why = failure("cannot follow the link " + path, ELOOP);
    return std::nullopt;
}

// A name that no file has yet is found by trying: the file is created exclusively.
std::string temporaryName(const std::string& target) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    std::string name = target + ".tmp-";
    for (int i = 0; i < 6; ++i) {
        name += kLetters[pick(random)];
    }
    return name;
}

// Writes the text to a temporary file of its own beside the file and renames it over the file, so that
// a crash mid-write never leaves a broken or empty one. The temporary is created new (never an existing
// path, never through a link). A link at the path stays: the file it leads to is replaced, and keeps
// its permissions, the owner's reading and writing added (a file the server cannot read again would
// cost the settings on the next start). Returns why it failed, the file then left as it was; none once
// it is replaced.
std::optional<std::string> replaceFile(const std::string& path, std::string_view text) {
    std::string why;
    const std::optional<std::string> target = linkTarget(path, why);
    if (!target) {
        return why;
    }
    struct stat old {};
    const bool exists = ::stat(target->c_str(), &old) == 0;
    // A new file as any other, the umask applied; then the owner's rights added to either.
    mode_t mode = exists ? (old.st_mode & 07777) : 0666;

    constexpr int kAttempts = 100;
    std::string temporary;
    int fd = -1;
    int error = EEXIST;
    for (int attempt = 0; attempt < kAttempts && fd < 0 && error == EEXIST; ++attempt) {
        temporary = temporaryName(*target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        error = errno;
    }
    if (fd < 0) {
        const std::string folder = std::filesystem::path(*target).parent_path().string();
        return failure("cannot create a temporary file in " + (folder.empty() ? std::string(".") : folder), error);
    }
    std::optional<std::string> result;
    struct stat created {};
    if (!exists) {
        mode = ::fstat(fd, &created) == 0 ? (created.st_mode & 07777) : 0;  // what the umask left
    }
    if (::fchmod(fd, mode | S_IRUSR | S_IWUSR) != 0) {
        error = errno;
        result = failure("cannot set the permissions of " + temporary, error);
    }
    for (size_t written = 0; !result && written < text.size();) {
        const ssize_t step = ::write(fd, text.data() + written, text.size() - written);
        if (step > 0) {
            written += static_cast<size_t>(step);
        } else if (step == 0 || errno != EINTR) {
            error = step == 0 ? EIO : errno;
            result = failure("cannot write " + temporary, error);
        }
    }
    // A full disk may show only here, when the data reach it.
    if (!result && ::fsync(fd) != 0) {
        error = errno;
        result = failure("cannot flush " + temporary, error);
    }
    if (::close(fd) != 0 && !result) {
        error = errno;
        result = failure("cannot flush " + temporary, error);
    }
    if (!result && ::rename(temporary.c_str(), target->c_str()) != 0) {
        error = errno;
        result = failure("cannot rename " + temporary + " to " + *target, error);
    }
    if (result) {
        ::unlink(temporary.c_str());
    }
    return result;
}

void reportUnreadable(std::ostream& out, const std::string& path, const char* reason) {
    out << "Configuration file " << path << " cannot be read (" << reason
        << "): it is left as it is and the built-in settings apply\n";
}

// What a JSON text that is no object is, in words.
const char* jsonKind(const rapidjson::Value& value) {
    switch (value.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "true or false";
    case rapidjson::kArrayType: return "an array";
    case rapidjson::kStringType: return "a string";
    case rapidjson::kNumberType: return "a number";
    case rapidjson::kObjectType: return "an object";
    }
    return "unknown";
}

// Config::loadText, with the whole of the file: NUL bytes and what follows them included.
std::optional<std::string> loadWholeText(const std::string& path, std::ostream& out) {
    // Looked at before it is opened: opening a FIFO for reading would wait for a writer.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        struct stat link {};
        if (error != ENOENT || ::lstat(path.c_str(), &link) == 0) {  // a dangling link is not missing
            reportUnreadable(out, path, error == ENOENT ? "a link to nothing" : std::strerror(error));
            return std::nullopt;
        }
        if (const std::optional<std::string> failed = replaceFile(path, defaultText)) {
            out << "Configuration file " << path << " could not be written (" << *failed << ")\n";
        }
        return std::string(defaultText);
    }
    if (!S_ISREG(info.st_mode)) {
        reportUnreadable(out, path, "not a regular file");
        return std::nullopt;
    }
    if (static_cast<uintmax_t>(info.st_size) > kMaxReadFileBytes) {
        const std::string reason = "larger than " + std::to_string(kMaxReadFileBytes) + " bytes";
        reportUnreadable(out, path, reason.c_str());
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reportUnreadable(out, path, std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    int error = 0;
    char buffer[64 * 1024];
    while (text.size() <= kMaxReadFileBytes) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            error = got == 0 ? 0 : errno;
            break;
        }
    }
    ::close(fd);
    if (error != 0) {
        reportUnreadable(out, path, std::strerror(error));
        return std::nullopt;
    }
    if (text.size() > kMaxReadFileBytes) {
        const std::string reason = "larger than " + std::to_string(kMaxReadFileBytes) + " bytes";
        reportUnreadable(out, path, reason.c_str());
        return std::nullopt;
    }
    return text;
}

}  // namespace

namespace Config {

Settings& settings() {
    static Settings current;
    return current;
}

std::optional<int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CommandLine line;
    CLI::App app;
    describe(app, line);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Error& error) {
        err << rang::style::bold << rang::bg::red << "Error in comand line: " << error.what() << rang::style::reset
            << '\n';
        out << rang::style::bold << app.help() << rang::style::reset << '\n';
        return 1;
    }
    if (line.help) {
        out << rang::style::bold << app.help() << rang::style::reset << '\n';
        return 0;
    }
    if (line.version) {
        out << rang::style::bold << getVersion() << rang::style::reset << '\n';
        return 0;
    }

    Settings& current = settings();
    current = Settings{};  // built-in defaults; the run flag is not a setting and stays

    const std::optional<std::string> text = loadWholeText(line.configPath, out);
    // Why the file's settings were not read, if they were not; the start has said so already.
    const char* notRead = nullptr;
    if (!text) {
        notRead = "it exists but could not be read";
    } else if (const size_t nul = text->find('\0'); nul != std::string::npos) {
        // What follows a NUL byte would be cut off, and lost on a save.
        out << "Configuration file " << line.configPath << " holds a NUL byte at offset " << nul
            << ": it is left as it is and the built-in settings apply\n";
        notRead = "it holds a NUL byte";
    } else if (rapidjson::Document document; const rapidjson::ParseResult result = parseJson(document, *text)) {
        if (document.IsObject()) {
            applyFile(document, current);
        } else {
            out << "Configuration file " << line.configPath << " holds no settings object (its JSON text is "
                << jsonKind(document) << "): it is left as it is and the built-in settings apply\n";
            notRead = "it holds no settings object";
        }
    } else {
        out << "JSON parse error: " << parseErrorMessage(result) << "(" << result.Offset() << ")" << '\n';
        notRead = "it could not be parsed";
    }
    applyCommandLine(line, current);

    // A file whose settings were not read holds settings unknown here: saving would put the built-in
    // ones in their place, so it is never replaced.
    if (line.save && notRead != nullptr) {
        out << "Configuration file " << line.configPath << " is not saved: " << notRead
            << ", and is left as it is\n";
    } else if (line.save) {
        toJson(line.configPath, out);
    }
    AccessRights::instance().clear();
    AccessRights::instance().loadFolder(current.access);
    return std::nullopt;
}

std::optional<std::string> loadText(const std::string& path, std::ostream& out) {
    std::optional<std::string> text = loadWholeText(path, out);
    if (text) {
        text->resize(std::min(text->find('\0'), text->size()));
    }
    return text;
}

void toJson(const std::string& path, std::ostream& out) {
    const Settings& current = settings();
    std::ostringstream text;
    text << "{\n"
         << "  \"mvuid\":" << quoted(formatMvuid(current.mvuid)) << ",\n"
         << "  \"host\":" << quoted(current.host) << ",\n"
         << "  \"port\":" << current.port << ",\n"
         << "  \"startBrowser\":" << boolText(current.startBrowser) << ",\n"
         << "  \"hideConsole\":" << boolText(current.hideConsole) << ",\n"
         << "  \"autoOffTimeout\":" << current.autoOffTimeout << ",\n"
         << "  \"access\":" << quoted(current.access) << ",\n"
         << "  \"logs\":" << quoted(current.logs) << ",\n"
         << "  \"storage\":" << quoted(current.storage) << ",\n"
         << "  \"public\":" << quoted(current.publicFolder) << ",\n"
         << "  \"url\":" << quoted(current.url) << ",\n"
         << "  \"socketPort\":" << current.socketPort << ",\n"
         << "  \"socketServer\":" << boolText(current.socketServer) << ",\n"
         << "  \"disableSocket\":" << boolText(current.disableSocket) << ",\n"
         << "  \"disableUsb\":" << boolText(current.disableUsb) << "\n"
         << "}\n";
    if (const std::optional<std::string> failed = replaceFile(path, text.str())) {
        out << "Configuration file " << path << " could not be saved (" << *failed << "): it is left as it was\n";
    }
}

std::string getPublic() { return settings().publicFolder; }
std::string getUrl() { return settings().url; }
std::string getHost() { return settings().host; }

}  // namespace Config

std::string getVersion() { return versionToString(0, 1, 10); }
