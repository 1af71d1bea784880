// Local endpoints on Windows are named pipes: no file stands for them, and
// only the processes that hold a pipe's instances make its name go.
#include "platform/platform.h"
#include "platform/win32/pipe_holder.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"

#include <string>

namespace pellandra::platform {

namespace {

// The transport names its pipes so. The path is UTF-8, as nng's, which opens
// pipes by their UTF-16 names: a narrow call would read the path in the
// process's code page and miss a name beyond ASCII.
std::wstring pipeNameOf(std::string_view path) {
    return L"\\\\.\\pipe\\" + win32::toWide(path);
}

// A connection to the pipe as a client, which the caller closes at once,
// unused, or the system's error when the pipe refused it.
struct PipeConnection {
    win32::Handle handle;
    DWORD error = ERROR_SUCCESS;
};

PipeConnection connectToPipe(std::string_view path) {
    const std::wstring name = pipeNameOf(path);
    PipeConnection connection{win32::Handle(::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr))};
    if (!connection.handle.valid()) {
        connection.error = ::GetLastError();
    }
    return connection;
}

} // namespace

namespace win32 {

PipeHolder judgePipeHolder(bool opened, DWORD openError, std::optional<DWORD> serverSession,
                           std::optional<DWORD> ourSession) {
    if (!opened) {
        // Every listener of ours lets its user alone in, so a pipe that
        // refuses us is another user's. Any other failure (all instances
        // busy, the name gone) leaves it for one of ours that ends.
        return openError == ERROR_ACCESS_DENIED ? PipeHolder::AnotherAccount
                                                : PipeHolder::OursEnding;
    }
    // The named mutexes live in each login session: a listener of another
    // session was let in by its own locks and stays.
    if (serverSession && ourSession && *serverSession != *ourSession) {
        return PipeHolder::AnotherSession;
    }
    return PipeHolder::OursEnding;
}

} // namespace win32

std::optional<LocalEndpointMark> markLocalEndpoint(std::string_view) {
    return LocalEndpointMark{};
}

bool localEndpointStillThere(std::string_view, const LocalEndpointMark &) {
    return true;
}

bool localEndpointPresent(std::string_view path) {
    // A listener asks for
    // the first instance of a name, which some systems do not enforce (wine
    // lets a second listener create instances beside a closing one, whose
    // pending instance would then take a sender's connection): an existing
    // instance is looked for first.
    const std::wstring name = pipeNameOf(path);
    if (::WaitNamedPipeW(name.c_str(), 1)) {
        return true;
    }
    return ::GetLastError() == ERROR_SEM_TIMEOUT;
}

bool localEndpointHeldByCurrentUser(std::string_view path) {
    const PipeConnection connection = connectToPipe(path);
    const win32::Handle &pipe = connection.handle;
    std::optional<DWORD> serverSession;
    ULONG session = 0;
    if (pipe.valid() && ::GetNamedPipeServerSessionId(pipe.get(), &session)) {
        serverSession = session;
    }
    return win32::judgePipeHolder(pipe.valid(), connection.error, serverSession,
                                  win32::currentSession()) == win32::PipeHolder::OursEnding;
}

LocalEndpointLook lookAtLocalEndpoint(std::string_view path) {
    // A pipe's name lives only while its listener holds instances of it, so
    // the name being there is the listener answering; who holds it the pipe
    // tells a connection, which is closed at once, unused. A pipe of another
    // account refuses the connection and keeps its owner to itself.
    LocalEndpointLook look;
    look.present = localEndpointPresent(path);
    look.isEndpoint = look.present;
    look.answers = look.present;
    if (!look.present) {
        return look;
    }
    const PipeConnection connection = connectToPipe(path);
    const win32::Handle &pipe = connection.handle;
    ULONG server = 0;
    if (pipe.valid() && ::GetNamedPipeServerProcessId(pipe.get(), &server)) {
        if (const std::optional<win32::Sid> user = win32::processUser(server)) {
            look.ownerName = win32::accountNameOf(*user);
        }
    }
    return look;
}

} // namespace pellandra::platform
