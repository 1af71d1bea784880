// Files on Windows: the log's appends, the configuration reader and the files
// that only their owner may see.
#include "platform/common/limited_read.h"
#include "platform/common/text_file_stream.h"
#include "platform/platform.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace pellandra::platform {

namespace {

using win32::Handle;
using win32::toWide;
using win32::UserOnlySecurity;

// A zero would silently shorten the name the system sees.
bool isUsablePath(const std::string &path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

std::string errorText(DWORD error) {
    char buffer[256] = {};
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                         0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(error) : text;
}

bool isSeparator(wchar_t character) {
    return character == L'\\' || character == L'/';
}

// A plain file on a disk: no directory, no device or pipe, no link or other
// reparse point. The attributes alone are asked for: the fuller answers carry
// the volume's serial number, which wine takes a fifth of a millisecond to
// find, and the log asks this for every line.
bool isRegularFile(HANDLE file) {
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO information{};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &information,
                                        sizeof information)) {
        return false;
    }
    return (information.FileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Writes all bytes, going on after a partial write.
bool writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(
            std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), piece, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

// Where the folders of a path begin to be created: after a drive ("C:\") or
// the server and share of a UNC path ("\\server\share\").
std::size_t firstFolderEnd(const std::wstring &path) {
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        std::size_t separators = 0;
        for (std::size_t index = 2; index < path.size(); ++index) {
            if (isSeparator(path[index]) && ++separators == 2) {
                return index + 1;
            }
        }
        return path.size();
    }
    if (path.size() >= 2 && path[1] == L':') {
        return 3;
    }
    return 1;
}

// Creates every missing folder leading to the file, letting the user alone
// in. Folders that exist already are left as they are.
bool createParentFolders(const std::wstring &path, UserOnlySecurity &security, std::string &why) {
    for (std::size_t index = firstFolderEnd(path); index < path.size(); ++index) {
        if (!isSeparator(path[index]) || isSeparator(path[index - 1])) {
            continue;
        }
        const std::wstring folder = path.substr(0, index);
        if (::CreateDirectoryW(folder.c_str(), security.attributes())) {
            continue;
        }
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        why = "cannot create the directory " + win32::toUtf8(folder) + ": " +
              (attributes != INVALID_FILE_ATTRIBUTES
                   ? std::string("a file of that name is in the way")
                   : errorText(error));
        return false;
    }
    return true;
}

// What stands at the path now, judged as writePrivateFile judges it. A link
// or another reparse point is looked at itself, never followed.
PrivateFileWriteError judgeWhatStandsThere(const std::wstring &path, bool replace,
                                           std::string &why) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return PrivateFileWriteError::None;
        }
        why = errorText(error);
        return PrivateFileWriteError::Unwritable;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return PrivateFileWriteError::Link;
    }
    if (!replace) {
        return PrivateFileWriteError::Exists;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return PrivateFileWriteError::NotRegular;
    }
    const Handle file(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        why = errorText(::GetLastError());
        return PrivateFileWriteError::Unwritable;
    }
    if (!isRegularFile(file.get())) {
        return PrivateFileWriteError::NotRegular;
    }
    const std::optional<win32::Account> account = win32::currentAccount();
    if (!account) {
        why = "cannot read the current user's account";
        return PrivateFileWriteError::Unwritable;
    }
    if (!win32::isOwnedBy(file.get(), *account)) {
        return PrivateFileWriteError::WrongOwner;
    }
    return PrivateFileWriteError::None;
}

// A name beside the file for its new content, not used by any other writer
// of this process or of another.
std::wstring temporaryNameBeside(const std::wstring &path) {
    static std::atomic<unsigned> written{0};
    return path + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount()) + L"-" + std::to_wstring(++written) + L".new";
}

// Makes a new file that only the user may open, fills it and makes it
// durable. The DACL is set again on the opened file, protected, in case the
// folder's inheritable ACEs were merged into it at creation.
bool createPrivateFile(const std::wstring &path, std::string_view content,
                       UserOnlySecurity &security, std::string &why) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0,
                              security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        why = errorText(::GetLastError());
        return false;
    }
    const bool filled =
        ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, security.acl(), nullptr) == ERROR_SUCCESS &&
        writeAll(file.get(), content) && ::FlushFileBuffers(file.get());
    if (!filled) {
        why = errorText(::GetLastError());
        file.reset();
        ::DeleteFileW(path.c_str());
        return false;
    }
    file.reset();
    return true;
}

// What the log's appends create files with, made once for the process: the
// process user's account and a descriptor that names that user as owner and
// lets the user alone in. Reading the token and building the descriptor for
// every line made a line cost about a millisecond under wine; the file's
// owner is still read for every line, so that a file put in the log's place
// between two lines (renamed over it, planted after a deletion, a link) is
// judged before a line goes into it. That reading is cheap; what tells one
// file from another is not (the volume's serial number, under wine).
class LogFileSecurity {
  public:
    // Nothing while the account cannot be read; asked again the next time.
    static const LogFileSecurity *get() {
        static std::mutex making;
        static std::atomic<const LogFileSecurity *> made{nullptr};
        if (const LogFileSecurity *security = made.load(std::memory_order_acquire)) {
            return security;
        }
        const std::lock_guard<std::mutex> turn(making);
        if (made.load(std::memory_order_relaxed) == nullptr) {
            // Never destroyed: a line may be written while the process ends.
            made.store(make(), std::memory_order_release);
        }
        return made.load(std::memory_order_relaxed);
    }

    const win32::Account &account() const noexcept { return account_; }
    SECURITY_ATTRIBUTES *attributes() const noexcept { return security_->attributes(); }

