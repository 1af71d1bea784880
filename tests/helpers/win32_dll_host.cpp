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
// The arguments come from the UTF-16 command line, converted to UTF-8, as a
// Windows host passes a channel name beyond its ANSI code page.
//
// Exit status: 0 when every send was accepted (or the receiver returned),
// 1 when one was refused, 2 for bad arguments, 3 without the library.
#include "PellandraIPC.h"
#include "helpers/LoadedLibrary.h"
#include "support/StampedRecord.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// The command line's words in UTF-8.
std::vector<std::string> commandLineWords() {
    int count = 0;
    LPWSTR *words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> texts;
    for (int index = 0; words != nullptr && index < count; ++index) {
        const int size =
            ::WideCharToMultiByte(CP_UTF8, 0, words[index], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, words[index], -1, text.data(), size, nullptr, nullptr);
        text.resize(text.size() - 1);
        texts.push_back(text);
    }
    ::LocalFree(words);
    return texts;
}

} // namespace

int main() {
    const std::vector<std::string> words = commandLineWords();
    const std::size_t count = words.size();
    if (count < 3) {
        return 2;
    }
    LoadedLibrary library;
    if (!library.load()) {
        std::printf("no library\n");
        return 3;
    }
    const std::string command = words[1];
    int status = 2;
    if (command == "receive" && count == 3) {
        library.receiver(words[2].c_str(), nullptr);
        std::printf("returned\n");
        status = 0;
    } else if (command == "send" && count == 5) {
        status = send(library, words[2], std::atoi(words[3].c_str()), "Note", words[4]);
    } else if (command == "sleep" && count == 3) {
        status = send(library, words[2], 1, PELLANDRA_INSTRUCTION_SLEEP, "end");
    }
    std::fflush(stdout);
    // A host may unload the library at any time; the pin keeps its code in
    // place for the transport's threads, so the process ends normally.
    ::FreeLibrary(library.module);
    ::Sleep(100);
    return status;
}
