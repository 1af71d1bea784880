/* A C host's use of the public header: compiled as C89 and as C99 with every
 * warning an error (tests/CMakeLists.txt). Nothing here runs. */
#include "PellandraIPC.h"

static void PELLANDRA_IPC_CALL finalFunction(void) {}

/* Declared before its definition because the function has external linkage: a compiler asked to
   warn of missing prototypes would otherwise stop the build. */
int headerUse(void);

int headerUse(void) {
    char timeValue[PELLANDRA_TIME_VALUE_BUFFER_SIZE];
    char hashValue[PELLANDRA_HASH_VALUE_BUFFER_SIZE];
    /* Filled by assignment, since C89 wants constant expressions in a braced initializer and the
       addresses of the local buffers are not constant. */
    PellandraMessage record;
    PellandraFinalFunction final = finalFunction;
    int versionMajor = PELLANDRA_IPC_VERSION_MAJOR;

    record.From = "host";
    record.To = "demo";
    record.Instruction = PELLANDRA_INSTRUCTION_SLEEP;
    record.Message = "";
    record.TimeValue1 = timeValue;
    record.TimeValue2 = "";
    record.TimeValue3 = "";
    record.TimeValue4 = "";
    record.HashValue = hashValue;
    /* The order matters: the hash call reads the time value through record.TimeValue1, so the
       buffer must be filled first, and || skips the hash when that fails. */
    if (PellandraMessage_GetTimeValue(timeValue, sizeof timeValue) == 0 ||
        PellandraMessage_ComputeHashValue(&record, hashValue, sizeof hashValue) != 1) {
        return PellandraMessage_GetResultText(PellandraMessage_GetLastResult())[0];
    }
    if (PellandraMessage_SendMessage(&record) != 1) {
        PellandraMessage_Receiver(record.To, final);
    }
    /* The sum only puts the macros to use in an integer expression. */
    return versionMajor + PellandraMessage_GetVersion()[0] + PELLANDRA_ENVELOPE_MAX_LENGTH -
           PELLANDRA_ENVELOPE_FIXED_LENGTH - PELLANDRA_HASH_VALUE_LENGTH;
}
