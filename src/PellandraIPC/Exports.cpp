// The two exported messaging functions: the C ABI around the sender and the
// receiver, which records each call's result for the calling thread.
#include "PellandraIPC.h"
#include "PellandraIPC/Boundary.h"
#include "PellandraIPC/LastResult.h"
#include "PellandraIPC/Messaging.h"

extern "C" PELLANDRA_IPC_API unsigned char PELLANDRA_IPC_CALL
PellandraMessage_SendMessage(const PellandraMessage *message) {
    return pellandra::withCancellationHeldOff<unsigned char>([&]() -> unsigned char {
        int failure = PELLANDRA_RESULT_SUCCESS;
        const int result =
            pellandra::atBoundary([&] { return pellandra::sendMessage(message); }, -1, failure);
        pellandra::setLastResult(result < 0 ? failure : result);
        return result == PELLANDRA_RESULT_DELIVERED ? 1 : 0;
    });
}

extern "C" PELLANDRA_IPC_API void PELLANDRA_IPC_CALL
PellandraMessage_Receiver(const char *channelName, PellandraFinalFunction finalFunction) {
    pellandra::withCancellationHeldOff<int>([&] {
        int failure = PELLANDRA_RESULT_SUCCESS;
        const int result = pellandra::atBoundary(
            [&] { return pellandra::runReceiver(channelName, finalFunction); }, -1, failure);
        // After the final function: a send from inside it leaves no result behind.
        pellandra::setLastResult(result < 0 ? failure : result);
        return result;
    });
}
