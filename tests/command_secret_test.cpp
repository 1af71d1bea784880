// The pellandra command's secret subcommands as every system runs them: a
// new secret is written aside and takes its place, never through a link or
// into another kind of file, in the place where the library reads it.
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include "Message/Secret.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace platform = pellandra::platform;
using pellandra::test::ChildProcess;
using pellandra::test::exitedWith;
using pellandra::test::expectSecretText;
using pellandra::test::generateSecret;
using pellandra::test::namesIn;
using pellandra::test::readFile;
using pellandra::test::runTool;
using pellandra::test::ScopedEnvironment;
using pellandra::test::TemporaryDirectory;
using pellandra::test::ToolOutcome;
using pellandra::test::withoutCarriageReturns;
using pellandra::test::writeFile;

// Whether the library would take the file as a secret file: only its owner
// may open it.
bool isPrivate(const fs::path &path) {
    std::string content;
    return platform::readPrivateFile(path.string(), pellandra::envelopeSecretFileLimit, content) ==
           platform::PrivateFileError::None;
}

class SecretGenerate : public ::testing::Test {
  protected:
    TemporaryDirectory directory_;
};

TEST_F(SecretGenerate, ReplacesAnExistingSecretOnlyWithForceByANewFile) {
    // A folder the command makes, which lets its owner alone in.
    const fs::path folder = directory_ / "made";
    const fs::path secret = folder / "secret";
    ASSERT_TRUE(exitedWith(generateSecret({secret.string()}).status, 0));
    const std::string first = readFile(secret);
    EXPECT_TRUE(isPrivate(secret));

    const ToolOutcome refused = generateSecret({secret.string()});
    EXPECT_TRUE(exitedWith(refused.status, 1));
    EXPECT_NE(refused.error.find("--force"), std::string::npos) << refused.error;
    EXPECT_EQ(readFile(secret), first);

    // A second name of the old file keeps the old secret: the new one was
    // written aside and took the path, the old one was never cut short.
    fs::create_hard_link(secret, folder / "old");
#ifndef _WIN32
    // A replaced file gets the owner-only mode back as well as a new value.
    ASSERT_EQ(chmod(secret.c_str(), 0644), 0);
#endif
    const ToolOutcome replaced = generateSecret({secret.string(), "--force"});
    ASSERT_TRUE(exitedWith(replaced.status, 0)) << replaced.error;
    EXPECT_EQ(replaced.output, secret.string() + "\n");
    const std::string second = readFile(secret);
    expectSecretText(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(isPrivate(secret));
#ifndef _WIN32
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(readFile(folder / "old"), first);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"old", "secret"}));
}

// A link is refused with or without --force, and named as one at once, never
// as a file that --force would replace; it stays, and so does its target.
TEST_F(SecretGenerate, NeverWritesThroughLinksOrIntoOtherKindsOfFile) {
    const fs::path target = directory_ / "target";
    writeFile(target, "keep me\n");
    fs::create_directory(directory_ / "folder");
    std::vector<std::string> names = {"folder"};
    std::error_code linkError;
    fs::create_symlink(target, directory_ / "link", linkError);
    if (!linkError) {
        fs::create_symlink(directory_ / "nowhere", directory_ / "dangling");
        names.insert(names.end(), {"link", "dangling"});
    } else {
        std::printf("no symbolic links on this system (%s): only the folder is tried\n",
                    linkError.message().c_str());
    }
#ifndef _WIN32
    ASSERT_EQ(mkfifo((directory_ / "fifo").c_str(), 0600), 0);
    names.push_back("fifo");
#endif
    for (const std::string &name : names) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(name + (force ? " --force" : ""));
            std::vector<std::string> arguments{(directory_ / name).string()};
            if (force) {
                arguments.push_back("--force");
            }
            const ToolOutcome outcome = generateSecret(arguments);
            EXPECT_TRUE(exitedWith(outcome.status, 1)) << "status " << outcome.status;
            EXPECT_FALSE(outcome.error.empty());
            EXPECT_TRUE(outcome.output.empty());
            if (name == "link" || name == "dangling") {
                EXPECT_NE(outcome.error.find("symbolic link"), std::string::npos) << outcome.error;
                EXPECT_EQ(outcome.error.find("--force"), std::string::npos) << outcome.error;
            }
        }
    }
    EXPECT_EQ(readFile(target), "keep me\n");
    EXPECT_FALSE(fs::exists(directory_ / "nowhere"));
    EXPECT_TRUE(fs::is_empty(directory_ / "folder"));
    if (!linkError) {
        EXPECT_TRUE(fs::is_symlink(directory_ / "link"));
    }
    names.push_back("target");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(namesIn(directory_.path()), names);
}

// ---------------------------------------------------------------------------
// Where the secret is
// ---------------------------------------------------------------------------

// How one variable is set for a case: to a path in the case's folder, to a
// text as it is, or not at all.
struct Setting {
    enum class Kind { InFolder, Literal, Unset };
    Kind kind;
    std::string value;
};

