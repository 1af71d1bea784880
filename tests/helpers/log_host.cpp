// A host for the log start-up tests. Each step on the command line runs in
// order; `state` prints the log state as one line of key=value pairs.
//
//   init                   pellandra::initLog()
//   line:TEXT              a [Normal] line with TEXT as data
//   write-ini:TEXT         writes TEXT as ZOVPellandra.ini next to the program
//   race:N                 N threads call initLog at the same moment, then log a line each
//   configure-again        prints the result of a second configureLog
//   state                  prints enabled, level, configured, tag and file
#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "log/Configure.h"
#include "log/Writer.h"
#include "platform/platform.h"

#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

void printState() {
    const pellandra::LogWriterSettings writer = pellandra::logWriterSettings();
    std::printf("enabled=%d level=%d configured=%d tag=%s file=%s\n",
                pellandra::logIsEnabled() ? 1 : 0, static_cast<int>(writer.level),
                writer.configured ? 1 : 0, pellandra::logModuleTagText(), writer.fileName);
}

void race(int threadCount) {
    std::barrier start(threadCount);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        threads.emplace_back([&start, index] {
            start.arrive_and_wait();
            pellandra::initLog();
            // A thread that returned early may see logging still off; wait
            // (a while) for the first start-up to switch it on.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!pellandra::logIsEnabled() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            pellandra::logNormal("[race] ", std::to_string(index).c_str());
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
}

} // namespace

int main(int argc, char **argv) {
    const std::filesystem::path directory =
        std::filesystem::path(pellandra::platform::executablePath().value_or(u"")).parent_path();
    for (int index = 1; index < argc; ++index) {
        const std::string_view step = argv[index];
        if (step == "init") {
            pellandra::initLog();
        } else if (step.starts_with("line:")) {
            pellandra::logNormal("[host] ", std::string(step.substr(5)).c_str());
        } else if (step.starts_with("write-ini:")) {
            std::ofstream(directory / "ZOVPellandra.ini", std::ios::binary) << step.substr(10);
        } else if (step.starts_with("race:")) {
            race(std::stoi(std::string(step.substr(5))));
        } else if (step == "configure-again") {
            std::printf("configure=%d\n",
                        pellandra::configureLog("ZOVPellandra", "/nonexistent/x.ini"));
        } else if (step == "state") {
            printState();
        } else {
            std::fprintf(stderr, "unknown step: %s\n", argv[index]);
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}
