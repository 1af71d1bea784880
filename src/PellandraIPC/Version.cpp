// The library's version, for hosts that want to know which one they loaded.
#include "PellandraIPC.h"

extern "C" PELLANDRA_IPC_API const char *PELLANDRA_IPC_CALL PellandraMessage_GetVersion(void) {
    return PELLANDRA_IPC_VERSION_STRING;
}
