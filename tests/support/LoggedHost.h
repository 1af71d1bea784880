// A host process with a log configuration of its own and its log file read
// back, and the envelope secret that every process of a test shares.
#pragma once

#include "PellandraIPC.h"
#include "support/HostFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <vector>

namespace pellandra::test {

inline std::string octalText(unsigned value) {
    char text[16] = {};
    std::snprintf(text, sizeof text, "%#o", value);
    return text;
}

// One secret file (mode 0600) for every process of a test. The test process
// names it in PELLANDRA_SECRET_FILE too, so the host helpers stamp with it.
class SharedSecret {
  public:
    SharedSecret() : hex_(randomSecretHex()) {
        path_ = directory_ / "private" / "envelope-secret";
        writePrivateTestFile(path_, hex_);
        setEnvironmentVariable("PELLANDRA_SECRET_FILE", path_.string().c_str());
    }
    const std::filesystem::path &path() const { return path_; }
    const std::string &hex() const { return hex_; }

    static const SharedSecret &instance() {
        static SharedSecret secret;
        return secret;
    }

  private:
    TemporaryDirectory directory_;
    std::string hex_;
    std::filesystem::path path_;
};

// A helper process whose log goes to LOGDIR/ipc_YYYYMMDD.log, with logging on
// at level 5. LOGDIR is the host's folder unless a subfolder is named.
class LoggedHost {
  public:
#ifndef _WIN32
    // Another account to run the host as (the test must be root): the host's
    // folder and a copy of the secret become that account's.
    struct Account {
        uid_t uid;
        gid_t gid;
        mode_t umask = 022;
        std::string secretHex; // empty: the test's shared secret
    };
#endif

    struct Options {
        std::string helper = "exchange_host";
        // Another program to run instead of the helper (e.g. an earlier
        // build's command); on Windows its PellandraIPC.dll, if one stands
        // beside it, goes with it.
        std::filesystem::path program;
        std::string logSubdirectory; // empty: the host's folder itself
#ifndef _WIN32
        std::optional<Account> account;
#endif
        ChildProcess::Options process;
    };

    explicit LoggedHost(std::vector<std::string> arguments)
        : LoggedHost(std::move(arguments), Options{}) {}

    LoggedHost(std::vector<std::string> arguments, Options options) {
        logDirectory_ = options.logSubdirectory.empty() ? directory_.path()
                                                        : directory_ / options.logSubdirectory;
        std::filesystem::create_directories(logDirectory_);
        writeLogConfiguration(directory_.path(), logDirectory_);
        options.process.environment.emplace("WINDIR", directory_.path().string());
        std::filesystem::path secret = SharedSecret::instance().path();
        std::filesystem::path program =
            options.program.empty() ? helperPath(options.helper) : options.program;
#ifdef _WIN32
        // The Windows directory is the system's, whatever the environment
        // says: the configuration is found next to a copy of the program.
        // A host of the DLL finds it in its own folder.
        const std::filesystem::path copy = directory_.path() / program.filename();
        std::filesystem::copy_file(program, copy);
        const std::filesystem::path library = program.parent_path() / "PellandraIPC.dll";
        if (std::filesystem::exists(library)) {
            std::filesystem::copy_file(library, directory_.path() / library.filename());
        }
        program = copy;
#else
        if (options.account) {
            // A copy of the program, which the account may run from here
            // whatever the permissions of the build folder.
            const std::filesystem::path copy = directory_ / program.filename();
            std::filesystem::copy_file(program, copy);
            ::chmod(copy.c_str(), 0755);
            program = copy;
            // The secret must be a private file of the account that reads it.
            secret = directory_ / "envelope-secret";
            writeFile(secret, options.account->secretHex.empty() ? SharedSecret::instance().hex()
                                                                 : options.account->secretHex);
            ::chmod(secret.c_str(), 0600);
            for (const auto &entry :
                 std::filesystem::recursive_directory_iterator(directory_.path())) {
                EXPECT_EQ(
                    ::lchown(entry.path().c_str(), options.account->uid, options.account->gid), 0)
                    << entry.path();
            }
            EXPECT_EQ(
                ::chown(directory_.path().c_str(), options.account->uid, options.account->gid), 0)
                << directory_.path();
            arguments.insert(arguments.begin(),
                             {std::to_string(options.account->uid),
                              std::to_string(options.account->gid),
                              octalText(options.account->umask), program.string()});
            program = helperPath("run_as");
        }
#endif
        options.process.environment.emplace("PELLANDRA_SECRET_FILE", secret.string());
        process_ = std::make_unique<ChildProcess>(program, arguments, options.process);
    }

    ChildProcess &process() {
        return *process_;
    }
    const std::filesystem::path &logDirectory() const {
        return logDirectory_;
    }

    // The physical lines of the log files, each with its CR LF if it has one.
    std::vector<std::string> rawLogLines() const {
        return test::rawLogLines(logDirectory_);
    }

    // The texts that reached the log, from the module tag on, without CR LF.
    std::vector<std::string> logLines() const {
        return test::logLines(logDirectory_);
    }

    std::size_t countLogged(const std::string &text) const {
        return test::countLogged(logDirectory_, text);
    }
    bool logged(const std::string &text) const {
        return countLogged(text) > 0;
    }

    // Waits until the receiver has bound its endpoint and owns the exist lock.
    bool waitUntilReceiving(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return eventually([&] { return logged("Enable receiver get exist mutex lock"); }, timeout);
    }

    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto status = process_->wait(timeout);
        return status ? *status : -1;
    }

  private:
    TemporaryDirectory directory_;
    std::filesystem::path logDirectory_;
    std::unique_ptr<ChildProcess> process_;
};

// The messages that reached a receiver, by their tags: those it acted on, and
// those it refused as stale. A host stamps its message before the call, so on
// a loaded machine a message that waits long for the sender lock arrives
// outside the freshness window: refused, but not lost. A digest failure would
// be a fault, and is never counted.
inline std::multiset<std::string> arrivedMessages(const LoggedHost &receiving,
                                                  const std::string &channel) {
    std::multiset<std::string> messages;
    const std::string prefix = "[PellandraIPC][Normal] [" + channel + "] Receive message: ";
    const std::string refusedPrefix = "[PellandraIPC][Warning] [" + channel + "] Message: ";
    static const std::regex messageField(R"re("Message":"([^"]*)")re");
    for (const auto &line : receiving.logLines()) {
        std::smatch match;
        if (line.rfind(prefix, 0) == 0) {
            messages.insert(line.substr(prefix.size()));
        } else if (line.rfind(refusedPrefix, 0) == 0 &&
                   std::regex_search(line, match, messageField)) {
            messages.insert(match[1]);
        }
    }
    EXPECT_FALSE(receiving.logged("PellandraMessage verify state: Fail"));
    EXPECT_EQ(receiving.countLogged("[" + channel + "] Verify PellandraMessage fail"),
              receiving.countLogged("PellandraMessage verify fail: Replay attack"));
    return messages;
}

} // namespace pellandra::test
