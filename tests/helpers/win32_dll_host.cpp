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
#include "platform/win32/win32.h"
#include "support/StampedRecord.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The exported functions, as the import library would give them.
struct Library {
    HMODULE module = nullptr;
    decltype(&PellandraMessage_SendMessage) sendMessage = nullptr;
    decltype(&PellandraMessage_Receiver) receiver = nullptr;
    decltype(&PellandraMessage_GetTimeValue) getTimeValue = nullptr;
    decltype(&PellandraMessage_ComputeHashValue) computeHashValue = nullptr;

    template <typename Function> bool find(Function &function, const char *name) {
        function = reinterpret_cast<Function>(
            reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
        return function != nullptr;
    }
};

bool load(Library &library) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    folder.resize(folder.find_last_of(L'\\') + 1);
    library.module = ::LoadLibraryW((folder + L"PellandraIPC.dll").c_str());
    return library.module != nullptr &&
           library.find(library.sendMessage, "PellandraMessage_SendMessage") &&
           library.find(library.receiver, "PellandraMessage_Receiver") &&
           library.find(library.getTimeValue, "PellandraMessage_GetTimeValue") &&
           library.find(library.computeHashValue, "PellandraMessage_ComputeHashValue");
}

int send(const Library &library, const std::string &channel, int count,
         const std::string &instruction, const std::string &text) {
    int accepted = 0;
    for (int index = 0; index < count; ++index) {
        pellandra::test::StampedRecord stamped;
        stamped.from = "dll";
        stamped.to = channel;
        stamped.instruction = instruction;
        stamped.message = text + "#" + std::to_string(index);
        char timeValue[32] = {};
        if (library.getTimeValue(timeValue, sizeof timeValue) == 0) {
            return 3;
        }
        stamped.timeValue = timeValue;
        stamped.pointRecord();
        if (library.computeHashValue(&stamped.record, stamped.hash, sizeof stamped.hash) != 1) {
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
    Library library;
    if (!load(library)) {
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
