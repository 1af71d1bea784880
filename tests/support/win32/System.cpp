// Temporary folders, the environment and child processes on Windows.
#include "support/TestSupport.h"

#include "platform/platform.h"

#include "platform/win32/win32.h"

#include <aclapi.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>

namespace pellandra::test {

namespace {

// Runs the shared fixtures on the Windows API. To start a child, texts become UTF-16, the
// arguments are quoted into one command line, the environment is merged into one block, and three
// inheritable files become the standard streams. The process handle stays open from the
// constructor to the destructor, and wait(), running() and kill() work through it. wait() stores
// the exit code in status_, and running() is a wait of zero length. kill() and killedBy() must
// agree on killedExitBase, which is how a killed process is told from one that exited.
std::wstring wide(const std::string &utf8) {
    const std::u16string text = platform::utf8ToUtf16(utf8);
    return std::wstring(text.begin(), text.end());
}

// What kill() makes a process exit with, beyond any ordinary exit code.
constexpr int killedExitBase = 256;

HANDLE handleOf(void *handle) {
    return static_cast<HANDLE>(handle);
}

// One argument as the C runtime of the child splits it again: quoted when it
// holds blanks or quotes, with the backslashes before a quote doubled.
std::wstring quoted(const std::wstring &argument) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring text = L"\"";
    // Backslashes are held back until the next character is known, as only a quote after them
    // changes how many must be written.
    std::size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        if (character == L'"') {
            // One backslash before a quote becomes three: two that stand for the backslash and one
            // that escapes the quote.
            text.append(backslashes * 2 + 1, L'\\');
        } else {
            text.append(backslashes, L'\\');
        }
        backslashes = 0;
        text.push_back(character);
    }
    text.append(backslashes * 2, L'\\');
    text.push_back(L'"');
    return text;
}

