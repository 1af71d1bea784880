// How the driver and its role processes talk: options on a role's command
// line, "key value" lines in the result file it writes, and what both sides
// must agree on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pellandra::bench {

// The From of every message, and the Instruction of the plain ones.
constexpr const char *fromText = "bench";
constexpr const char *plainInstruction = "Note";
// What a raw push sends last, and how long a raw pull waits for a message.
constexpr const char stopMessage[] = "stop";
constexpr int pullTimeoutMilliseconds = 10000;
// Set to 1 in a sender's environment, it makes every send return once the
// transport took the envelope, without waiting for the receiver's receipt.
constexpr const char *ignoreReceiptsVariable = "PELLANDRA_IGNORE_RECEIPTS";
// The D-Bus service of the comparison rows: its name on the private bus, and
// the method that takes one string and answers with an empty reply.
constexpr const char *dbusServiceName = "io.pellandra.BenchService";
constexpr const char *dbusObjectPath = "/io/pellandra/BenchService";
constexpr const char *dbusInterface = "io.pellandra.BenchService";
constexpr const char *dbusDeliverMethod = "Deliver";

// The options of a command line: "--name value" or a bare "--name".
class Arguments {
  public:
    Arguments(int argc, char **argv, int first);
    bool has(const std::string &name) const { return values_.count(name) != 0; }
    std::string text(const std::string &name) const;
    long long number(const std::string &name, long long otherwise = 0) const;

  private:
    std::map<std::string, std::string> values_;
};

// What a role wrote: single values, and the latencies in call order.
struct RoleResult {
    std::map<std::string, std::string> values;
    std::vector<std::int64_t> latencies;
    bool present = false;

    long long number(const std::string &name, long long otherwise = 0) const;
};

RoleResult readResult(const std::filesystem::path &path);

} // namespace pellandra::bench
