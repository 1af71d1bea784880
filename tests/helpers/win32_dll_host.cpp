// A Windows host program as a user would write one: it loads
// PellandraIPC.dll from its own folder with LoadLibraryW and finds the
// exported functions with GetProcAddress. When it is done it calls
// FreeLibrary, which the library's pin must turn into nothing while the
// transport's threads still live.
//
//   win32_dll_host receive CHANNEL            receive until the sleep instruction -> "returned"
//   win32_dll_host send CHANNEL COUNT TEXT    send COUNT notes "TEXT#i" -> "accepted N"
//   win32_dll_host sleep CHANNEL              send the sleep instruction -> "accepted N"
//
// Exit status: 0 when every send was accepted (or the receiver returned),
// 1 when one was refused, 2 for bad arguments, 3 without the library.
#include "PellandraIPC.h"
#include "helpers/LoadedLibrary.h"
#include "support/StampedRecord.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using pellandra::test::LoadedLibrary;

int send(const LoadedLibrary &library, const std::string &channel, int count,
         const std::string &instruction, const std::string &text) {
    int accepted = 0;
    for (int index = 0; index < count; ++index) {
        pellandra::test::StampedRecord stamped;
        stamped.from = "dll";
        stamped.to = channel;
        stamped.instruction = instruction;
        stamped.message = text + "#" + std::to_string(index);
        if (!library.stamp(stamped)) {
            return 3;
        }
        accepted += library.sendMessage(&stamped.record) == 1 ? 1 : 0;
    }
    std::printf("accepted %d\n", accepted);
    return accepted == count ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        return 2;
    }
    LoadedLibrary library;
    if (!library.load()) {
        std::printf("no library\n");
        return 3;
    }
    const std::string command = argv[1];
    int status = 2;
    if (command == "receive" && argc == 3) {
        library.receiver(argv[2], nullptr);
        std::printf("returned\n");
        status = 0;
    } else if (command == "send" && argc == 5) {
        status = send(library, argv[2], std::atoi(argv[3]), "Note", argv[4]);
    } else if (command == "sleep" && argc == 3) {
        status = send(library, argv[2], 1, PELLANDRA_INSTRUCTION_SLEEP, "end");
    }
    std::fflush(stdout);
    // A host may unload the library at any time; the pin keeps its code in
    // place for the transport's threads, so the process ends normally.
    ::FreeLibrary(library.module);
    ::Sleep(100);
    return status;
}
