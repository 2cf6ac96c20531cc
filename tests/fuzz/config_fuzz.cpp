// The configuration file: any text in config.json settles into settings (or a parse message) without
// fault, and the settings written back by --save read back the same.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/config.h"

namespace {

std::optional<int> parseWith(const std::string& path, bool save) {
    const char* argv[] = {"morvik-webserver", "-c", path.c_str(), "--save"};
    std::ostringstream out;
    std::ostringstream err;
    return Config::parse(save ? 4 : 3, argv, out, err);
}

std::filesystem::path& workFolder() {
    static std::filesystem::path folder;
    return folder;
}

void removeWorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(workFolder(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A folder of its own, so that relative folders of a configuration (the access folder, say) name
    // nothing. Corpus paths must therefore be absolute.
    std::string pattern = (std::filesystem::temp_directory_path() / "morvik-config-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        std::abort();
    }
    workFolder() = pattern;
    std::atexit(removeWorkFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = "config.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    if (parseWith(path, true) != std::nullopt) {
        std::abort();
    }
    const Settings saved = Config::settings();
    if (parseWith(path, false) != std::nullopt || !(Config::settings() == saved)) {
        std::abort();  // what --save wrote must read back as the same settings
    }
    return 0;
}