  private:
    // The log is the process's: its files are the process user's, whatever
    // a thread impersonates.
    static const LogFileSecurity *make() {
        std::optional<win32::Account> account = win32::processAccount();
        if (!account) {
            return nullptr;
        }
        std::unique_ptr<UserOnlySecurity> security =
            UserOnlySecurity::create(FILE_ALL_ACCESS, account->user);
        if (!security) {
            return nullptr;
        }
        return new (std::nothrow) LogFileSecurity(std::move(*account), std::move(security));
    }

    LogFileSecurity(win32::Account account, std::unique_ptr<UserOnlySecurity> security)
        : account_(std::move(account)), security_(std::move(security)) {}

    win32::Account account_;
    std::unique_ptr<UserOnlySecurity> security_;
};

} // namespace

bool appendToFile(const std::string &path, std::string_view bytes) {
    if (!isUsablePath(path)) {
        return false;
    }
    const LogFileSecurity *security = LogFileSecurity::get();
    if (security == nullptr) {
        return false;
    }
    // Append access alone: every write lands as a whole at the end of the
    // file, so lines of concurrent writers never interleave. Other writers
    // and readers share the file; a link at the path is not followed.
    const Handle file(::CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    security->attributes(), OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        return false;
    }
    if (!isRegularFile(file.get()) || !win32::isOwnedBy(file.get(), security->account())) {
        return false;
    }
    // Windows appends each write whole. Under wine, two threads of one
    // process appending at once were seen to lose a line (2 of 1,600), so
    // the appends of a process take turns, which Windows does not mind.
    static std::mutex appending;
    const std::lock_guard<std::mutex> turn(appending);
    return writeAll(file.get(), bytes);
}

std::optional<TextFileReader> TextFileReader::open(const std::string &path) {
    if (!isUsablePath(path)) {
        return std::nullopt;
    }
    Handle file(::CreateFileW(toWide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() || !isRegularFile(file.get())) {
        return std::nullopt;
    }
    // The stream reads bytes as they are; readPiece drops the carriage returns.
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        return std::nullopt;
    }
    file.release();
    FILE *stream = ::_fdopen(descriptor, "rb");
    if (stream == nullptr) {
        ::_close(descriptor);
        return std::nullopt;
    }
    if (TextFileStream *adopted = adoptTextFile(stream)) {
        return TextFileReader(adopted);
    }
    return std::nullopt;
}

PrivateFileError readPrivateFile(const std::string &path, std::size_t maximumSize,
                                 std::string &content) {
    content.clear();
    if (!isUsablePath(path)) {
        return PrivateFileError::Missing;
    }
    // Backup semantics open a directory too, so that it is told apart; a
    // link is opened itself, not followed.
    const Handle file(::CreateFileW(
        toWide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? PrivateFileError::Missing
                   : PrivateFileError::Unreadable;
    }
    if (!isRegularFile(file.get())) {
        return PrivateFileError::NotRegular;
    }
    switch (win32::filePrivacy(file.get())) {
    case win32::Privacy::Private:
        break;
    case win32::Privacy::WrongOwner:
        return PrivateFileError::WrongOwner;
    case win32::Privacy::OpenToOthers:
        return PrivateFileError::OpenToOthers;
    case win32::Privacy::Unknown:
        return PrivateFileError::Unreadable;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) {
        return PrivateFileError::Unreadable;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > maximumSize) {
        return PrivateFileError::TooLarge;
    }
    return readUpToLimit(static_cast<std::size_t>(size.QuadPart), maximumSize, content,
                         [&](char *buffer, std::size_t size) -> std::optional<std::size_t> {
                             DWORD got = 0;
                             const DWORD piece = static_cast<DWORD>(
                                 std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
                             if (!::ReadFile(file.get(), buffer, piece, &got, nullptr)) {
                                 return std::nullopt;
                             }
                             return got;
                         });
}

void wipeBuffer(void *buffer, std::size_t size) noexcept {
    ::SecureZeroMemory(buffer, size);
}

PrivateFileWriteError writePrivateFile(const std::string &path, std::string_view content,
                                       bool replace, std::string &why) {
    why.clear();
    if (!isUsablePath(path) || path.back() == '\\' || path.back() == '/') {
        why = "not a file name";
        return PrivateFileWriteError::Unwritable;
    }
    const std::unique_ptr<UserOnlySecurity> security = UserOnlySecurity::create(FILE_ALL_ACCESS);
    if (!security) {
        why = "cannot read the current user's account";
        return PrivateFileWriteError::Unwritable;
    }
    const std::wstring widePath = toWide(path);
    if (!createParentFolders(widePath, *security, why)) {
        return PrivateFileWriteError::NoDirectory;
    }
    if (const PrivateFileWriteError found = judgeWhatStandsThere(widePath, replace, why);
        found != PrivateFileWriteError::None) {
        return found;
    }
    const std::wstring temporary = temporaryNameBeside(widePath);
    if (!createPrivateFile(temporary, content, *security, why)) {
        return PrivateFileWriteError::Unwritable;
    }
    // The move replaces whatever file stands at the path by then, a link
    // itself rather than its target; without replacing it fails while
    // anything stands there.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(temporary.c_str(), widePath.c_str(), flags)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            const PrivateFileWriteError found = judgeWhatStandsThere(widePath, false, why);
            return found == PrivateFileWriteError::None ? PrivateFileWriteError::Exists : found;
        }
        why = errorText(error);
        return PrivateFileWriteError::Unwritable;
    }
    return PrivateFileWriteError::None;
}

} // namespace pellandra::platform
