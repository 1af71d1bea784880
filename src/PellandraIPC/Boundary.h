// The C boundary of the exported calls: no exception leaves it, except the
// forced unwind of a thread that ends (a final function that exits its thread,
// or cancellation), which must pass for the thread to end at all.
#pragma once

#include "PellandraIPC.h"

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

} // namespace pellandra
