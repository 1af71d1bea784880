// The command's diagnoses, run as a person runs them: `pellandra doctor` on
// fixtures of the log's configuration, the secret and the lock folders, and
// `pellandra status` on a channel without a receiver, with a live one, with a
// killed one and with one that announces no receipts; their JSON read back.
// Also the command's input rules: empty channel names and numbers.
#include "PellandraIPC/Receipts.h"
#include "helpers/ReceiverProbe.h"
#include "support/JsonRead.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include "PellandraIPC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <vector>

using pellandra::test::ChildProcess;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::helperPath;
using pellandra::test::Json;
using pellandra::test::JsonArray;
using pellandra::test::parsed;
using pellandra::test::receiverWaits;
using pellandra::test::TemporaryDirectory;
using pellandra::test::writeFile;
using pellandra::test::writePrivateTestFile;

namespace {

namespace fs = std::filesystem;
using Outcome = pellandra::test::ToolOutcome;
using pellandra::test::commandEnvironment;
using pellandra::test::runTool;
using pellandra::test::toolPath;

// The findings of one topic with one severity, as texts.
std::vector<std::string> findings(const Json &doctor, const std::string &topic,
                                  const std::string &severity) {
    // Texts keep the report's order. The check for a fix runs on the matching findings alone, so a
    // problem under another topic is not looked at by this call.
    std::vector<std::string> texts;
    for (const Json &finding : doctor["findings"].array()) {
        if (finding["topic"].text() == topic && finding["severity"].text() == severity) {
            texts.push_back(finding["text"].text());
            // Every problem comes with its way out.
            EXPECT_TRUE(severity != "problem" || !finding["fix"].isNull())
                << finding["text"].text();
        }
    }
    return texts;
}

// A plain search for a part of a text, with upper and lower case told apart. An empty list gives
// false, so a finding that is missing altogether fails the caller's expectation too.
bool anyHolds(const std::vector<std::string> &texts, const std::string &part) {
    for (const std::string &text : texts) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Puts one text on each line, for the message of a failed expectation: it shows what was said when
// the text looked for was not.
std::string everything(const std::vector<std::string> &texts) {
    std::string all;
    for (const std::string &text : texts) {
        all += text + "\n";
    }
    return all;
}

// ---------------------------------------------------------------------------
// doctor
// ---------------------------------------------------------------------------

// A place of its own: the system directory (WINDIR) that holds the
// configuration file, a usable secret, and whatever a case puts there.
class Doctor : public ::testing::Test {
  protected:
    // Mode 0755 lets the other account of doctorAs enter and list the directory while writing
    // stays with the owner. The secret is written afresh for each test, so a case may remove it or
    // change its mode.
    void SetUp() override {
        fs::permissions(directory_.path(), fs::perms(0755));
        writePrivateTestFile(secretPath(), std::string(142, 'a') + "\n");
    }

    fs::path secretPath() const { return directory_ / "secret"; }
    // This is the second place searched, since options() makes the directory the system's one. The
    // tests compare places[1] with this path.
    fs::path iniPath() const { return directory_ / "ZOVPellandra.ini"; }

    ChildProcess::Options options() const { return commandEnvironment(directory_.path()); }

    // With JSON the output is meant for parsed(); without it, the outcome holds the lines a person
    // would read.
    Outcome doctor(bool json = true) const {
        return runTool(json ? std::vector<std::string>{"doctor", "--json"}
                            : std::vector<std::string>{"doctor"},
                       options());
    }

    // The doctor run as another account, started by the superuser.
    Outcome doctorAs(uid_t account) const {
        // The helper takes its own three arguments first and then the whole command to run. The
        // options are the same as in doctor(), so both kinds of run look at the same configuration
        // and secret path.
        ChildProcess child(helperPath("run_as"),
                           {std::to_string(account), std::to_string(account), "022",
                            toolPath.string(), "doctor", "--json"},
                           options());
        const std::optional<int> status = child.wait(std::chrono::seconds(60));
        // An expectation, not an assertion, because a fatal assertion of gtest needs a function
        // that returns void. A child that did not end is passed on as status -1.
        EXPECT_TRUE(status.has_value()) << "pellandra did not end";
        return {status.value_or(-1), child.standardOutput(), child.standardError()};
    }

    TemporaryDirectory directory_;
};

// The files of a folder and below, as names.
std::vector<std::string> filesUnder(const fs::path &folder) {
    // The names are relative to the folder and sorted, because the directory iterator promises no
    // order and two listings are compared as they stand. The comparison tells files made, removed
    // or renamed, not changed contents.
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Doctor, TellsEachFindingOfTheConfigurationWithItsFix) {
    const std::string logs = (directory_ / "logs").string();
    const std::string good = "[ZOVPellandra]\nLog File=" + logs + "/ipc.log\nLog Level=5\n";
    // One row stages a configuration and names the report expected for it. The exit status and the
    // log's being enabled are separate, as they do not follow from each other: without a file the
    // log is off and the status is 0, while with level 4 the log is on and the status is 1.
    struct Case {
        std::string name;
        std::optional<std::string> ini; // nothing: no configuration file
        // Serves twice: it decides whether the folder is made, and it is the folderExists expected
        // in the report when the log is enabled.
        bool makeLogFolder;
        int status;
        bool enabled;
        std::string byteOrderMark;
        std::string severity; // of the configuration or log finding looked for
        // A part of the finding's text, which is looked for among the findings of the severity
        // above.
        std::string says;
    };
    // Stands for a folder of the configuration file's name.
    const std::string folderInstead = "(a folder)";
    // Little-endian UTF-16 made by hand: the mark FF FE, then each byte followed by a zero byte,
    // so "[" becomes 5B 00. This is right for ASCII text, where a character is one byte. The zero
    // is appended as a character because a string literal would end at it.
    std::string utf16 = "\xFF\xFE";
    for (const char byte : good) {
        utf16 += byte;
        utf16 += '\0';
    }
    const std::vector<Case> cases = {
        {"no configuration file", std::nullopt, false, 0, false, "none", "info",
         "no ZOVPellandra.ini in any place searched"},
        {"logging on into a good folder", good, true, 0, true, "none", "ok",
         "exists and takes new files"},
        {"a UTF-8 byte order mark, which the reader skips", "\xEF\xBB\xBF" + good, true, 0, true,
         "utf-8", "info", "UTF-8 byte order mark, which the reader skips"},
        {"saved as UTF-16", utf16, true, 1, false, "utf-16", "problem", "saved as UTF-16"},
        {"a blank before the equals sign", "[ZOVPellandra]\nLog Level =5\n", true, 1, false, "none",
         "problem", "line 2: a blank before \"=\" makes it another key than 'Log Level'"},
        {"a folder in the configuration file's place", folderInstead, true, 1, false, "none",
         "problem", "cannot be read (a folder, or closed to you)"},
        {"the section and its keys", good, true, 0, true, "none", "ok",
         "the section [ZOVPellandra] holds Log File=" + logs + "/ipc.log and Log Level=5"},
        {"no section", "Log Level=5\n", true, 1, false, "none", "problem",
         "holds no [ZOVPellandra] section header"},
        {"no Log Level", "[ZOVPellandra]\nLog File=" + logs + "/ipc.log\n", true, 1, false, "none",
         "problem", "has no Log Level: the log is off"},
        {"a level below every line's",
         "[ZOVPellandra]\nLog File=" + logs + "/ipc.log\nLog Level=4\n", true, 1, true, "none",
         "problem", "with level 4 none is written"},
        {"a log folder that is missing", good, false, 1, true, "none", "problem",
         "the log's folder " + logs + " does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left behind. fs::remove takes away a file or an empty folder
        // and does nothing when there is neither, so it also undoes the row that puts a folder in
        // the file's place.
        fs::remove(iniPath());
        fs::remove_all(logs);
        // An optional without a value compares unequal to a string, so the row without a file
        // falls through both branches and nothing is dereferenced.
        if (c.ini == folderInstead) {
            fs::create_directory(iniPath());
        } else if (c.ini) {
            writeFile(iniPath(), *c.ini);
        }
        if (c.makeLogFolder) {
            fs::create_directory(logs);
        }
        // Taken after the staging and before the run, so that any difference found at the end of
        // the row is the doctor's doing.
        const std::vector<std::string> before = filesUnder(directory_.path());

        const Outcome outcome = doctor();
        EXPECT_TRUE(exitedWith(outcome.status, c.status)) << outcome.output;
        const Json json = parsed(outcome);
        EXPECT_EQ(json["usable"].flag(), c.status == 0);
        EXPECT_EQ(json["log"]["enabled"].flag(), c.enabled);
        const Json &configuration = json["configuration"];
        EXPECT_EQ(configuration["byteOrderMark"].text(), c.byteOrderMark);
        // The path is expected even for rows whose file cannot be used, such as the folder or the
        // UTF-16 text: the report names what was found there. It is null just for the row without
        // a file.
        if (c.ini) {
            EXPECT_EQ(configuration["read"].text(), iniPath().string());
        } else {
            EXPECT_TRUE(configuration["read"].isNull());
        }
        // The places in the start-up's order, the system directory's after
        // the program's.
        const JsonArray &places = configuration["places"].array();
        // Fatal, as the lines below index up to places[2].
        ASSERT_EQ(places.size(), 3u);
        EXPECT_EQ(places[0]["place"].text(), "program");
        EXPECT_EQ(places[1]["path"].text(), iniPath().string());
        EXPECT_EQ(places[1]["found"].flag(), c.ini.has_value());
        EXPECT_EQ(places[2]["path"].text(), (directory_ / "Temp" / "ZOVPellandra.ini").string());
        // Joins the findings of two topics, since a row does not tell under which of them its text
        // stands. The lambda is called on the spot, which lets the result be const.
        const std::vector<std::string> said = [&] {
            std::vector<std::string> all = findings(json, "configuration", c.severity);
            for (const std::string &text : findings(json, "log", c.severity)) {
                all.push_back(text);
            }
            return all;
        }();
        EXPECT_TRUE(anyHolds(said, c.says)) << everything(said);
        // With the log off there is no folder or file to compare. The configured name ends in
        // "ipc.log" but the reported one begins with "ipc_", so the start of the path is all that
        // is compared.
        if (c.enabled) {
            EXPECT_EQ(json["log"]["folder"].text(), logs);
            EXPECT_TRUE(json["log"]["file"].text().starts_with(logs + "/ipc_"));
            EXPECT_EQ(json["log"]["folderExists"].flag(), c.makeLogFolder);
        }
        // A diagnosis changes nothing: no log, no folder, no file.
        EXPECT_EQ(filesUnder(directory_.path()), before);
    }
}

TEST_F(Doctor, TellsLinesAndTheExitStatusWithoutJson) {
    // The blank before the equals sign is the staged fault, and the file names no log file either.
    // The number of problems is therefore left open below, and both the singular and the plural
    // ending are accepted.
    writeFile(iniPath(), "[ZOVPellandra]\nLog Level =5\n");
    const Outcome troubled = doctor(false);
    EXPECT_TRUE(exitedWith(troubled.status, 1));
    // Checks the build of a line: severity, topic, then the text with the file and the line
    // number. The fix follows on the same line after "; fix: ", as the next expectation shows.
    EXPECT_NE(troubled.output.find("pellandra: problem: configuration: " + iniPath().string() +
                                   " line 2: a blank before"),
              std::string::npos)
        << troubled.output;
    EXPECT_NE(troubled.output.find("; fix: write 'Log Level=' with nothing between"),
              std::string::npos)
        << troubled.output;
    EXPECT_TRUE(troubled.output.ends_with("pellandra: 2 problems found\n") ||
                troubled.output.ends_with("pellandra: 1 problem found\n"))
        << troubled.output;

    // Having no configuration is no problem, so removing the faulty file is enough to bring the
    // status from 1 to 0.
    fs::remove(iniPath());
    const Outcome fine = doctor(false);
    EXPECT_TRUE(exitedWith(fine.status, 0)) << fine.output;
    EXPECT_TRUE(fine.output.ends_with("pellandra: everything is usable\n")) << fine.output;
}

TEST_F(Doctor, TellsTheSecretAsSecretCheckDoes) {
    // The expected result is the library's own result code. The exit status, the usable flag and
    // the severity are all worked out from it below.
    struct Case {
        std::string name;
        std::optional<mode_t> mode; // nothing: no secret file
        int result;
    };
    const std::vector<Case> cases = {
        {"usable", 0600, PELLANDRA_RESULT_SUCCESS},
        {"missing", std::nullopt, PELLANDRA_RESULT_SECRET_MISSING},
        {"open to others", 0644, PELLANDRA_RESULT_SECRET_OPEN_TO_OTHERS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without a file. The row with no mode keeps it that way; the others write
        // the secret again and then set the mode by chmod, which the umask does not change, so
        // that the file has exactly 0600 or 0644.
        fs::remove(secretPath());
        if (c.mode) {
            writePrivateTestFile(secretPath(), std::string(142, 'a') + "\n");
            ASSERT_EQ(::chmod(secretPath().c_str(), *c.mode), 0);
        }
        const Outcome outcome = doctor();
        const bool usable = c.result == PELLANDRA_RESULT_SUCCESS;
        EXPECT_TRUE(exitedWith(outcome.status, usable ? 0 : 1)) << outcome.output;
        const Json json = parsed(outcome);
        EXPECT_EQ(json["secret"]["path"].text(), secretPath().string());
        EXPECT_EQ(json["secret"]["usable"].flag(), usable);
        EXPECT_EQ(json["secret"]["result"].number(), c.result);
        // The very line of `secret check`: its problem, then its way out.
        const Outcome check = runTool({"secret", "check"}, options());
        std::vector<Json> said;
        for (const Json &finding : json["findings"].array()) {
            if (finding["topic"].text() == "secret") {
                said.push_back(finding);
            }
        }
        // Exactly one finding speaks of the secret. The assertion is fatal because said[0] is read
        // next.
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0]["severity"].text(), usable ? "ok" : "problem");
        // The doctor gives the problem and its fix as two fields; joined by "; " they must equal
        // the other command's error line. A text "T" with a fix "F" is expected there as
        // "pellandra: T; F" and a line end.
        if (!usable) {
            EXPECT_EQ("pellandra: " + said[0]["text"].text() + "; " + said[0]["fix"].text() + "\n",
                      check.error);
        }
    }
}

// The look at the lock folders is the superuser's to stage: another account,
// whose folder is missing or taken by yet another.
TEST_F(Doctor, TellsTheLockFolderAsTheLocksJudgeIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "staging another account's lock folder (a squatted one, a missing one) "
                        "takes the superuser";
    }
    // An account that no other test uses at the same time, and that no
    // process runs as.
    const uid_t account = 60000 + static_cast<uid_t>(::getpid() % 5000);
    const fs::path folder = "/dev/shm/pellandra-locks-" + std::to_string(account);
    // The folder lies in /dev/shm, outside the fixture's directory, so one left by a run that
    // broke off would spoil the first case.
    fs::remove_all(folder);

    // Missing: fine until first use, and the doctor does not make it.
    {
        // Just the findings about locks are judged here. The exit status is left alone, since it
        // also depends on what this account finds of the other topics.
        const Outcome outcome = doctorAs(account);
        const Json json = parsed(outcome);
        const JsonArray &folders = json["lockFolders"].array();
        ASSERT_FALSE(folders.empty()) << outcome.output;
        EXPECT_EQ(folders[0]["path"].text(), folder.string());
        EXPECT_EQ(folders[0]["state"].text(), "missing");
        EXPECT_TRUE(findings(json, "locks", "problem").empty());
        EXPECT_FALSE(fs::exists(folder)) << "the doctor made the lock folder";
    }
    // Squatted: another account's folder of that name.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    {
        const Outcome outcome = doctorAs(account);
        EXPECT_TRUE(exitedWith(outcome.status, 1)) << outcome.output;
        const Json json = parsed(outcome);
        const JsonArray &folders = json["lockFolders"].array();
        ASSERT_FALSE(folders.empty());
        EXPECT_EQ(folders[0]["state"].text(), "refused");
        EXPECT_EQ(folders[0]["refusal"].text(), "is owned by uid 65534");
        EXPECT_TRUE(anyHolds(findings(json, "locks", "problem"), "no lock can be had"));
    }
    // Its own but open to others.
    ASSERT_EQ(::chown(folder.c_str(), account, account), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    {
        const Json json = parsed(doctorAs(account));
        EXPECT_EQ(json["lockFolders"].array().at(0)["refusal"].text(), "has mode 0755, not 0700");
    }
    // Its own, mode 0700.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    {
        const Json json = parsed(doctorAs(account));
        EXPECT_EQ(json["lockFolders"].array().at(0)["state"].text(), "usable");
    }
    // The doctor must not have repaired or changed the folder's mode. The mask drops the file type
    // and keeps the permission bits, the special ones included: 040700 for a folder becomes 0700.
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    fs::remove_all(folder);
}

