// The pellandra command, run as a separate program the way people and scripts
// run it: its exit statuses, the secret files it writes, and whole exchanges
// between a receiving and a sending command.
#include "helpers/ReceiverProbe.h"
#include "support/LockHolder.h"
#include "support/SecretText.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include "Message/Digest.h"

#include "PellandraIPC.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using pellandra::test::ChildProcess;
using pellandra::test::exitedWith;
using pellandra::test::helperPath;
using pellandra::test::readFile;
using pellandra::test::receiverWaits;
using pellandra::test::splitLines;
using pellandra::test::TemporaryDirectory;
using pellandra::test::writeFile;

namespace {

namespace fs = std::filesystem;

using Outcome = pellandra::test::ToolOutcome;
using pellandra::test::expectSecretText;
using pellandra::test::generateSecret;
using pellandra::test::runTool;
using pellandra::test::toolPath;
using pellandra::test::withoutCarriageReturns;

// Uses lstat, so a symbolic link would give its own mode and not that of its target. The mask
// 07777 keeps the set-user, set-group and sticky bits beside the nine permission bits, so a
// comparison with 0600 fails on a stray special bit too. When lstat fails, the failure is recorded
// and the zeroed struct makes the result 0.
mode_t permissionsOf(const fs::path &path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// Command lines
// ---------------------------------------------------------------------------

// The command line as a shell would show it, for the trace of a case.
std::string commandLineOf(const std::vector<std::string> &arguments) {
    // The arguments are joined with single spaces and are not quoted, so {"send", "--to"} reads
    // "pellandra send --to" and an argument with a space in it looks like two. The text is good
    // for a trace, not for running again.
    std::string commandLine = "pellandra";
    for (const auto &argument : arguments) {
        commandLine += " " + argument;
    }
    return commandLine;
}

// Usage errors end with status 2, which sets them apart from the status 1 of a well-formed command
// that fails at its work. Each case gets a fresh empty folder, and that folder must still be empty
// afterwards.
TEST(CommandLine, MalformedCommandLinesAreUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
    };
    // The first entry is an empty argument list: the command started with nothing after its name.
    // The others each break one rule, such as an option without its value, two instructions at
    // once, or one operand too many.
    const std::vector<Case> cases = {
        {{}},
        {{"launch"}},
        {{"send"}},
        {{"send", "--sleep"}},
        {{"send", "--to"}},
        {{"send", "--to", "somewhere"}},
        {{"send", "--to", "somewhere", "--sleep", "--suicide"}},
        {{"send", "--to", "somewhere", "--sleep", "--instruction", "Other"}},
        {{"send", "--to", "somewhere", "--sleep", "--colour", "red"}},
        {{"send", "--to", "somewhere", "--sleep", "surplus"}},
        {{"send", "--to", "somewhere", "--suicide", "--wait-gone"}},
        {{"receive"}},
        {{"receive", "one", "two"}},
        {{"receive", "one", "--exit-mode=maybe"}},
        {{"secret"}},
        {{"secret", "rotate"}},
        {{"secret", "generate", "first", "second"}},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(commandLineOf(testCase.arguments));
        // A usage error must do nothing: no secret written, no message sent.
        TemporaryDirectory directory;
        // Both places where a stray secret could land are led into the empty folder: the variable
        // covers a command that picks its usual place, the working directory covers relative
        // operands such as "first" and "second". Without the working directory such a file would
        // land wherever the test was started.
        ChildProcess::Options options;
        options.workingDirectory = directory.path();
        options.environment["PELLANDRA_SECRET_FILE"] = (directory / "secret").string();
        const Outcome outcome = runTool(testCase.arguments, options);
        EXPECT_TRUE(exitedWith(outcome.status, 2)) << "status " << outcome.status;
        EXPECT_FALSE(outcome.error.empty());
        // The number of lines is left open here, but each of them has to carry the command's name,
        // so a bare line from an argument parser fails the case.
        for (const std::string &line : splitLines(outcome.error)) {
            EXPECT_TRUE(line.starts_with("pellandra: ")) << line;
        }
        EXPECT_TRUE(fs::is_empty(directory.path()));
    }
}

// What the library would refuse is a usage error of the command, told before
// anything is signed or sent, with the limit named; every message carries the
// command's name.
TEST(CommandLine, RefusesWhatTheLibraryWouldRefuseAndSaysWhy) {
    // A channel's endpoint is the file /tmp/NAME.ipc, so the name may take what the system's
    // longest endpoint path leaves after the 9 bytes of "/tmp/" and ".ipc". If that path could
    // hold 100 bytes, the longest name would have 91, and the case below with one more would be
    // refused.
    const std::size_t channelLimit =
        pellandra::platform::maximumLocalEndpointPathLength() - std::string("/tmp/.ipc").size();
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> mentions; // in standard error
    };
    std::vector<Case> cases = {
        {"unknown subcommand", {"bogus"}, 2, {"pellandra: unknown subcommand 'bogus'"}},
        {"unknown subcommand after options", {"bogus", "--version"}, 2, {"'bogus'"}},
        {"unknown secret subcommand",
         {"secret", "rotate"},
         2,
         {"unknown secret subcommand 'rotate'"}},
        {"separator in the channel",
         {"send", "--to", "a/b", "--sleep"},
         2,
         {"path separator", "a/b"}},
        {"backslash in the channel", {"send", "--to", "a\\b", "--sleep"}, 2, {"path separator"}},
        {"channel one byte too long",
         {"send", "--to", std::string(channelLimit + 1, 'c'), "--sleep"},
         2,
         {"--to", std::to_string(channelLimit) + " bytes"}},
        {"channel not UTF-8", {"send", "--to", "caf\xc3", "--sleep"}, 2, {"not valid UTF-8"}},
        {"channel with an overlong sequence",
         {"send", "--to", "\xc0\xaf", "--sleep"},
         2,
         {"UTF-8"}},
        {"message too large for the envelope",
         {"send", "--to", "somewhere", "--sleep", "--message", std::string(5000, 'm')},
         2,
         {"too large", "511 bytes"}},
        {"texts together too large",
         {"send", "--to", "somewhere", "--instruction", std::string(150, 'i'), "--from",
          std::string(150, 'f')},
         2,
         {"too large", "--from"}},
        // What no receiver could read back as typed: its reader turns \" into
        // a quote (the command writes each quote so), keeps every other
        // escape as written, and refuses a backslash that begins none.
        {"backslash typed before a double quote",
         {"send", "--to", "somewhere", "--sleep", "--message", "say \\\"hi"},
         2,
         {"--message", "backslash right before the double quote at byte 6",
          "type a double quote as it is"}},
        {"three backslashes before a double quote",
         {"send", "--to", "somewhere", "--sleep", "--from", "x\\\\\\\"y"},
         2,
         {"--from", "double quote at byte 5"}},
        {"double quote in the channel",
         {"send", "--to", "a\"b", "--sleep"},
         2,
         {"--to", "double quote at byte 2"}},
        {"backslash that begins no escape",
         {"send", "--to", "somewhere", "--sleep", "--message", "C:\\Users"},
         2,
         {"--message", "backslash at byte 3", "\\\\, \\/, \\b"}},
        {"backslash at the end of the instruction",
         {"send", "--to", "somewhere", "--instruction", "Greeting\\"},
         2,
         {"the instruction", "ends with a backslash (byte 9)"}},
        // A double quote takes two bytes of the envelope.
        {"quotes that make the envelope too large",
         {"send", "--to", "somewhere", "--sleep", "--message", std::string(150, '"')},
         2,
         {"too large", "a double quote counting two"}},
        {"unicode escape without four digits",
         {"send", "--to", "somewhere", "--sleep", "--message", "\\u00g1"},
         2,
         {"--message", "backslash at byte 1"}},
        {"time-out not a number",
         {"receive", "somewhere", "--timeout", "soon"},
         2,
         {"SECONDS", "'soon'"}},
        {"time-out of zero", {"receive", "somewhere", "--timeout", "0"}, 2, {"above 0"}},
        // Only the suicide instruction ends a receiver's hold on its channel.
        {"waiting for the receiver after the sleep instruction",
         {"send", "--to", "somewhere", "--sleep", "--wait-gone", "5"},
         2,
         {"--wait-gone", "--suicide"}},
        {"waiting for the receiver after another instruction",
         {"send", "--to", "somewhere", "--instruction", "Other", "--wait-gone", "5"},
         2,
         {"--wait-gone", "--suicide"}},
    };
    // Each value would get through a laxer reader. A parser that stops at the first odd character
    // takes "1.5" and "5s", one that skips blanks or signs takes " 5" and "+5". 4294967297 is 2^32
    // + 1 and 18446744073709551617 is 2^64 + 1, so both would wrap round to a valid 1 in 32 or 64
    // bits. 86401 is one past the upper end.
    for (const char *seconds : {"0", "-1", "+5", "1.5", " 5", "5s", "0x10", "soon", "86401",
                                "4294967297", "18446744073709551617"}) {
        // The value must come back in single quotes in the message, which makes a leading blank as
        // in ' 5' visible to the person who typed it.
        cases.push_back(
            {std::string("wait of '") + seconds + "' seconds",
             {"send", "--to", "somewhere", "--suicide", "--wait-gone", seconds},
             2,
             {"--wait-gone", "SECONDS", "from 1 to 86400", std::string("'") + seconds + "'"}});
    }
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TemporaryDirectory directory;
        ChildProcess::Options options;
        // The variable names a file that does not exist. A send that got past the command's own
        // checks would therefore end with status 1 for want of a secret, so status 2 shows that
        // the refusal came first.
        options.environment["PELLANDRA_SECRET_FILE"] = (directory / "secret").string();
        const Outcome outcome = runTool(testCase.arguments, options);
        EXPECT_TRUE(exitedWith(outcome.status, testCase.status)) << "status " << outcome.status;
        const std::vector<std::string> lines = splitLines(outcome.error);
        // Fatal, because lines[0] is read next. A fatal failure leaves the whole test, so the
        // cases after this one are then not run.
        ASSERT_EQ(lines.size(), 1u) << outcome.error;
        EXPECT_TRUE(lines[0].starts_with("pellandra: ")) << lines[0];
        for (const auto &mention : testCase.mentions) {
            EXPECT_NE(lines[0].find(mention), std::string::npos)
                << mention << " missing in " << lines[0];
        }
        // Standard output stays empty on a refusal, so a script that captures it never mistakes an
        // error for a result.
        EXPECT_TRUE(outcome.output.empty()) << outcome.output;
    }
}

