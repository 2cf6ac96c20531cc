#include "server/config.h"

#include "devices/mvuid.h"
#include "server/access_rights.h"
#include "server/signed_json.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

void PrintTo(const Settings& s, std::ostream* os) {
    *os << "{mvuid " << formatMvuid(s.mvuid) << ", port " << s.port << ", host " << s.host << ", socketPort "
        << s.socketPort << ", access " << s.access << ", logs " << s.logs << ", storage " << s.storage
        << ", public " << s.publicFolder << ", url " << s.url << ", switches " << s.startBrowser << s.hideConsole
        << s.socketServer << s.disableSocket << s.disableUsb << ", autoOffTimeout " << s.autoOffTimeout << "}";
}

namespace {

constexpr uint32_t mvuid(uint32_t type, uint32_t variant, uint32_t serial) {
    return type << 24 | variant << 16 | serial;
}

// The text a first start writes, byte for byte.
const std::string defaultFileText =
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

struct Outcome {
    std::optional<int> exitCode;
    std::string out;
    std::string err;
};

// Every test starts from the built-in defaults and leaves the process-wide state as it found it.
class ConfigTest : public testing::Test {
protected:
    void SetUp() override {
        saved_ = Config::settings();
        Config::settings() = Settings{};
        AccessRights::instance().clear();
        char pattern[] = "/tmp/morvik-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = std::string(pattern) + "/";
        configPath_ = folder_ + "config.json";
    }
    void TearDown() override {
        Config::settings() = saved_;
        AccessRights::instance().clear();
        std::filesystem::remove_all(folder_);
    }

    Outcome run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"morvik-webserver", "-c", configPath_});
        std::vector<const char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(argument.c_str());
        }
        std::ostringstream out;
        std::ostringstream err;
        const auto code = Config::parse(static_cast<int>(argv.size()), argv.data(), out, err);
        return {code, out.str(), err.str()};
    }

    void writeConfig(const std::string& text) const { std::ofstream(configPath_, std::ios::binary) << text; }
    // The names in the test's folder, sorted: a temporary file left behind shows here.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    std::string readConfig() const { return readFile(configPath_); }

    Settings saved_;
    std::string folder_;
    std::string configPath_;
};

TEST_F(ConfigTest, FirstStartWritesTheDefaultTextAndRunsWithIt) {
    ASSERT_EQ(defaultFileText.size(), 328u);
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.exitCode, std::nullopt);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(readConfig(), defaultFileText);

    Settings expected;
    expected.mvuid = mvuid(1, 1, 1);
    expected.logs = "./logs/";
    expected.startBrowser = true;
    expected.hideConsole = true;
    expected.socketServer = true;
    expected.autoOffTimeout = 10;
    EXPECT_EQ(Config::settings(), expected);
}

TEST_F(ConfigTest, LoadTextKeepsAnExistingFile) {
    writeConfig("{\"port\": 1}");
    EXPECT_EQ(Config::loadText(configPath_), "{\"port\": 1}");
    writeConfig(std::string("{}\0rest", 7));
    EXPECT_EQ(Config::loadText(configPath_), "{}");  // the text ends at the first NUL byte, as readFile's
    EXPECT_EQ(Config::loadText(folder_ + "fresh.json"), defaultFileText);
    EXPECT_EQ(readFile(folder_ + "fresh.json"), defaultFileText);
}

// The three layers: built-in defaults, then the file, then the command line.
struct LayerCase {
    const char* name;
    const char* file;
    std::vector<std::string> arguments;
    std::function<void(Settings&)> expect;  // changes to the built-in defaults
    const char* out = "";  // "@" stands for the file's path
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class ConfigLayers : public ConfigTest, public testing::WithParamInterface<LayerCase> {};

TEST_P(ConfigLayers, SettleAsExpected) {
    writeConfig(GetParam().file);
    const Outcome outcome = run(GetParam().arguments);
    EXPECT_EQ(outcome.exitCode, std::nullopt);
    std::string out = GetParam().out;
    if (const size_t at = out.find('@'); at != std::string::npos) {
        out.replace(at, 1, configPath_);
    }
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, "");
    Settings expected;
    GetParam().expect(expected);
    EXPECT_EQ(Config::settings(), expected);
}

const char* const fullFile = R"({
  "mvuid": "200-001-5", "port": 9000, "host": "0.0.0.0", "socketPort": 40404,
  "access": "/a/", "logs": "/l/", "storage": "/s/", "public": "/p/", "url": "http://x/",
  "startBrowser": true, "hideConsole": true, "socketServer": true, "disableSocket": true, "disableUsb": true,
  "autoOffTimeout": 30
})";

