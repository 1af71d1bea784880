// The threads of a host program as the system makes them, for helpers that
// end a thread in the middle of a call: pthread_exit on POSIX, ExitThread on
// Windows, where a thread of the C++ runtime would not be joined soundly.
#pragma once

#include <cstdlib>
#include <functional>

#ifdef _WIN32
#include "platform/win32/win32.h"
#else
#include <pthread.h>
#endif

namespace pellandra::test {

// Runs the body on a new thread of the system and waits until that thread
// has ended, whether the body returned or ended its thread.
inline void runOnSystemThread(const std::function<void()> &body) {
#ifdef _WIN32
    struct Start {
        static DWORD WINAPI run(LPVOID argument) {
            (*static_cast<const std::function<void()> *>(argument))();
            return 0;
        }
    };
    HANDLE thread = ::CreateThread(nullptr, 0, Start::run,
                                   const_cast<std::function<void()> *>(&body), 0, nullptr);
    if (thread == nullptr) {
        std::abort();
    }
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
#else
    struct Start {
        static void *run(void *argument) {
            (*static_cast<const std::function<void()> *>(argument))();
            return nullptr;
        }
    };
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, Start::run, const_cast<std::function<void()> *>(&body)) !=
        0) {
        std::abort();
    }
    pthread_join(thread, nullptr);
#endif
}

// Ends the calling thread at once; the process lives on.
[[noreturn]] inline void endCurrentThread() {
#ifdef _WIN32
    ::ExitThread(0);
#else
    pthread_exit(nullptr);
#endif
}

} // namespace pellandra::test
