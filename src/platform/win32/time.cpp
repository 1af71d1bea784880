// Real-time clock and local calendar time on Windows.
#include "platform/common/calendar.h"
#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <ctime>

namespace pellandra::platform {

namespace {
// FILETIME counts 100-nanosecond steps since 1601-01-01 00:00:00 UTC.
constexpr std::int64_t fileTimeStepsPerSecond = 10000000;
constexpr std::int64_t fileTimeSecondsBeforeUnixEpoch = 11644473600;
} // namespace

std::int64_t currentUnixTime() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const std::int64_t steps = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) |
                               static_cast<std::int64_t>(now.dwLowDateTime);
    return steps / fileTimeStepsPerSecond - fileTimeSecondsBeforeUnixEpoch;
}

std::optional<CalendarTime> toLocalTime(std::int64_t unixTime) {
    // The C runtime's conversion applies the system's zone, or TZ when the
    // environment sets it (read at the first conversion, again after _tzset).
    const __time64_t instant = unixTime;
    tm local{};
    if (::_localtime64_s(&local, &instant) != 0) {
        return std::nullopt;
    }
    return calendarTimeOf(local);
}

} // namespace pellandra::platform
