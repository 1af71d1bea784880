// The values of the file system and the library on POSIX.
#include "platform/platform.h"

namespace pellandra::platform {

char pathSeparator() {
    return '/';
}

const char *defaultLogBaseName() {
    return "/tmp/DWLog.log";
}

} // namespace pellandra::platform