TEST(CommandLine, VersionNamesTheCommandAndTheLibrary) {
    const Outcome outcome = runTool({"--version"}, {});
    EXPECT_TRUE(exitedWith(outcome.status, 0)) << "status " << outcome.status << outcome.error;
    // The numbers come from the header this test is built with, and both output lines must show
    // them: a command linked with a library of another version fails here. For 1.2.3 the whole
    // output is "pellandra 1.2.3" and "PellandraIPC library 1.2.3", each ended by a newline and
    // with nothing else around them.
    const std::string version = std::to_string(PELLANDRA_IPC_VERSION_MAJOR) + "." +
                                std::to_string(PELLANDRA_IPC_VERSION_MINOR) + "." +
                                std::to_string(PELLANDRA_IPC_VERSION_PATCH);
    EXPECT_EQ(outcome.output, "pellandra " + version + "\nPellandraIPC library " + version + "\n");
}

// Help that was asked for is a result: it goes to standard output with status 0, unlike the usage
// errors above. Only phrases are looked for, so the layout may change as long as each option is
// still named.
TEST(CommandLine, HelpOfEveryCommandSucceeds) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> mentions;
    };
    const std::vector<Case> cases = {
        {{"--help"}, {"send", "receive", "secret", "--version"}},
        {{"send", "--help"},
         {"--to", "--instruction", "--sleep", "--suicide", "--message", "--from", "--wait-gone",
          "verdict", "a double quote in --from, --instruction or --message goes into the envelope",
          "lone backslash before a double quote"}},
        {{"receive", "--help"}, {"CHANNEL", "--exit-mode", "--timeout"}},
        {{"secret", "--help"}, {"generate", "check"}},
        {{"secret", "check", "--help"}, {"PATH"}},
        {{"secret", "generate", "--help"}, {"PATH", "--force"}},
    };
    for (const auto &testCase : cases) {
        // The trace shows only the first word of a longer command line, so the three cases that
        // begin with "secret" share a name; the phrase reported as missing tells them apart.
        SCOPED_TRACE(testCase.arguments.size() > 1 ? testCase.arguments[0] : "pellandra");
        const Outcome outcome = runTool(testCase.arguments, {});
        EXPECT_TRUE(exitedWith(outcome.status, 0)) << "status " << outcome.status;
        for (const auto &mention : testCase.mentions) {
            EXPECT_NE(outcome.output.find(mention), std::string::npos) << mention << " missing in\n"
                                                                       << outcome.output;
        }
    }
}