TEST_F(Doctor, TellsALogFolderThatTakesNoNewFiles) {
    const fs::path logs = directory_ / "logs";
    fs::create_directory(logs);
    writeFile(iniPath(), "[ZOVPellandra]\nLog File=" + logs.string() + "/ipc.log\nLog Level=5\n");
    // Another account must be able to read the configuration, or the doctor would not get as far
    // as judging the log's folder.
    fs::permissions(iniPath(), fs::perms(0644));
    Outcome outcome;
    if (::geteuid() == 0) {
        // The superuser may write anywhere: another account may not write
        // the superuser's folder.
        fs::permissions(logs, fs::perms(0755));
        // The account neither owns the folder nor is root, so mode 0755 lets it see the folder but
        // not write there. The number is worked out as in the lock folder's test.
        outcome = doctorAs(60000 + static_cast<uid_t>(::getpid() % 5000));
    } else {
        // An ordinary user owns the folder, so its own write permission has to go: 0555 still lets
        // it be entered and listed.
        fs::permissions(logs, fs::perms(0555));
        outcome = doctor();
    }
    EXPECT_TRUE(exitedWith(outcome.status, 1)) << outcome.output;
    const Json json = parsed(outcome);
    // The folder must be told as present and yet not writable, which keeps this finding apart from
    // that of a missing folder.
    EXPECT_TRUE(json["log"]["folderExists"].flag());
    EXPECT_FALSE(json["log"]["folderWritable"].flag());
    EXPECT_TRUE(anyHolds(findings(json, "log", "problem"), "does not let you make files in it"))
        << outcome.output;
    fs::permissions(logs, fs::perms(0755));
}

