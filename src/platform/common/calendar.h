// Calendar times from the C library's broken-down time, for the backends.
#pragma once

#include "platform/platform.h"

#include <ctime>

namespace pellandra::platform {

inline CalendarTime calendarTimeOf(const std::tm &local) {
    CalendarTime calendar;
    calendar.year = local.tm_year + 1900;
    calendar.month = local.tm_mon + 1;
    calendar.day = local.tm_mday;
    calendar.hour = local.tm_hour;
    calendar.minute = local.tm_min;
    calendar.second = local.tm_sec;
    return calendar;
}

} // namespace pellandra::platform
