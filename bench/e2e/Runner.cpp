/*
 * Runs the processes of a row and ties everything to one interrupt flag. A Workspace makes the
 * secret and hands out numbered paths, and a Peer starts this same program again with a log folder
 * and the secret in its environment. The waits look at the flag between short steps and throw
 * Interrupted, so that the stack unwinds and the destructors clean up. An EndpointFile clears a
 * channel's socket file on both sides of its use.
 */
#include "Runner.h"

#include "Protocol.h"
#include "support/HostFiles.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>

namespace pellandra::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

void stopIfInterrupted() {
    if (interrupted != 0) {
        throw Interrupted();
    }
}

void sleepFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        stopIfInterrupted();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), 20ms));
    }
}

// The flag is looked at inside the condition, so the exception leaves the polling loop of the test
// support at once instead of after the time-out.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    return test::eventually(
        [&] {
            stopIfInterrupted();
            return condition();
        },
        timeout);
}

// root_ is declared before the two paths built from it, and members are initialised in the order
// of their declaration, so the folder is known here.
Workspace::Workspace() : secret_(root_ / "secret"), quietDirectory_(root_ / "log-off") {
    test::writeFile(secret_, test::randomSecretHex());
    fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(quietDirectory_);
}

fs::path Workspace::newFile(const std::string &stem) {
    return root_ / (stem + "-" + std::to_string(++serial_) + ".txt");
}

fs::path Workspace::newFolderPath(const std::string &stem) {
    return root_ / (stem + "-" + std::to_string(++serial_));
}

fs::path Workspace::newLogDirectory() {
    const fs::path directory = root_ / ("log-" + std::to_string(++serial_));
    fs::create_directory(directory);
    test::writeLogConfiguration(directory, directory);
    return directory;
}

namespace {
const fs::path &thisProgram() {
    static const fs::path self = fs::read_symlink("/proc/self/exe");
    return self;
}

test::ChildProcess::Options peerOptions(const fs::path &windowsDirectory, const fs::path &secret,
                                        bool ignoreReceipts) {
    std::map<std::string, std::string> environment{{"WINDIR", windowsDirectory.string()},
                                                   {"PELLANDRA_SECRET_FILE", secret.string()}};
    if (ignoreReceipts) {
        environment.emplace(ignoreReceiptsVariable, std::string(1, '1'));
    }
    return test::ChildProcess::Options{
        .environment = std::move(environment),
        .unsetEnvironment = {ignoreReceiptsVariable},
        .workingDirectory = std::nullopt,
    };
}
} // namespace

Peer::Peer(const std::vector<std::string> &arguments, const fs::path &windowsDirectory,
           const fs::path &secret, bool ignoreReceipts)
    : process_(thisProgram(), arguments, peerOptions(windowsDirectory, secret, ignoreReceipts)) {}

std::optional<int> Peer::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<int> status;
    // Waits 20 ms at a time, since one long wait would not notice the flag.
    while (!(status = process_.wait(20ms))) {
        if (interrupted != 0 || std::chrono::steady_clock::now() >= deadline) {
            process_.kill(SIGKILL);
            // The killed child is waited for before stopIfInterrupted may throw.
            process_.wait(10s);
            stopIfInterrupted();
            return std::nullopt;
        }
    }
    // A later call finds the status again but must not print the same errors twice.
    if (!errorsPassedOn_) {
        errorsPassedOn_ = true;
        std::fputs(process_.standardError().c_str(), stderr);
    }
    return status;
}

fs::path endpointFile(const std::string &channel) {
    return fs::path("/tmp") / (channel + ".ipc");
}

EndpointFile::EndpointFile(const std::string &channel) : path_(endpointFile(channel)) {
    remove();
}

EndpointFile::~EndpointFile() {
    remove();
}

bool EndpointFile::exists() const {
    return fs::exists(path_);
}

void EndpointFile::remove() {
    // The destructor runs this too, so a failure goes into the error code and nothing is thrown.
    std::error_code ignored;
    fs::remove(path_, ignored);
}

} // namespace pellandra::bench
