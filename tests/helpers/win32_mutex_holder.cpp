// Takes a named mutex and holds it until the process is killed:
//
//   win32_mutex_holder NAME    -> "held", or "refused" when it is not taken
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char **argv) {
    if (argc != 2) {
        return 2;
    }
    std::optional<pellandra::platform::NamedMutex> mutex =
        pellandra::platform::NamedMutex::createOrOpen(pellandra::platform::utf8ToUtf16(argv[1]),
                                                      pellandra::lockObjectFingerprint);
    if (!mutex || mutex->wait(0) != pellandra::platform::WaitResult::Taken) {
        std::printf("refused\n");
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (true) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
