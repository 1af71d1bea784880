// The two exported messaging functions: the C ABI around the sender and the
// receiver, which records each call's result for the calling thread.
#include "PellandraIPC.h"
#include "PellandraIPC/LastResult.h"
#include "PellandraIPC/Messaging.h"
#include "platform/platform.h"

#include <cxxabi.h>
#include <new>

namespace pellandra {
namespace {

// Runs one exported call: no exception leaves the C ABI, except the forced
// unwind of a thread that ends (a final function that exits its thread, or
// cancellation), which must pass for the thread to end at all.
template <typename Call> int atBoundary(Call call) {
    try {
        return call();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const std::bad_alloc &) {
        return PELLANDRA_RESULT_OUT_OF_MEMORY;
    } catch (...) {
        return PELLANDRA_RESULT_INTERNAL_ERROR;
    }
}

} // namespace
} // namespace pellandra

extern "C" PELLANDRA_IPC_API unsigned char
PellandraMessage_SendMessage(const PellandraMessage *message) {
    const pellandra::platform::CancellationBlock noCancellation;
    const int result = pellandra::atBoundary([&] { return pellandra::sendMessage(message); });
    pellandra::setLastResult(result);
    return result == PELLANDRA_RESULT_DELIVERED ? 1 : 0;
}

extern "C" PELLANDRA_IPC_API void PellandraMessage_Receiver(const char *channelName,
                                                            void (*finalFunction)(void)) {
    const pellandra::platform::CancellationBlock noCancellation;
    const int result =
        pellandra::atBoundary([&] { return pellandra::runReceiver(channelName, finalFunction); });
    // After the final function: a send from inside it leaves no result behind.
    pellandra::setLastResult(result);
}
