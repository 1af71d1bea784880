// What other users can do to a receiver. A receiver runs as an unprivileged
// account, and a process of a second unprivileged account tries to reach it:
// its locks, its endpoint, and making it act. These need root to take the
// accounts and are skipped otherwise. The secret file's own protection is
// checked for whoever runs the tests.
#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "PellandraIPC.h"
#include "Tool/NamedLock.h"
#include "platform/posix/named_mutex_store.h"
#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::uniqueChannel;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;

// The receiver's account: nobody. The other account has no entry in the user
// database at all, which the library names by its uid.
constexpr uid_t ownerUid = 65534;
constexpr gid_t ownerGid = 65534;
constexpr uid_t otherUid = 64999;
constexpr gid_t otherGid = 64999;

class OtherUsers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "runs only as root: it must start processes of two other accounts";
        }
    }

    static LoggedHost::Options as(uid_t uid, gid_t gid, mode_t umask = 022,
                                  std::string secretHex = {}) {
        LoggedHost::Options options;
        options.account = LoggedHost::Account{uid, gid, umask, std::move(secretHex)};
        return options;
    }

    static LoggedHost::Options asOwner(mode_t umask = 022) { return as(ownerUid, ownerGid, umask); }

    // The other account holds a secret of its own: the owner's file is private.
    static LoggedHost::Options asOther() {
        return as(otherUid, otherGid, 022, pellandra::test::randomSecretHex());
    }

    static LoggedHost::Options asOtherWithHelper(const std::string &helper) {
        LoggedHost::Options options = asOther();
        options.helper = helper;
        return options;
    }

    // Runs the probe as the other account and gives what it printed.
    static std::string probe(std::vector<std::string> arguments) {
        LoggedHost probing(std::move(arguments), asOtherWithHelper("other_user_probe"));
        EXPECT_TRUE(exitedWith(probing.finish(), 0)) << probing.process().standardError();

        return probing.process().standardOutput();
    }

    static bool sleepFromOwner(const std::string &channel) {
        LoggedHost sleeping({"send", channel, "1", sleepInstruction, "owner"}, asOwner());
        return exitedWith(sleeping.finish(), 0);
    }

    void TearDown() override {
        for (const std::string &channel : channels_) {
            std::error_code ignored;
            std::filesystem::remove("/tmp/" + channel + ".ipc", ignored);
        }
    }

    std::string channel(const std::string &name) {
        channels_.push_back(uniqueChannel(name));
        return channels_.back();
    }

  private:
    std::vector<std::string> channels_;
};

std::optional<std::filesystem::path> lockStoreOf(uid_t uid) {
    for (const char *base : {"/dev/shm", "/tmp"}) {
        const std::filesystem::path path =
            std::string(base) + "/pellandra-locks-" + std::to_string(uid);
        if (std::filesystem::is_directory(path)) {
            return path;
        }
    }
    return std::nullopt;
}

