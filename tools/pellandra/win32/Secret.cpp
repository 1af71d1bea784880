// The secret generate subcommand on Windows: a new envelope secret in a file
// whose protected DACL lets its owner alone in, in the place where the
// library looks for it (%APPDATA%\pellandra\envelope-secret).
#include "../Commands.h"
#include "../SecretText.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellandra::command {

namespace {

// Owns a Windows handle and closes it on every way out. It cannot be copied, because two owners
// would close the same handle twice.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return handle_; }
    // Both values are tested because CreateFileW reports failure with INVALID_HANDLE_VALUE, while
    // other calls use null.
    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void close() {
        if (isOpen()) {
            CloseHandle(handle_);
        }
        // Forgetting the handle makes a second close do nothing, so runSecretGenerate can close
        // the file early and still let the destructor run.
        handle_ = nullptr;
    }

  private:
    HANDLE handle_;
};

std::string errorText(DWORD error) {
    char buffer[256] = {};
    // The system's text may hold placeholders such as %1; no arguments are passed for them, so
    // they are left as they stand.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, buffer, sizeof buffer, nullptr);
    // System messages end in a carriage return and a line feed, which would break the line they
    // are put into. When no text is found, the number is given instead, as in "error 1234".
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) {
        --length;
    }
    return length > 0 ? std::string(buffer, length) : "error " + std::to_string(error);
}

std::optional<std::wstring> environment(const wchar_t *name) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A length of 0 covers an unset and an empty variable alike, so both count as not set. A
    // length that reaches the buffer's size is the room needed, not a count of characters copied.
    if (length == 0 || length >= buffer.size()) {
        return std::nullopt;
    }
    return std::wstring(buffer.data(), length);
}

// A protected DACL that grants the current user all access and nobody else anything.
class OwnerOnly {
  public:
    // The attributes point to the descriptor and the descriptor points to the list in acl_, all
    // inside this object. After build it must therefore stay where it is and outlive each call
    // that is given attributes().
    bool build(std::string &why) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            why = "cannot read the current user: " + errorText(GetLastError());
            return false;
        }
        // Closes the token on each return below.
        const Handle owned(token);
        DWORD size = 0;
        // This first call is expected to fail; it only tells how much room the user's record
        // takes. If size is still 0, even that could not be learned.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        if (size == 0 || !GetTokenInformation(token, TokenUser, user_.data(), size, &size)) {
            why = "cannot read the current user: " + errorText(GetLastError());
            return false;
        }
        PSID sid = reinterpret_cast<TOKEN_USER *>(user_.data())->User.Sid;
        // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so the sum has four
        // to spare. A SID of 28 bytes gives 8 + 12 + 28 = 48, where 44 would do.
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        // The chain stops at the first failure, so GetLastError speaks of that step. The protected
        // flag at the end keeps entries of the parent folder from being inherited into the list.
        if (!InitializeAcl(acl(), static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(acl(), ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            why = "cannot build the file's access list: " + errorText(GetLastError());
            return false;
        }
        // FALSE means that child processes do not inherit a handle opened with these attributes.
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
        return true;
    }
    PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
    SECURITY_ATTRIBUTES *attributes() { return &attributes_; }

  private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Creates each missing folder on the way, letting the owner alone in;
// folders that exist already are left as they are.
bool createMissingFolders(const std::filesystem::path &folder, OwnerOnly &security,
                          std::string &why) {
    std::filesystem::path prefix;
    // For C:\a\b the prefix grows as C:, C:\, C:\a and C:\a\b; the first two are the root and
    // cannot be created, so they are skipped. A bare file name has an empty parent, and the loop
    // does not run at all.
    for (const auto &component : folder) {
        prefix /= component;
        if (component.empty() || prefix == prefix.root_path() || prefix == prefix.root_name()) {
            continue;
        }
        // Creating first and looking only after a failure leaves no gap between a look and the
        // creation.
        if (CreateDirectoryW(prefix.c_str(), security.attributes())) {
            continue;
        }
        // Saved at once, since GetFileAttributesW may overwrite it. A folder that exists also
        // fails to be created, and not always with the same code, so the attributes decide; a
        // plain file in the way is an error.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(prefix.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            continue;
        }
        why = "cannot create the directory " + prefix.string() + ": " + errorText(error);
        return false;
    }
    return true;
}

