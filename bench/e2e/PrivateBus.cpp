/*
 * Writes a bus configuration into a folder, starts dbus-daemon on it and waits for its socket. A
 * missing program or a daemon that does not come up is told as text in problem_, and running() is
 * no more than that text being empty.
 */
#include "PrivateBus.h"

#include "Commands.h"
#include "Runner.h"

#include <csignal>
#include <fstream>

namespace pellandra::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A session bus on one socket, every name and call allowed (only this user can
// reach the socket's folder), no service folders: nothing is activated.
std::string configuration(const fs::path &socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socket.string() +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

PrivateBus::PrivateBus(const fs::path &folder) {
    const std::optional<fs::path> program = findProgram("dbus-daemon");
    if (!program) {
        problem_ = "dbus-daemon is not installed (Debian package dbus-daemon)";
        return;
    }
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path socket = folder / "bus";
    const fs::path configFile = folder / "bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(configFile) << configuration(socket);
    address_ = "unix:path=" + socket.string();
    // With --nofork the daemon stays the direct child, so that running(), pid() and the SIGTERM at
    // the end concern the bus itself.
    daemon_ = std::make_unique<test::ChildProcess>(
        *program, std::vector<std::string>{"--config-file=" + configFile.string(), "--nofork",
                                           "--nopidfile", "--nosyslog"});
    // The wait also ends when the daemon exits, which saves the 10 s; the second test then tells
    // an exit from a socket that appeared.
    if (!waitFor([&] { return fs::exists(socket) || !daemon_->running(); }, 10s) ||
        !daemon_->running()) {
        problem_ = "dbus-daemon did not come up: " + daemon_->standardError();
    }
}

PrivateBus::~PrivateBus() {
    if (daemon_) {
        daemon_->kill(SIGTERM);
        daemon_->wait(5s); // then the child's owner kills it for good
    }
}

} // namespace pellandra::bench
