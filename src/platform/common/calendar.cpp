// The current local time, from each backend's clock and conversion.
#include "platform/platform.h"

namespace pellandra::platform {

std::optional<CalendarTime> currentLocalTime() {
    return toLocalTime(currentUnixTime());
}

} // namespace pellandra::platform
