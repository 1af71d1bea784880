/*
 * Parses both halves of the exchange between driver and roles: options into a name-to-text map,
 * and result files into values and latencies. Numbers are converted only when asked for.
 */
#include "Protocol.h"

#include <cstdlib>
#include <fstream>

namespace pellandra::bench {

Arguments::Arguments(int argc, char **argv, int first) {
    for (int index = first; index < argc; ++index) {
        std::string name = argv[index];
        if (name.rfind("--", 0) != 0) {
            continue;
        }
        name = name.substr(2);
        // Only a following word that starts with "--" is refused as a value: "--sleep --count 0"
        // leaves sleep empty, while "--size -1" stores "-1".
        if (index + 1 < argc && std::string(argv[index + 1]).rfind("--", 0) != 0) {
            values_[name] = argv[++index];
        } else {
            values_[name] = "";
        }
    }
}

std::string Arguments::text(const std::string &name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? std::string() : found->second;
}

long long Arguments::number(const std::string &name, long long otherwise) const {
    return has(name) ? std::atoll(text(name).c_str()) : otherwise;
}

long long RoleResult::number(const std::string &name, long long otherwise) const {
    const auto found = values.find(name);
    return found == values.end() ? otherwise : std::atoll(found->second.c_str());
}

RoleResult readResult(const std::filesystem::path &path) {
    RoleResult result;
    std::ifstream file(path);
    if (!file) {
        return result;
    }
    result.present = true;
    std::string key;
    std::string value;
    // Splits at white space, so a value is a single word. Latencies pile up in order; another
    // repeated key keeps its last value.
    while (file >> key >> value) {
        if (key == "latency") {
            result.latencies.push_back(std::atoll(value.c_str()));
        } else {
            result.values[key] = value;
        }
    }
    return result;
}

} // namespace pellandra::bench
