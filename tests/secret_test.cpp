// The envelope secret: its file format, the file rules, where it is looked for,
// and the one reading per process with its single warning line.
#include "Message/Envelope.h"
#include "Message/Secret.h"
#include "PellandraIPC.h"
#include "support/CapturedLog.h"
#include "support/ScopedEnvironment.h"
#include "support/SecretText.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellandra {
namespace {

namespace fs = std::filesystem;
using test::secretText;

// Letters change case and digits stay as they are, so the result stands for the same bytes as the
// text given.
std::string upperCase(std::string text) {
    for (char &character : text) {
        // std::toupper is undefined for negative values other than EOF, hence the step through
        // unsigned char before the result is narrowed again.
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    return text;
}

// Works out the expected bytes without the decoder under test: two digits make one byte, so "4f0a"
// gives 0x4f and 0x0a. The text must hold digits only, since std::stoi throws when a pair starts
// with none. An odd last digit would be dropped.
std::string bytesOf(const std::string &hex) {
    std::string bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(index, 2), nullptr, 16));
    }
    return bytes;
}

// True when each byte is zero, and also for an empty view, so a secret that reports no bytes at
// all passes as well.
bool isWiped(const EnvelopeSecret &secret) {
    const std::string_view bytes = secret.bytes();
    return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == '\0'; });
}

// The expected problem also picks the second check: None compares the decoded bytes, anything else
// demands a wiped secret.
struct DecodeCase {
    const char *name;
    std::string text;
    SecretProblem expected;
};

TEST(DecodeEnvelopeSecret, FormatTable) {
    const std::string good = secretText(3);
    std::string withZeroByte = good;
    // Offset 20 is even, so digits 20 and 21 belong together and byte 10 becomes zero.
    withZeroByte.replace(20, 2, "00");
    std::string zeroNibblesAcrossBytes = good;
    zeroNibblesAcrossBytes.replace(21, 2, "00"); // the low half of one byte, the high of the next
    // Digits 20 to 23 now read 1001, which are the bytes 0x10 and 0x01. Neither is zero although
    // "00" stands in the text, so a decoder that searched the text for "00" would wrongly refuse
    // it.
    zeroNibblesAcrossBytes[20] = '1';
    zeroNibblesAcrossBytes[23] = '1';
    std::string inner = good;
    // One character goes in and the last goes out, so the length stays right and only the blank
    // itself can be the reason for refusal.
    inner.insert(70, " ");
    inner.pop_back();
    std::string notHex = good;
    notHex[100] = 'g';

    // A full secret is 142 digits, that is 71 bytes. The cases with 141, 143 and 144 digits
    // therefore miss it by one digit on either side and by one whole byte.
    const std::vector<DecodeCase> cases = {
        {"lower case", good, SecretProblem::None},
        {"upper case", upperCase(good), SecretProblem::None},
        {"mixed case", upperCase(good.substr(0, 71)) + good.substr(71), SecretProblem::None},
        {"white space around", " \t\r\n" + good + "\r\n\n\v\f ", SecretProblem::None},
        {"zero halves of two bytes", zeroNibblesAcrossBytes, SecretProblem::None},
        {"empty", "", SecretProblem::NotHexadecimal},
        {"141 digits", good.substr(0, 141), SecretProblem::NotHexadecimal},
        {"143 digits", good + "a", SecretProblem::NotHexadecimal},
        {"72 bytes", good + "ab", SecretProblem::NotHexadecimal},
        {"white space inside", inner, SecretProblem::NotHexadecimal},
        {"a letter that is no digit", notHex, SecretProblem::NotHexadecimal},
        {"a zero byte", withZeroByte, SecretProblem::ZeroByte},
    };
    for (const DecodeCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EnvelopeSecret secret;
        // The secret is filled with good bytes before each case. Without this the wipe check below
        // would pass on an object that had never held anything.
        ASSERT_EQ(decodeEnvelopeSecret(good, secret), SecretProblem::None);
        EXPECT_EQ(decodeEnvelopeSecret(testCase.text, secret), testCase.expected);
        if (testCase.expected == SecretProblem::None) {
            std::string digits = testCase.text;
            // bytesOf cannot skip white space, so it is taken out first. The accepted cases have
            // it only around the digits.
            std::erase_if(digits, [](char byte) { return std::isspace(byte); });
            EXPECT_EQ(secret.bytes(), bytesOf(digits));
        } else {
            EXPECT_TRUE(isWiped(secret)); // nothing of an earlier or partial secret is left
        }
    }
}

