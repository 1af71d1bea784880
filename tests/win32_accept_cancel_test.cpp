// Accepts of nng's ipc stream listener on Windows that are cancelled, stopped
// or timed out while they wait: each ends with that error, and the listener
// goes on to accept the next client. The listener's accept once never armed
// its cancel function, so that only a client or the listener's close ended
// it, and that function released the listener's lock where it meant to take
// it. On Windows a thread that releases a lock it does not hold ends its
// process, so the cancelling runs in a host of its own, whose exit status the
// test reads. Wine lets the thread go on and logs that the lock "is not
// owned", with its messages switched on for the host: the message reaches the
// Unix standard error that the host inherits, and this test's CTest entry
// fails on it (tests/CMakeLists.txt).
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using pellandra::test::ChildProcess;
using pellandra::test::exitedWith;
using pellandra::test::helperPath;

TEST(Win32AcceptCancel, CancelledAcceptsEndAndTheListenerAcceptsAgain) {
    const std::string address =
        "ipc://pellandra-accept-cancel-" + std::to_string(pellandra::test::currentProcessId());
    ChildProcess::Options options;
    // The suite runs with wine's messages off; those of its locks are on.
    options.environment["WINEDEBUG"] = "-all,err+sync";
    ChildProcess host(helperPath("win32_accept_cancel_host"), {address, "4"}, options);
    // Only a watchdog: each step of the host waits for an event.
    const std::optional<int> status = host.wait(std::chrono::minutes(5));
    ASSERT_TRUE(status.has_value()) << "the host did not end:\n" << host.standardError();
    EXPECT_TRUE(exitedWith(*status, 0)) << "status " << *status << ":\n" << host.standardError();
    EXPECT_NE(host.standardOutput().find("rounds 4"), std::string::npos) << host.standardOutput();
}

} // namespace
