// The values of the file system and the library on Windows.
#include "platform/platform.h"

namespace pellandra::platform {

char pathSeparator() {
    return '\\';
}

const char *defaultLogBaseName() {
    return "C:\\DWLog.log";
}

} // namespace pellandra::platform