// ---------------------------------------------------------------------------
// status
// ---------------------------------------------------------------------------

class Status : public ::testing::Test {
  protected:
    // Makes the secret through the command itself, in the environment that the receivers, senders
    // and looks of a test share. The assertion is fatal, and gtest does not run a test's body
    // after a fatal failure in SetUp.
    void SetUp() override {
        const Outcome made = runTool({"secret", "generate"}, options());
        ASSERT_TRUE(exitedWith(made.status, 0)) << made.error;
    }

    ChildProcess::Options options() const { return commandEnvironment(directory_.path()); }

    static std::string channel(const std::string &name) {
        return pellandra::test::uniqueChannel("status-" + name);
    }

    Outcome status(const std::string &target, bool json = true) const {
        return runTool(json ? std::vector<std::string>{"status", target, "--json"}
                            : std::vector<std::string>{"status", target},
                       options());
    }

    // The caller owns the process object and has to keep it while the receiver is needed. The
    // receiver may not be waiting yet on return, so the tests poll receiverWaits before they look.
    std::unique_ptr<ChildProcess> startReceiver(const std::string &target) const {
        return std::make_unique<ChildProcess>(toolPath, std::vector<std::string>{"receive", target},
                                              options());
    }

    TemporaryDirectory directory_;
};