// A command line that the command answers by itself starts nothing of the
// library: no configuration file is read and no log is written, as every start
// of the command would pay for it. A send that reaches the library, also one
// that ends at once for want of a secret, starts the log that the same
// configuration switches on.
TEST(CommandLine, AnswersOfItsOwnStartNoLog) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        bool reachesTheLibrary;
    };
    // The last case is the counterpart that gives the others their meaning: with the same
    // configuration, it must write a log. Without it, a configuration that switched nothing on
    // would let every other case pass.
    const std::vector<Case> cases = {
        {{"--help"}, 0, false},
        {{"--version"}, 0, false},
        {{"send", "--help"}, 0, false},
        {{"send", "--to", "somewhere"}, 2, false},
        {{"send", "--to", "some/where", "--sleep"}, 2, false},
        {{"launch"}, 2, false},
        {{"send", "--to", "somewhere", "--sleep"}, 1, true},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(commandLineOf(testCase.arguments));
        TemporaryDirectory directory;
        // The log goes to a folder of its own, because the configuration file already lies in the
        // outer one and would keep that from ever being empty.
        const fs::path logs = directory / "logs";
        fs::create_directory(logs);
        writeFile(directory / "ZOVPellandra.ini",
                  "[ZOVPellandra]\r\nLog File=" + (logs / "command.log").string() +
                      "\r\nLog Level=5\r\n");
        // WINDIR leads the library to the configuration file just written, and the secret's
        // variable to a file that is absent. The one well-formed send therefore reaches the
        // library and ends there with status 1, without any receiver being needed.
        ChildProcess::Options options;
        options.environment["WINDIR"] = directory.path().string();
        options.environment["PELLANDRA_SECRET_FILE"] = (directory / "absent-secret").string();
        const Outcome outcome = runTool(testCase.arguments, options);
        EXPECT_TRUE(exitedWith(outcome.status, testCase.status))
            << "status " << outcome.status << outcome.error;
        // Compares two truth values, so it checks both directions: the folder must be empty when
        // the library was not reached, and must hold something when it was.
        EXPECT_EQ(fs::is_empty(logs), !testCase.reachesTheLibrary) << outcome.error;
    }
}

// ---------------------------------------------------------------------------
// secret generate
// ---------------------------------------------------------------------------

class SecretGenerate : public ::testing::Test {
  protected:
    // The test framework builds a new fixture object for each test, so every test starts with a
    // folder of its own and may use the same file names as another.
    TemporaryDirectory directory_;
};

// The mode of the secret and of the folders made for it must not depend on the caller's umask,
// whether that would leave too many rights or too few.
TEST_F(SecretGenerate, WritesOwnerOnlyFilesWhateverTheUmask) {
    struct Case {
        mode_t umask;
    };
    // The second mask also takes the write right from the owner. Under 0277 a file asked for as
    // 0600 would come out as 0400 and a folder asked for as 0700 as 0500, so the modes expected
    // below are reached only if the command sets them itself.
    for (const Case testCase : {Case{0022}, Case{0277}}) {
        // std::to_string writes the mask in decimal: 0022 appears as 18 and 0277 as 191, both in
        // the trace and in the folder names u18 and u191. The separate folders keep the second
        // case from finding the first one's secret.
        SCOPED_TRACE("umask " + std::to_string(testCase.umask));
        const fs::path top = directory_ / ("u" + std::to_string(testCase.umask));
        const fs::path secret = top / "inner" / "secret";

        // The mask belongs to the whole process and a child takes it over when it starts. It is
        // therefore set just around the start and put back at once, before the test makes files of
        // its own; nothing that can leave the function may stand between the two calls.
        const mode_t previous = umask(testCase.umask);
        ChildProcess child(toolPath, {"secret", "generate", secret.string()});
        umask(previous);
        std::optional<int> status = child.wait();
        // The status is empty when the wait brought none, so it is tested before it is read.
        ASSERT_TRUE(status && exitedWith(*status, 0)) << child.standardError();

        EXPECT_EQ(child.standardOutput(), secret.string() + "\n");
        expectSecretText(readFile(secret));
        EXPECT_EQ(permissionsOf(secret), 0600u);
        // Neither folder existed before, so both were made by the command, and both have to be
        // closed to others: the outer one counts as much as the one that holds the secret.
        EXPECT_EQ(permissionsOf(top), 0700u);
        EXPECT_EQ(permissionsOf(top / "inner"), 0700u);
    }
}

// A write that fails midway, here at the file size limit that the command
// inherits, leaves the old secret whole and nothing of the new one: the new
// secret is written aside and takes the path only once it is complete.
TEST_F(SecretGenerate, AWriteThatFailsLeavesTheOldSecretWhole) {
    // The commands run inside the folder so that they can be given the short names "secret" and
    // "fresh". The error line repeats the name and has to fit under the 100 bytes that the limit
    // below allows, which a long temporary path could exceed.
    ChildProcess::Options inFolder;
    inFolder.workingDirectory = directory_.path();
    ASSERT_TRUE(exitedWith(generateSecret({"secret"}, inFolder).status, 0));
    const std::string first = readFile(directory_ / "secret");

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Going over the file size limit raises SIGXFSZ, whose default action ends the process. An
    // ignored signal stays ignored in a started program, so the write in the child returns an
    // error instead and the command can report it. This has to come before the limit is lowered.
    const auto ignoredSignal = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards without special rights.
    rlimit small = previous;
    small.rlim_cur = 100; // under the secret's 143 bytes, above the error line
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // One command replaces an existing secret, the other makes a new one. Both are started before
    // either is waited for, so the test process itself is under the small limit only while it
    // starts them; emplace builds each child in place.
    std::optional<ChildProcess> replacing;
    replacing.emplace(toolPath, std::vector<std::string>{"secret", "generate", "--force", "secret"},
                      inFolder);
    std::optional<ChildProcess> creating;
    creating.emplace(toolPath, std::vector<std::string>{"secret", "generate", "fresh"}, inFolder);
    // The children keep the limit and the ignored signal they started with. The test process gets
    // its own back before it waits and reads, in the reverse order: first the limit, then the
    // signal, so that no moment has the small limit with the deadly default action.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, ignoredSignal);

    // Both commands must fail in the same way: status 1, the reason on standard error, and no path
    // on standard output, where a successful run prints the path of the secret.
    for (ChildProcess *child : {&*replacing, &*creating}) {
        const std::optional<int> status = child->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(exitedWith(*status, 1)) << "status " << *status;
        EXPECT_NE(child->standardError().find("pellandra: cannot write the secret to "),
                  std::string::npos)
            << child->standardError();
        EXPECT_TRUE(child->standardOutput().empty());
    }
    EXPECT_EQ(readFile(directory_ / "secret"), first);
    // Looks at the whole folder, so it catches a partly written "fresh" as well as any leftover of
    // the file written aside, whatever its name.
    EXPECT_EQ(pellandra::test::namesIn(directory_.path()), std::vector<std::string>{"secret"});
}

// The superuser may write to a file whoever owns it, so the system would not stop the replacement
// here: the refusal has to come from the command's own look at the owner.
TEST_F(SecretGenerate, NeverReplacesAnotherUsersFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only the superuser can give a file to another user";
    }
    const fs::path foreign = directory_ / "foreign";
    writeFile(foreign, "theirs\n");
    // Any user other than the superuser who runs this test will do; the ids need no account of
    // their own, since chown takes plain numbers.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    // --force is given so that the refusal cannot be the usual one about an existing file; the
    // message has to name the owner as the reason.
    const Outcome outcome = generateSecret({foreign.string(), "--force"});
    EXPECT_TRUE(exitedWith(outcome.status, 1)) << "status " << outcome.status;
    EXPECT_NE(outcome.error.find("another user"), std::string::npos) << outcome.error;
    EXPECT_EQ(readFile(foreign), "theirs\n");
}