void fullFileValues(Settings& s) {
    s.mvuid = mvuid(200, 1, 5);
    s.port = 9000;
    s.host = "0.0.0.0";
    s.socketPort = 40404;
    s.access = "/a/";
    s.logs = "/l/";
    s.storage = "/s/";
    s.publicFolder = "/p/";
    s.url = "http://x/";
    s.startBrowser = s.hideConsole = s.socketServer = s.disableSocket = s.disableUsb = true;
    s.autoOffTimeout = 30;
}

const std::string deeplyNestedFile = R"({"port": 9000, "x": )" + std::string(1'000'000, '[');

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigLayers,
    testing::Values(
        LayerCase{"EmptyObjectKeepsBuiltInDefaults", "{}", {}, [](Settings&) {}},
        LayerCase{"FileOverridesDefaults", fullFile, {}, fullFileValues},
        LayerCase{"CommandLineOverridesFile",
                  fullFile,
                  {"-p", "9001", "--host", "10.0.0.1", "-l", "/log2/", "--mvuid", "201-001-7", "--url", "http://y/",
                   "--pubic", "/p2/", "--socket-port", "40405", "--auto-off-timeout", "0"},
                  [](Settings& s) {
                      fullFileValues(s);
                      s.port = 9001;
                      s.host = "10.0.0.1";
                      s.logs = "/log2/";
                      s.mvuid = mvuid(201, 1, 7);
                      s.url = "http://y/";
                      s.publicFolder = "/p2/";
                      s.socketPort = 40405;
                      s.autoOffTimeout = 0;
                  }},
        LayerCase{"LongAndShortFormsAndLastValueWins",
                  "{}",
                  {"--port", "1", "-p", "2", "--log", "/x/", "--auto-off-timeout", "2147483647"},
                  [](Settings& s) {
                      s.port = 2;
                      s.logs = "/x/";
                      s.autoOffTimeout = 2147483647;
                  }},
        LayerCase{"SwitchesTurnOnFromTheCommandLine",
                  "{}",
                  {"--hide", "--browse", "--socket-server", "--disable-socket", "--disable-usb"},
                  [](Settings& s) { s.hideConsole = s.startBrowser = s.socketServer = s.disableSocket = s.disableUsb = true; }},
        LayerCase{"SwitchesNeverTurnOffFromTheCommandLine", fullFile, {"--hide", "--browse"}, fullFileValues},
        LayerCase{"PortZeroLeavesTheFilePort", fullFile, {"-p", "0", "--socket-port", "0"}, fullFileValues},
        LayerCase{"MvuidZeroFallsBack", "{}", {"--mvuid", "000-000-0"},
                  [](Settings& s) { s.mvuid = mvuid(1, 1, 100); }},
        LayerCase{"CommandLineMvuidNotMatchingFallsBack", fullFile, {"--mvuid", "12-3"},
                  [](Settings& s) {
                      fullFileValues(s);
                      s.mvuid = mvuid(1, 1, 100);
                  }},
        LayerCase{"FileMvuidNotMatchingFallsBack", R"({"mvuid": "200-1-5"})", {},
                  [](Settings& s) { s.mvuid = mvuid(1, 1, 100); }},
        LayerCase{"FileMvuidOutOfRangeFallsBack", R"({"mvuid": "200-001-99999999999"})", {},
                  [](Settings& s) { s.mvuid = mvuid(1, 1, 100); }},
        LayerCase{"FileMvuidZeroFallsBack", R"({"mvuid": "000-000-0"})", {},
                  [](Settings& s) { s.mvuid = mvuid(1, 1, 100); }},
        LayerCase{"KeysOfTheWrongTypeAreSkipped",
                  R"({"mvuid": 5, "port": "9000", "host": 1, "startBrowser": 1, "autoOffTimeout": "5", "url": null})",
                  {},
                  [](Settings&) {}},
        LayerCase{"NumbersAreTruncated",
                  R"({"port": 70000, "socketPort": 1234.9, "autoOffTimeout": -1})",
                  {},
                  [](Settings& s) {
                      s.port = 70000 & 0xFFFF;
                      s.socketPort = 1234;
                      s.autoOffTimeout = 0xFFFFFFFF;  // 32-bit value taken as unsigned
                  }},
        LayerCase{"NotAnObjectIsReportedAndDefaultsStay", "42", {"--browse"},
                  [](Settings& s) { s.startBrowser = true; },
                  "Configuration file @ holds no settings object (its JSON text is a number): it is left as it is "
                  "and the built-in settings apply\n"},
        LayerCase{"MalformedFileIsReportedAndDefaultsStay", R"({"port": 9000,)", {"--host", "h"},
                  [](Settings& s) { s.host = "h"; },
                  "JSON parse error: Missing a name for object member.(14)\n"},
        LayerCase{"EmptyFileIsReported", "", {}, [](Settings&) {}, "JSON parse error: The document is empty.(0)\n"},
        LayerCase{"DeeplyNestedFileIsReportedAndDefaultsStay", deeplyNestedFile.c_str(), {}, [](Settings&) {},
                  "JSON parse error: Nested too deeply.(147)\n"},
        LayerCase{"ByteOrderMarkIsSkipped", "\xEF\xBB\xBF{\"port\": 9002}", {},
                  [](Settings& s) { s.port = 9002; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, MalformedFileIsNotRewritten) {
    writeConfig("{broken");
    run({});
    EXPECT_EQ(readConfig(), "{broken");
}

// "--save" replaces only a file whose settings it knows: one it could not parse is kept as it is and
// named on a line of its own, after the parse error; a valid file is saved and a missing one created.
TEST_F(ConfigTest, SaveKeepsAFileItCouldNotParse) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file at the path
        bool kept;
        const char* savedPublic;  // the public folder in the saved file
    };
    const Case cases[] = {
        {"syntax error", std::string(R"({"public": "./site/", bad)"), true, ""},
        {"empty file", std::string(), true, ""},
        {"valid file", std::string(R"({"public": "./site/"})"), false, "./site/"},
        {"missing file", std::nullopt, false, "./public/"},
    };
    const std::string notSaved =
        "Configuration file " + configPath_ + " is not saved: it could not be parsed, and is left as it is\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(configPath_);
        if (c.file) {
            writeConfig(*c.file);
        }
        const Outcome outcome = run({"--save", "--port", "9001"});
        EXPECT_EQ(outcome.exitCode, std::nullopt);
        EXPECT_EQ(Config::settings().port, 9001);
        if (c.kept) {
            EXPECT_EQ(readConfig(), *c.file);
            EXPECT_EQ(outcome.out.rfind("JSON parse error: ", 0), 0U) << outcome.out;
            EXPECT_EQ(outcome.out.find(notSaved), outcome.out.find('\n') + 1) << outcome.out;
            EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 2) << outcome.out;
        } else {
            EXPECT_EQ(outcome.out, "");
            const std::string saved = readConfig();
            EXPECT_NE(saved.find("\"port\":9001,"), std::string::npos) << saved;
            EXPECT_NE(saved.find(std::string("\"public\":\"") + c.savedPublic + "\","), std::string::npos) << saved;
        }
        EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
    }
}

