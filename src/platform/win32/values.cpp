// The values of the file system on Windows.
#include "platform/platform.h"

namespace pellandra::platform {

char pathSeparator() {
    return '\\';
}

// The root of the system drive.
const char *defaultFileDirectory() {
    return "C:\\";
}

} // namespace pellandra::platform
