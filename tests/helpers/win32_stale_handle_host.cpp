// Closes nng's ipc stream listener while an accept waits, and lets the value
// of its closed pipe handle pass to a pipe instance of another server of the
// process, whose client connects, before the listener's completion runs:
//
//   win32_stale_handle_host ADDRESS
//     -> "handle VALUE reused" and 0; or 1 and the step that went wrong on
//        standard error
//
// In the order of its events:
//   1. every thread of nng's completion port is held in the callback of a
//      receive (such callbacks run on those threads), so that no completion
//      runs until the host lets them go;
//   2. a handle is opened and closed, and the listener listens: its pipe
//      instance takes that value, which Windows and wine hand out again
//      first;
//   3. an accept waits, and the listener closes: its pipe handle is freed,
//      and the completion of the cancelled wait is queued behind the held
//      threads;
//   4. a pipe instance of another name takes the freed value (the host
//      checks that it did), and a client connects to it;
//   5. the threads go on; nng_stream_listener_free returns once the
//      listener's completion has ended the accept with NNG_ECLOSED;
//   6. the other pipe's client and server still exchange a byte each way.
// A completion that still used the closed listener's handle value
// disconnected that other pipe's client in step 5.
#include "helpers/NngStreamSteps.h"

#include <nng/nng.h>
#include <windows.h>

#include <tlhelp32.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using pellandra::test::Aio;
using pellandra::test::expectResult;
using pellandra::test::fail;
using pellandra::test::require;

[[noreturn]] void failWin32(const std::string &step) {
    const DWORD error = ::GetLastError();
    std::fprintf(stderr, "%s: Windows error %lu\n", step.c_str(),
                 static_cast<unsigned long>(error));
    std::fflush(stderr);
    std::exit(1);
}

class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) {
            ::CloseHandle(handle_);
        }
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

std::string handleText(HANDLE handle) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

// The threads of nng's completion port, which nng names "nng:iocp".
int completionPortThreads() {
    using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    const auto getDescription = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    require(getDescription != nullptr, "this system cannot tell the names of threads");
    const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.valid()) {
        failWin32("CreateToolhelp32Snapshot");
    }
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) {
            continue;
        }
        const Handle thread(
            ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
        PWSTR description = nullptr;
        if (thread.valid() && SUCCEEDED(getDescription(thread.get(), &description)) &&
            description != nullptr) {
            count += std::wcscmp(description, L"nng:iocp") == 0 ? 1 : 0;
            ::LocalFree(description);
        }
    }
    require(count > 0, "no thread of nng's completion port was found by its name");
    return count;
}

// Holds every thread of nng's completion port: each runs the callback of a
// receive of its own connection, which waits until the gate opens.
class CompletionPortGate {
  public:
    CompletionPortGate(const std::string &address, int threads) {
        if (const int result = nng_stream_listener_alloc(&listener_, address.c_str());
            result != 0) {
            fail("gate: nng_stream_listener_alloc", result);
        }
        if (const int result = nng_stream_listener_listen(listener_); result != 0) {
            fail("gate: nng_stream_listener_listen", result);
        }
        if (const int result = nng_stream_dialer_alloc(&dialer_, address.c_str()); result != 0) {
            fail("gate: nng_stream_dialer_alloc", result);
        }
        for (int index = 0; index < threads; ++index) {
            links_.push_back(std::make_unique<Link>(*this, listener_, dialer_));
        }
        for (const auto &link : links_) {
            link->hold();
        }
        std::unique_lock lock(mutex_);
        held_.wait(lock, [&] { return heldThreads_ == threads; });
    }
    ~CompletionPortGate() {
        open();
        for (const auto &link : links_) {
            link->finish();
        }
        links_.clear();
        nng_stream_dialer_free(dialer_);
        nng_stream_listener_free(listener_);
    }
    CompletionPortGate(const CompletionPortGate &) = delete;
    CompletionPortGate &operator=(const CompletionPortGate &) = delete;

    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

  private:
    // A connection whose receive holds one thread.
    class Link {
      public:
        Link(CompletionPortGate &gate, nng_stream_listener *listener, nng_stream_dialer *dialer)
            : receive_(&Link::onReceived, &gate) {
            Aio accepted;
            Aio dialed;
            nng_stream_listener_accept(listener, accepted.get());
            nng_stream_dialer_dial(dialer, dialed.get());
            expectResult(dialed, 0, "gate: dial");
            expectResult(accepted, 0, "gate: accept");
            server_ = accepted.stream();
            client_ = dialed.stream();
        }
        ~Link() {
            nng_stream_close(client_);
            nng_stream_close(server_);
            nng_stream_free(client_);
            nng_stream_free(server_);
        }
        Link(const Link &) = delete;
        Link &operator=(const Link &) = delete;