// A file that parses but whose settings are not read: JSON that is no object (settings wrapped in an
// array or written as a JSON string included), or a text with a NUL byte, of which the part after it
// would be lost. It is named at the start, the built-in settings and the command line apply, and
// "--save" keeps it as it is, on a line of its own; beside it an object is read and saved.
TEST_F(ConfigTest, SaveKeepsAFileWhoseSettingsItDidNotRead) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string file;
        const char* atStart;  // after the path; empty when the settings are read
        const char* onSave;
    };
    const char* const noObject = " is not saved: it holds no settings object, and is left as it is\n";
    const Case cases[] = {
        {"array", "[1]", " holds no settings object (its JSON text is an array)", noObject},
        {"settings in an array", R"([{"public": "./site/", "autoOffTimeout": 5}])",
         " holds no settings object (its JSON text is an array)", noObject},
        {"settings as a JSON string", R"("{\"public\": \"./site/\"}")",
         " holds no settings object (its JSON text is a string)", noObject},
        {"string", R"("x")", " holds no settings object (its JSON text is a string)", noObject},
        {"null", "null", " holds no settings object (its JSON text is null)", noObject},
        {"boolean", " true ", " holds no settings object (its JSON text is true or false)", noObject},
        {"number", "42", " holds no settings object (its JSON text is a number)", noObject},
        {"NUL byte after the settings", "{\"public\": \"./site/\"}\n\0{\"autoOffTimeout\": 5}"s,
         " holds a NUL byte at offset 22", " is not saved: it holds a NUL byte, and is left as it is\n"},
        {"NUL byte at the end", "{\"public\": \"./site/\"}\0"s, " holds a NUL byte at offset 21",
         " is not saved: it holds a NUL byte, and is left as it is\n"},
        {"object", R"({"public": "./site/"})", "", ""},
    };
    for (const bool save : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (save ? " with --save" : ""));
            writeConfig(c.file);
            std::vector<std::string> arguments{"--port", "9001", "--browse"};
            if (save) {
                arguments.push_back("--save");
            }
            const Outcome outcome = run(arguments);
            EXPECT_EQ(outcome.exitCode, std::nullopt);
            Settings expected;
            expected.port = 9001;
            expected.startBrowser = true;
            if (*c.atStart == '\0') {
                expected.publicFolder = "./site/";
                EXPECT_EQ(outcome.out, "");
                if (save) {
                    EXPECT_NE(readConfig().find("\"public\":\"./site/\","), std::string::npos) << readConfig();
                }
            } else {
                std::string lines = "Configuration file " + configPath_ + c.atStart +
                                    ": it is left as it is and the built-in settings apply\n";
                if (save) {
                    lines += "Configuration file " + configPath_ + c.onSave;
                }
                EXPECT_EQ(outcome.out, lines);
                std::ifstream file(configPath_, std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), c.file);
            }
            EXPECT_EQ(Config::settings(), expected);
            EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
        }
    }
}