TEST_F(Status, NoReceiver) {
    const std::string target = channel("none");
    const Outcome outcome = status(target);
    EXPECT_TRUE(exitedWith(outcome.status, 1));
    const Json json = parsed(outcome);
    EXPECT_EQ(json["channel"].text(), target);
    EXPECT_FALSE(json["receiverHoldsChannel"].flag());
    EXPECT_FALSE(json["receiverWaiting"].flag());
    // The endpoint's path is told even when nothing is there; it is the channel's name put between
    // "/tmp/" and ".ipc".
    EXPECT_EQ(json["endpoint"]["path"].text(), "/tmp/" + target + ".ipc");
    EXPECT_FALSE(json["endpoint"]["present"].flag());
    EXPECT_FALSE(json["endpoint"]["listening"].flag());
    EXPECT_FALSE(json["announcesReceipts"].flag());
    // Null, not 0, says that no process is known.
    EXPECT_TRUE(json["receiverProcessId"].isNull());
    EXPECT_FALSE(json["reachable"].flag());

    const Outcome lines = status(target, false);
    EXPECT_TRUE(exitedWith(lines.status, 1));
    EXPECT_TRUE(
        lines.output.starts_with("pellandra: no receiver holds the channel on " + target + "\n"))
        << lines.output;
}

