// The log switched on into a file at level 5, as a start-up that found its
// configuration would leave it; the start-up counts as done, so no later
// initLog replaces this configuration.
#pragma once

#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "Tool/Text.h"
#include "log/Writer.h"
#include "platform/platform.h"

#include <atomic>

namespace pellandra::test {

inline void switchLogOnInto(const char *file) {
    logStarted.store(true);
    copyBounded(logModuleTag, logModuleTagSize, "PellandraIPC");
    copyBounded(logFileName, logFileNameSize, file);
    logLevel = 5;
    logConfigured = true;
    logStartTick = platform::tickCount();
    logEnabled.store(true, std::memory_order_release);
}

} // namespace pellandra::test