// A path that exists but cannot be read as a file: named on the console, left exactly as it is, and
// the start goes on with the built-in settings. (A FIFO would block an open for reading.) "--save" does
// not replace it either: the settings it holds are unknown here, and the built-in ones would take
// their place. It says so on a line of its own.
TEST_F(ConfigTest, AnUnreadablePathIsReportedLeftAloneAndTheBuiltInSettingsApply) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;  // false when the case cannot be shown here
        std::function<void(const std::string&)> expectUntouched;
    };
    const std::string kept = "{\"port\": 1, \"socketServer\": true}";
    const Case cases[] = {
        {"directory",
         [](const std::string& path) { return fs::create_directory(path) && fs::exists(path + "/"); },
         [](const std::string& path) { EXPECT_TRUE(fs::is_directory(path) && fs::is_empty(path)); }},
        {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
         [](const std::string& path) { EXPECT_TRUE(fs::is_fifo(path)); }},
        {"dangling link",
         [this](const std::string& path) {
             fs::create_symlink(folder_ + "nowhere.json", path);
             return true;
         },
         [this](const std::string& path) {
             EXPECT_TRUE(fs::is_symlink(path));
             EXPECT_FALSE(fs::exists(folder_ + "nowhere.json"));
         }},
        {"link loop",
         [](const std::string& path) {
             fs::create_symlink("config.json", path);
             return true;
         },
         [](const std::string& path) { EXPECT_EQ(fs::read_symlink(path), "config.json"); }},
        {"larger than a configuration file may be",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary) << "{}";
             fs::resize_file(path, kMaxReadFileBytes + 1);  // sparse: costs no disk
             return true;
         },
         [](const std::string& path) { EXPECT_EQ(fs::file_size(path), kMaxReadFileBytes + 1); }},
        // Root reads whatever the permissions say, so there the case shows nothing (the end-to-end test
        // runs the server as another user for it).
        {"no read permission",
         [&kept](const std::string& path) {
             std::ofstream(path, std::ios::binary) << kept;
             return ::chmod(path.c_str(), 0) == 0 && ::geteuid() != 0;
         },
         [&kept](const std::string& path) {
             struct stat info {};
             EXPECT_EQ(::stat(path.c_str(), &info), 0);
             EXPECT_EQ(info.st_mode & 07777, 0U);
             ::chmod(path.c_str(), 0600);
             EXPECT_EQ(readFile(path), kept);
         }},
    };
    for (const bool save : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (save ? " with --save" : ""));
            std::filesystem::remove_all(configPath_);
            if (!c.make(configPath_)) {
                continue;
            }
            Config::settings().port = 1234;  // shows that the built-in defaults were restored
            const Outcome outcome = run(save ? std::vector<std::string>{"--save"} : std::vector<std::string>{});
            EXPECT_EQ(outcome.exitCode, std::nullopt);
            EXPECT_EQ(outcome.out.rfind("Configuration file " + configPath_ + " cannot be read (", 0), 0U)
                << outcome.out;
            const std::string notSaved =
                "Configuration file " + configPath_ + " is not saved: it exists but could not be read, and is left as it is\n";
            EXPECT_EQ(outcome.out.find(notSaved) != std::string::npos, save) << outcome.out;
            EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), save ? 2 : 1) << outcome.out;
            EXPECT_EQ(Config::settings(), Settings{});
            c.expectUntouched(configPath_);
            for (const std::string& name : names()) {
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
            }
        }
    }
}