TEST_F(Status, LiveReceiverIsToldAndLeftUndisturbed) {
    const std::string target = channel("live");
    auto receiver = startReceiver(target);
    // An early exit ends the wait as well, so that the next line can show the receiver's own error
    // text.
    ASSERT_TRUE(eventually([&] { return receiverWaits(target) || !receiver->running(); }));
    ASSERT_TRUE(receiver->running()) << receiver->standardError();

    // Looks three times because a single look would not show its own effect: one that took away
    // the receiver's waiting state, its socket or its announcement would be noticed by the next.
    for (int look = 0; look < 3; ++look) {
        const Outcome outcome = status(target);
        EXPECT_TRUE(exitedWith(outcome.status, 0)) << outcome.output;
        const Json json = parsed(outcome);
        EXPECT_TRUE(json["receiverHoldsChannel"].flag());
        EXPECT_TRUE(json["receiverWaiting"].flag());
        EXPECT_TRUE(json["lockProblem"].isNull());
        EXPECT_TRUE(json["endpoint"]["present"].flag());
        EXPECT_TRUE(json["endpoint"]["isEndpoint"].flag());
        // The receiver is a child of this test and runs under the same user, so the socket belongs
        // to the test's effective user.
        EXPECT_EQ(json["endpoint"]["ownerId"].number(), ::geteuid());
        EXPECT_TRUE(json["endpoint"]["listening"].flag());
        EXPECT_TRUE(json["announcesReceipts"].flag());
        EXPECT_EQ(json["receiverProcessId"].number(), receiver->pid());
        EXPECT_TRUE(json["receiverProcessRuns"].flag());
        EXPECT_TRUE(json["reachable"].flag());
    }
    const Outcome lines = status(target, false);
    EXPECT_NE(
        lines.output.find("a receiver holds the channel on " + target + " and waits for a message"),
        std::string::npos)
        << lines.output;
    EXPECT_NE(lines.output.find("its process is " + std::to_string(receiver->pid())),
              std::string::npos)
        << lines.output;

    // The looks left the receiver as it was: it acts on the next message.
    ASSERT_TRUE(eventually([&] { return receiverWaits(target); }));
    const Outcome sleep = runTool({"send", "--to", target, "--sleep"}, options());
    EXPECT_TRUE(exitedWith(sleep.status, 0)) << sleep.error;
    // The sender's line tells that the receiver acted on the message, and the receiver's exit with
    // 0 confirms it from the other side.
    EXPECT_TRUE(sleep.output.starts_with("pellandra: acted on: ")) << sleep.output;
    const std::optional<int> ended = receiver->wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(exitedWith(*ended, 0));
    // The looks must not have made the receiver complain either, which an exit status of 0 alone
    // would not show.
    EXPECT_EQ(receiver->standardError(), "");
}

