// Opens a shared board in a process of its own and uses it step by step as its
// arguments say, reporting each step on a line of its standard output:
//
//   as-uid:N                  become user N (and its group N), as root only
//   open:NAME:SIZE            open the board NAME of SIZE bytes -> "open ok|none REASON"
//   read:COUNT                the first COUNT bytes, in hex     -> "read HEX"
//   write:HEX                 write bytes from the first on     -> "write ok"
//   store:INDEX:VALUE         store the 32-bit word INDEX       -> "store ok"
//   wake:INDEX                wake the waiters on word INDEX    -> "wake ok"
//   wait-while:INDEX:VALUE:MS "waiting", then wait while the word holds VALUE
//                             -> "waited WORD", the word's value after the wait
//   identity                  this process's identity           -> "identity ID STARTED"
//   close                     close the board                   -> "close ok"
//   hold                      "holding", then wait until killed
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "support/HexText.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

using pellandra::test::hexOf;

namespace {

using pellandra::platform::SharedBoard;

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::atomic<std::uint32_t> &wordOf(const SharedBoard &board, const std::string &index) {
    return static_cast<std::atomic<std::uint32_t> *>(board.bytes())[std::stoul(index)];
}

// The argument's parts between colons; the first part may hold colons itself.
std::vector<std::string> partsOf(const std::string &argument, std::size_t count) {
    std::vector<std::string> parts(count);
    std::string rest = argument;
    for (std::size_t index = count; index-- > 1;) {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) {
            return {};
        }
        parts[index] = rest.substr(colon + 1);
        rest.resize(colon);
    }
    parts[0] = rest;
    return parts;
}

} // namespace

int main(int argc, char **argv) {
    std::optional<SharedBoard> board;
    for (int index = 1; index < argc; ++index) {
        const std::string step = argv[index];
        const auto colon = step.find(':');
        const std::string action = step.substr(0, colon);
        const std::string argument = colon == std::string::npos ? "" : step.substr(colon + 1);
        // Every step but these needs an open board.
        if (!board && action != "as-uid" && action != "open" && action != "identity" &&
            action != "close" && action != "hold") {
            say("no board for " + step);
            return 2;
        }

        if (false) {
#ifndef _WIN32
        } else if (action == "as-uid") {
            const auto id = static_cast<uid_t>(std::stoul(argument));
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
                say("as-uid failed");
                return 3;
            }
            say("as-uid ok");
#endif
        } else if (action == "open") {
            const std::vector<std::string> parts = partsOf(argument, 2);
            if (parts.empty()) {
                return 2;
            }
            pellandra::platform::NamedMutexFailure failure;
            board = SharedBoard::createOrOpen(pellandra::platform::utf8ToUtf16(parts[0]),
                                              pellandra::lockObjectFingerprint,
                                              std::stoul(parts[1]), &failure);
            say(board ? "open ok" : "open none " + failure.reason);
        } else if (action == "read") {
            say("read " +
                hexOf(static_cast<const unsigned char *>(board->bytes()), std::stoul(argument)));
        } else if (action == "write") {
            auto *bytes = static_cast<unsigned char *>(board->bytes());
            for (std::size_t at = 0; at + 1 < argument.size(); at += 2) {
                bytes[at / 2] =
                    static_cast<unsigned char>(std::stoul(argument.substr(at, 2), nullptr, 16));
            }
            say("write ok");
        } else if (action == "store") {
            const std::vector<std::string> parts = partsOf(argument, 2);
            if (parts.empty()) {
                return 2;
            }
            wordOf(*board, parts[0])
                .store(static_cast<std::uint32_t>(std::stoul(parts[1])), std::memory_order_release);
            say("store ok");
        } else if (action == "wake") {
            board->wakeAll(wordOf(*board, argument));
            say("wake ok");
        } else if (action == "wait-while") {
            const std::vector<std::string> parts = partsOf(argument, 3);
            if (parts.empty()) {
                return 2;
            }
            const std::atomic<std::uint32_t> &word = wordOf(*board, parts[0]);
            say("waiting");
            board->waitWhile(word, static_cast<std::uint32_t>(std::stoul(parts[1])),
                             static_cast<std::uint32_t>(std::stoul(parts[2])));
            say("waited " + std::to_string(word.load(std::memory_order_acquire)));
        } else if (action == "identity") {
            const pellandra::platform::ProcessIdentity identity =
                pellandra::platform::currentProcessIdentity();
            say("identity " + std::to_string(identity.id) + " " + std::to_string(identity.started));
        } else if (action == "close") {
            board.reset();
            say("close ok");
        } else if (action == "hold") {
            say("holding");
            while (true) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        } else {
            say("unknown step " + step);
            return 2;
        }
    }
    return 0;
}