// ---------------------------------------------------------------------------
// secret check
// ---------------------------------------------------------------------------

// The library's own verdict on a secret file, with the file named and the way
// to mend it; the file is only read.
TEST(SecretCheck, TellsWhetherTheSecretIsUsableAndHowToMendIt) {
    TemporaryDirectory directory;
    const std::string good = pellandra::test::secretText(21) + "\n";
    // Sets the mode explicitly after writing, so that the umask has no say in it, and returns the
    // path so that the table below can make its files in the same place where it names them.
    auto secretFile = [&directory](const std::string &name, const std::string &content,
                                   fs::perms permissions) {
        const fs::path path = directory / name;
        writeFile(path, content);
        fs::permissions(path, permissions);
        return path;
    };
    const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    const fs::path usable = secretFile("usable", good, ownerOnly);
    // The link leads to the usable secret, with the right content and mode behind it, so a check
    // that followed links would call it usable. Only a look at the link itself gives the verdict
    // expected below.
    fs::create_symlink(usable, directory / "link");
    fs::create_directory(directory / "folder");

    struct Case {
        std::string name;
        fs::path path;
        bool byVariable; // named by PELLANDRA_SECRET_FILE rather than as PATH
        int status;
        std::vector<std::string> mentions;
    };
    // Each bad file has one thing wrong with it. "open" holds the good text but can be read by
    // others; "short" has the right mode but lacks the first four characters. The mentions then
    // tie each verdict to its own cause and its own way to mend it.
    const std::vector<Case> cases = {
        {"usable", usable, false, 0, {"usable"}},
        {"usable by the variable", usable, true, 0, {"usable"}},
        {"missing",
         directory / "absent",
         false,
         1,
         {"does not exist", "pellandra secret generate"}},
        {"missing by the variable", directory / "absent", true, 1, {"does not exist"}},
        {"readable by others",
         secretFile("open", good, ownerOnly | fs::perms::others_read),
         false,
         1,
         {"group or others", "chmod 600"}},
        {"badly formed",
         secretFile("short", good.substr(4), ownerOnly),
         false,
         1,
         {"badly formed", "--force"}},
        {"a symbolic link", directory / "link", false, 1, {"not a regular file", "remove it"}},
        {"a directory", directory / "folder", false, 1, {"not a regular file"}},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ChildProcess::Options options;
        std::vector<std::string> arguments{"secret", "check"};
        // Where the path is an argument, the variable is set as well, to another file that does
        // not exist. The argument has to win: a check that looked at the variable would name the
        // wrong file and fail the comparison of paths below.
        if (testCase.byVariable) {
            options.environment["PELLANDRA_SECRET_FILE"] = testCase.path.string();
        } else {
            options.environment["PELLANDRA_SECRET_FILE"] = (directory / "not-this-one").string();
            arguments.push_back(testCase.path.string());
        }
        const Outcome outcome = runTool(arguments, options);
        EXPECT_TRUE(exitedWith(outcome.status, testCase.status)) << "status " << outcome.status;
        // A usable secret is told on standard output and any other verdict on standard error, so
        // the line is looked for where the status says it should be. Both streams are shown if it
        // is not there.
        const std::string &said = testCase.status == 0 ? outcome.output : outcome.error;
        const std::vector<std::string> lines = splitLines(said);
        ASSERT_EQ(lines.size(), 1u) << outcome.output << outcome.error;
        EXPECT_TRUE(lines[0].starts_with("pellandra: ")) << lines[0];
        EXPECT_NE(lines[0].find(testCase.path.string()), std::string::npos) << lines[0];
        for (const auto &mention : testCase.mentions) {
            EXPECT_NE(lines[0].find(mention), std::string::npos)
                << mention << " missing in " << lines[0];
        }
    }
    // A check must change nothing: the good file keeps its text, and asking about an absent one
    // does not make it.
    EXPECT_EQ(readFile(usable), good);
    EXPECT_FALSE(fs::exists(directory / "absent"));
}

// ---------------------------------------------------------------------------
// send and receive
// ---------------------------------------------------------------------------

// Each test has its own secret, made by the command itself, and its own log,
// switched on through a configuration file in the folder that WINDIR names.
class Exchange : public ::testing::Test {
  protected:
    // The configuration file comes first, so that the log is on for every command of the test. A
    // fatal failure in SetUp keeps the test body from running, so no exchange is tried without a
    // secret.
    void SetUp() override {
        writeFile(directory_ / "ZOVPellandra.ini",
                  "[ZOVPellandra]\r\nLog File=" + (directory_ / "command.log").string() +
                      "\r\nLog Level=5\r\n");
        // No path is given, so the secret goes where this environment makes the library look for
        // it. A later command started with the same options finds it there, which is what lets
        // sender and receiver agree.
        const Outcome made = runTool({"secret", "generate"}, options());
        ASSERT_TRUE(exitedWith(made.status, 0)) << made.error;
    }

    // Returned by value: a test may change one copy, for instance to give the receiver another
    // secret, without touching the environment of the next command.
    ChildProcess::Options options() const {
        return pellandra::test::commandEnvironment(directory_.path());
    }

    // Channel names differ between test processes that run at the same time.
    static std::string channel(const std::string &name) {
        return pellandra::test::uniqueChannel("command-" + name);
    }