Setting inFolder(std::string relative) {
    return {Setting::Kind::InFolder, std::move(relative)};
}
Setting literally(std::string text) {
    return {Setting::Kind::Literal, std::move(text)};
}
const Setting unset{Setting::Kind::Unset, {}};

struct PlaceCase {
    std::string name;
    std::map<std::string, Setting> environment;
    // Where the secret is then, in the case's folder; nothing for a place
    // outside it (the user's own), where the command only checks.
    std::optional<std::string> expected;
};

std::vector<PlaceCase> placeCases() {
    const std::string secretFile = pellandra::envelopeSecretVariable;
#ifdef _WIN32
    return {
        {"secret file variable",
         {{secretFile, inFolder("chosen/secret")}, {"APPDATA", inFolder("appdata")}},
         "chosen/secret"},
        {"application data",
         {{secretFile, unset}, {"APPDATA", inFolder("appdata")}},
         "appdata/pellandra/envelope-secret"},
        {"empty secret file variable",
         {{secretFile, literally("")}, {"APPDATA", inFolder("appdata")}},
         "appdata/pellandra/envelope-secret"},
        {"relative application data, passed over for the known folder",
         {{secretFile, unset}, {"APPDATA", literally("relative")}},
         std::nullopt},
    };
#else
    return {
        {"secret file variable",
         {{secretFile, inFolder("chosen/secret")}, {"XDG_CONFIG_HOME", inFolder("xdg")}},
         "chosen/secret"},
        {"configuration home",
         {{secretFile, unset}, {"XDG_CONFIG_HOME", inFolder("xdg")}, {"HOME", inFolder("home")}},
         "xdg/pellandra/envelope-secret"},
        {"home directory",
         {{secretFile, unset}, {"XDG_CONFIG_HOME", unset}, {"HOME", inFolder("home")}},
         "home/.config/pellandra/envelope-secret"},
        {"empty secret file variable",
         {{secretFile, literally("")}, {"XDG_CONFIG_HOME", inFolder("xdg")}},
         "xdg/pellandra/envelope-secret"},
        {"relative configuration home, passed over for the home",
         {{secretFile, unset},
          {"XDG_CONFIG_HOME", literally("relative")},
          {"HOME", inFolder("home")}},
         "home/.config/pellandra/envelope-secret"},
        {"relative home, passed over for the user database's",
         {{secretFile, unset}, {"XDG_CONFIG_HOME", unset}, {"HOME", literally("relative")}},
         std::nullopt},
    };
#endif
}

// The command writes and checks the secret where the library reads it, in
// every environment: one lookup, the library's own.
TEST(SecretPlace, GenerateAndCheckUseThePlaceWhereTheLibraryReads) {
    for (const PlaceCase &testCase : placeCases()) {
        SCOPED_TRACE(testCase.name);
        TemporaryDirectory folder;
        ChildProcess::Options options;
        ScopedEnvironment here;
        for (const auto &[name, setting] : testCase.environment) {
            switch (setting.kind) {
            case Setting::Kind::InFolder: {
                const std::string path = (folder / setting.value).make_preferred().string();
                options.environment[name] = path;
                here.set(name.c_str(), path.c_str());
                break;
            }
            case Setting::Kind::Literal:
                options.environment[name] = setting.value;
                here.set(name.c_str(), setting.value.c_str());
                break;
            case Setting::Kind::Unset:
                options.unsetEnvironment.push_back(name);
                here.set(name.c_str(), nullptr);
                break;
            }
        }
        const std::optional<std::string> libraryPlace = pellandra::envelopeSecretPath();
        if (!libraryPlace) {
            // A user database without a home for us: no place, for both.
            ASSERT_FALSE(testCase.expected.has_value());
            const ToolOutcome checked = runTool({"secret", "check"}, options);
            EXPECT_NE(checked.error.find("no secret file: set "), std::string::npos)
                << checked.error;
            continue;
        }

        if (testCase.expected) {
            EXPECT_EQ(*libraryPlace, (folder / *testCase.expected).make_preferred().string());
            const ToolOutcome made = runTool({"secret", "generate"}, options);
            ASSERT_TRUE(exitedWith(made.status, 0)) << made.error;
            EXPECT_EQ(withoutCarriageReturns(made.output), *libraryPlace + "\n");
            expectSecretText(readFile(*libraryPlace));
            EXPECT_TRUE(isPrivate(*libraryPlace));
        }
        // The check names the file it judged, whatever its verdict; one that
        // was just made is usable.
        const ToolOutcome checked = runTool({"secret", "check"}, options);
        const std::string said = withoutCarriageReturns(checked.output + checked.error);
        EXPECT_NE(said.find("secret file " + *libraryPlace), std::string::npos) << said;
        if (testCase.expected) {
            EXPECT_TRUE(exitedWith(checked.status, 0)) << said;
            EXPECT_EQ(withoutCarriageReturns(checked.output),
                      "pellandra: the secret file " + *libraryPlace + " is usable\n");
        }
    }
}

} // namespace