// The default file goes through a temporary file: a write cut short (here by a file-size limit in a
// child process) leaves no file at all, never an empty or partial one that every later start would run on.
TEST_F(ConfigTest, TheDefaultFileIsWholeOrAbsentNeverHalfWritten) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::ostringstream out;
        const auto text = Config::loadText(configPath_, out);
        // One line naming the file and the reason.
        const std::string expected = "Configuration file " + configPath_ + " could not be written (cannot write " +
                                     configPath_ + ".tmp-";
        const std::string line = out.str();
        const std::string reason = ": File too large)\n";
        const bool reported = line.rfind(expected, 0) == 0 && line.find(reason) == line.size() - reason.size() &&
                              std::count(line.begin(), line.end(), '\n') == 1;
        ::_exit(text == defaultFileText && reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(configPath_));
    EXPECT_EQ(names(), std::vector<std::string>{});

    EXPECT_EQ(Config::loadText(configPath_), defaultFileText);
    EXPECT_EQ(readConfig(), defaultFileText);
}

// The temporary file is one of its own, made new: whatever lies at a name a temporary once had (a FIFO
// that an open for writing would wait on, a link that would be written through) is not touched.
TEST_F(ConfigTest, TheTemporaryFileIsNewAndNothingAtAnOldTemporaryNameIsTouched) {
    namespace fs = std::filesystem;
    const std::string victim = folder_ + "victim.txt";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::mkfifo((configPath_ + ".tmp").c_str(), 0600), 0);
    fs::create_symlink(victim, configPath_ + ".tmp-link");
    std::ostringstream out;
    EXPECT_EQ(Config::loadText(configPath_, out), defaultFileText);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(readConfig(), defaultFileText);
    EXPECT_TRUE(fs::is_fifo(configPath_ + ".tmp"));
    EXPECT_TRUE(fs::is_symlink(configPath_ + ".tmp-link"));
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_EQ(names(), (std::vector<std::string>{"config.json", "config.json.tmp", "config.json.tmp-link",
                                                 "victim.txt"}));
}

// A save through a link replaces the file at the end of the links, which keeps its permissions; the
// links stay as they are.
TEST_F(ConfigTest, SaveThroughLinksReplacesTheirTargetWithItsPermissions) {
    namespace fs = std::filesystem;
    fs::create_directory(folder_ + "etc");
    const std::string target = folder_ + "etc/morvik.json";
    std::ofstream(target) << "{}";
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    fs::create_symlink("morvik.json", folder_ + "etc/current.json");  // relative, from the link's folder
    fs::create_symlink("etc/current.json", configPath_);
    const Outcome outcome = run({"--save", "--port", "9001"});
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(fs::is_symlink(configPath_));
    EXPECT_EQ(fs::read_symlink(configPath_), "etc/current.json");
    EXPECT_TRUE(fs::is_symlink(folder_ + "etc/current.json"));
    struct stat info {};
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_NE(readFile(target).find("\"port\":9001"), std::string::npos);
    EXPECT_EQ(names(), (std::vector<std::string>{"config.json", "etc"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_ + "etc"), fs::directory_iterator()), 2);
}

