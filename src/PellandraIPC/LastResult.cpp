/*
 * Remembers, for each thread, the number of the result its latest exported call ended with, and
 * turns such numbers into short English texts. setLastResult and lastResult share one thread-local
 * variable, so a caller has to ask on the thread that made the call. resultText stands apart from
 * that variable: it looks a given number up in a constant table and works for results kept from
 * earlier calls too.
 */
#include "PellandraIPC/LastResult.h"

#include "PellandraIPC.h"

namespace pellandra {
namespace {

// Each thread has its own copy, so no lock or atomic is needed, and a failure on one thread leaves
// what another thread reads unchanged. The starting value makes lastResult report success on a
// thread that has recorded nothing yet.
thread_local int lastResultOfThread = PELLANDRA_RESULT_SUCCESS;

// One row of the table. The texts are string literals, which live as long as the program, so
// resultText can hand the pointer out and nobody has to free it.
struct ResultText {
    int result;
    const char *text;
};

// The rows are searched by number, so their order carries no meaning and the constants need not be
// consecutive. A new result constant needs a row here, or its text will be "unknown result".
constexpr ResultText resultTexts[] = {
    {PELLANDRA_RESULT_SUCCESS, "success"},
    {PELLANDRA_RESULT_OUT_OF_MEMORY, "out of memory"},
    {PELLANDRA_RESULT_INTERNAL_ERROR, "unexpected internal error"},
    {PELLANDRA_RESULT_FORKED_CHILD, "called in a forked child that may not use the transport"},
    {PELLANDRA_RESULT_CHANNEL_ABSENT, "channel name absent"},
    {PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR, "channel name holds a path separator"},
    {PELLANDRA_RESULT_CHANNEL_TOO_LONG, "channel name too long for an endpoint"},
    {PELLANDRA_RESULT_CHANNEL_NOT_UTF8, "channel name is not valid UTF-8"},
    {PELLANDRA_RESULT_LOCK_UNAVAILABLE, "lock object unavailable"},
    {PELLANDRA_RESULT_DELIVERED, "delivered"},
    {PELLANDRA_RESULT_NO_RECORD, "no record"},
    {PELLANDRA_RESULT_TEXT_ABSENT, "a text of the record is absent"},
    {PELLANDRA_RESULT_TIME_VALUE_TOO_LONG, "the joined time value is too long"},
    {PELLANDRA_RESULT_NO_RECEIVER, "no receiver on the channel"},
    {PELLANDRA_RESULT_RECEIVER_NOT_READY, "receiver not ready in time"},
    {PELLANDRA_RESULT_ENVELOPE_TOO_LARGE, "envelope too large for a receiver"},
    {PELLANDRA_RESULT_ENVELOPE_STALE, "envelope's time value is stale"},
    {PELLANDRA_RESULT_TRANSPORT_FAILED, "transport failure"},
    {PELLANDRA_RESULT_ACTED_ON, "the receiver took the envelope and acts on it"},
    {PELLANDRA_RESULT_RECEIVED_NOT_ACTED,
     "the receiver took the envelope and dropped it: another instruction"},
    {PELLANDRA_RESULT_REFUSED_STALE, "the receiver refused the envelope: its time value is stale"},
    {PELLANDRA_RESULT_REFUSED_DIGEST,
     "the receiver refused the envelope: digest mismatch (do both sides use the same secret?)"},
    {PELLANDRA_RESULT_REFUSED_UNREADABLE, "the receiver refused the envelope: it cannot be read"},
    {PELLANDRA_RESULT_NOT_RECEIVED, "the receiver did not take the envelope and never will"},
    {PELLANDRA_RESULT_LISTENER_NOT_OURS,
     "the endpoint's listener runs as another user: nothing was sent to it"},
    {PELLANDRA_RESULT_ENVELOPE_UNREADABLE,
     "a receiver would read the envelope's texts otherwise (a bare quote or a stray backslash)"},
    {PELLANDRA_RESULT_RETURNED_ON_SLEEP, "returned on the sleep instruction"},
    {PELLANDRA_RESULT_FINAL_FUNCTION_RAN, "returned after the final function ran"},
    {PELLANDRA_RESULT_EXIT_MODE, "process ending on the suicide instruction"},
    {PELLANDRA_RESULT_CHANNEL_WAIT_EXPIRED, "gave up waiting for the channel's lock"},
    {PELLANDRA_RESULT_SOCKET_FAILED, "socket could not be made"},
    {PELLANDRA_RESULT_BIND_FAILED, "endpoint could not be bound"},
    {PELLANDRA_RESULT_BUFFER_TOO_SMALL, "buffer too small"},
    {PELLANDRA_RESULT_SECRET_MISSING, "secret file missing"},
    {PELLANDRA_RESULT_SECRET_NOT_REGULAR, "secret file is not a regular file"},
    {PELLANDRA_RESULT_SECRET_WRONG_OWNER, "secret file has another owner"},
    {PELLANDRA_RESULT_SECRET_OPEN_TO_OTHERS, "secret file is open to others"},
    {PELLANDRA_RESULT_SECRET_UNREADABLE, "secret file unreadable"},
    {PELLANDRA_RESULT_SECRET_MALFORMED, "secret file badly formed"},
    {PELLANDRA_RESULT_RECEIVER_GONE, "no receiver holds the channel"},
    {PELLANDRA_RESULT_RECEIVER_STILL_THERE, "the receiver still holds the channel"},
    {PELLANDRA_RESULT_RECEIVER_IS_CALLER, "the calling thread is the channel's receiver"},
};

} // namespace

void setLastResult(int result) noexcept {
    lastResultOfThread = result;
}

int lastResult() noexcept {
    return lastResultOfThread;
}

// Walks the table from the top and returns the first row whose number matches. It neither reads
// nor changes the thread's last result, so asking for a text does not disturb what lastResult
// reports.
const char *resultText(int result) noexcept {
    for (const ResultText &entry : resultTexts) {
        if (entry.result == result) {
            return entry.text;
        }
    }
    // Reached for a number that has no row. Returning a literal here keeps the promise that the
    // pointer is never null, so callers can print it unchecked.
    return "unknown result";
}

} // namespace pellandra
