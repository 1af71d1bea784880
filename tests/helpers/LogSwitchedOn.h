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
    setLogModuleTag("PellandraIPC");
    LogWriterSettings settings;
    copyBounded(settings.fileName, logFileNameSize, file);
    settings.level = 5;
    settings.configured = true;
    settings.startTick = platform::tickCount();
    applyLogWriterSettings(settings);
    switchLog(true);
}

} // namespace pellandra::test