    // `pellandra receive` with these arguments, or another receiving host.
    std::unique_ptr<ChildProcess> startReceiver(const std::vector<std::string> &arguments,
                                                const fs::path &program = toolPath) const {
        // Uses the fixture's own environment. The static overload below takes the environment from
        // the caller, for a receiver that must differ from the sender.
        return startReceiver(arguments, options(), program);
    }
    static std::unique_ptr<ChildProcess> startReceiver(const std::vector<std::string> &arguments,
                                                       const ChildProcess::Options &environment,
                                                       const fs::path &program = toolPath) {
        // The word "receive" goes in front for every program, so a helper that stands in for the
        // command is started as PROGRAM receive CHANNEL and so on. The caller owns the child and
        // has to end it, by an instruction or by a signal, before waiting for it.
        std::vector<std::string> full{"receive"};
        full.insert(full.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(program, full, environment);
    }

    // A send to a channel whose receiver is not up yet fails at once, so the
    // send waits until the receiver waits in its receive call (or has ended).
    Outcome sendWhenReady(ChildProcess &receiver, const std::vector<std::string> &arguments) {
        return sendWhenReady(receiver, arguments, options());
    }
    static Outcome sendWhenReady(ChildProcess &receiver, const std::vector<std::string> &arguments,
                                 const ChildProcess::Options &environment) {
        // The channel is taken from the arguments themselves, from the word after --to, so the
        // channel waited for is the one the send really uses.
        const auto to = std::find(arguments.begin(), arguments.end(), "--to");
        // A fatal assertion needs a function that returns nothing, and this one returns an
        // outcome. The failure is therefore only recorded, and the condition below repeats the
        // test so that the iterator is not read past the end.
        EXPECT_TRUE(to != arguments.end() && to + 1 != arguments.end());
        if (to != arguments.end() && to + 1 != arguments.end()) {
            const std::string target = *(to + 1);
            // Also stops once the receiver has ended, so a receiver that failed early does not use
            // up the whole waiting time. The send then goes ahead, and its own failure with its
            // message shows up in the outcome.
            EXPECT_TRUE(pellandra::test::eventually(
                [&] { return receiverWaits(target) || !receiver.running(); }));
        }
        std::vector<std::string> full{"send"};
        full.insert(full.end(), arguments.begin(), arguments.end());
        return runTool(full, environment);
    }

    // Every log line written so far, without line ends.
    std::string logText() const {
        // The configuration names command.log, but the files looked for are called command_ and
        // something more, then .log; all of them are joined. A folder is listed in no particular
        // order, so lines from different files need not follow each other in time: search the text
        // for a line, do not rely on its place. Without any log the result is empty.
        std::string text;
        for (const auto &entry : fs::directory_iterator(directory_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("command_") && name.ends_with(".log")) {
                text += withoutCarriageReturns(readFile(entry.path()));
            }
        }
        return text;
    }

    // Holds the secret, the configuration and the logs of both sides, which is why one call of
    // logText shows what the sender and the receiver wrote.
    TemporaryDirectory directory_;
};

TEST_F(Exchange, SendWithoutReceiverFailsAndSaysWhy) {
    // The longest name the library takes is no usage error: it reaches the library.
    const std::size_t channelLimit =
        pellandra::platform::maximumLocalEndpointPathLength() - std::string("/tmp/.ipc").size();
    // The second case pads this unique name with 'n' up to exactly the limit. The subtraction is
    // unsigned, so the name has to be no longer than the limit to begin with.
    const std::string longest = channel("longest");
    struct Case {
        std::string target;
        std::vector<std::string> instruction;
    };
    const std::vector<Case> cases = {
        {channel("nobody"), {"--sleep"}},
        {longest + std::string(channelLimit - longest.size(), 'n'), {"--sleep"}},
        // The suicide instruction by its text; a send that fails waits for nothing.
        {channel("nobody-to-wait-for"),
         {"--instruction", PELLANDRA_INSTRUCTION_SUICIDE, "--wait-gone", "60"}},
    };
    for (const auto &[target, instruction] : cases) {
        SCOPED_TRACE(target);
        std::vector<std::string> arguments{"send", "--to", target};
        arguments.insert(arguments.end(), instruction.begin(), instruction.end());
        const Outcome outcome = runTool(arguments, options());
        // Status 1 and not 2: the command line was in order and the library was asked. This is
        // what separates the name of exactly the longest length from the one that is a byte longer
        // and counts as a usage error.
        EXPECT_TRUE(exitedWith(outcome.status, 1)) << "status " << outcome.status;
        EXPECT_TRUE(outcome.output.empty());
        const std::vector<std::string> lines = splitLines(outcome.error);
        ASSERT_EQ(lines.size(), 1u) << outcome.error;
        EXPECT_TRUE(lines[0].starts_with("pellandra: ")) << lines[0];
        EXPECT_NE(lines[0].find(target), std::string::npos) << lines[0];
        // The line has to point to the log as well, and the next check makes sure that the log
        // really holds the library's own line for this channel.
        EXPECT_NE(lines[0].find("log"), std::string::npos) << lines[0];
        EXPECT_NE(logText().find("[" + target + "] Message receiver does not exist"),
                  std::string::npos)
            << logText();
        // The library's reason.
        EXPECT_NE(lines[0].find("no receiver on the channel"), std::string::npos) << lines[0];
    }
}

// A channel name that the library refuses is a usage error for receive as for
// send, told in the command's words before the library is called.
TEST_F(Exchange, ReceiverThatRefusesItsChannelFailsWithTheReason) {
    const std::size_t channelLimit =
        pellandra::platform::maximumLocalEndpointPathLength() - std::string("/tmp/.ipc").size();
    struct Case {
        std::string name;
        std::string channel;
        std::string reason;
    };
    // The name that is too long has the full limit in 'l' after its prefix, so it is over the
    // limit however short the prefix is. The byte 0xff occurs nowhere in UTF-8, so the third name
    // is invalid wherever the byte stands.
    const std::vector<Case> cases = {
        {"separator", channel("a") + "/b", "holds a path separator ('/' or '\\')"},
        {"too long", channel("long") + std::string(channelLimit, 'l'),
         "a channel name holds at most"},
        {"not UTF-8", channel("bad") + "\xff", "the channel name is not valid UTF-8"},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const Outcome outcome = runTool({"receive", testCase.channel}, options());
        EXPECT_TRUE(exitedWith(outcome.status, 2)) << "status " << outcome.status;
        EXPECT_TRUE(outcome.output.empty()) << outcome.output;
        const std::vector<std::string> lines = splitLines(outcome.error);
        ASSERT_EQ(lines.size(), 1u) << outcome.error;
        EXPECT_TRUE(lines[0].starts_with("pellandra: ")) << lines[0];
        EXPECT_NE(lines[0].find(testCase.reason), std::string::npos) << lines[0];
    }
}

// A receiver that no instruction reaches ends the command as timeout(1) would,
// and nothing is sent to it: a receiver of the same channel in another
// process is left alone.
TEST_F(Exchange, ReceiveTimeOutEndsTheCommandWithStatusThree) {
    const std::string target = channel("timeout");
    const Outcome outcome = runTool({"receive", target, "--timeout", "0.2"}, options());
    // The endpoint file lies in /tmp and not in the test's folder, so it is taken away here in
    // case the command that ran out of time left it. Removing a file that is not there is no error
    // for fs::remove.
    fs::remove("/tmp/" + target + ".ipc");
    EXPECT_TRUE(exitedWith(outcome.status, 3)) << "status " << outcome.status;
    EXPECT_TRUE(outcome.output.empty()) << outcome.output;
    const std::vector<std::string> lines = splitLines(outcome.error);
    ASSERT_EQ(lines.size(), 1u) << outcome.error;
    EXPECT_TRUE(lines[0].starts_with("pellandra: ")) << lines[0];
    EXPECT_NE(lines[0].find(target), std::string::npos) << lines[0];
    // The time is repeated as it was typed. Fractions are allowed here, while --wait-gone takes
    // whole seconds only and refuses "1.5".
    EXPECT_NE(lines[0].find("0.2 seconds"), std::string::npos) << lines[0];
    // A receiver could also be ended by sending it an instruction; the log would then name the
    // send call. Its absence shows that the time-out works without a message.
    EXPECT_EQ(logText().find("nn_send"), std::string::npos) << logText();
}

TEST_F(Exchange, SendWithoutUsableSecretFailsBeforeSending) {
    // Made by the command, so its text is well formed and its mode right at first. Adding the
    // group's read right to the bits already there leaves the mode as the only thing wrong.
    const fs::path readable = directory_ / "readable-secret";
    ASSERT_TRUE(exitedWith(runTool({"secret", "generate", readable.string()}, {}).status, 0));
    fs::permissions(readable, fs::perms::group_read, fs::perm_options::add);

    struct Case {
        std::string name;
        fs::path secret;
        std::string fix;
    };
    const std::vector<Case> cases = {
        {"missing", directory_ / "no-such-secret", "pellandra secret generate"},
        {"readable by the group", readable, "chmod 600"},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ChildProcess::Options environment = options();
        // Only the secret's place is replaced; the rest of the environment stays, and with it the
        // log that the last check of this test reads.
        environment.environment["PELLANDRA_SECRET_FILE"] = testCase.secret.string();
        const Outcome outcome =
            runTool({"send", "--to", channel("unsigned"), "--sleep"}, environment);
        EXPECT_TRUE(exitedWith(outcome.status, 1)) << "status " << outcome.status;
        // The line names the file and the way to mend it.
        EXPECT_NE(outcome.error.find(testCase.secret.string()), std::string::npos) << outcome.error;
        EXPECT_NE(outcome.error.find(testCase.fix), std::string::npos) << outcome.error;
    }
    // Nothing reached the sender: it would have logged the channel.
    EXPECT_EQ(logText().find(channel("unsigned")), std::string::npos) << logText();
}

TEST_F(Exchange, PlainMessageThenSleepEndsTheReceiver) {
    const std::string target = channel("sleep");
    auto receiver = startReceiver({target});

    // The receiver has no action for "Greeting". The send still succeeds with status 0, since the
    // message arrived and was verified, and only the wording tells that nothing was done with it.
    const Outcome plain =
        sendWhenReady(*receiver, {"--to", target, "--instruction", "Greeting", "--message",
                                  "hello there", "--from", "command-test"});
    ASSERT_TRUE(exitedWith(plain.status, 0)) << plain.error << logText();
    EXPECT_TRUE(plain.output.starts_with("pellandra: received, not acted on: ")) << plain.output;
    EXPECT_TRUE(plain.error.empty());

    // The plain message is dropped: the receiver stays and takes the next one.
    const Outcome sleep = sendWhenReady(*receiver, {"--to", target, "--sleep"});
    ASSERT_TRUE(exitedWith(sleep.status, 0)) << sleep.error << logText();

    // The wait comes after the sleep instruction, which is what lets the receive call return.
    // Waiting before it would last as long as the receiver does.
    std::optional<int> status = receiver->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exitedWith(*status, 0)) << "status " << *status;
    EXPECT_EQ(receiver->standardOutput(), "pellandra: receiver on " + target + " returned\n");

