// The socket file of nng's local listener when a receiver hands its endpoint
// over: a listener that closes removes its own file, and never the file of the
// listener that took the path after it, also when that listener binds in the
// very moment the first one closes. Raw nng sockets in one process, so that
// the fault shows without a claim around it.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using pellandra::test::TemporaryDirectory;

namespace {

// Only a fault makes a wait this long; a delivered message comes at once.
constexpr nng_duration failureTimeoutMs = 60'000;

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity &) const = default;
};

void PrintTo(const FileIdentity &identity, std::ostream *out) {
    *out << "device " << identity.device << " inode " << identity.inode;
}

// The file at `path` itself (a link is not followed); nothing when there is none.
std::optional<FileIdentity> fileAt(const std::string &path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

// A pull socket, which receives at the listeners it starts.
class Receiver {
  public:
    Receiver() {
        if (nng_pull0_open(&socket_) == 0) {
            opened_ = true;
            nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, failureTimeoutMs);
        }
    }
    ~Receiver() {
        if (opened_) {
            nng_close(socket_);
        }
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    bool opened() const { return opened_; }
    nng_socket socket() const { return socket_; }

    // Starts a listener at `path`; gives nng's result.
    int listen(const std::string &path, nng_listener *listener) {
        return nng_listen(socket_, ("ipc://" + path).c_str(), listener, 0);
    }

    // Whether a push socket that connects to `path` gets `text` to this receiver.
    bool reachedAt(const std::string &path, const std::string &text) {
        nng_socket push{};
        if (nng_push0_open(&push) != 0) {
            return false;
        }
        nng_socket_set_ms(push, NNG_OPT_SENDTIMEO, failureTimeoutMs);
        std::string sent = text;
        bool reached = false;
        if (nng_dial(push, ("ipc://" + path).c_str(), nullptr, 0) == 0 &&
            nng_send(push, sent.data(), sent.size(), 0) == 0) {
            char *buffer = nullptr;
            std::size_t size = 0;
            if (nng_recv(socket_, &buffer, &size, NNG_FLAG_ALLOC) == 0) {
                reached = std::string(buffer, size) == text;
                nng_free(buffer, size);
            }
        }
        nng_close(push);
        return reached;
    }

  private:
    nng_socket socket_{};
    bool opened_ = false;
};

// A fresh folder for the socket files of one test.
class IpcListener : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (folder_ / "endpoint.ipc").string();
        ASSERT_LT(path_.size(), 100u) << "too long for a local socket address: " << path_;
    }

    TemporaryDirectory folder_;
    std::string path_;
};

// Ways in which the path of a listening socket comes to hold another file
// while the first listener still runs, as when another receiver took it over.
struct Replacement {
    std::string name;
    // Puts the other file at `path` (a listener of `other`, if it makes one,
    // goes to `listener`) and gives whether `other` receives there.
    std::function<bool(const std::string &path, Receiver &other, nng_listener &listener)> replace;
};

void PrintTo(const Replacement &replacement, std::ostream *out) {
    *out << replacement.name;
}

class ReplacedSocketFile : public IpcListener, public ::testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedSocketFile, OutlivesTheListenerThatBoundThePathFirst) {
    Receiver first;
    Receiver other;
    ASSERT_TRUE(first.opened() && other.opened());
    nng_listener firstListener{};
    nng_listener otherListener{};
    ASSERT_EQ(first.listen(path_, &firstListener), 0);
    const std::optional<FileIdentity> firstFile = fileAt(path_);
    ASSERT_TRUE(firstFile);

    const bool otherReceives = GetParam().replace(path_, other, otherListener);
    const std::optional<FileIdentity> otherFile = fileAt(path_);
    ASSERT_TRUE(otherFile);
    ASSERT_NE(*otherFile, *firstFile);

