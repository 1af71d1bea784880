// The first send of a process while the user's lock folder holds the lock
// files of many other channels, beside the second send of the same process.
#include "Figures.h"
#include "LiveReceiver.h"
#include "Protocol.h"
#include "Rows.h"

#include <csignal>
#include <system_error>
#include <unistd.h>

namespace pellandra::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Where the library keeps the user's lock files: the first of these bases
// that holds the user's folder.
std::optional<fs::path> userLockFolder() {
    for (const char *base : {"/dev/shm", "/tmp"}) {
        const fs::path folder = fs::path(base) / ("pellandra-locks-" + std::to_string(geteuid()));
        std::error_code error;
        if (fs::is_directory(folder, error)) {
            return folder;
        }
    }
    return std::nullopt;
}

// The lock and board files in the folder ("n.", "h.", and "b." before either).
long long objectFiles(const fs::path &folder) {
    long long count = 0;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("b.", 0) == 0) {
            name.erase(0, 2);
        }
        count += name.rfind("n.", 0) == 0 || name.rfind("h.", 0) == 0 ? 1 : 0;
    }
    return count;
}

} // namespace

FirstSendFigures Bench::firstSends(int otherChannels, int rounds) {
    FirstSendFigures figures;
    figures.otherChannels = otherChannels;
    LiveReceiver receiver(workspace_, newChannel(), 50ms);
    if (!receiver.up()) {
        figures.failed = 2 * rounds;
        return figures;
    }
    for (int round = 0; round < rounds; ++round) {
        const fs::path ready = workspace_.newFile("lock-user");
        Peer lockUser({"lock-user", "--prefix", newChannel() + "-other", "--channels",
                       std::to_string(otherChannels), "--ready", ready.string()},
                      workspace_.quietDirectory(), workspace_.secret());
        if (!waitFor([&] { return readResult(ready).number("ready") == 1; }, 120s)) {
            figures.failed += 2;
            continue;
        }
        const std::optional<fs::path> folder = userLockFolder();
        figures.folder = folder ? folder->string() : "(none)";
        figures.folderFiles.push_back(folder ? objectFiles(*folder) : 0);
        const fs::path result = workspace_.newFile("first-send");
        Peer sender({"first-send", "--channel", receiver.channel(), "--result", result.string()},
                    workspace_.quietDirectory(), workspace_.secret());
        sender.wait(60s);
        const RoleResult sent = readResult(result);
        if (sent.number("first_sent") == 1 && sent.number("second_sent") == 1) {
            figures.first.push_back(sent.number("first"));
            figures.second.push_back(sent.number("second"));
        } else {
            figures.failed +=
                2 - static_cast<int>(sent.number("first_sent") + sent.number("second_sent"));
        }
        lockUser.signal(SIGTERM);
        lockUser.wait(30s);
    }
    return figures;
}

} // namespace pellandra::bench