TEST_F(Status, KilledReceiverLeavesAStaleSocketAndNoHolder) {
    const std::string target = channel("killed");
    auto receiver = startReceiver(target);
    ASSERT_TRUE(eventually([&] { return receiverWaits(target) || !receiver->running(); }));
    ASSERT_TRUE(receiver->running()) << receiver->standardError();
    // Any process of this user that exits may sweep a board that no handle
    // holds; held here, the ended receiver's announcement stays for both looks.
    std::string reason;
    // Has to be opened while the receiver still runs. The handle lives to the end of the test and
    // so covers the look in JSON and the look in lines.
    const std::optional<pellandra::ReceiptBoard> held =
        pellandra::ReceiptBoard::open(target.c_str(), reason);
    ASSERT_TRUE(held.has_value()) << reason;
    // Kept as a plain number, because it is compared with the report after the process has been
    // waited for.
    const int pid = receiver->pid();
    // SIGKILL cannot be caught, so the receiver gets no chance to remove its socket or its
    // announcement. That is the state this test is about.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Waiting also reaps the child. Until then a killed process remains as a zombie whose number
    // still exists, and the look could take it for running.
    ASSERT_TRUE(receiver->wait().has_value());

    const Outcome outcome = status(target);
    EXPECT_TRUE(exitedWith(outcome.status, 1));
    const Json json = parsed(outcome);
    EXPECT_FALSE(json["receiverHoldsChannel"].flag());
    EXPECT_FALSE(json["receiverWaiting"].flag());
    // The socket's file outlives the process that made it, so it is present and of the right kind
    // while nobody listens at it. A mere check for the file would not tell a dead receiver from a
    // live one.
    EXPECT_TRUE(json["endpoint"]["present"].flag());
    EXPECT_TRUE(json["endpoint"]["isEndpoint"].flag());
    EXPECT_FALSE(json["endpoint"]["listening"].flag());
    // Its announcement is left on the board, of a process that has ended.
    EXPECT_FALSE(json["announcesReceipts"].flag());
    // The number still comes from the announcement left behind; receiverProcessRuns is what tells
    // that it no longer counts.
    EXPECT_EQ(json["receiverProcessId"].number(), pid);
    EXPECT_FALSE(json["receiverProcessRuns"].flag());
    const Outcome lines = status(target, false);
    EXPECT_NE(lines.output.find("nobody listens"), std::string::npos) << lines.output;
    EXPECT_NE(lines.output.find("which has ended"), std::string::npos) << lines.output;
    // The killed receiver cannot remove its socket, which lies in /tmp and not in the fixture's
    // directory.
    fs::remove("/tmp/" + target + ".ipc");
}