TEST_F(OtherUsers, CanNeitherSeeNorTakeTheLocksOfAReceiver) {
    const std::string name = channel("foreign-locks");
    LoggedHost receiving({"receive", name, "final"}, asOwner());
    ASSERT_TRUE(receiving.waitUntilReceiving()) << receiving.process().standardError();

    // The owner's locks are files of a folder that only the owner may enter.
    const std::optional<std::filesystem::path> store = lockStoreOf(ownerUid);
    ASSERT_TRUE(store);
    struct stat status {};
    ASSERT_EQ(::stat(store->c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ownerUid);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    const pellandra::WideText existName =
        pellandra::buildLockName(pellandra::existLockPrefix, name.c_str());
    const std::optional<std::string> existFile = pellandra::platform::posix::namedMutexFileName(
        u"nobody_" + existName, pellandra::lockObjectFingerprint);
    ASSERT_TRUE(existFile);
    ASSERT_EQ(::stat((*store / *existFile).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(probe({"see", store->string(), *existFile}), "list EACCES\nopen EACCES\n");
    // The other account's locks of the same channel are objects of its own:
    // it takes them at once, while the receiver holds its exist lock.
    const std::string taken = probe({"locks", name});
    const std::optional<std::filesystem::path> otherStore = lockStoreOf(otherUid);
    ASSERT_TRUE(otherStore);
    EXPECT_EQ(taken, "exist taken\nready taken\nstore " + otherStore->string() + "\n");

    // So its sender finds no receiver.
    LoggedHost foreign({"send", name, "1", sleepInstruction, "other"}, asOther());
    ASSERT_TRUE(exitedWith(foreign.finish(), 1));
    EXPECT_TRUE(foreign.logged("[" + name + "] Message receiver does not exist"));

    // Nothing of this reached the receiver, which still serves its owner.
    ASSERT_TRUE(receiving.process().running());
    ASSERT_TRUE(sleepFromOwner(name));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    EXPECT_EQ(receiving.process().standardOutput(), "returned final=0\n");
    EXPECT_EQ(receiving.countLogged("Receive nanomsg from: app"), 1u);
}

TEST_F(OtherUsers, CannotReachTheEndpointWhateverTheReceiversUmask) {
    for (const mode_t umask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE("umask " + pellandra::test::octalText(umask));
        const std::string name = channel("foreign-endpoint-" + std::to_string(umask));
        LoggedHost receiving({"receive", name, "final"}, asOwner(umask));
        ASSERT_TRUE(receiving.waitUntilReceiving()) << receiving.process().standardError();

        // The socket file is the receiver's alone, whatever its file mode mask.
        const std::string socketPath = "/tmp/" + name + ".ipc";
        struct stat status {};
        ASSERT_EQ(::stat(socketPath.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_uid, ownerUid);
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        EXPECT_EQ(probe({"connect", socketPath}), "connect EACCES\n");
        EXPECT_EQ(probe({"push", name, sleepInstruction, "own"}).rfind("not connected", 0), 0u);
        EXPECT_FALSE(receiving.logged("Receive nanomsg from: intruder"));
        ASSERT_TRUE(receiving.process().running());

        ASSERT_TRUE(sleepFromOwner(name));
        ASSERT_TRUE(exitedWith(receiving.finish(), 0));
        EXPECT_EQ(receiving.process().standardOutput(), "returned final=0\n");
        EXPECT_EQ(receiving.countLogged("Execute sleep phase"), 1u);
    }
}

// Root passes the socket file's permissions, so it plays the other user whose
// connection the receiver must refuse for its peer's account alone: its
// envelope is valid, stamped with the very secret the receiver holds.
TEST_F(OtherUsers, AConnectionFromAnotherAccountIsDroppedBeforeItDeliversAnything) {
    const std::string name = channel("foreign-peer");
    LoggedHost receiving({"receive", name, "final"}, asOwner());
    ASSERT_TRUE(receiving.waitUntilReceiving()) << receiving.process().standardError();

    std::string from = "root", to = name, instruction = sleepInstruction, message = "root";
    char timeValue[32] = {};
    ASSERT_GT(PellandraMessage_GetTimeValue(timeValue, sizeof timeValue), 0u);
    std::string empty;
    char hash[PELLANDRA_HASH_VALUE_LENGTH + 1] = {};
    PellandraMessage record{from.data(),    to.data(),    instruction.data(),
                            message.data(), timeValue,    empty.data(),
                            empty.data(),   empty.data(), hash};
    ASSERT_EQ(PellandraMessage_ComputeHashValue(&record, hash, sizeof hash), 1);
    const pellandra::OwnedText envelope = pellandra::buildEnvelope(&record);
    ASSERT_TRUE(envelope);

    for (int attempt = 0; attempt < 5; ++attempt) {
        const int socket = nn_socket(AF_SP, NN_PUSH);
        ASSERT_GE(socket, 0);
        ASSERT_GE(nn_connect(socket, ("ipc:///tmp/" + name + ".ipc").c_str()), 0);
        // The connection never becomes writable: give the dial its time.
        nn_pollfd poll{socket, NN_POLLOUT, 0};
        nn_poll(&poll, 1, 500);
        nn_send(socket, envelope.get(), std::strlen(envelope.get()) + 1, NN_DONTWAIT);
        nn_close(socket);
    }
    ASSERT_TRUE(eventually([&] { return receiving.logged("IPC connection refused: "); }));
    EXPECT_TRUE(receiving.logged(
        "[PellandraIPC][Warning] IPC connection refused: its peer runs as another user"));

    ASSERT_TRUE(sleepFromOwner(name));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    EXPECT_EQ(receiving.countLogged("Receive message: owner"), 1u);
    EXPECT_FALSE(receiving.logged("Receive message: root"));
}

// Two accounts, each with its own secret and lock folder, receive on one
// channel name at once: the one that came second finds the shared endpoint
// held by the first and serves on its private endpoint, and each account's
// sleep reaches its own receiver.
TEST_F(OtherUsers, TwoAccountsReceiveOnOneChannelNameAtOnce) {
    const std::string name = channel("two-accounts");
    const std::string nobodysSecret = pellandra::test::randomSecretHex();
    const auto asNobody = [&] { return as(ownerUid, ownerGid, 022, nobodysSecret); };
    LoggedHost nobodyReceiving({"receive", name, "final"}, asNobody());
    ASSERT_TRUE(nobodyReceiving.waitUntilReceiving()) << nobodyReceiving.process().standardError();
    LoggedHost rootReceiving({"receive", name, "final"});
    ASSERT_TRUE(rootReceiving.waitUntilReceiving()) << rootReceiving.process().standardError();
    EXPECT_EQ(rootReceiving.countLogged("Shared endpoint taken, serving on the private endpoint "
                                        "alone: ipc:///tmp/" +
                                        name + ".ipc"),
              1u);
    EXPECT_FALSE(nobodyReceiving.logged("Shared endpoint taken"));

    LoggedHost rootSleeping({"send", name, "1", sleepInstruction, "root"});
    ASSERT_TRUE(exitedWith(rootSleeping.finish(), 0)) << rootSleeping.process().standardOutput();
    ASSERT_TRUE(exitedWith(rootReceiving.finish(), 0));
    EXPECT_EQ(rootReceiving.countLogged("Receive message: root"), 1u);
    ASSERT_TRUE(nobodyReceiving.process().running());

    LoggedHost nobodySleeping({"send", name, "1", sleepInstruction, "nobody"}, asNobody());
    ASSERT_TRUE(exitedWith(nobodySleeping.finish(), 0))
        << nobodySleeping.process().standardOutput();
    ASSERT_TRUE(exitedWith(nobodyReceiving.finish(), 0));
    EXPECT_EQ(nobodyReceiving.countLogged("Receive message: nobody"), 1u);
    EXPECT_FALSE(nobodyReceiving.logged("Receive message: root"));
    EXPECT_FALSE(rootReceiving.logged("Receive message: nobody"));
}

// A file that another account made at the shared endpoint's path first,
// which /tmp's sticky bit keeps the receiver from removing: the receiver
// serves on its private endpoint and a send is acted on there.
TEST_F(OtherUsers, ASharedPathThatAnotherAccountTookFirstLeavesThePrivateEndpoint) {
    const std::string name = channel("taken-first");
    const std::filesystem::path shared = "/tmp/" + name + ".ipc";
    pellandra::test::writeFile(shared, "taken by root");
    LoggedHost receiving({"receive", name, "final"}, asOwner());
    ASSERT_TRUE(receiving.waitUntilReceiving()) << receiving.process().standardError();
    EXPECT_EQ(receiving.countLogged("Shared endpoint taken, serving on the private endpoint "
                                    "alone: ipc://" +
                                    shared.string()),
              1u);
    EXPECT_FALSE(receiving.logged("Bind ipc state: Fail"));
    EXPECT_EQ(pellandra::test::readFile(shared), "taken by root");

    ASSERT_TRUE(sleepFromOwner(name));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    EXPECT_EQ(receiving.countLogged("Receive message: owner"), 1u);
}

// Not bound to root: whoever runs the tests owns the files.
TEST(SecretFile, OneThatOthersCanReadIsRefusedByReceiverAndSender) {
    const std::string name = uniqueChannel("open-secret");
    pellandra::test::TemporaryDirectory folder;
    const auto openSecret = [&](const std::string &file, mode_t mode) {
        const std::filesystem::path path = folder / file;
        pellandra::test::writeFile(path, pellandra::test::SharedSecret::instance().hex());
        ::chmod(path.c_str(), mode);
        return path.string();
    };

    LoggedHost::Options receiverOptions;
    receiverOptions.process.environment["PELLANDRA_SECRET_FILE"] = openSecret("readable", 0644);
    LoggedHost receiving({"receive", name, "final"}, receiverOptions);
    ASSERT_TRUE(receiving.waitUntilReceiving());

    // A sender with the private copy stamps a valid envelope; the receiver,
    // which refused its copy, can verify nothing.
    LoggedHost sleeping({"send", name, "1", sleepInstruction, "valid"});
    ASSERT_TRUE(exitedWith(sleeping.finish(), 0));
    ASSERT_TRUE(eventually([&] { return receiving.logged("Verify PellandraMessage fail"); }));
    EXPECT_TRUE(receiving.logged("[PellandraIPC][Warning] Envelope secret unavailable: the secret "
                                 "file grants permissions to group or others (" +
                                 (folder / "readable").string() + ")"));
    EXPECT_TRUE(receiving.logged("[PellandraIPC][Warning] PellandraMessage verify state: Fail"));
    EXPECT_FALSE(receiving.logged("Execute sleep phase"));
    EXPECT_TRUE(receiving.process().running());

    // A sender whose copy the group may read stamps nothing.
    LoggedHost::Options senderOptions;
    senderOptions.process.environment["PELLANDRA_SECRET_FILE"] = openSecret("group", 0640);
    LoggedHost refused({"send", name, "1", sleepInstruction, "unsigned"}, senderOptions);
    ASSERT_TRUE(exitedWith(refused.finish(), 3));
    EXPECT_EQ(refused.process().standardOutput(), "no hash\n");
    EXPECT_TRUE(refused.logged("Envelope secret unavailable: the secret file grants permissions "
                               "to group or others"));
    receiving.process().kill(SIGKILL);
}

} // namespace
