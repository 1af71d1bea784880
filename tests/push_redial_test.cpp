// A push socket that outlives the receivers it reaches: receivers close and
// bind the same address again, one after another, while its dialer connects
// to each in turn. A message that was in the pipe to a closing receiver may be
// lost, but once the socket is connected to the next receiver every message
// goes there. The fault this guards against let a send that finished just as
// its pipe closed put that closed pipe back among the ready ones: later sends
// went into it and were lost, and once the pipe was freed a send crashed.
// Raw nng sockets in one process, so that the fault shows without a channel
// around it.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

namespace {

// Only a fault makes a wait this long; a connection or a message comes at once.
constexpr nng_duration failureTimeoutMs = 60'000;

// The messages the sender is sure of in each round: sent once the socket is
// connected to that round's receiver, before the receiver closes.
constexpr int checkedPerRound = 4;
// What the receiver of a round takes from the stream that runs while it
// closes, before it closes.
constexpr int streamedPerRound = 100;
// How far the stream runs ahead of the receiver: enough that a send is under
// way whenever the receiver closes, and few enough that the connection's
// buffer never fills (a send that waits for room is not the one that races).
constexpr int streamWindow = 32;

enum class Kind : char { checked = 'c', streamed = 's' };

struct Message {
    int round = 0;
    Kind kind = Kind::checked;
    int index = 0;
    auto operator<=>(const Message &) const = default;
};

void PrintTo(const Message &message, std::ostream *out) {
    *out << "round " << message.round << " "
         << (message.kind == Kind::checked ? "checked" : "streamed") << " " << message.index;
}

std::string text(const Message &message) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%d %c %d", message.round, static_cast<char>(message.kind),
                  message.index);
    return buffer;
}

std::optional<Message> parse(const std::string &text) {
    Message message;
    char kind = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%d %c %d%n", &message.round, &kind, &message.index, &used) !=
            3 ||
        static_cast<std::size_t>(used) != text.size() ||
        (kind != static_cast<char>(Kind::checked) && kind != static_cast<char>(Kind::streamed))) {
        return std::nullopt;
    }
    message.kind = static_cast<Kind>(kind);
    return message;
}

// The pipes a receiver's socket gained. It outlives the socket, whose pipe
// events report here.
class Connections {
  public:
    static void onPipeAdded(nng_pipe, nng_pipe_ev, void *self) {
        auto &connections = *static_cast<Connections *>(self);
        std::lock_guard lock(connections.mutex_);
        ++connections.count_;
        connections.changed_.notify_all();
    }

