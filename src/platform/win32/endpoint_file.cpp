// Local endpoints on Windows are named pipes: no file stands for them, and
// only the processes that hold a pipe's instances make its name go.
#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <string>

namespace pellandra::platform {

namespace {

// The transport names its pipes so, in narrow text.
std::string pipeNameOf(std::string_view path) {
    return "\\\\.\\pipe\\" + std::string(path);
}

} // namespace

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
    const std::string name = pipeNameOf(path);
    if (::WaitNamedPipeA(name.c_str(), 1)) {
        return true;
    }
    return ::GetLastError() == ERROR_SEM_TIMEOUT;
}

bool localEndpointHeldByCurrentUser(std::string_view path) {
    // Instances of a pipe of that name exist. Every listener of ours lets its
    // user alone in, so a pipe that refuses us is another user's, which
    // waiting will not remove; any other is taken for one of ours, whose
    // holder the user's own locks make one that ends. A connection made here
    // is closed at once, unused.
    const std::string name = pipeNameOf(path);
    const HANDLE pipe = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
        ::CloseHandle(pipe);
        return true;
    }
    return ::GetLastError() != ERROR_ACCESS_DENIED;
}

LocalEndpointLook lookAtLocalEndpoint(std::string_view path) {
    // A pipe's name lives only while its listener holds instances of it, so
    // the name being there is the listener answering; who holds it the pipe
    // does not tell without a connection to it.
    LocalEndpointLook look;
    look.present = localEndpointPresent(path);
    look.isEndpoint = look.present;
    look.answers = look.present;
    return look;
}

} // namespace pellandra::platform
