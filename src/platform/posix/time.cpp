// Real-time clock and local calendar time on POSIX.
#include "platform/common/calendar.h"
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
    return calendarTimeOf(local);
}

} // namespace pellandra::platform
