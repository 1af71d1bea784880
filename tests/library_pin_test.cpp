// The library stays loaded once it has been used: a host that unloads it
// while the transport's threads or a receiver's kept socket still live must
// not pull the code from under them. Unused, it unloads as any library.
#include "PellandraIPC.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

TEST(LibraryPin, AUsedLibraryStaysWhenTheHostUnloadsIt) {
    // Unused first: the later use in this process pins it for good.
    EXPECT_FALSE(loadedAfterUnloading(false));
    EXPECT_TRUE(loadedAfterUnloading(true));
}

} // namespace
