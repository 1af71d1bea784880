// Accepts of nng's ipc stream listener on Windows that are cancelled, stopped
// or timed out while they wait, and the listener's close, which cancels the
// accept that waits. Each runs in a host of its own, whose exit status and
// output the test reads.
//
// The listener's accept once never armed its cancel function, so that only
// a client or the listener's close ended it, and that function released the
// listener's lock where it meant to take it. On Windows a thread that
// releases a lock it does not hold ends its process. Wine lets the thread go
// on and logs that the lock "is not owned", with its messages switched on for
// the host: the message reaches the Unix standard error that the host
// inherits, and this test's CTest entries fail on it (tests/CMakeLists.txt).
//
// The completion of the wait that the close cancelled, which runs after the
// close, once disconnected the listener's pipe handle again although the
// close had closed it. Windows hands a freed handle value out again, so the
// disconnect could cut off the client of another pipe instance of the
// process.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using pellandra::test::ChildProcess;
using pellandra::test::exitedWith;
using pellandra::test::helperPath;

std::string uniqueAddress(const std::string &name) {
    return "ipc://pellandra-" + name + "-" + std::to_string(pellandra::test::currentProcessId());
}

// Runs a host to its end and expects status 0 and a line of its output.
void expectHostSucceeds(const std::string &host, const std::vector<std::string> &arguments,
                        const std::string &output) {
    ChildProcess::Options options;
    // The suite runs with wine's messages off; those of its locks are on.
    options.environment["WINEDEBUG"] = "-all,err+sync";
    ChildProcess child(helperPath(host), arguments, options);
    // Only a watchdog: each step of the host waits for an event.
    const std::optional<int> status = child.wait(std::chrono::minutes(5));
    ASSERT_TRUE(status.has_value()) << "the host did not end:\n" << child.standardError();
    EXPECT_TRUE(exitedWith(*status, 0)) << "status " << *status << ":\n" << child.standardError();
    EXPECT_NE(child.standardOutput().find(output), std::string::npos) << child.standardOutput();
}

TEST(Win32AcceptCancel, CancelledAcceptsEndAndTheListenerAcceptsAgain) {
    expectHostSucceeds("win32_accept_cancel_host", {uniqueAddress("accept-cancel"), "4"},
                       "rounds 4");
}

// The host holds nng's completion threads while another server's pipe
// instance takes the closed listener's handle value and its client connects,
// then lets the completion run and passes a byte each way on that pipe.
TEST(Win32AcceptCancel, ClosedListenersCompletionLeavesAPipeThatTookItsHandleValue) {
    expectHostSucceeds("win32_stale_handle_host", {uniqueAddress("stale-handle")}, " reused");
}

} // namespace
