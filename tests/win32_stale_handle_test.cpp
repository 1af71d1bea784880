// nng's ipc stream listener on Windows, closed while an accept waits: the
// completion of that wait, which runs after the close, once disconnected the
// listener's pipe handle again although the close had closed it. Windows
// hands a freed handle value out again, so the disconnect could cut off the
// client of another pipe instance of the process. The host holds nng's
// completion threads while another server's instance takes the freed value
// and its client connects, then lets the completion run and checks that
// client.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using pellandra::test::ChildProcess;
using pellandra::test::exitedWith;
using pellandra::test::helperPath;

TEST(Win32StaleHandle, ClosedListenersCompletionLeavesAPipeThatTookItsHandleValue) {
    const std::string address =
        "ipc://pellandra-stale-handle-" + std::to_string(pellandra::test::currentProcessId());
    ChildProcess host(helperPath("win32_stale_handle_host"), {address});
    // Only a watchdog: each step of the host waits for an event.
    const std::optional<int> status = host.wait(std::chrono::minutes(5));
    ASSERT_TRUE(status.has_value()) << "the host did not end:\n" << host.standardError();
    EXPECT_TRUE(exitedWith(*status, 0)) << "status " << *status << ":\n" << host.standardError();
    EXPECT_NE(host.standardOutput().find(" reused"), std::string::npos) << host.standardOutput();
}

} // namespace