    bool awaitFirst() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(failureTimeoutMs),
                                 [this] { return count_ > 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A pull socket that listens at the address until it is closed.
class Receiver {
  public:
    Receiver(const std::string &url, Connections &connections) {
        if (nng_pull0_open(&socket_) != 0) {
            return;
        }
        opened_ = true;
        nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, failureTimeoutMs);
        listening_ = nng_pipe_notify(socket_, NNG_PIPE_EV_ADD_POST, &Connections::onPipeAdded,
                                     &connections) == 0 &&
                     nng_listen(socket_, url.c_str(), nullptr, 0) == 0;
    }
    ~Receiver() { close(); }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    bool listening() const { return listening_; }

    std::optional<std::string> receive() {
        char *buffer = nullptr;
        std::size_t size = 0;
        if (nng_recv(socket_, &buffer, &size, NNG_FLAG_ALLOC) != 0) {
            return std::nullopt;
        }
        std::string received(buffer, size);
        nng_free(buffer, size);
        return received;
    }

    // Its listener and pipe are gone, and its address is free, once this returns.
    void close() {
        if (opened_) {
            nng_close(socket_);
            opened_ = false;
        }
    }

  private:
    nng_socket socket_{};
    bool opened_ = false;
    bool listening_ = false;
};

// The kept push socket, and a stream of messages it sends while a receiver closes.
class Sender {
  public:
    Sender(const std::string &url, int sendBuffer) {
        if (nng_push0_open(&socket_) != 0) {
            return;
        }
        opened_ = true;
        nng_socket_set_ms(socket_, NNG_OPT_SENDTIMEO, failureTimeoutMs);
        nng_socket_set_int(socket_, NNG_OPT_SENDBUF, sendBuffer);
        // Dial again at once after a receiver went, and keep trying every few
        // milliseconds while the next one has not bound yet.
        nng_socket_set_ms(socket_, NNG_OPT_RECONNMINT, 1);
        nng_socket_set_ms(socket_, NNG_OPT_RECONNMAXT, 4);
        nng_pipe_notify(socket_, NNG_PIPE_EV_ADD_POST, &Sender::onPipeAdded, this);
        dialing_ = nng_dial(socket_, url.c_str(), nullptr, NNG_FLAG_NONBLOCK) == 0;
    }
    ~Sender() {
        // A send of the stream that waits for a pipe ends with the socket.
        endStream();
        if (opened_) {
            nng_close(socket_);
        }
        if (stream_.joinable()) {
            stream_.join();
        }
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    bool dialing() const { return dialing_; }

    // Closes the socket's pipe from this side, as the socket does when a
    // transfer fails.
    void dropPipe() {
        nng_pipe pipe;
        {
            std::lock_guard lock(mutex_);
            pipe = pipe_;
        }
        nng_pipe_close(pipe);
    }

    // nng's result for a blocking send of `message`.
    int send(const Message &message) {
        std::string bytes = text(message);
        return nng_send(socket_, bytes.data(), bytes.size(), 0);
    }

    // Sends one message of `round` after the other, at most `streamWindow`
    // ahead of what the receiver took, until endStream.
    void startStream(int round) {
        {
            std::lock_guard lock(mutex_);
            stop_ = false;
            taken_ = 0;
        }
        stream_ = std::thread([this, round] {
            for (int index = 0;; ++index) {
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return stop_ || index - taken_ < streamWindow; });
                    if (stop_) {
                        return;
                    }
                }
                const int result = send({round, Kind::streamed, index});
                if (result != 0) {
                    std::lock_guard lock(mutex_);
                    if (!stop_) {
                        failedSend_ = result;
                    }
                    return;
                }
            }
        });
    }

    // The receiver took another message of the stream.
    void took() {
        std::lock_guard lock(mutex_);
        ++taken_;
        changed_.notify_all();
    }

    // The stream sends no more, apart from a send that is under way.
    void endStream() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }

    // Waits for the stream's end. Its last send may wait for the next receiver's pipe.
    void joinStream() {
        endStream();
        if (stream_.joinable()) {
            stream_.join();
        }
    }

    // The error of a send of the stream that failed before it was ended; 0 when none did.
    int failedSend() {
        std::lock_guard lock(mutex_);
        return failedSend_;
    }

  private:
    static void onPipeAdded(nng_pipe pipe, nng_pipe_ev, void *self) {
        auto &sender = *static_cast<Sender *>(self);
        std::lock_guard lock(sender.mutex_);
        sender.pipe_ = pipe;
    }

    nng_socket socket_{};
    bool opened_ = false;
    bool dialing_ = false;
    nng_pipe pipe_ = NNG_PIPE_INITIALIZER;
    std::thread stream_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    int taken_ = 0;
    int failedSend_ = 0;
};

// How the sender's socket queues messages, and which side ends a connection.
struct Setup {
    std::string name;
    int sendBuffer;
    // The sender closes its pipe while the stream runs, before the receiver
    // closes: the pipe closes at once, not when the sender notices the end,
    // so that far more sends finish just as it closes.
    bool senderDropsPipe;
};

void PrintTo(const Setup &setup, std::ostream *out) {
    *out << setup.name;
}

class KeptPushSocket : public ::testing::TestWithParam<Setup> {};