    ASSERT_EQ(nng_listener_close(firstListener), 0);
    EXPECT_EQ(fileAt(path_), otherFile) << "the closing listener removed a file not its own";
    if (otherReceives) {
        EXPECT_TRUE(other.reachedAt(path_, "after the handover"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    IpcListener, ReplacedSocketFile,
    ::testing::Values(
        // Another listener's stale check removed the file, and it bound anew.
        Replacement{"RemovedAndBoundAgain",
                    [](const std::string &path, Receiver &other, nng_listener &listener) {
                        EXPECT_EQ(::unlink(path.c_str()), 0);
                        EXPECT_EQ(other.listen(path, &listener), 0);
                        return true;
                    }},
        // Another listener bound beside it and moved its file over the path.
        Replacement{"RenamedOver",
                    [](const std::string &path, Receiver &other, nng_listener &listener) {
                        const std::string beside = path + ".new";
                        EXPECT_EQ(other.listen(beside, &listener), 0);
                        EXPECT_EQ(std::rename(beside.c_str(), path.c_str()), 0);
                        return true;
                    }},
        // Not a socket at all: a file that someone planted there.
        Replacement{"PlantedFile",
                    [](const std::string &path, Receiver &, nng_listener &) {
                        EXPECT_EQ(::unlink(path.c_str()), 0);
                        std::ofstream(path) << "planted";
                        return false;
                    }}),
    [](const ::testing::TestParamInfo<Replacement> &info) { return info.param.name; });

// The ordinary end of a listener, by itself or with its socket, still takes
// its socket file away.
TEST_F(IpcListener, AClosingListenerRemovesItsOwnSocketFile) {
    const std::array<std::pair<const char *, std::function<int(Receiver &, nng_listener)>>, 2>
        closings = {{
            {"the listener closes",
             [](Receiver &, nng_listener listener) { return nng_listener_close(listener); }},
            {"its socket closes",
             [](Receiver &receiver, nng_listener) { return nng_close(receiver.socket()); }},
        }};
    for (const auto &[name, close] : closings) {
        SCOPED_TRACE(name);
        auto receiver = std::make_unique<Receiver>();
        ASSERT_TRUE(receiver->opened());
        nng_listener listener{};
        ASSERT_EQ(receiver->listen(path_, &listener), 0);
        ASSERT_TRUE(fileAt(path_));
        ASSERT_EQ(close(*receiver, listener), 0);
        EXPECT_FALSE(fileAt(path_)) << "the socket file stayed behind";
        ::unlink(path_.c_str());
    }
}

// Two threads hand one path back and forth: in each round the holder closes
// its listener while the other thread binds the path in the same moment,
// retrying while the holder still has it, and then sends itself a message
// through the path. The fault this guards against cost about 2 of every 1,000
// handovers of this loop on a machine with many cores (a few of every hundred
// between receivers), hence the many rounds.
TEST_F(IpcListener, EveryHandoverBetweenThreadsLeavesTheNewHolderReachable) {
    constexpr int rounds = 5000;
    std::array<Receiver, 2> receivers;
    ASSERT_TRUE(receivers[0].opened() && receivers[1].opened());
    std::array<nng_listener, 2> listeners{};
    ASSERT_EQ(receivers[0].listen(path_, &listeners[0]), 0);

    std::barrier<> turn(2);
    std::array<std::vector<int>, 2> unreachableRounds;
    std::array<int, 2> bindFailures{};
    auto takeTurns = [&](std::size_t self) {
        for (int round = 0; round < rounds; ++round) {
            const bool holding = static_cast<std::size_t>(round % 2) == self;
            turn.arrive_and_wait();
            bool bound = false;
            if (holding) {
                nng_listener_close(listeners[self]);
            } else {
                // A path that the holder still listens at is in use: the
                // holder's close ends that, so this waits for its close.
                const auto giveUpAt = std::chrono::steady_clock::now() + 60s;
                int result = NNG_EADDRINUSE;
                while (result == NNG_EADDRINUSE && std::chrono::steady_clock::now() < giveUpAt) {
                    result = receivers[self].listen(path_, &listeners[self]);
                    if (result == NNG_EADDRINUSE) {
                        std::this_thread::yield();
                    }
                }
                bound = result == 0;
                bindFailures[self] += bound ? 0 : 1;
            }
            // The holder's close has returned before the message goes.
            turn.arrive_and_wait();
            if (bound && !receivers[self].reachedAt(path_, "round " + std::to_string(round))) {
                unreachableRounds[self].push_back(round);
                // The next round starts from a holder that can be reached, so
                // that one lost handover does not cost the ones after it.
                nng_listener_close(listeners[self]);
                bindFailures[self] += receivers[self].listen(path_, &listeners[self]) == 0 ? 0 : 1;
            }
        }
    };
    std::thread second(takeTurns, 1);
    takeTurns(0);
    second.join();

    EXPECT_EQ(bindFailures[0] + bindFailures[1], 0) << "a new holder could not bind the path";
    std::vector<int> lost = unreachableRounds[0];
    lost.insert(lost.end(), unreachableRounds[1].begin(), unreachableRounds[1].end());
    std::sort(lost.begin(), lost.end());
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << rounds
                              << " handovers left the new holder unreachable, the first in round "
                              << (lost.empty() ? -1 : lost.front());
}

} // namespace