// A receiver of a build without receipts: its locks held and a plain
// listener at the endpoint, and nothing on the board.
TEST_F(Status, ReceiverThatAnnouncesNoReceipts) {
    const std::string target = channel("quiet");
    // Two helpers play one receiver. This one holds the locks, which stand for holding the channel
    // and waiting; the other listens at the endpoint. Neither puts anything on the board.
    ChildProcess locks(helperPath("exchange_host"), {"hold", target, "exist+ready"}, options());
    // The address must name the very path that the command works out for this channel, or the look
    // would find no endpoint.
    ChildProcess listener(helperPath("listener_check_host"),
                          {"listen", "ipc:///tmp/" + target + ".ipc"}, options());
    // Both helpers write their line once they are set up, so the look begins after the locks are
    // held and the listener is there.
    ASSERT_TRUE(eventually([&] {
        return locks.standardOutput() == "held\n" && listener.standardOutput() == "listening\n";
    })) << locks.standardOutput()
        << listener.standardOutput();

    const Outcome outcome = status(target);
    // Exit status 0 without any announcement: a receiver that holds the channel, waits and listens
    // is enough, and receipts are not required.
    EXPECT_TRUE(exitedWith(outcome.status, 0)) << outcome.output;
    const Json json = parsed(outcome);
    EXPECT_TRUE(json["receiverHoldsChannel"].flag());
    EXPECT_TRUE(json["receiverWaiting"].flag());
    EXPECT_TRUE(json["endpoint"]["listening"].flag());
    EXPECT_FALSE(json["announcesReceipts"].flag());
    EXPECT_TRUE(json["receiverProcessId"].isNull());
    // Null and not false: with no process number announced, there is no process to ask about. The
    // killed receiver's test expects false in this place.
    EXPECT_TRUE(json["receiverProcessRuns"].isNull());
    const Outcome lines = status(target, false);
    EXPECT_NE(lines.output.find("no receiver announces receipts (an older build"),
              std::string::npos)
        << lines.output;
    ::kill(locks.pid(), SIGKILL);
    ::kill(listener.pid(), SIGKILL);
    // Reaps both children after the kill, and then the socket's file is removed, as the killed
    // listener could not do it.
    locks.wait();
    listener.wait();
    fs::remove("/tmp/" + target + ".ipc");
}

