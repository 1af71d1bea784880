// The library stays loaded once it has been used: a host that unloads it
// while the transport's threads or a receiver's kept socket still live must
// not pull the code from under them. Unused, it unloads as any library.
#include "PellandraIPC.h"
#include "support/LoggedHost.h"
#include "support/StampedRecord.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include "platform/win32/win32.h"
#else
#include <dlfcn.h>
#endif

namespace {

using SendMessageFunction = decltype(&PellandraMessage_SendMessage);

// Loads the built library, calls it or not, unloads it, and tells whether it
// is still in the process.
bool loadedAfterUnloading(bool use) {
#ifdef _WIN32
    const std::wstring path = std::filesystem::path(PELLANDRA_SHARED_LIBRARY).wstring();
    HMODULE library = ::LoadLibraryW(path.c_str());
    EXPECT_NE(library, nullptr);
    if (use) {
        auto send = reinterpret_cast<SendMessageFunction>(reinterpret_cast<void (*)()>(
            ::GetProcAddress(library, "PellandraMessage_SendMessage")));
        EXPECT_EQ(send(nullptr), 0);
    }
    ::FreeLibrary(library);
    return ::GetModuleHandleW(path.c_str()) != nullptr;
#else
    void *library = ::dlopen(PELLANDRA_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << ::dlerror();
    if (use) {
        auto send =
            reinterpret_cast<SendMessageFunction>(::dlsym(library, "PellandraMessage_SendMessage"));
        EXPECT_EQ(send(nullptr), 0);
    }
    ::dlclose(library);
    void *still = ::dlopen(PELLANDRA_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
        ::dlclose(still);
    }
    return still != nullptr;
#endif
}

// The library as a host that loads it at run time sees it: its calls found by
// name in the loaded module.
class LoadedLibrary {
  public:
    LoadedLibrary() {
#ifdef _WIN32
        module_ = ::LoadLibraryW(std::filesystem::path(PELLANDRA_SHARED_LIBRARY).wstring().c_str());
#else
        module_ = ::dlopen(PELLANDRA_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
#endif
        EXPECT_NE(module_, nullptr);
    }
    ~LoadedLibrary() {
        unload();
    }
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    template <typename Function> Function call(const char *name) const {
#ifdef _WIN32
        return reinterpret_cast<Function>(
            reinterpret_cast<void (*)()>(::GetProcAddress(static_cast<HMODULE>(module_), name)));
#else
        return reinterpret_cast<Function>(::dlsym(module_, name));
#endif
    }

    void unload() {
        if (module_ != nullptr) {
#ifdef _WIN32
            ::FreeLibrary(static_cast<HMODULE>(module_));
#else
            ::dlclose(module_);
#endif
            module_ = nullptr;
        }
    }

  private:
    void *module_ = nullptr;
};

// Receives and sends on a channel through a loaded library, stamping each
// record with the library's own helpers.
struct LoadedCalls {
    explicit LoadedCalls(const LoadedLibrary &library)
        : receiver(library.call<decltype(&PellandraMessage_Receiver)>("PellandraMessage_Receiver")),
          send(library.call<decltype(&PellandraMessage_SendMessage)>(
              "PellandraMessage_SendMessage")),
          timeValue(library.call<decltype(&PellandraMessage_GetTimeValue)>(
              "PellandraMessage_GetTimeValue")),
          hashValue(library.call<decltype(&PellandraMessage_ComputeHashValue)>(
              "PellandraMessage_ComputeHashValue")),
          lastResult(library.call<decltype(&PellandraMessage_GetLastResult)>(
              "PellandraMessage_GetLastResult")) {}

    // Sends the sleep instruction once, stamped through the loaded library;
    // the result of the send.
    int sendSleep(const std::string &channel) const {
        pellandra::test::StampedRecord stamped;
        stamped.to = channel;
        stamped.instruction = PELLANDRA_INSTRUCTION_SLEEP;
        stamped.message = "sleep";
        char time[PELLANDRA_TIME_VALUE_BUFFER_SIZE] = {};
        if (timeValue(time, sizeof time) == 0) {
            return -1;
        }
        stamped.timeValue = time;
        stamped.pointRecord();
        if (hashValue(&stamped.record, stamped.hash, sizeof stamped.hash) != 1) {
            return -1;
        }
        send(&stamped.record);
        return lastResult();
    }

    decltype(&PellandraMessage_Receiver) receiver;
    decltype(&PellandraMessage_SendMessage) send;
    decltype(&PellandraMessage_GetTimeValue) timeValue;
    decltype(&PellandraMessage_ComputeHashValue) hashValue;
    decltype(&PellandraMessage_GetLastResult) lastResult;
};

// Sends the sleep until a receiver takes it: none may be there yet.
bool sleepReaches(const LoadedCalls &calls, const std::string &channel) {
    return pellandra::test::eventually(
        [&] { return calls.sendSleep(channel) == PELLANDRA_RESULT_ACTED_ON; });
}

// A receiver thread whose host unloaded the library before the thread ended:
// the thread's end still ends its claim, in the code that stays loaded, and
// the next receiver takes the channel.
TEST(LibraryPin, AReceiverThreadThatEndsAfterItsHostUnloadedTheLibraryHandsTheChannelOn) {
    pellandra::test::SharedSecret::instance();
    const std::string channel = pellandra::test::uniqueChannel("pin-unloaded");
    auto library = std::make_unique<LoadedLibrary>();
    const LoadedCalls calls(*library);
    ASSERT_TRUE(calls.receiver && calls.send && calls.timeValue && calls.hashValue &&
                calls.lastResult);

    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    bool mayEnd = false;
    int firstResult = 0;
    std::thread first([&] {
        calls.receiver(channel.c_str(), nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        firstResult = calls.lastResult();
        returned = true;
        changed.notify_all();
        changed.wait(lock, [&] { return mayEnd; });
    });
    ASSERT_TRUE(sleepReaches(calls, channel));
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return returned; });
    }
    EXPECT_EQ(firstResult, PELLANDRA_RESULT_RETURNED_ON_SLEEP);

    library->unload();
    {
        const std::lock_guard<std::mutex> guard(mutex);
        mayEnd = true;
    }
    changed.notify_all();
    first.join();

    LoadedLibrary again;
    const LoadedCalls callsAgain(again);
    int nextResult = 0;
    std::thread next([&] {
        callsAgain.receiver(channel.c_str(), nullptr);
        nextResult = callsAgain.lastResult();
    });
    ASSERT_TRUE(sleepReaches(callsAgain, channel));
    next.join();
    EXPECT_EQ(nextResult, PELLANDRA_RESULT_RETURNED_ON_SLEEP);
}

TEST(LibraryPin, AUsedLibraryStaysWhenTheHostUnloadsIt) {
    // Unused first: the later use in this process pins it for good.
    EXPECT_FALSE(loadedAfterUnloading(false));
    EXPECT_TRUE(loadedAfterUnloading(true));
}

} // namespace
