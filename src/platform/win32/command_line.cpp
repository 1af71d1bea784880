// The command line and the standard streams of a Windows process. The system
// keeps the command line in UTF-16; the C runtime's narrow argv holds it in
// the ANSI code page, where most characters of a UTF-8 text have no place. A
// console takes UTF-16 texts, whatever its narrow code page.
#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdio>

namespace pellandra::platform {

namespace {

std::string codePointText(char16_t unit) {
    char text[16] = {};
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(unit));
    return text;
}

} // namespace

std::optional<std::vector<std::string>> commandLineArguments(int, char **, std::string &problem) {
    problem.clear();
    int count = 0;
    const win32::LocalMemory<LPWSTR> words(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!words) {
        problem = "the system could not split the command line (error " +
                  std::to_string(::GetLastError()) + ")";
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    for (int index = 0; index < count; ++index) {
        const std::u16string word = win32::toUtf16(words.get()[index]);
        // The program's own name is the system's business; a replacement
        // character there harms nobody.
        if (const std::optional<std::size_t> at = firstUnpairedSurrogate(word); at && index > 0) {
            problem = "argument " + std::to_string(index) + " is no valid text: its character " +
                      std::to_string(*at + 1) + " is an unpaired UTF-16 surrogate (" +
                      codePointText(word[*at]) + "), which no UTF-8 text can hold";
            return std::nullopt;
        }
        arguments.push_back(utf16ToUtf8(word));
    }
    return arguments;
}

bool writeStandardText(StandardStream stream, std::string_view utf8) {
    std::FILE *file = stream == StandardStream::Output ? stdout : stderr;
    const HANDLE handle =
        ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
        // A file or a pipe: the bytes, through the C runtime's text mode as
        // every other program's output.
        const bool written = std::fwrite(utf8.data(), 1, utf8.size(), file) == utf8.size();
        return std::fflush(file) == 0 && written;
    }
    // Whatever the C runtime holds for the console goes first.
    std::fflush(file);
    const std::wstring wide = win32::toWide(utf8);
    constexpr std::size_t longestWrite = 8192;
    for (std::size_t done = 0; done < wide.size();) {
        std::size_t chunk = std::min(wide.size() - done, longestWrite);
        // A surrogate pair goes to the console in one write.
        if (done + chunk < wide.size() && wide[done + chunk - 1] >= 0xD800 &&
            wide[done + chunk - 1] <= 0xDBFF) {
            --chunk;
        }
        DWORD written = 0;
        if (!::WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(chunk), &written,
                             nullptr) ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

} // namespace pellandra::platform
