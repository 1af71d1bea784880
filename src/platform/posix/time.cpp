// Real-time clock and local calendar time on POSIX.
#include "platform/platform.h"

#include <ctime>
#include <limits>

namespace pellandra::platform {

std::int64_t currentUnixTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}

std::optional<CalendarTime> toLocalTime(std::int64_t unixTime) {
    if (unixTime < std::numeric_limits<time_t>::min() ||
        unixTime > std::numeric_limits<time_t>::max()) {
        return std::nullopt;
    }
    const time_t instant = static_cast<time_t>(unixTime);
    // The zone comes from TZ as the C library read it first; a program that
    // changes TZ while it runs calls tzset, as for localtime_r anywhere.
    tm local{};
    if (localtime_r(&instant, &local) == nullptr) {
        return std::nullopt;
    }
    CalendarTime calendar;
    calendar.year = local.tm_year + 1900;
    calendar.month = local.tm_mon + 1;
    calendar.day = local.tm_mday;
    calendar.hour = local.tm_hour;
    calendar.minute = local.tm_min;
    calendar.second = local.tm_sec;
    return calendar;
}

std::optional<CalendarTime> currentLocalTime() {
    return toLocalTime(currentUnixTime());
}

} // namespace pellandra::platform
