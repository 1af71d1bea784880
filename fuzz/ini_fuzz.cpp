// The configuration reader over an arbitrary configuration file: each input is
// written to a file once, and both keys of the log section are read from it
// with the field sizes the start-up uses.
#include "FuzzSupport.h"
#include "log/IniReader.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace pellandra;

namespace {

std::string configurationPath;

void removeConfiguration() {
    if (!configurationPath.empty()) {
        ::unlink(configurationPath.c_str());
    }
}

bool writeConfiguration(const std::uint8_t *data, std::size_t size) {
    std::FILE *file = std::fopen(configurationPath.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

struct Reading {
    int result;
    std::string value;
};

// Reads one key into a field of `size` bytes guarded by a canary on each side.
Reading readKey(const char *key, int size) {
    constexpr char canary = 0x5A;
    std::string field(static_cast<std::size_t>(size) + 2, canary);
    char *destination = field.data() + 1;
    const int result =
        readIniString("ZOVPellandra", key, destination, size, configurationPath.c_str());
    require(field.front() == canary && field.back() == canary, "nothing written outside the field");
    require(std::memchr(destination, '\0', static_cast<std::size_t>(size)) != nullptr,
            "the value is terminated inside the field");
    require(result == iniValueFound || result == iniSectionMissing || result == iniKeyMissing,
            "a readable file gives 0, 102 or 103");
    if (result != iniValueFound) {
        require(destination[0] == '\0', "a value that was not found leaves the field empty");
    }
    return {result, std::string(destination)};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    configurationPath =
        std::string(base) + "/pellandra-ini-fuzz-" + std::to_string(::getpid()) + ".ini";
    std::atexit(removeConfiguration);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    require(writeConfiguration(data, size), "the configuration file can be written");

    // The sizes of the start-up's fields: 256 for "Log File", 16 for "Log Level".
    const Reading file = readKey("Log File", 256);
    const Reading level = readKey("Log Level", 16);
    const bool sectionFound = file.result != iniSectionMissing;
    require((level.result != iniSectionMissing) == sectionFound,
            "the section is found or missed whatever the key");
    for (const Reading *reading : {&file, &level}) {
        if (reading->result == iniValueFound) {
            require(reading->value.find('\n') == std::string::npos,
                    "a value never holds a line feed");
        }
    }
    if (std::memchr(data, '[', size) == nullptr) {
        require(!sectionFound, "no header without a bracket");
    }

    // A field with room for the terminator only can hold no value.
    const Reading tiny = readKey("Log Level", 1);
    require(tiny.result != iniValueFound, "a one-byte field finds no value");
    return 0;
}