    // One log holds both messages. The sleep was sent without --from, so its sender appears as
    // "pellandra", the name the command gives itself. Only the presence of each line is checked,
    // not their order.
    const std::string log = logText();
    const std::string head = "[" + target + "] ";
    for (const std::string &expected :
         {head + "Receive nanomsg from: command-test", head + "Receive instruction: Greeting",
          head + "Receive message: hello there", head + "Receive nanomsg from: pellandra",
          head + "Receive instruction: PellandraInstruction_Sleep", head + "Execute sleep phase"}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << " missing in\n" << log;
    }
}

// A send that waited for its turn behind another sender longer than a
// receiver's 2 seconds of freshness is refused by the library as stale; the
// command stamps the message again and delivers it.
TEST_F(Exchange, SendThatWentStaleWaitingForItsTurnIsStampedAgain) {
    const std::string target = channel("stale");
    auto receiver = startReceiver({target});
    // A first delivery shows the receiver up.
    ASSERT_TRUE(exitedWith(
        sendWhenReady(*receiver, {"--to", target, "--instruction", "Greeting"}).status, 0))
        << logText();

    // The lock that senders of a channel share is named after the digest of the channel's name.
    // The test has to build the same name, or the other process would hold a lock that the command
    // never waits for.
    const pellandra::OwnedText digest = pellandra::digestText(target.c_str());
    ASSERT_TRUE(digest);
    pellandra::test::LockHolder otherSender(
        {"lock:Sender_LockChannel_" + std::string(digest.get()) + ":0", "signal", "unlock"});
    // Both lines must have been seen before the send starts. If the lock were not yet taken, the
    // command could get it at once, deliver a fresh message, and nothing would go stale.
    ASSERT_TRUE(otherSender.says("awaiting signal")) << otherSender.output();
    ASSERT_TRUE(otherSender.says("lock taken")) << otherSender.output();

    // Started as a running child and not through runTool, which returns only when the command has
    // ended: the test must act while the send is still waiting for the lock.
    ChildProcess send(toolPath, {"send", "--to", target, "--sleep"}, options());
    // Two failed 2-second attempts at the sender lock: the stamp, of whole
    // seconds, is more than 2 seconds old by now.
    const std::string lockFailed = "[" + target + "] SendMessage get mutex lock fail";
    ASSERT_TRUE(pellandra::test::eventually(
        [&] {
            const std::string log = logText();
            // The second search starts behind the end of the first match, so the condition needs
            // two separate failures and cannot count one line twice.
            const std::size_t first = log.find(lockFailed);
            return first != std::string::npos &&
                   log.find(lockFailed, first + lockFailed.size()) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << logText();
    // The signal is what the other process waits for before it unlocks. Sent any earlier, it could
    // free the lock while the stamp was still fresh enough to be accepted.
    otherSender.process().kill(SIGUSR1);

    const std::optional<int> sent = send.wait();
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(exitedWith(*sent, 0)) << send.standardError() << logText();
    // The second attempt is not reported to the caller: a message that got through in the end
    // leaves standard error empty. The refusal is visible in the log alone.
    EXPECT_TRUE(send.standardError().empty()) << send.standardError();
    // Proves that the delay had its effect. Without this line, a message that was accepted at the
    // first attempt would pass the test just as well.
    EXPECT_NE(logText().find("[" + target + "] Envelope refused: its time value"),
              std::string::npos)
        << logText();
    const std::optional<int> received = receiver->wait();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(exitedWith(*received, 0)) << receiver->standardError();
    EXPECT_TRUE(otherSender.says("unlock ok")) << otherSender.output();
}

TEST_F(Exchange, SuicideInstructionEndsTheReceiverInEitherMode) {
    struct Case {
        std::string name;
        bool exitMode;
        std::string logLine;
    };
    // The same instruction takes two ways through the library, and each leaves its own line in the
    // log. The option --exit-mode chooses the second.
    const std::vector<Case> cases = {
        {"final", false, "Final function mode"},
        {"exit", true, "Exit mode"},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string target = channel(testCase.name);
        std::vector<std::string> arguments{target};
        if (testCase.exitMode) {
            arguments.push_back("--exit-mode");
        }
        auto receiver = startReceiver(arguments);

        const Outcome sent = sendWhenReady(*receiver, {"--to", target, "--suicide"});
        ASSERT_TRUE(exitedWith(sent.status, 0)) << sent.error << logText();

        std::optional<int> status = receiver->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(exitedWith(*status, 0)) << "status " << *status;
        // In exit mode the library ends the process inside the call, which
        // therefore never returns.
        const std::string expectedOutput =
            testCase.exitMode ? std::string()
                              : "pellandra: suicide instruction received on " + target +
                                    "\npellandra: receiver on " + target + " returned\n";
        // Compared as a whole, so in exit mode a single line of output would already show that the
        // receive call had come back to the command.
        EXPECT_EQ(receiver->standardOutput(), expectedOutput);
        EXPECT_NE(logText().find("[" + target + "] " + testCase.logLine), std::string::npos)
            << logText();
    }
}

// What the receiver made of the message, in one line: on standard output with
// status 0 when it took it, on standard error with status 1 and the way out
// when it refused it. A receiver that refused a message goes on receiving.
TEST_F(Exchange, SendTellsTheReceiversVerdictAndExitsByIt) {
    // Made at a path of its own, beside the secret from SetUp. Each run of the command makes a new
    // value, so an envelope signed with one does not pass a check against the other.
    const fs::path otherSecret = directory_ / "other-secret";
    ASSERT_TRUE(exitedWith(generateSecret({otherSecret.string()}).status, 0));
    struct Case {
        std::string name;
        bool otherSecret; // the receiver checks envelopes with a secret of its own
        std::vector<std::string> instruction;
        std::map<std::string, std::string> senderEnvironment;
        int status;
        std::vector<std::string> mentions;
        bool receiverEnds; // the instruction ends the receiver
    };
    // A message counts as success once the receiver accepted it, even if it did not act on it;
    // only the refused one gives status 1. The sender that ignores receipts cannot know the
    // verdict, so it may say no more than "delivered".
    const std::vector<Case> cases = {
        {"sleep acted on",
         false,
         {"--sleep"},
         {},
         0,
         {"pellandra: acted on: ", "the sleep instruction"},
         true},
        {"suicide acted on",
         false,
         {"--suicide"},
         {},
         0,
         {"pellandra: acted on: ", "the suicide instruction"},
         true},
        {"another instruction",
         false,
         {"--instruction", "Greeting", "--message", "hello"},
         {},
         0,
         {"pellandra: received, not acted on: another instruction", "'Greeting'"},
         false},
        // Every escape that a receiver's reader knows travels, and the
        // receiver checks the signature of the texts as they were sent.
        {"escapes that travel",
         false,
         {"--instruction", "Greeting", "--message", "C:\\\\Users\\n\\/ \\u00e9\\t\\b\\f\\r"},
         {},
         0,
         {"pellandra: received, not acted on: another instruction"},
         false},
        {"receipts ignored by the sender",
         false,
         {"--sleep"},
         {{"PELLANDRA_IGNORE_RECEIPTS", "1"}},
         0,
         {"pellandra: delivered: ", "no receipts"},
         true},
        {"another secret",
         true,
         {"--sleep"},
         {},
         1,
         {"pellandra: refused: digest mismatch", "same secret", "`pellandra secret check`"},
         false},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string target = channel("verdict");
        // Receiver and sender get separate copies of the environment, so that the other secret
        // reaches only the receiver and the variables of the case reach only the sender.
        ChildProcess::Options receiving = options();
        if (testCase.otherSecret) {
            receiving.environment["PELLANDRA_SECRET_FILE"] = otherSecret.string();
        }
        auto receiver = startReceiver({target}, receiving);

        ChildProcess::Options sending = options();
        for (const auto &[name, value] : testCase.senderEnvironment) {
            sending.environment[name] = value;
        }
        std::vector<std::string> arguments{"--to", target};
        arguments.insert(arguments.end(), testCase.instruction.begin(), testCase.instruction.end());
        const Outcome sent = sendWhenReady(*receiver, arguments, sending);
        EXPECT_TRUE(exitedWith(sent.status, testCase.status))
            << "status " << sent.status << "\n"
            << sent.output << sent.error << logText();
        // Exactly one stream speaks: standard output for status 0, standard error otherwise. The
        // other one has to be empty, so that a script can rely on either.
        const std::string &said = testCase.status == 0 ? sent.output : sent.error;
        const std::string &quiet = testCase.status == 0 ? sent.error : sent.output;
        EXPECT_TRUE(quiet.empty()) << quiet;
        const std::vector<std::string> lines = splitLines(said);
        ASSERT_EQ(lines.size(), 1u) << said;
        EXPECT_NE(lines[0].find("the receiver on " + target), std::string::npos) << lines[0];
        for (const auto &mention : testCase.mentions) {
            EXPECT_NE(lines[0].find(mention), std::string::npos)
                << mention << " missing in " << lines[0];
        }

        // A receiver that took no ending instruction is still running, and the wait below would
        // have no end to see. The sleep goes out with the receiver's environment and not the
        // sender's, since the sender's secret was just refused.
        if (!testCase.receiverEnds) {
            // Still receiving: a sleep signed with its own secret ends it.
            const Outcome sleep = sendWhenReady(*receiver, {"--to", target, "--sleep"}, receiving);
            EXPECT_TRUE(exitedWith(sleep.status, 0)) << sleep.error << logText();
            EXPECT_NE(sleep.output.find("pellandra: acted on: "), std::string::npos)
                << sleep.output;
        }
        const std::optional<int> status = receiver->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(exitedWith(*status, 0)) << "status " << *status << receiver->standardError();
    }
}

// Double quotes and backslashes as a person types them: each quote arrives as
// typed, since the command writes it as \" and the receiver reads that pair
// back as the quote; what no receiver could get is refused before anything
// is sent.
TEST_F(Exchange, QuotesArriveAsTyped) {
    struct Case {
        std::string name;
        std::vector<std::string> texts;
        int status;
        std::string received; // the receiver's line; empty: refused by the command
    };
    // Backslashes before a quote are read in pairs. The typed text a\\"b travels as a\\\"b: the
    // reader keeps the first pair and turns \" into the quote, which gives back the text as typed.
    // The typed text a\"b would travel as a\\"b, where the pair uses up both backslashes and
    // leaves the quote bare, so it is refused. A typed backslash and n stay two characters.
    const std::vector<Case> cases = {
        {"quotes in the message",
         {"--instruction", "note", "--message", "say \"hi\" there"},
         0,
         "Receive message: say \"hi\" there"},
        {"quotes at the start and the end",
         {"--instruction", "note", "--message", "\"quoted\""},
         0,
         "Receive message: \"quoted\""},
        {"two backslashes, then a quote",
         {"--instruction", "note", "--message", "a\\\\\"b"},
         0,
         "Receive message: a\\\\\"b"},
        {"a backslash and n stay as typed",
         {"--instruction", "note", "--message", "line\\nnext"},
         0,
         "Receive message: line\\nnext"},
        {"non-ASCII beside a quote",
         {"--instruction", "note", "--message", "caf\xc3\xa9 \"\xc3\xbc\""},
         0,
         "Receive message: caf\xc3\xa9 \"\xc3\xbc\""},
        {"a quote in the sender's name",
         {"--instruction", "note", "--from", "the \"app\""},
         0,
         "Receive nanomsg from: the \"app\""},
        {"a quote in the instruction",
         {"--instruction", "Note \"x\""},
         0,
         "Receive instruction: Note \"x\""},
        {"a backslash typed before a quote",
         {"--instruction", "note", "--message", "a\\\"b"},
         2,
         ""},
        {"a backslash at the end", {"--instruction", "note", "--message", "tail\\"}, 2, ""},
    };
    // One receiver serves all the cases, since none of them carries an instruction that ends it.
    // It has to survive each message for the next one to arrive, and the sleep after the loop lets
    // it go.
    const std::string target = channel("quotes");
    auto receiver = startReceiver({target});
    std::size_t arrived = 0;
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<std::string> arguments{"--to", target};
        arguments.insert(arguments.end(), testCase.texts.begin(), testCase.texts.end());
        const Outcome sent = sendWhenReady(*receiver, arguments);
        EXPECT_TRUE(exitedWith(sent.status, testCase.status))
            << "status " << sent.status << "\n"
            << sent.output << sent.error << logText();
        // A refused text leaves nothing to look for in the log, so the case ends here without
        // being counted. Both refused cases have their fault in --message, which is why the error
        // line must begin with that option.
        if (testCase.status != 0) {
            EXPECT_TRUE(sent.output.empty()) << sent.output;
            const std::vector<std::string> lines = splitLines(sent.error);
            ASSERT_EQ(lines.size(), 1u) << sent.error;
            EXPECT_TRUE(lines[0].starts_with("pellandra: --message ")) << lines[0];
            continue;
        }
        ++arrived;
        EXPECT_TRUE(sent.output.starts_with("pellandra: received, not acted on: ")) << sent.output;
        EXPECT_NE(logText().find("[" + target + "] " + testCase.received), std::string::npos)
            << testCase.received << " missing in\n"
            << logText();
    }
    const Outcome sleep = sendWhenReady(*receiver, {"--to", target, "--sleep"});
    EXPECT_TRUE(exitedWith(sleep.status, 0)) << sleep.error << logText();
    const std::optional<int> status = receiver->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exitedWith(*status, 0)) << "status " << *status;

    // The receiver took what arrived and nothing else, each signed as it read it.
    const std::string log = logText();
    // The receiver logs one such line for each message it takes. Searching on from one character
    // behind each match finds the next one until there is none.
    std::size_t taken = 0;
    for (std::size_t at = log.find("Receive nanomsg from: "); at != std::string::npos;
         at = log.find("Receive nanomsg from: ", at + 1)) {
        ++taken;
    }
    // Seven of the nine cases arrive and the sleep makes one more, so eight are expected. A
    // refused text that was sent all the same would make it nine.
    EXPECT_EQ(taken, arrived + 1) << log;
    EXPECT_EQ(log.find("Verify PellandraMessage fail"), std::string::npos) << log;
}

// --wait-gone ends the command once the receiver that took the suicide
// instruction no longer holds its channel, and tells a receiver whose host
// lives on after the instruction (its thread, and so its claim, stays).
TEST_F(Exchange, WaitGoneEndsOnceTheReceiverLetGoOfItsChannel) {
    // The program is part of the case, because the command itself always ends after a suicide
    // instruction; a host that lives on needs a helper.
    struct Case {
        std::string name;
        fs::path program;                           // the receiving host
        std::vector<std::string> receiverArguments; // after the channel
        std::string seconds;
        int status;
        std::string lastLine; // after the channel's name
    };
    // The 60 seconds are an upper bound: the command ends as soon as the channel is free. The host
    // that holds on is given 1 second, since there the whole time passes, and the command then
    // ends with status 3 as it does for a receive that ran out of time.
    const std::vector<Case> cases = {
        {"exit mode", toolPath, {"--exit-mode"}, "60", 0, " is gone"},
        {"final function, then the command ends", toolPath, {}, "60", 0, " is gone"},
        {"host that lives on",
         helperPath("claim_host"),
         {"1", "--hold"},
         "1",
         3,
         " still holds the channel after 1 second"},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string target = channel("gone");
        std::vector<std::string> arguments{target};
        arguments.insert(arguments.end(), testCase.receiverArguments.begin(),
                         testCase.receiverArguments.end());
        auto receiver = startReceiver(arguments, testCase.program);

        const Outcome sent = sendWhenReady(
            *receiver, {"--to", target, "--suicide", "--wait-gone", testCase.seconds});
        EXPECT_TRUE(exitedWith(sent.status, testCase.status))
            << "status " << sent.status << "\n"
            << sent.output << sent.error << logText();
        // The verdict comes first, on standard output, whatever the wait's end.
        std::vector<std::string> lines = splitLines(sent.output);
        const std::vector<std::string> errors = splitLines(sent.error);
        lines.insert(lines.end(), errors.begin(), errors.end());
        ASSERT_EQ(lines.size(), 2u) << sent.output << sent.error;
        EXPECT_TRUE(lines[0].starts_with("pellandra: acted on: the receiver on " + target))
            << lines[0];
        EXPECT_TRUE(
            lines[1].starts_with("pellandra: the receiver on " + target + testCase.lastLine))
            << lines[1];
        // Success leaves standard error empty, and a wait that ran out puts exactly one line
        // there. The sizes are unsigned, so with no line at all the subtraction wraps round to a
        // huge number and the check still fails, as it should.
        EXPECT_EQ(testCase.status == 0 ? errors.size() : errors.size() - 1, 0u) << sent.error;

        if (testCase.status == 0) {
            const std::optional<int> status = receiver->wait();
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(exitedWith(*status, 0)) << "status " << *status;
        } else {
            // The host took the instruction and lives on, as the line said.
            EXPECT_TRUE(pellandra::test::eventually([&] {
                return receiver->standardOutput().find("holding") != std::string::npos ||
                       !receiver->running();
            }));
            EXPECT_TRUE(receiver->running()) << receiver->standardOutput();
            // Shows that the call in the host really returned, with the result that stands for a
            // final function that ran: the channel is still held although receiving is over.
            EXPECT_NE(
                receiver->standardOutput().find(
                    "returned 1 result " + std::to_string(PELLANDRA_RESULT_FINAL_FUNCTION_RAN)),
                std::string::npos)
                << receiver->standardOutput();
            // This host does not end by itself, so it is killed. Its exit status then says
            // nothing, and only the fact that it ended is checked.
            receiver->kill(SIGKILL);
            ASSERT_TRUE(receiver->wait().has_value());
        }
    }
}

} // namespace
