// The private endpoint's pipe on Windows: its name holds the user's SID and
// the login session beside the channel's key, so two users and two logins of
// one user never meet at one pipe; its DACL lets the user alone in.
#include "PellandraIPC/Channel.h"
#include "PellandraIPC/Transport.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "platform/win32/pipe_holder.h"
#include "platform/win32/private_endpoint.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>

#include <string>

namespace {

using pellandra::lockObjectFingerprint;
using pellandra::platform::maximumLocalEndpointPathLength;
using pellandra::platform::win32::privatePipeName;

const std::string key = "26c669cd0814ac40e5328752b21c4aa6"; // the key of "demo"

TEST(PrivatePipe, NamesHoldTheUserAndTheSession) {
    struct Case {
        const char *sid;
        std::uint32_t session;
        const char *name;
    } const cases[] = {
        {"S-1-5-21-1004336348-1177238915-682003330-1001", 1,
         "pellandra-private-S-1-5-21-1004336348-1177238915-682003330-1001-1-"
         "26c669cd0814ac40e5328752b21c4aa6"},
        {"S-1-5-21-1004336348-1177238915-682003330-1002", 1,
         "pellandra-private-S-1-5-21-1004336348-1177238915-682003330-1002-1-"
         "26c669cd0814ac40e5328752b21c4aa6"},
        {"S-1-5-21-1004336348-1177238915-682003330-1001", 2,
         "pellandra-private-S-1-5-21-1004336348-1177238915-682003330-1001-2-"
         "26c669cd0814ac40e5328752b21c4aa6"},
        {"S-1-5-18", 0, "pellandra-private-S-1-5-18-0-26c669cd0814ac40e5328752b21c4aa6"},
    };
    for (const Case &entry : cases) {
        EXPECT_EQ(privatePipeName(entry.sid, entry.session, key, lockObjectFingerprint),
                  entry.name);
    }
}

TEST(PrivatePipe, ASidTooLongForTheNameStandsAsItsFingerprint) {
    // Fifteen sub-authorities of ten digits: more than any user account has.
    std::string sid = "S-1-5";
    for (int index = 0; index < 15; ++index) {
        sid += "-4294967295";
    }
    const std::string name = privatePipeName(sid, 4294967295u, key, lockObjectFingerprint);
    EXPECT_LE(name.size(), maximumLocalEndpointPathLength()) << name;
    EXPECT_EQ(name.rfind("pellandra-private-x", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - key.size() - 12), "-4294967295-" + key);
    // Another long SID has another name.
    std::string other = sid;
    other.back() = '4';
    EXPECT_NE(privatePipeName(other, 4294967295u, key, lockObjectFingerprint), name);
}

TEST(PrivatePipe, TheCurrentUsersNameAndItsDacl) {
    std::string why;
    const std::optional<std::string> address = pellandra::privateEndpointAddress("demo", why);
    ASSERT_TRUE(address) << why;
    EXPECT_EQ(address->rfind("ipc://pellandra-private-S-1-", 0), 0u) << *address;
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
    EXPECT_NE(address->find("-" + std::to_string(session) + "-" + key), std::string::npos)
        << *address;

    // A listener restricted as the receiver's is: its pipe lets the user alone in.
    const std::string channel = "private-dacl-" + std::to_string(::GetCurrentProcessId());
    const std::optional<std::string> own = pellandra::privateEndpointAddress(channel.c_str(), why);
    ASSERT_TRUE(own) << why;
    nng_socket pull{};
    ASSERT_EQ(nng_pull0_open(&pull), 0);
    nng_listener listener{};
    ASSERT_EQ(nng_listener_create(&listener, pull, own->c_str()), 0);
    ASSERT_TRUE(pellandra::restrictListenerToCurrentUser(
        static_cast<std::uint32_t>(nng_listener_id(listener))));
    ASSERT_EQ(nng_listener_start(listener, 0), 0);
    const std::wstring pipe =
        L"\\\\.\\pipe\\" + std::wstring(own->begin() + 6, own->end()); // after "ipc://"
    HANDLE handle =
        ::CreateFileW(pipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(handle, SE_KERNEL_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    ::CloseHandle(handle);
    nng_close(pull);
    ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
    const std::optional<pellandra::platform::win32::Account> account =
        pellandra::platform::win32::currentAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(pellandra::platform::win32::privacyOf(owner, dacl, *account),
              pellandra::platform::win32::Privacy::Private);
    ::LocalFree(descriptor);
}

// A receiver that finds the shared pipe's name taken waits only for a
// listener of its user in its own login session, which ends; a live one of the
// user's other login session stays, as another account's does, and the
// receiver serves on its private pipe alone.
TEST(SharedPipeHolder, OnlyOurUsersListenerInThisSessionIsWaitedFor) {
    using pellandra::platform::win32::judgePipeHolder;
    using pellandra::platform::win32::PipeHolder;
    struct Case {
        const char *name;
        bool opened;
        DWORD openError;
        std::optional<DWORD> serverSession;
        std::optional<DWORD> ourSession;
        PipeHolder holder;
    } const cases[] = {
        {"this session", true, ERROR_SUCCESS, 1, 1, PipeHolder::OursEnding},
        {"another session", true, ERROR_SUCCESS, 2, 1, PipeHolder::AnotherSession},
        {"the services' session", true, ERROR_SUCCESS, 0, 1, PipeHolder::AnotherSession},
        {"server session untold", true, ERROR_SUCCESS, std::nullopt, 1, PipeHolder::OursEnding},
        {"our session untold", true, ERROR_SUCCESS, 2, std::nullopt, PipeHolder::OursEnding},
        {"refused: another account", false, ERROR_ACCESS_DENIED, std::nullopt, 1,
         PipeHolder::AnotherAccount},
        {"all instances busy", false, ERROR_PIPE_BUSY, std::nullopt, 1, PipeHolder::OursEnding},
        {"gone an instant ago", false, ERROR_FILE_NOT_FOUND, std::nullopt, 1,
         PipeHolder::OursEnding},
    };
    for (const Case &entry : cases) {
        EXPECT_EQ(
            judgePipeHolder(entry.opened, entry.openError, entry.serverSession, entry.ourSession),
            entry.holder)
            << entry.name;
    }
}

// The sessions that the judgement compares, read from a live listener of
// ours: its pipe names our session, so the receiver waits for it.
TEST(SharedPipeHolder, OurOwnListenerNamesOurSession) {
    const std::string name = "pellandra-holder-" + std::to_string(::GetCurrentProcessId());
    const std::string path = "/tmp/" + name + ".ipc";
    nng_socket pull{};
    ASSERT_EQ(nng_pull0_open(&pull), 0);
    ASSERT_EQ(nng_listen(pull, ("ipc://" + path).c_str(), nullptr, 0), 0);
    const std::wstring pipe = L"\\\\.\\pipe\\" + pellandra::platform::win32::toWide(path);
    HANDLE handle = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
    ULONG server = 0;
    const BOOL told = ::GetNamedPipeServerSessionId(handle, &server);
    ::CloseHandle(handle);
    ASSERT_TRUE(told) << ::GetLastError();
    EXPECT_EQ(std::optional<DWORD>(server), pellandra::platform::win32::currentSession());
    EXPECT_TRUE(pellandra::platform::localEndpointHeldByCurrentUser(path));
    nng_close(pull);
}

} // namespace
