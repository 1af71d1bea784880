// What a process of another user can do to a receiver: run as that user, it
// tries and prints what it found, one line each.
//
//   other_user_probe see DIRECTORY FILE   list the lock folder, open a lock object in it
//                                         -> "list ok|ERRNO", "open ok|ERRNO"
//   other_user_probe locks CHANNEL        take the channel's exist and ready locks
//                                         -> "exist taken|not taken", "ready ...",
//                                            "store DIRECTORY"
//   other_user_probe connect PATH         connect a stream socket to the endpoint's file
//                                         and greet it as a push socket
//                                         -> "connect ok|ERRNO"
//   other_user_probe push CHANNEL INSTRUCTION HASH
//                                         push an envelope stamped with this user's
//                                         secret ("own") or with HASH as it stands
//                                         -> "pushed N" or "not connected"
#include "Message/Envelope.h"
#include "PellandraIPC.h"
#include "Tool/NamedLock.h"
#include "platform/posix/named_mutex_store.h"

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

std::string errnoName(int error) {
    switch (error) {
    case EACCES:
        return "EACCES";
    case EPERM:
        return "EPERM";
    case ENOENT:
        return "ENOENT";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    default:
        return "errno " + std::to_string(error);
    }
}

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int see(const std::string &directory, const std::string &file) {
    DIR *listing = ::opendir(directory.c_str());
    say(listing != nullptr ? "list ok" : "list " + errnoName(errno));
    if (listing != nullptr) {
        ::closedir(listing);
    }
    const int descriptor = ::open((directory + "/" + file).c_str(), O_RDWR | O_CLOEXEC);
    say(descriptor >= 0 ? "open ok" : "open " + errnoName(errno));
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    return 0;
}

int locks(const std::string &channel) {
    using namespace pellandra;
    for (const auto &[label, prefix] :
         {std::pair{"exist", existLockPrefix}, std::pair{"ready", readyLockPrefix}}) {
        const WideText name = buildLockName(prefix, channel.c_str());
        std::optional<LockHandle> lock = getMutexLock(&name, 0);
        say(std::string(label) + (lock ? " taken" : " not taken"));
        if (lock) {
            lock->release();
        }
    }
    const std::optional<std::string> store = platform::posix::namedMutexDirectory();
    say("store " + store.value_or("none"));
    return 0;
}

int connectTo(const std::string &path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int result =
        ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    if (result != 0) {
        say("connect " + errnoName(errno));
        ::close(descriptor);
        return 0;
    }
    // Greet as a push socket and wait for the answer before closing: the
    // transport does not survive a connection that closes before it greets.
    const unsigned char greeting[8] = {0, 'S', 'P', 0, 0, 80, 0, 0};
    unsigned char answer[8] = {};
    const bool greeted = ::write(descriptor, greeting, sizeof greeting) == sizeof greeting &&
                         ::read(descriptor, answer, sizeof answer) == sizeof answer;
    say(greeted ? "connect ok" : "connect without greeting");
    ::close(descriptor);
    return 0;
}

int push(const std::string &channel, const std::string &instruction, const std::string &hash) {
    std::string from = "intruder", to = channel, instructionText = instruction, message = "forged";
    char timeValue[32] = {};
    if (PellandraMessage_GetTimeValue(timeValue, sizeof timeValue) == 0) {
        say("no time value");
        return 1;
    }
    std::string empty;
    char ownHash[PELLANDRA_HASH_VALUE_LENGTH + 1] = {};
    std::string hashText = hash;
    PellandraMessage record{from.data(),    to.data(),    instructionText.data(),
                            message.data(), timeValue,    empty.data(),
                            empty.data(),   empty.data(), ownHash};
    if (hash == "own") {
        if (PellandraMessage_ComputeHashValue(&record, ownHash, sizeof ownHash) != 1) {
            say("no hash");
            return 1;
        }
    } else {
        record.HashValue = hashText.data();
    }
    const pellandra::OwnedText envelope = pellandra::buildEnvelope(&record);
    const int socket = nn_socket(AF_SP, NN_PUSH);
    const std::string address = "ipc:///tmp/" + channel + ".ipc";
    nn_connect(socket, address.c_str());
    nn_pollfd poll{socket, NN_POLLOUT, 0};
    if (nn_poll(&poll, 1, 1000) <= 0 || (poll.revents & NN_POLLOUT) == 0) {
        say("not connected");
        nn_close(socket);
        return 0;
    }
    const int sent = nn_send(socket, envelope.get(), std::strlen(envelope.get()) + 1, 0);
    say("pushed " + std::to_string(sent));
    // Closing at once may drop what is still queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    nn_close(socket);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "see" && argc == 4) {
        return see(argv[2], argv[3]);
    }
    if (command == "locks" && argc == 3) {
        return locks(argv[2]);
    }
    if (command == "connect" && argc == 3) {
        return connectTo(argv[2]);
    }
    if (command == "push" && argc == 5) {
        return push(argv[2], argv[3], argv[4]);
    }
    std::fprintf(stderr, "usage: see DIR FILE | locks CHANNEL | connect PATH | push CHANNEL "
                         "INSTRUCTION own|HASH\n");
    return 2;
}
