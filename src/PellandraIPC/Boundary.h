// The C boundary of the exported calls: no exception leaves it, except the
// forced unwind of a thread that ends (a final function that exits its thread,
// or cancellation), which must pass for the thread to end at all.
#pragma once

#include "PellandraIPC.h"
#include "PellandraIPC/LastResult.h"
#include "platform/platform.h"

#include <cxxabi.h>
#include <new>

namespace pellandra {

// Runs one exported call and gives its value; an exception gives `failed`,
// with out of memory or an internal error as `result`. The undefined-behaviour
// sanitizer is off here: the forced unwind is caught by a reference to an
// object that the C++ runtime never makes, which it takes for a null one.
template <typename Value, typename Call>
__attribute__((no_sanitize("undefined"))) Value atBoundary(Call call, Value failed, int &result) {
    try {
        return call();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const std::bad_alloc &) {
        result = PELLANDRA_RESULT_OUT_OF_MEMORY;
    } catch (...) {
        result = PELLANDRA_RESULT_INTERNAL_ERROR;
    }
    return failed;
}

namespace detail {

// The part of an exported call that runs with cancellation held off. Never
// inlined: its frame has cleanups, which an asynchronous cancellation must not
// meet, and it is gone before the held-off request may act.
template <typename Value, typename Call>
__attribute__((noinline)) Value runHeldOff(const platform::CancellationSetting &setting,
                                           Call &call) {
    platform::CancellationUnwindGuard guard(setting);
    const Value value = call();
    guard.dismiss();
    return value;
}

} // namespace detail

// Runs an exported call, which records its last result, with requests to
// cancel the thread held off, and gives its value. A request that came
// meanwhile acts once the call is complete: as it returns when the thread
// takes cancellation asynchronously, at the next cancellation point after
// when deferred. The exported function returns this value at once and holds
// nothing with a destructor, so that its own frame needs no cleanup either.
template <typename Value, typename Call> Value withCancellationHeldOff(Call call) {
    const platform::CancellationSetting setting = platform::holdOffCancellation();
    const Value value = detail::runHeldOff<Value>(setting, call);
    platform::resumeCancellation(setting);
    return value;
}

// What an operation behind an exported call came to: the value for the host
// and the PELLANDRA_RESULT_ constant for the thread's last result.
template <typename Value> struct Outcome {
    Value value;
    int result;
};

// Runs the operation of an exported call, the one policy of every call that
// leaves a result: cancellation held off, no exception out (one gives
// `failed`, with out of memory or an internal error as the result), and the
// result recorded as the thread's last one before a held-off cancellation may
// act. Recorded after the operation's end, so that a call made inside it (a
// send from a final function) leaves no result behind.
template <typename Value, typename Operation>
Value exportedCall(Operation operation, Value failed) {
    return withCancellationHeldOff<Value>([&]() -> Value {
        int failure = PELLANDRA_RESULT_SUCCESS;
        const Outcome<Value> outcome = atBoundary([&]() -> Outcome<Value> { return operation(); },
                                                  Outcome<Value>{failed, -1}, failure);
        setLastResult(outcome.result < 0 ? failure : outcome.result);
        return outcome.value;
    });
}

} // namespace pellandra