// ---------------------------------------------------------------------------
// Input: channel names and numbers
// ---------------------------------------------------------------------------

TEST(CommandInput, EmptyAndBadChannelsAndNonDecimalNumbersAreUsageErrors) {
    // Names that are empty or hold a slash or a backslash are refused, then numbers in other than
    // plain decimal form. Many of these, such as "0x10", " 5", "+5", "1e3", "inf" and "nan", are
    // ones that the C library's strtod would take. "1.5" is refused for --wait-gone, although
    // --timeout takes a fraction.
    const std::vector<std::vector<std::string>> refused = {
        {"send", "--to", "", "--sleep"},
        {"receive", ""},
        {"status", ""},
        {"send", "--to", "a/b", "--sleep"},
        {"receive", "a/b"},
        {"receive", "a\\b"},
        {"status", "a/b"},
        {"receive", "--timeout", "0x10", "ch"},
        {"receive", "--timeout", " 5", "ch"},
        {"receive", "--timeout", "5 ", "ch"},
        {"receive", "--timeout", "+5", "ch"},
        {"receive", "--timeout", "-5", "ch"},
        {"receive", "--timeout", "1e3", "ch"},
        {"receive", "--timeout", "5.", "ch"},
        {"receive", "--timeout", ".5", "ch"},
        {"receive", "--timeout", "0", "ch"},
        {"receive", "--timeout", "inf", "ch"},
        {"receive", "--timeout", "nan", "ch"},
        {"receive", "--timeout", "", "ch"},
        {"send", "--to", "ch", "--suicide", "--wait-gone", "0x10"},
        {"send", "--to", "ch", "--suicide", "--wait-gone", " 5"},
        {"send", "--to", "ch", "--suicide", "--wait-gone", "5 "},
        {"send", "--to", "ch", "--suicide", "--wait-gone", "+5"},
        {"send", "--to", "ch", "--suicide", "--wait-gone", "1e3"},
        {"send", "--to", "ch", "--suicide", "--wait-gone", "1.5"},
    };
    for (const std::vector<std::string> &arguments : refused) {
        // Each argument is quoted in the trace, so that an empty one or a blank at either end can
        // be seen when a row fails.
        std::string commandLine = "pellandra";
        for (const std::string &argument : arguments) {
            commandLine += " '" + argument + "'";
        }
        SCOPED_TRACE(commandLine);
        // The options are the defaults, with no secret prepared for the run: bad input has to be
        // told as a usage error, with status 2, and not as some later failure.
        const Outcome outcome = runTool(arguments, {});
        EXPECT_TRUE(exitedWith(outcome.status, 2)) << outcome.status << outcome.error;
        EXPECT_TRUE(outcome.error.starts_with("pellandra: ")) << outcome.error;
        // The complaint belongs on the error stream; a script that reads the output gets nothing
        // from a refused command.
        EXPECT_EQ(outcome.output, "");
    }
}

// A decimal time-out is taken: the receiver runs until it, and ends with 3.
TEST(CommandInput, DecimalTimeOutsAreTaken) {
    for (const std::string seconds : {"0.2", "1"}) {
        SCOPED_TRACE(seconds);
        // Each round has its own directory and secret, so nothing carries over from the round
        // before.
        TemporaryDirectory directory;
        const ChildProcess::Options options = commandEnvironment(directory.path());
        ASSERT_TRUE(exitedWith(runTool({"secret", "generate"}, options).status, 0));
        // Nobody sends to this channel, so the time-out is what ends the receiver. The channel's
        // name uses a letter for each round and not the number itself.
        const Outcome outcome =
            runTool({"receive", "--timeout", seconds,
                     pellandra::test::uniqueChannel(seconds == "1" ? "input-a" : "input-b")},
                    options);
        EXPECT_TRUE(exitedWith(outcome.status, 3)) << outcome.error;
    }
}

} // namespace