// The environment block: ours, changed as the options say, sorted by name
// without regard to case as Windows keeps it.
std::wstring environmentBlock(const ChildProcess::Options &options) {
    // Names that differ only in case are one key here, so setting "path" replaces the value of
    // "Path" instead of adding a second variable.
    struct CaseBlind {
        bool operator()(const std::wstring &left, const std::wstring &right) const {
            return _wcsicmp(left.c_str(), right.c_str()) < 0;
        }
    };
    std::map<std::wstring, std::wstring, CaseBlind> environment;
    wchar_t *strings = ::GetEnvironmentStringsW();
    // The strings lie one after another, each with its own null, and an empty one ends them.
    for (const wchar_t *entry = strings; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        // Entries such as "=C:=C:\" hold the current folders of drives.
        const std::size_t equals = text.find(L'=', 1);
        // The search starts at the second character, so "=C:=C:\work" splits into the name "=C:"
        // and the value "C:\work".
        if (equals != std::wstring::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    ::FreeEnvironmentStringsW(strings);
    for (const auto &name : options.unsetEnvironment) {
        environment.erase(wide(name));
    }
    for (const auto &[name, value] : options.environment) {
        environment[wide(name)] = wide(value);
    }
    std::wstring block;
    for (const auto &[name, value] : environment) {
        block += name + L"=" + value;
        block.push_back(L'\0');
    }
    // A second null ends the block, as in A=1, null, B=2, null, null.
    block.push_back(L'\0');
    return block;
}

HANDLE inheritableFile(const std::filesystem::path &path, DWORD access, DWORD disposition) {
    // TRUE makes the handle inheritable; without it the child could not use the handle as a
    // standard stream.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

TemporaryDirectory::TemporaryDirectory() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id and the counter keep running processes and their objects apart; the
        // random part helps against folders left by an earlier process with the same id.
        const std::filesystem::path candidate =
            std::filesystem::temp_directory_path() /
            ("pellandra-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
             std::to_string(counter++) + "-" + std::to_string(random() % 100000));
        // create_directory gives false for a folder that already exists, so only one made here is
        // taken and the next attempt draws a new name. Other errors leave as its exception.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

namespace {

std::vector<std::u16string> utf16Words(const std::vector<std::string> &arguments) {
    std::vector<std::u16string> words;
    for (const auto &argument : arguments) {
        words.push_back(platform::utf8ToUtf16(argument));
    }
    return words;
}

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path &program,
                           const std::vector<std::string> &arguments, const Options &options)
    : ChildProcess(program, utf16Words(arguments), options) {}

ChildProcess::ChildProcess(const std::filesystem::path &program,
                           const std::vector<std::u16string> &arguments, const Options &options) {
    // The child takes its own name from the first word of the command line, so the program stands
    // here as well as in the first parameter of CreateProcessW.
    std::wstring commandLine = quoted(program.wstring());
    for (const auto &argument : arguments) {
        commandLine += L" " + quoted(std::wstring(argument.begin(), argument.end()));
    }
    std::wstring environment = environmentBlock(options);

    HANDLE input = inheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE output = inheritableFile(outputs_ / "stdout", GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE error = inheritableFile(outputs_ / "stderr", GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without this flag the three handles below would be ignored.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    const std::wstring folder =
        options.workingDirectory ? options.workingDirectory->wstring() : L"";
    // CreateProcessW may write into the command line, so it gets a modifiable buffer. The flag
    // says that the block is UTF-16, and a null folder means the current one of this process.
    const BOOL started = ::CreateProcessW(
        program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
        environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup, &process);
    // The child has its own inherited copies, so these are closed whether it started or not.
    for (HANDLE handle : {input, output, error}) {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
    if (!started) {
        throw std::runtime_error("CreateProcessW failed for " + program.string() + ": error " +
                                 std::to_string(::GetLastError()));
    }
    ::CloseHandle(process.hThread);
    // While this handle is open, the exit code stays readable and the process id is not given to
    // another process.
    handle_ = process.hProcess;
    pid_ = static_cast<int>(process.dwProcessId);
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill(9);
        // TerminateProcess does not wait for the end, and files that the child still holds open
        // could keep the output folder from being removed after this body.
        wait(std::chrono::seconds(10));
    }
    ::CloseHandle(handleOf(handle_));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) {
        return status_;
    }
    // INFINITE is the largest DWORD, so the cap keeps a very long time-out finite and stops it
    // from wrapping to a short one.
    const auto milliseconds =
        static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
    if (::WaitForSingleObject(handleOf(handle_), milliseconds) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    // The code is read only after the wait succeeded, as a running process would report
    // STILL_ACTIVE (259) as if it were its exit code.
    DWORD code = 0;
    if (!::GetExitCodeProcess(handleOf(handle_), &code)) {
        return std::nullopt;
    }
    status_ = static_cast<int>(code);
    return status_;
}

bool ChildProcess::running() {
    return !status_ && !wait(std::chrono::milliseconds(0));
}

// Whatever the signal, the process is terminated at once and cannot handle it; the number only
// shapes the exit code, so 15 gives 271.
void ChildProcess::kill(int signal) {
    if (!status_) {
        ::TerminateProcess(handleOf(handle_), static_cast<UINT>(killedExitBase + signal));
    }
}

bool exitedWith(int status, int code) {
    return status == code;
}
bool killedBy(int status, int signal) {
    // Only the number is compared, so a process that itself exits with 265 also counts as killed
    // by 9.
    return status == killedExitBase + signal;
}

void setEnvironmentVariable(const char *name, const char *value) {
    // _wputenv_s changes the C runtime's copy and the system's at once; for
    // it an empty value removes the variable, so the system's is set again.
    const std::wstring wideName = wide(name);
    const std::wstring wideValue = value != nullptr ? wide(value) : L"";
    ::_wputenv_s(wideName.c_str(), wideValue.c_str());
    // An empty variable then exists for the system and for later children, whose environment is
    // read from there, while getenv in this process finds none.
    if (value != nullptr && wideValue.empty()) {
        ::SetEnvironmentVariableW(wideName.c_str(), L"");
    }
    ::_tzset();
}

std::time_t utcInstantOf(std::tm calendar) {
    // The call normalizes the fields it is given, which touches only this copy of the calendar.
    return ::_mkgmtime(&calendar);
}

std::tm utcCalendarOf(std::time_t instant) {
    std::tm calendar{};
    ::gmtime_s(&calendar, &instant);
    return calendar;
}

int currentProcessId() {
    return static_cast<int>(::GetCurrentProcessId());
}

long currentThreadId() {
    return static_cast<long>(::GetCurrentThreadId());
}

bool giveToAnotherAccount(const std::filesystem::path &path) {
    BYTE system[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof system;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size) ||
        ::SetNamedSecurityInfoW(const_cast<wchar_t *>(path.c_str()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION, system, nullptr, nullptr,
                                nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // The owner is read back because a successful set call does not prove that the new owner was
    // kept.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // The owner points into the descriptor, which must therefore stay allocated until EqualSid has
    // compared it.
    const platform::win32::LocalMemory<void> descriptorOwner(descriptor);
    return owner != nullptr && ::EqualSid(owner, system);
}

} // namespace pellandra::test