// Each round: a receiver binds the address; once the sender's dialer has
// connected to it, the sender sends its checked messages and starts a stream;
// the receiver takes the checked messages and part of the stream and closes
// (after the sender dropped its pipe, in two of the setups) with the stream
// still running, so that sends finish just as the pipe closes. The receiver of
// the next round must get that round's checked messages, all and in order,
// before anything else of that round; what reaches it from the stream of the
// round before comes first, and nothing comes twice. Without the mend, every
// run of a setup whose sender drops its pipe crashed or lost a checked message
// within its rounds; a setup whose receiver alone closes catches the fault on
// a loaded machine only, where a thread may stop inside the narrow window.
TEST_P(KeptPushSocket, EveryMessageAfterTheDialerConnectedAgainReachesTheNewReceiver) {
    constexpr int rounds = 300;
    const std::string url = "ipc:///tmp/pellandra-push-redial-" +
                            std::to_string(pellandra::test::currentProcessId()) + "-" +
                            GetParam().name + ".ipc";
    // The receivers' connection counts outlive every socket that reports to them.
    std::deque<Connections> connections;
    std::set<Message> received;

    connections.emplace_back();
    auto receiver = std::make_unique<Receiver>(url, connections.back());
    ASSERT_TRUE(receiver->listening());
    Sender sender(url, GetParam().sendBuffer);
    ASSERT_TRUE(sender.dialing());

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The dialer connects again only after its pipe to the receiver before
        // was closed and freed, so from here that pipe can take nothing.
        ASSERT_TRUE(connections.back().awaitFirst()) << "the dialer did not connect again";
        sender.joinStream();
        ASSERT_EQ(sender.failedSend(), 0) << nng_strerror(sender.failedSend());
        for (int index = 0; index < checkedPerRound; ++index) {
            ASSERT_EQ(sender.send({round, Kind::checked, index}), 0);
        }
        sender.startStream(round);

        int checked = 0;
        int streamed = 0;
        while (checked < checkedPerRound || streamed < streamedPerRound) {
            const std::optional<std::string> bytes = receiver->receive();
            ASSERT_TRUE(bytes) << "nothing arrived; " << checked << " checked messages had";
            const std::optional<Message> message = parse(*bytes);
            ASSERT_TRUE(message) << "not a message of the test: " << *bytes;
            ASSERT_TRUE(received.insert(*message).second)
                << ::testing::PrintToString(*message) << " arrived twice";
            if (message->round == round - 1 && message->kind == Kind::streamed) {
                EXPECT_EQ(checked, 0) << "the stream before came after this round's messages";
            } else if (message->round == round && message->kind == Kind::checked) {
                ASSERT_EQ(message->index, checked) << "a checked message was lost or came late";
                ++checked;
            } else if (message->round == round && message->kind == Kind::streamed) {
                ASSERT_EQ(checked, checkedPerRound)
                    << "the stream overtook checked message " << checked << ": it was lost";
                ++streamed;
                sender.took();
            } else {
                ADD_FAILURE() << "unexpected " << ::testing::PrintToString(*message);
            }
        }
        // The stream runs on while the receiver closes.
        if (GetParam().senderDropsPipe) {
            sender.dropPipe();
        }
        receiver->close();
        sender.endStream();
        connections.emplace_back();
        receiver = std::make_unique<Receiver>(url, connections.back());
        ASSERT_TRUE(receiver->listening()) << "the address was not free after the receiver closed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    PushSocket, KeptPushSocket,
    ::testing::Values(
        // nng's default: a send waits until a pipe takes its message.
        Setup{"UnbufferedReceiverCloses", 0, false}, Setup{"UnbufferedSenderDropsPipe", 0, true},
        // Messages wait in the socket's queue, which a pipe that is ready
        // again takes from first.
        Setup{"QueuedReceiverCloses", 16, false}, Setup{"QueuedSenderDropsPipe", 16, true}),
    [](const ::testing::TestParamInfo<Setup> &info) { return info.param.name; });

} // namespace