// 71 random bytes, none of them zero: a zero byte is drawn again.
bool generateSecret(std::array<unsigned char, secretSize> &secret) {
    // The null algorithm handle is allowed only together with the flag for the system's preferred
    // generator.
    auto fill = [](unsigned char *bytes, ULONG size) {
        return BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, bytes, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
    };
    if (!fill(secret.data(), static_cast<ULONG>(secret.size()))) {
        return false;
    }
    // Only the zero byte is drawn again, so each byte ends up evenly spread over 1 to 255. On
    // false the array may be partly filled and must not be used.
    for (unsigned char &byte : secret) {
        while (byte == 0) {
            if (!fill(&byte, 1)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Where the library looks for the secret when nothing else is said.
std::optional<std::filesystem::path> defaultSecretPath() {
    // The variable wins over the default place. With APPDATA at C:\Roaming and the variable unset,
    // the answer is C:\Roaming\pellandra\envelope-secret.
    if (std::optional<std::wstring> configured = environment(L"PELLANDRA_SECRET_FILE")) {
        return std::filesystem::path(*configured);
    }
    if (std::optional<std::wstring> appData = environment(L"APPDATA")) {
        return std::filesystem::path(*appData) / L"pellandra" / L"envelope-secret";
    }
    return std::nullopt;
}

// Converts the UTF-8 path in two calls, the first only to learn the length. The -1 makes it count
// the closing zero, so "ab" gives 3. A failure gives 0, which is tested before the buffer is used.
bool nameSecretFile(const std::string &path, std::string &why) {
    // The library reads the process's environment block, not a C runtime's copy.
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<std::size_t>(length) : 0, L'\0');
    if (length <= 0 ||
        MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), length) != length ||
        !SetEnvironmentVariableW(L"PELLANDRA_SECRET_FILE", wide.c_str())) {
        why = errorText(GetLastError());
        return false;
    }
    return true;
}

std::string commandWord(const std::string &text) {
    if (text.find_first_of(" \t\"&|<>^") == std::string::npos) {
        return text;
    }
    return "\"" + text + "\"";
}

// The word goes in as it is, so it must already be quoted, as commandWord does it. %USERNAME% is
// left for the command prompt to fill in.
std::string ownerOnlyCommand(const std::string &word) {
    return "icacls " + word + " /inheritance:r /grant:r %USERNAME%:F";
}

// These are the variables defaultSecretPath reads, in the same order; a change there belongs here
// too.
const char *secretPlaceVariables() {
    return "PELLANDRA_SECRET_FILE or APPDATA";
}

// The file is opened last, after the path, the folders and the random bytes are all in hand. A
// failure in one of those leaves no new file and, with --force, leaves the old secret untouched.
int runSecretGenerate(const SecretRequest &request) {
    std::optional<std::filesystem::path> path =
        request.path ? std::optional<std::filesystem::path>(*request.path) : defaultSecretPath();
    if (!path) {
        std::fprintf(stderr, "pellandra: no place for the secret: set %s, or name a PATH\n",
                     secretPlaceVariables());
        return exitFailure;
    }
    // A path that ends in a separator, such as C:\keys\, names a folder and has no file name.
    if (path->empty() || !path->has_filename()) {
        std::fprintf(stderr, "pellandra: '%s' does not name a file\n", path->string().c_str());
        return exitFailure;
    }
    std::string why;
    OwnerOnly security;
    // The order matters: the folders are created with the attributes that build fills in.
    if (!security.build(why) || !createMissingFolders(path->parent_path(), security, why)) {
        std::fprintf(stderr, "pellandra: %s\n", why.c_str());
        return exitFailure;
    }

    WipedBuffer<secretSize> secret;
    if (!generateSecret(secret.bytes)) {
        std::fprintf(stderr, "pellandra: the system's random source failed\n");
        return exitFailure;
    }
    WipedBuffer<secretTextSize> text;
    encodeSecretText(secret, text);

    // A new file, or with --force the old one replaced; a link at the path
    // is replaced, never written through.
    Handle file(CreateFileW(path->c_str(), GENERIC_WRITE | WRITE_DAC, 0, security.attributes(),
                            request.force ? CREATE_ALWAYS : CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // The file is opened with no sharing, so no other process can open it until it is closed.
    // Without --force an existing file makes the call fail with ERROR_FILE_EXISTS, which gets a
    // hint in place of the system's text.
    if (!file.isOpen()) {
        const DWORD error = GetLastError();
        why = error == ERROR_FILE_EXISTS ? "the file exists already; use --force to replace it"
                                         : errorText(error);
        std::fprintf(stderr, "pellandra: cannot write the secret to %s: %s\n",
                     path->string().c_str(), why.c_str());
        return exitFailure;
    }
    // The access list is set before the first byte is written, so the secret never lies under a
    // replaced file's old list. A short write counts as a failure, and the flush comes before
    // success is reported.
    DWORD written = 0;
    // A replaced file keeps its old DACL unless it is set again here.
    const bool ok = SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, security.acl(), nullptr) == ERROR_SUCCESS &&
                    WriteFile(file.get(), text.bytes.data(), static_cast<DWORD>(text.bytes.size()),
                              &written, nullptr) &&
                    written == text.bytes.size() && FlushFileBuffers(file.get());
    // Read before the close, which may change it.
    const DWORD error = GetLastError();
    // Closed here and not by the destructor, because the file was opened without sharing and could
    // not be deleted while this handle is open.
    file.close();
    // With --force the old content was already cut off when the file was opened, so after a
    // failure here neither the old secret nor the new one is left.
    if (!ok) {
        std::fprintf(stderr, "pellandra: cannot write the secret to %s: %s\n",
                     path->string().c_str(), errorText(error).c_str());
        // A half-written secret would only be refused later; leave nothing.
        DeleteFileW(path->c_str());
        return exitFailure;
    }
    // Only the path goes to standard output, and errors go to standard error, so a script can take
    // the output as the file's name.
    std::printf("%s\n", path->string().c_str());
    return exitSuccess;
}

} // namespace pellandra::command