// make receives a path where nothing exists yet and puts the object under test there. Leaving the
// path alone is the case of the missing file.
struct FileCase {
    const char *name;
    std::function<void(const fs::path &)> make;
    SecretProblem expected;
};

// The mode is set after writing, so that 0400 does not stand in the way of the write, and by
// chmod, which the umask does not narrow as it does a mode given at creation. A failed ASSERT
// leaves only this function; the calling test goes on.
void writeSecretFile(const fs::path &path, const std::string &content, mode_t mode) {
    test::writeFile(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(LoadEnvelopeSecret, FileRules) {
    const std::string good = secretText(4);
    test::TemporaryDirectory directory;
    // The target of the symbolic link is a file that would be accepted by itself, so that case can
    // be refused only for being a link.
    const fs::path other = directory / "other";
    writeSecretFile(other, good, 0600);

    // Each refused case breaks one rule and keeps the others. The oversized file is good digits
    // followed by 4000 blanks, which would decode if size did not count, and "00" replaces two
    // digits so that the length stays right. Opening a named pipe for reading normally blocks
    // until a writer comes, so a loader that did so would hang here instead of failing.
    const std::vector<FileCase> cases = {
        {"owner read and write", [&](const fs::path &path) { writeSecretFile(path, good, 0600); },
         SecretProblem::None},
        {"owner read only", [&](const fs::path &path) { writeSecretFile(path, good + "\n", 0400); },
         SecretProblem::None},
        {"missing", [](const fs::path &) {}, SecretProblem::Missing},
        {"a directory", [](const fs::path &path) { fs::create_directory(path); },
         SecretProblem::NotRegular},
        {"a symbolic link to a good file",
         [&](const fs::path &path) { fs::create_symlink(other, path); }, SecretProblem::NotRegular},
        {"a named pipe", [](const fs::path &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         SecretProblem::NotRegular},
        {"group may read", [&](const fs::path &path) { writeSecretFile(path, good, 0640); },
         SecretProblem::OpenToOthers},
        {"group may write", [&](const fs::path &path) { writeSecretFile(path, good, 0620); },
         SecretProblem::OpenToOthers},
        {"group may execute", [&](const fs::path &path) { writeSecretFile(path, good, 0610); },
         SecretProblem::OpenToOthers},
        {"others may read", [&](const fs::path &path) { writeSecretFile(path, good, 0604); },
         SecretProblem::OpenToOthers},
        {"others may execute", [&](const fs::path &path) { writeSecretFile(path, good, 0601); },
         SecretProblem::OpenToOthers},
        {"larger than the limit",
         [&](const fs::path &path) { writeSecretFile(path, good + std::string(4000, ' '), 0600); },
         SecretProblem::TooLarge},
        {"too few digits",
         [&](const fs::path &path) { writeSecretFile(path, good.substr(2), 0600); },
         SecretProblem::NotHexadecimal},
        {"a zero byte",
         [&](const fs::path &path) { writeSecretFile(path, "00" + good.substr(2), 0600); },
         SecretProblem::ZeroByte},
    };
    int number = 0;
    for (const FileCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A path of its own for each case (secret-0, secret-1 and so on) keeps the object made by
        // one case out of the next.
        const fs::path path = directory / ("secret-" + std::to_string(number++));
        testCase.make(path);
        EnvelopeSecret secret;
        EXPECT_EQ(loadEnvelopeSecret(path.string(), secret), testCase.expected);
        if (testCase.expected == SecretProblem::None) {
            EXPECT_EQ(secret.bytes(), bytesOf(good));
        } else {
            EXPECT_TRUE(isWiped(secret));
        }
    }
}

TEST(LoadEnvelopeSecret, RefusesAFileOfAnotherUser) {
    // Giving a file to another user takes privileges that an ordinary account lacks, so the test
    // is skipped there instead of failing.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a file of another user needs root";
    }
    test::TemporaryDirectory directory;
    const fs::path path = directory / "secret";
    writeSecretFile(path, secretText(5), 0600);
    // The mode stays 0600 and the content is good, which leaves the owner as the one thing wrong.
    // Root can read the file all the same, so a plain read error cannot take the place of the
    // owner check.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EnvelopeSecret secret;
    EXPECT_EQ(loadEnvelopeSecret(path.string(), secret), SecretProblem::WrongOwner);
}

// Sets environment variables for one test and restores them afterwards.
class Environment : public ::testing::Test {
  protected:
    void set(const char *name, const std::optional<std::string> &value) {
        environment_.set(name, value);
    }

  private:
    // GoogleTest builds a new fixture for each test and destroys it afterwards, even when an
    // assertion failed, so the changes cannot outlive the test that made them.
    test::ScopedEnvironment environment_;
};

// An absent value and an empty string are different inputs here: nullopt stands for a variable
// that is not set, "" for one that is set to nothing.
struct PathCase {
    const char *name;
    std::optional<std::string> secretFile, configHome, home;
    std::optional<std::string> expected;
};

TEST_F(Environment, WhereTheSecretIsLookedFor) {
    // All three variables are given in each case, so nothing from the environment of the test run
    // can decide the outcome. The "/cfg/" case also shows that a trailing slash does not end up
    // doubled in the path.
    const std::vector<PathCase> cases = {
        {"the variable first", "/run/s/secret", "/cfg", "/home/u", "/run/s/secret"},
        {"an empty variable counts as unset", "", "/cfg", "/home/u",
         "/cfg/pellandra/envelope-secret"},
        {"the configuration directory", std::nullopt, "/cfg/", "/home/u",
         "/cfg/pellandra/envelope-secret"},
        {"the home directory", std::nullopt, std::nullopt, "/home/u",
         "/home/u/.config/pellandra/envelope-secret"},
        {"a relative configuration directory is ignored", std::nullopt, "relative", "/home/u",
         "/home/u/.config/pellandra/envelope-secret"},
    };
    for (const PathCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        set(envelopeSecretVariable, testCase.secretFile);
        set("XDG_CONFIG_HOME", testCase.configHome);
        set("HOME", testCase.home);
        // Only the path text is compared; the test creates none of these files.
        EXPECT_EQ(envelopeSecretPath(), testCase.expected);
    }
}

// ---------------------------------------------------------------------------
// The secret of a process, read by a host in its own process
// ---------------------------------------------------------------------------

struct ProbeResult {
    // Keyed by the first word of an output line, with the rest of the line as the value.
    std::map<std::string, std::string> values;
    std::vector<std::string> log;
    // The unshortened log, including what precedes the module tag, for searches that must not miss
    // anything.
    std::string logText;
};

// The environment goes in through the options because it has to be in place before the probe
// starts. The status check is an EXPECT since ASSERT cannot be used in a function that returns a
// value; after a failed probe the callers' values.at() throws on a key that was not printed.
ProbeResult runProbe(const test::ChildProcess::Options &options, const fs::path &logFile) {
    test::ChildProcess probe(test::helperPath("envelope_secret_probe"), {logFile.string()},
                             options);
    const std::optional<int> status = probe.wait();
    EXPECT_TRUE(status && test::exitedWith(*status, 0)) << probe.standardError();
    ProbeResult result;
    for (const std::string &line : test::splitLines(probe.standardOutput())) {
        // Splits at the first blank only: "hash 1 ab" becomes the key "hash" with the value "1
        // ab". A line without a blank becomes a key with an empty value, and a repeated key keeps
        // its last value.
        const std::size_t blank = line.find(' ');
        result.values[line.substr(0, blank)] =
            blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    // A probe that wrote no log leaves both log fields empty.
    if (fs::exists(logFile)) {
        result.logText = test::readFile(logFile);
        result.log = test::taggedLines(result.logText, test::ModuleTag::Cut);
    }
    return result;
}

// Returns the matching lines whole, so that a comparison with a list checks their number and their
// wording at once.
std::vector<std::string> secretWarnings(const ProbeResult &result) {
    std::vector<std::string> warnings;
    for (const std::string &line : result.log) {
        if (line.find("Envelope secret") != std::string::npos) {
            warnings.push_back(line);
        }
    }
    return warnings;
}

// Computes in the test process the digest that the probe should print. The field values must equal
// those of the record the probe digests, or the hashes differ even with the right secret. Without
// a digest the result is empty.
std::string expectedHash(const std::string &secretHex) {
    EnvelopeSecret secret;
    EXPECT_EQ(decodeEnvelopeSecret(secretHex, secret), SecretProblem::None);
    std::string from = "host", to = "demo", instruction = "PellandraInstruction_Sleep",
                message = "hi", time = "797ba97", empty;
    // The record points into the local strings, which therefore have to live until the digest is
    // computed. The three empty fields share one buffer.
    PellandraMessage record{from.data(),    to.data(),    instruction.data(),
                            message.data(), time.data(),  empty.data(),
                            empty.data(),   empty.data(), nullptr};
    const OwnedText digest = computeEnvelopeDigest(record, secret);
    return digest ? digest.get() : "";
}

TEST(ProcessSecret, ReadOnceFromTheNamedFileForAllThreads) {
    test::TemporaryDirectory directory;
    const fs::path file = directory / "named-secret";
    // The file holds upper case and a line end while the expected hash comes from the plain text,
    // so the two agree only if the digest depends on the decoded bytes.
    writeSecretFile(file, upperCase(secretText(6)) + "\n", 0600);
    test::ChildProcess::Options options;
    options.environment[envelopeSecretVariable] = file.string();
    const ProbeResult result = runProbe(options, directory / "probe.log");
    EXPECT_EQ(result.values.at("same"), "1");
    EXPECT_EQ(result.values.at("usable"), "1");
    EXPECT_EQ(result.values.at("hash"), "1 " + expectedHash(secretText(6)));
    EXPECT_EQ(result.values.at("verify"), "1");
    EXPECT_TRUE(secretWarnings(result).empty());
}

TEST(ProcessSecret, FoundInTheConfigurationDirectory) {
    test::TemporaryDirectory directory;
    fs::create_directories(directory / "config" / "pellandra");
    writeSecretFile(directory / "config" / "pellandra" / "envelope-secret", secretText(8), 0600);
    test::ChildProcess::Options options;
    // The variable takes precedence over the configuration directory, so one inherited from the
    // test run would hide the file made here.
    options.unsetEnvironment = {envelopeSecretVariable};
    options.environment["XDG_CONFIG_HOME"] = (directory / "config").string();
    const ProbeResult result = runProbe(options, directory / "probe.log");
    EXPECT_EQ(result.values.at("usable"), "1");
    EXPECT_EQ(result.values.at("hash"), "1 " + expectedHash(secretText(8)));
}

// With create false no file is written and the mode plays no part.
struct RefusedCase {
    const char *name;
    mode_t mode;
    bool create;
    const char *reason;
};

TEST(ProcessSecret, WithoutAUsableSecretOneWarningAndNoDigest) {
    const std::vector<RefusedCase> cases = {
        {"open to others", 0644, true, "the secret file grants permissions to group or others"},
        {"missing", 0600, false, "the secret file does not exist"},
    };
    for (const RefusedCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::TemporaryDirectory directory;
        const fs::path file = directory / "secret";
        const std::string secret = secretText(9);
        if (testCase.create) {
            writeSecretFile(file, secret, testCase.mode);
        }
        test::ChildProcess::Options options;
        options.environment[envelopeSecretVariable] = file.string();
        const ProbeResult result = runProbe(options, directory / "probe.log");
        EXPECT_EQ(result.values.at("same"), "1");
        EXPECT_EQ(result.values.at("usable"), "0");
        // The blank after the 0 belongs to the value: the probe's line is split at its first
        // blank, and nothing follows where the digest would stand.
        EXPECT_EQ(result.values.at("hash"), "0 ");
        EXPECT_EQ(result.values.at("verify"), "0");
        // Comparing the whole list fails on a second warning as well as on a missing one.
        EXPECT_EQ(secretWarnings(result),
                  std::vector<std::string>{
                      "[Warning] Envelope secret unavailable: " + std::string(testCase.reason) +
                      " (" + file.string() + ")"});
        // No part of the secret reaches the log, in either case.
        for (std::size_t at = 0; at + 16 <= secret.size(); at += 16) {
            // Searching in pieces of 16 digits also finds a secret logged in part, which a search
            // for the whole text would miss. The pieces start at 0, 16 and so on up to 112.
            EXPECT_EQ(result.logText.find(secret.substr(at, 16)), std::string::npos);
            EXPECT_EQ(result.logText.find(upperCase(secret.substr(at, 16))), std::string::npos);
        }
    }
}

} // namespace
} // namespace pellandra