// A saved file can always be read and written again by its owner: its permissions stay, with the
// owner's reading and writing added; a new file takes the umask's, with the same added.
TEST_F(ConfigTest, ASavedFileCanAlwaysBeReadAndWrittenByItsOwner) {
    struct Case {
        const char* name;
        std::optional<mode_t> before;  // none: no file yet
        mode_t mask;
        mode_t after;
        bool onlyAsRoot = false;  // another user could not read the file to save it
    };
    const Case cases[] = {
        {"kept as they were", 0640, 022, 0640},
        {"the owner may only read", 0400, 022, 0600},
        {"everyone may only read", 0444, 022, 0644},
        {"no one may read or write", 0, 022, 0600, true},
        {"a new file under the usual umask", std::nullopt, 022, 0644},
        {"a new file under a umask that takes the owner's writing", std::nullopt, 0277, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.onlyAsRoot && ::geteuid() != 0) {
            continue;
        }
        std::filesystem::remove_all(configPath_);
        if (c.before) {
            writeConfig("{}");
            ASSERT_EQ(::chmod(configPath_.c_str(), *c.before), 0);
        }
        const mode_t previous = ::umask(c.mask);
        const Outcome outcome = run({"--save", "--port", "9001"});
        ::umask(previous);
        EXPECT_EQ(outcome.out, "");
        struct stat info {};
        ASSERT_EQ(::stat(configPath_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.after);
        EXPECT_NE(readConfig().find("\"port\":9001"), std::string::npos);
        EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
    }
}

// The kernel's rule for links in a sticky folder that everyone may write to (as /tmp): a link there is
// followed only when it belongs to this user or to the folder's owner. Any other is a line naming the
// file, and the file it leads to stays as it was. The rule holds for every link of a chain, and whatever
// the machine's own setting for it. Owners other than this user take root to make.
TEST_F(ConfigTest, ALinkInAStickySharedFolderIsFollowedOnlyWhereTheKernelWould) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
        GTEST_SKIP() << "links and folders of another owner can only be made by root";
    }
    const uid_t me = ::geteuid();
    constexpr uid_t other = 65534;  // nobody's, as a rule; no such user needs to exist
    struct Case {
        const char* name;
        uid_t linkOwner;
        uid_t folderOwner;
        mode_t folderMode;
        bool followed;
        bool chained = false;  // config.json is this user's link, in a folder of this user, to the one shared
    };
    const Case cases[] = {
        {"another user's link in this user's sticky folder that everyone may write to", other, me, 01777, false},
        {"the same, reached through a link of this user", other, me, 01777, false, true},
        {"the folder owner's link", other, other, 01777, true},
        {"this user's link in another user's folder", me, other, 01777, true},
        {"another user's link in a folder without the sticky bit", other, me, 0777, true},
        {"another user's link in a sticky folder that only its group may write to", other, me, 01775, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        fs::create_directories(folder_ + "etc");
        const std::string target = folder_ + "etc/morvik.json";
        std::ofstream(target) << "{}";
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        const std::string shared = folder_ + "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, static_cast<gid_t>(-1)), 0);
        const std::string link = shared + "/config.json";
        fs::create_symlink("../etc/morvik.json", link);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
        std::string path = link;
        if (c.chained) {
            fs::create_symlink("shared/config.json", configPath_);
            path = configPath_;
        }

        Config::settings().port = 9001;
        std::ostringstream out;
        Config::toJson(path, out);
        EXPECT_TRUE(fs::is_symlink(link));
        if (c.followed) {
            EXPECT_EQ(out.str(), "");
            EXPECT_NE(readFile(target).find("\"port\":9001"), std::string::npos);
            struct stat info {};
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0640U);
        } else {
            EXPECT_EQ(out.str(), "Configuration file " + path + " could not be saved (the link " + link +
                                     " is not followed: it lies in " + shared +
                                     ", a sticky folder that everyone may write to, and belongs neither to this "
                                     "user nor to the folder's owner): it is left as it was\n");
            EXPECT_EQ(readFile(target), "{}");
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder_ + "etc"), fs::directory_iterator()), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
    }
}

