// The log writer's two paths: a line refused by the level (no clock, no file)
// and a line appended to the file (open, one write, close). A refused line
// should cost a few nanoseconds; a written one is bound by the system calls.
#include "log/Writer.h"
#include "platform/platform.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void RefusedLine(benchmark::State &state) {
    pellandra::LogWriterSettings settings = pellandra::logWriterSettings();
    settings.level = 4;
    pellandra::applyLogWriterSettings(settings);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pellandra::writeLogLine(5, "%s%s", "[PellandraIPC][Normal] ", "x"));
    }
}
BENCHMARK(RefusedLine);

void WrittenLine(benchmark::State &state) {
    char directory[] = "/tmp/pellandra-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = std::string(directory) + "/bench.log";
    pellandra::LogWriterSettings settings = pellandra::logWriterSettings();
    std::snprintf(settings.fileName, sizeof settings.fileName, "%s", path.c_str());
    settings.level = 5;
    settings.startTick = pellandra::platform::tickCount();
    pellandra::applyLogWriterSettings(settings);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pellandra::writeLogLine(
            5, "%s%s", "[PellandraIPC][Normal] [demo] IPC channel: ", "ipc:///tmp/demo.ipc"));
    }
    unlink(path.c_str());
    rmdir(directory);
}
BENCHMARK(WrittenLine);

} // namespace
