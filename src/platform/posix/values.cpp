// The values of the file system on POSIX.
#include "platform/platform.h"

namespace pellandra::platform {

char pathSeparator() {
    return '/';
}

// The temporary directory that every user may write.
const char *defaultFileDirectory() {
    return "/tmp/";
}

} // namespace pellandra::platform