        // The send's completion waits too when no thread is free for it.
        void hold() {
            nng_aio_set_iov(receive_.get(), 1, &receiveIov_);
            nng_aio_set_iov(send_.get(), 1, &sendIov_);
            nng_stream_recv(server_, receive_.get());
            nng_stream_send(client_, send_.get());
        }
        void finish() const {
            expectResult(send_, 0, "gate: send");
            expectResult(receive_, 0, "gate: receive");
        }

      private:
        static void onReceived(void *argument) {
            auto &gate = *static_cast<CompletionPortGate *>(argument);
            std::unique_lock lock(gate.mutex_);
            ++gate.heldThreads_;
            gate.held_.notify_all();
            gate.opened_.wait(lock, [&] { return gate.open_; });
        }

        nng_stream *server_ = nullptr;
        nng_stream *client_ = nullptr;
        char sent_ = 'g';
        char received_ = 0;
        nng_iov sendIov_{&sent_, 1};
        nng_iov receiveIov_{&received_, 1};
        Aio send_;
        Aio receive_;
    };

    nng_stream_listener *listener_ = nullptr;
    nng_stream_dialer *dialer_ = nullptr;
    std::vector<std::unique_ptr<Link>> links_;
    std::mutex mutex_;
    std::condition_variable held_;
    std::condition_variable opened_;
    int heldThreads_ = 0;
    bool open_ = false;
};

// Passes one byte through a pipe between two handles of this process.
void passByte(HANDLE from, HANDLE to, char value, const std::string &step) {
    DWORD count = 0;
    if (!::WriteFile(from, &value, 1, &count, nullptr) || count != 1) {
        failWin32(step + ": write");
    }
    char received = 0;
    if (!::ReadFile(to, &received, 1, &count, nullptr) || count != 1) {
        failWin32(step + ": read");
    }
    require(received == value, step + ": the byte read is not the one written");
}

std::wstring widen(const std::string &text) {
    return std::wstring(text.begin(), text.end());
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: win32_stale_handle_host ADDRESS\n");
        return 2;
    }
    const std::string address = argv[1];
    nng_stream_listener *listener = nullptr;
    if (const int result = nng_stream_listener_alloc(&listener, address.c_str()); result != 0) {
        fail("nng_stream_listener_alloc", result);
    }

    // 1. No completion runs from here until the gate opens.
    CompletionPortGate gate(address + "-gate", completionPortThreads());

    // 2. The listener's pipe instance takes the value just freed.
    HANDLE freed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (freed == nullptr) {
        failWin32("CreateEventW");
    }
    ::CloseHandle(freed);
    if (const int result = nng_stream_listener_listen(listener); result != 0) {
        fail("nng_stream_listener_listen", result);
    }
    DWORD pipeFlags = 0;
    require(::GetNamedPipeInfo(freed, &pipeFlags, nullptr, nullptr, nullptr) &&
                (pipeFlags & PIPE_SERVER_END) != 0,
            "the listener's pipe instance did not take the handle value " + handleText(freed));

    // 3. An accept waits; the close frees the handle value.
    Aio accept;
    nng_stream_listener_accept(listener, accept.get());
    nng_stream_listener_close(listener);
    DWORD handleFlags = 0;
    require(!::GetHandleInformation(freed, &handleFlags),
            "the listener's close left its handle value " + handleText(freed) + " open");

    // 4. Another server's pipe instance takes it, and its client connects.
    const std::wstring otherPipe =
        L"\\\\.\\pipe\\" + widen(address.substr(address.find("://") + 3)) + L"-other";
    const Handle other(::CreateNamedPipeW(otherPipe.c_str(), PIPE_ACCESS_DUPLEX,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 16,
                                          16, 0, nullptr));
    if (!other.valid()) {
        failWin32("CreateNamedPipeW of the other server");
    }
    require(other.get() == freed, "the other server's pipe instance took the handle value " +
                                      handleText(other.get()) + ", not " + handleText(freed));
    const Handle client(::CreateFileW(otherPipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    if (!client.valid()) {
        failWin32("CreateFileW of the other server's client");
    }
    require(!::ConnectNamedPipe(other.get(), nullptr) && ::GetLastError() == ERROR_PIPE_CONNECTED,
            "the other server's client is not connected");

    // 5. The closed listener's completion runs, and its accept ends.
    gate.open();
    nng_stream_listener_free(listener);
    expectResult(accept, NNG_ECLOSED, "the accept of the closed listener");

    // 6. The other pipe is as it was.
    passByte(client.get(), other.get(), 'c', "the other server's client to its server");
    passByte(other.get(), client.get(), 's', "the other server to its client");
    std::printf("handle %s reused\n", handleText(freed).c_str());
    return 0;
}
