// A receiver waits without a time-out, for a message or for a change of its
// own endpoint file: the watch wakes it for what happens to that file and
// for nothing else in its folder, and a message that waits is taken before
// the endpoint is bound again, which ends the connections to the old one.
#include "PellandraIPC/Channel.h"
#include "PellandraIPC/ReceiverClaim.h"
#include "PellandraIPC/Transport.h"
#include "platform/platform.h"
#include "support/LoggedHost.h"
#include "support/RawPush.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace {

using pellandra::platform::LocalEndpointWatch;
using pellandra::platform::ReceiveWait;
using pellandra::platform::waitUntilReceivable;

// A listening Unix-domain socket at a path, as a receiver's endpoint is.
class ListeningSocket {
  public:
    explicit ListeningSocket(const std::filesystem::path &path)
        : descriptor_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(descriptor_, reinterpret_cast<const sockaddr *>(&address), sizeof address),
                  0);
        EXPECT_EQ(::listen(descriptor_, 1), 0);
    }
    ~ListeningSocket() { ::close(descriptor_); }
    ListeningSocket(const ListeningSocket &) = delete;
    ListeningSocket &operator=(const ListeningSocket &) = delete;

  private:
    int descriptor_;
};

// A pipe in place of the transport's receive descriptor: readable once
// written to.
class StandInDescriptor {
  public:
    StandInDescriptor() { EXPECT_EQ(::pipe(ends_), 0); }
    ~StandInDescriptor() {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    StandInDescriptor(const StandInDescriptor &) = delete;
    StandInDescriptor &operator=(const StandInDescriptor &) = delete;
    int readEnd() const { return ends_[0]; }
    void makeReadable() { EXPECT_EQ(::write(ends_[1], "m", 1), 1); }

  private:
    int ends_[2] = {-1, -1};
};

bool isSocketFile(const std::filesystem::path &path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The descriptor of this process that writes into the pipe whose reading
// end is given: what the transport raises its receive descriptor with.
int writeEndOf(int readEnd) {
    const auto target = [](int descriptor) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error)
            .string();
    };
    const std::string pipe = target(readEnd);
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::stoi(entry.path().filename().string());
        if (descriptor != readEnd && target(descriptor) == pipe &&
            (::fcntl(descriptor, F_GETFL) & O_ACCMODE) == O_WRONLY) {
            return descriptor;
        }
    }
    return -1;
}

// The wait, looked at without blocking: the file system queues a watch's
// news before the call that made the change returns.
ReceiveWait lookNow(const StandInDescriptor &receive, const LocalEndpointWatch &watch) {
    return waitUntilReceivable(receive.readEnd(), &watch, 0);
}

TEST(EndpointWatch, WakesForWhatHappensToTheEndpointFileAndNothingElseBesideIt) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path &endpoint)> act;
        ReceiveWait expected;
    };
    const auto other = [](const std::filesystem::path &endpoint) {
        return endpoint.parent_path() / "other";
    };
    const Case cases[] = {
        {"another file made, written and removed beside it",
         [&](const std::filesystem::path &endpoint) {
             pellandra::test::writeFile(other(endpoint), "x");
             std::filesystem::remove(other(endpoint));
         },
         ReceiveWait::TimedOut},
        {"another socket bound and removed beside it",
         [&](const std::filesystem::path &endpoint) {
             { ListeningSocket beside(other(endpoint)); }
             std::filesystem::remove(other(endpoint));
         },
         ReceiveWait::TimedOut},
        {"removed",
         [](const std::filesystem::path &endpoint) { std::filesystem::remove(endpoint); },
         ReceiveWait::EndpointChanged},
        {"replaced by a file renamed over it",
         [&](const std::filesystem::path &endpoint) {
             pellandra::test::writeFile(other(endpoint), "planted");
             std::filesystem::rename(other(endpoint), endpoint);
         },
         ReceiveWait::EndpointChanged},
        {"moved away",
         [&](const std::filesystem::path &endpoint) {
             std::filesystem::rename(endpoint, other(endpoint));
         },
         ReceiveWait::EndpointChanged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pellandra::test::TemporaryDirectory folder;
        const std::filesystem::path endpoint = folder / "endpoint.ipc";
        ListeningSocket listening(endpoint);
        ASSERT_TRUE(isSocketFile(endpoint));
        StandInDescriptor receive;
        std::string why;
        std::optional<LocalEndpointWatch> watch = LocalEndpointWatch::start(endpoint.string(), why);
        ASSERT_TRUE(watch) << why;
        EXPECT_EQ(lookNow(receive, *watch), ReceiveWait::TimedOut);

        c.act(endpoint);
        EXPECT_EQ(lookNow(receive, *watch), c.expected);
        // What was seen is forgotten; a waiting message comes first.
        watch->forgetChanges();
        EXPECT_EQ(lookNow(receive, *watch), ReceiveWait::TimedOut);
        receive.makeReadable();
        std::filesystem::remove(endpoint);
        EXPECT_EQ(lookNow(receive, *watch), ReceiveWait::Receivable);
    }
}