// Every failure of a save is one line naming the file and the reason; the old file stays as it was and
// no temporary file is left.
TEST_F(ConfigTest, AFailedSaveIsOneLineWithTheReasonAndLeavesTheFileAsItWas) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<bool()> make;  // false when the case cannot be shown here
        std::string path;            // the configuration path given
        std::string reason;          // what the line gives in its parentheses, up to the system's text
        std::function<void()> expectUntouched;
        // Written by toJson() itself: "--save" never gets that far with a path it could not read (what
        // a change between the reading and the writing would meet).
        bool direct = false;
    };
    const std::string kept = "{\"port\": 1}";
    const Case cases[] = {
        {"read-only folder",
         [&] {
             fs::create_directory(folder_ + "ro");
             std::ofstream(folder_ + "ro/config.json") << kept;
             // Root writes whatever the permissions say, so there the case shows nothing.
             return ::chmod((folder_ + "ro").c_str(), 0555) == 0 && ::geteuid() != 0;
         },
         folder_ + "ro/config.json", "cannot create a temporary file in " + folder_ + "ro: Permission denied",
         [&] {
             EXPECT_EQ(readFile(folder_ + "ro/config.json"), kept);
             EXPECT_EQ(std::distance(fs::directory_iterator(folder_ + "ro"), fs::directory_iterator()), 1);
             ::chmod((folder_ + "ro").c_str(), 0755);
         }},
        {"folder missing", [] { return true; }, folder_ + "none/config.json",
         "cannot create a temporary file in " + folder_ + "none: No such file or directory",
         [&] { EXPECT_FALSE(fs::exists(folder_ + "none")); }},
        {"directory at the path", [&] { return fs::create_directory(configPath_); }, configPath_,
         "cannot rename " + configPath_ + ".tmp-",
         [&] { EXPECT_TRUE(fs::is_directory(configPath_) && fs::is_empty(configPath_)); }, true},
        {"link loop",
         [&] {
             fs::create_symlink("config.json", configPath_);
             return true;
         },
         configPath_, "cannot follow the link " + configPath_ + ": Too many levels of symbolic links",
         [&] { EXPECT_EQ(fs::read_symlink(configPath_), "config.json"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.make()) {
            continue;
        }
        Outcome outcome;
        if (c.direct) {
            std::ostringstream out;
            Config::settings().port = 9001;
            Config::toJson(c.path, out);
            outcome.out = out.str();
        } else {
            const std::string path = configPath_;
            configPath_ = c.path;
            outcome = run({"--save", "--port", "9001"});
            configPath_ = path;
        }
        EXPECT_EQ(outcome.exitCode, std::nullopt);
        // (A missing file is written on the start first, which fails on its own line.)
        const std::string start = "Configuration file " + c.path + " could not be saved (";
        ASSERT_NE(outcome.out.find(start), std::string::npos) << outcome.out;
        const std::string line = outcome.out.substr(outcome.out.find(start));
        EXPECT_EQ(line.rfind(start + c.reason, 0), 0U) << line;
        EXPECT_NE(line.find("): it is left as it was\n"), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        c.expectUntouched();
        for (const std::string& name : names()) {
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        }
        fs::remove_all(folder_);
        fs::create_directory(folder_);
    }
}

TEST_F(ConfigTest, SaveWritesTheSettingsInTheirOrder) {
    writeConfig("{}");
    run({"-s", "--url", "http://u/"});
    EXPECT_EQ(readConfig(),
              "{\n"
              "  \"mvuid\":\"001-001-100\",\n"
              "  \"host\":\"127.0.0.1\",\n"
              "  \"port\":8888,\n"
              "  \"startBrowser\":false,\n"
              "  \"hideConsole\":false,\n"
              "  \"autoOffTimeout\":0,\n"
              "  \"access\":\"./access/\",\n"
              "  \"logs\":\"./log/\",\n"
              "  \"storage\":\"./storage/\",\n"
              "  \"public\":\"./public/\",\n"
              "  \"url\":\"http://u/\",\n"
              "  \"socketPort\":50505,\n"
              "  \"socketServer\":false,\n"
              "  \"disableSocket\":false,\n"
              "  \"disableUsb\":false\n"
              "}\n");
}

TEST_F(ConfigTest, SaveThenRestartReadsBackTheSameSettings) {
    writeConfig(fullFile);
    const std::string awkwardPath = "C:\\Program Files\\\"MORVIK\"\\public\t\x01/";
    run({"--save", "--pubic", awkwardPath, "--mvuid", "203-001-7", "--auto-off-timeout", "77", "--disable-usb"});
    const Settings saved = Config::settings();
    EXPECT_EQ(saved.publicFolder, awkwardPath);

    rapidjson::Document written;
    ASSERT_FALSE(parseJson(written, readConfig()).IsError());
    EXPECT_STREQ(written["public"].GetString(), awkwardPath.c_str());

    Config::settings() = Settings{};
    const Outcome restart = run({});
    EXPECT_EQ(restart.out, "");  // no JSON parse error
    EXPECT_EQ(Config::settings(), saved);
}

TEST_F(ConfigTest, SaveReplacesTheFileInsteadOfRewritingItInPlace) {
    writeConfig(fullFile);
    // A second name for the old file: rewritten in place, it would change too.
    const std::string oldName = folder_ + "old.json";
    std::filesystem::create_hard_link(configPath_, oldName);
    run({"--save", "--port", "9001"});
    EXPECT_EQ(readFile(oldName), fullFile);
    rapidjson::Document written;
    ASSERT_FALSE(parseJson(written, readConfig()).IsError());
    EXPECT_EQ(written["port"].GetInt(), 9001);
    EXPECT_FALSE(std::filesystem::exists(configPath_ + ".tmp"));
}

TEST_F(ConfigTest, AccessTableIsReloadedFromTheConfiguredFolder) {
    const std::string accessFolder = folder_ + "access/";
    std::filesystem::create_directory(accessFolder);
    std::ofstream(accessFolder + "rights.json") << signJson(R"({"200-001-5":{"division":true}})");
    writeConfig(R"({"access": ")" + accessFolder + R"("})");
    AccessRights::instance().loadFile(signJson(R"({"100-001-1":{"unit":true}})"));

    run({});
    EXPECT_EQ(AccessRights::instance().getMvuids(), std::vector<uint32_t>{mvuid(200, 1, 5)});
}

TEST_F(ConfigTest, GettersReturnTheSettings) {
    writeConfig(R"({"public": "/pub/", "url": "http://u/", "host": "h"})");
    run({});
    EXPECT_EQ(Config::getPublic(), "/pub/");
    EXPECT_EQ(Config::getUrl(), "http://u/");
    EXPECT_EQ(Config::getHost(), "h");
    EXPECT_EQ(getVersion(), "0.1.10");
    EXPECT_EQ(getVersion(), MORVIK_VERSION_TEXT);
}

class HelpFlag : public ConfigTest, public testing::WithParamInterface<const char*> {};

TEST_P(HelpFlag, PrintsTheUsageInTableOrderAndExitsWithZero) {
    const Outcome outcome = run({GetParam()});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
    const std::vector<std::string> lines = {
        "-v,--version", "Version of the WebServer",
        "-c,--config config.json", "path to config file",
        "-s,--save", "save (override) the configuration",
        "-p,--port port", "port of the WebServer",
        "--host host", "host address of the WebServer",
        "-l,--log path", "path to log folder",
        "--mvuid MVUID", "MVUID of the WebServer",
        "--hide", "hide console",
        "--browse", "start browser and visit URL",
        "--url URL", "URL to visit",
        "--pubic path", "path to public folder",
        "--socket-port port", "port of MVP socket",
        "--socket-server", "run as MVP socket server",
        "--disable-socket", "don't run MVP over socket",
        "--disable-usb", "don't run MVP over USB",
        "--auto-off-timeout seconds", "exit when inactive (no HTTP requests)",
        "-?,-h,--help", "display usage information"};
    size_t position = 0;
    for (const auto& text : lines) {
        const size_t found = outcome.out.find(text, position);
        ASSERT_NE(found, std::string::npos) << text << " in\n" << outcome.out;
        position = found + text.size();
    }
    EXPECT_FALSE(std::filesystem::exists(configPath_));  // ends before the file is touched
}

INSTANTIATE_TEST_SUITE_P(Config, HelpFlag, testing::Values("-?", "-h", "--help"));

TEST_F(ConfigTest, VersionPrintsAndExitsWithZero) {
    for (const char* flag : {"-v", "--version"}) {
        const Outcome outcome = run({flag});
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.out, "0.1.10\n");
    }
    EXPECT_FALSE(std::filesystem::exists(configPath_));
}

struct BadLine {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

class CommandLineError : public ConfigTest, public testing::WithParamInterface<BadLine> {};

TEST_P(CommandLineError, ReportsUsageAndExitsWithOne) {
    writeConfig(fullFile);
    const Outcome outcome = run(GetParam().arguments);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err.rfind("Error in comand line: ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.err.back(), '\n');
    EXPECT_NE(outcome.out.find("--auto-off-timeout seconds"), std::string::npos);
    EXPECT_EQ(Config::settings(), Settings{});  // nothing applied
}

INSTANTIATE_TEST_SUITE_P(
    Config, CommandLineError,
    testing::Values(BadLine{"UnknownOption", {"--bogus"}},
                    BadLine{"UnexpectedArgument", {"extra"}},
                    BadLine{"MissingValue", {"-p"}},
                    BadLine{"PortNotANumber", {"-p", "http"}},
                    BadLine{"PortOutOfRange", {"-p", "65536"}},
                    BadLine{"SocketPortOutOfRange", {"--socket-port", "99999"}},
                    BadLine{"TimeoutNotANumber", {"--auto-off-timeout", "ten"}},
                    BadLine{"TimeoutTrailingText", {"--auto-off-timeout", "10s"}},
                    BadLine{"TimeoutNegative", {"--auto-off-timeout=-5"}},
                    BadLine{"TimeoutOutOfRange", {"--auto-off-timeout", "2147483648"}},
                    BadLine{"TimeoutEmpty", {"--auto-off-timeout", ""}},
                    BadLine{"MvuidSerialOutOfRange", {"--mvuid", "200-001-99999999999"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
