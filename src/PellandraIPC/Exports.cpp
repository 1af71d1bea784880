// The library's exported calls, the whole of its C ABI: each runs its
// operation behind the one boundary, which records the thread's last result.
#include "Message/HostHelpers.h"
#include "PellandraIPC.h"
#include "PellandraIPC/Boundary.h"
#include "PellandraIPC/LastResult.h"
#include "PellandraIPC/Messaging.h"

using pellandra::exportedCall;
using pellandra::Outcome;

extern "C" PELLANDRA_IPC_API unsigned char PELLANDRA_IPC_CALL
PellandraMessage_SendMessage(const PellandraMessage *message) {
    // The value type is deduced from the last argument, so the cast is needed: a plain 0 would
    // make it int, which the lambda's outcome does not match.
    return exportedCall(
        [&] {
            const int result = pellandra::sendMessage(message);
            // Derived from the result alone, so the returned flag and the recorded result cannot
            // disagree.
            const auto took =
                static_cast<unsigned char>(pellandra::tookTheEnvelope(result) ? 1 : 0);
            return Outcome<unsigned char>{took, result};
        },
        static_cast<unsigned char>(0));
}

// Returns nothing, so the host learns how the run ended from PellandraMessage_GetLastResult on the
// same thread. When the final function exits its thread, the forced unwind passes through and no
// result is recorded.
extern "C" PELLANDRA_IPC_API void PELLANDRA_IPC_CALL
PellandraMessage_Receiver(const char *channelName, PellandraFinalFunction finalFunction) {
    exportedCall(
        [&] {
            const int result = pellandra::runReceiver(channelName, finalFunction);
            return Outcome<int>{result, result};
        },
        0);
}

extern "C" PELLANDRA_IPC_API unsigned char PELLANDRA_IPC_CALL
PellandraMessage_WaitUntilReceiverGone(const char *channelName, unsigned int milliseconds) {
    return exportedCall(
        [&] {
            const int result = pellandra::waitUntilReceiverGone(channelName, milliseconds);
            // 0 stands for every other result, failures included; the last result tells them
            // apart.
            const unsigned char gone = result == PELLANDRA_RESULT_RECEIVER_GONE ? 1 : 0;
            return Outcome<unsigned char>{gone, result};
        },
        static_cast<unsigned char>(0));
}

extern "C" PELLANDRA_IPC_API unsigned PELLANDRA_IPC_CALL
PellandraMessage_GetTimeValue(char *buffer, unsigned size) {
    return exportedCall(
        [&] {
            const pellandra::Written written = pellandra::writeTimeValue(buffer, size);
            // The length goes back as the call's value; an exception gives 0.
            return Outcome<unsigned>{written.length, written.result};
        },
        0u);
}

extern "C" PELLANDRA_IPC_API int PELLANDRA_IPC_CALL
PellandraMessage_ComputeHashValue(const PellandraMessage *record, char *buffer, unsigned size) {
    return exportedCall(
        [&] {
            const pellandra::Written written = pellandra::writeHashValue(record, buffer, size);
            // The length is reduced to a flag here, so the host sees 1 for any nonzero length, not
            // the count.
            return Outcome<int>{written.length != 0 ? 1 : 0, written.result};
        },
        0);
}

// The three calls below only read: they leave no result and cannot fail.

extern "C" PELLANDRA_IPC_API int PELLANDRA_IPC_CALL PellandraMessage_GetLastResult(void) {
    // Kept out of exportedCall, which would overwrite the value being asked for.
    return pellandra::lastResult();
}

extern "C" PELLANDRA_IPC_API const char *PELLANDRA_IPC_CALL
PellandraMessage_GetResultText(int result) {
    // Takes the result as an argument and leaves the thread's last one as it was.
    return pellandra::resultText(result);
}

extern "C" PELLANDRA_IPC_API const char *PELLANDRA_IPC_CALL PellandraMessage_GetVersion(void) {
    return PELLANDRA_IPC_VERSION_STRING;
}