// A claim on a fresh channel, made in this process as the receiver makes it.
class ClaimInProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        channel_ = pellandra::test::uniqueChannel("receive-wait-" + std::to_string(counter++));
        endpoint_ = "/tmp/" + channel_ + ".ipc";
        pellandra::ChannelNames names = pellandra::nameChannel(channel_.c_str());
        pellandra::Socket socket(pellandra::SocketRole::Pull);
        ASSERT_TRUE(socket.valid());
        pellandra::BoundEndpoint bound;
        ASSERT_EQ(pellandra::bindForCurrentUser(socket, names.endpoint.text, bound),
                  pellandra::BindOutcome::Bound);
        pellandra::LockAttempt exist = pellandra::takeLock(names.existLock, 0);
        ASSERT_TRUE(exist.handle);
        pellandra::ClaimEndpoints endpoints;
        endpoints.shared.address = names.endpoint.text;
        endpoints.shared.bound = std::move(bound);
        claim_ = std::make_unique<pellandra::ReceiverClaim>(
            channel_, std::move(socket), std::move(endpoints), std::move(*exist.handle),
            std::move(names.readyLock), std::nullopt);
    }
    void TearDown() override {
        claim_.reset();
        std::filesystem::remove(endpoint_);
    }

    // The next message, received on another thread, as text; "failed" when
    // the receive failed.
    std::future<std::string> receiveLater() {
        return std::async(std::launch::async, [this] {
            char buffer[256];
            const pellandra::Received outcome = claim_->receive(buffer, sizeof buffer);
            return outcome.failed ? std::string("failed") : std::string(buffer, outcome.length);
        });
    }

    std::string channel_;
    std::filesystem::path endpoint_;
    std::unique_ptr<pellandra::ReceiverClaim> claim_;
};

TEST_F(ClaimInProcess, AReadinessWithNothingBehindItIsNoMessage) {
    // The transport's descriptor made readable with no message in the socket,
    // as when a message's connection closes between the wait and the receive.
    const std::optional<int> descriptor = pellandra::receiveDescriptorOf(claim_->socket());
    ASSERT_TRUE(descriptor);
    const int writeEnd = writeEndOf(*descriptor);
    ASSERT_GE(writeEnd, 0);
    ASSERT_EQ(::write(writeEnd, "r", 1), 1);

    std::future<std::string> received = receiveLater();
    pellandra::test::RawPush peer(channel_);
    ASSERT_TRUE(peer.push("the message"));
    EXPECT_EQ(received.get(), "the message");
}

TEST_F(ClaimInProcess, AMessageThatWaitsAsTheEndpointIsRemovedIsTakenBeforeItIsBoundAgain) {
    const std::optional<int> descriptor = pellandra::receiveDescriptorOf(claim_->socket());
    ASSERT_TRUE(descriptor);
    {
        pellandra::test::RawPush early(channel_);
        ASSERT_TRUE(early.push("sent before the removal"));
        // In the socket, on the old listener's connection, once this shows.
        ASSERT_EQ(waitUntilReceivable(*descriptor, nullptr, -1), ReceiveWait::Receivable);
        std::filesystem::remove(endpoint_);
        EXPECT_EQ(receiveLater().get(), "sent before the removal");
    }
    // The change is handled at the next wait: bound again, and reached anew.
    std::future<std::string> next = receiveLater();
    ASSERT_TRUE(pellandra::test::eventually([&] { return isSocketFile(endpoint_); }));
    pellandra::test::RawPush late(channel_);
    ASSERT_TRUE(late.push("sent after the bind"));
    EXPECT_EQ(next.get(), "sent after the bind");
}

} // namespace
