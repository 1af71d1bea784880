// How the driver runs the processes of a row: a private workspace, copies of
// this program in their roles (on the test support's child processes), the
// socket files of the channels, and waits that an interruption ends.
#pragma once

#include "support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellandra::bench {

// Set by SIGINT and SIGTERM (onInterrupt): the driver stops at its next wait,
// and its destructors end the children and remove the workspace.
extern volatile std::sig_atomic_t interrupted;
void onInterrupt(int);

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Throws Interrupted once the driver was interrupted.
void stopIfInterrupted();

// Sleeps in short steps so that an interruption is seen soon.
void sleepFor(std::chrono::milliseconds duration);

// Polls the condition until it holds or the time-out runs out; an
// interruption ends the wait.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout);

// A private folder for one run: the secret, the log configurations, the
// result files. Removed at the end.
class Workspace {
  public:
    Workspace();

    const std::filesystem::path &secret() const { return secret_; }
    // A folder without a log configuration: logging stays off.
    const std::filesystem::path &quietDirectory() const { return quietDirectory_; }

    std::filesystem::path newFile(const std::string &stem);
    // A folder of its own, not made yet.
    std::filesystem::path newFolderPath(const std::string &stem);
    // A folder with a configuration that logs everything into it.
    std::filesystem::path newLogDirectory();

  private:
    test::TemporaryDirectory root_;
    std::filesystem::path secret_;
    std::filesystem::path quietDirectory_;
    int serial_ = 0;
};

// A copy of this program in one role, with the Windows directory (and so the
// log configuration) and the secret it is given. The driver's own setting of
// PELLANDRA_IGNORE_RECEIPTS never reaches it: only a peer started with
// `ignoreReceipts` has the variable, set to 1.
class Peer {
  public:
    Peer(const std::vector<std::string> &arguments, const std::filesystem::path &windowsDirectory,
         const std::filesystem::path &secret, bool ignoreReceipts = false);

    int pid() const { return process_.pid(); }
    void signal(int number) { process_.kill(number); }

    // The wait status, or nothing when the process was still running at the
    // deadline (it is killed then). What the process wrote on its standard
    // error is passed on to ours.
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    test::ChildProcess process_;
    bool errorsPassedOn_ = false;
};

// The socket file of a channel.
std::filesystem::path endpointFile(const std::string &channel);

// The socket file of a channel of this run: none before, none after, also
// when the run is interrupted.
class EndpointFile {
  public:
    explicit EndpointFile(const std::string &channel);
    ~EndpointFile();
    EndpointFile(const EndpointFile &) = delete;
    EndpointFile &operator=(const EndpointFile &) = delete;

    bool exists() const;

  private:
    void remove();
    std::filesystem::path path_;
};

} // namespace pellandra::bench
