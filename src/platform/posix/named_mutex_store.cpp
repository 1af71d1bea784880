// The store of lock files: the user's directory, the object files' names and
// the removal of files that no handle holds any more.
#include "platform/posix/named_mutex_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

namespace pellandra::platform::posix {
namespace {

// ---------------------------------------------------------------------------
// Object file names
// ---------------------------------------------------------------------------

constexpr char spelledPrefix[] = "n.";
constexpr char fingerprintPrefix[] = "h.";
// Longer spellings are replaced by a readable start and a fingerprint, well within
// the 255 bytes that file systems allow for a name.
constexpr std::size_t spellingLimit = 180;
constexpr std::size_t readableStartLimit = 96;

bool isPlainCharacter(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
           (unit >= u'0' && unit <= u'9') || unit == u'_' || unit == u'-' || unit == u'.';
}

// Spells each UTF-16 unit: plain characters as themselves, every other one as
// "%" and four hexadecimal digits. Unit for unit, so distinct names (even with
// unpaired surrogates) never share a spelling.
std::string spell(std::u16string_view name) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string spelling;
    spelling.reserve(name.size());
    for (char16_t unit : name) {
        if (isPlainCharacter(unit)) {
            spelling.push_back(static_cast<char>(unit));
        } else {
            spelling.push_back('%');
            for (int shift = 12; shift >= 0; shift -= 4) {
                spelling.push_back(hexDigits[(unit >> shift) & 0xF]);
            }
        }
    }
    return spelling;
}

// The fingerprint in lowercase hexadecimal digits, as the file names have it.
std::string fingerprintText(const std::array<std::uint8_t, 16> &fingerprint) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * fingerprint.size());
    for (const std::uint8_t byte : fingerprint) {
        text.push_back(hexDigits[byte >> 4]);
        text.push_back(hexDigits[byte & 0xF]);
    }
    return text;
}

constexpr char guardPrefix[] = "g.";

bool isObjectFileName(std::string_view text) {
    if (text.starts_with(boardFilePrefix)) {
        text.remove_prefix(std::string_view(boardFilePrefix).size());
    }
    return text.starts_with(spelledPrefix) || text.starts_with(fingerprintPrefix);
}

bool isGuardFileName(std::string_view text) {
    return text.starts_with(guardPrefix) &&
           isObjectFileName(text.substr(std::string_view(guardPrefix).size()));
}

// Whether the name of the directory still leads to the file open at the descriptor.
bool stillLeadsTo(int directoryDescriptor, const std::string &fileName, int descriptor) {
    struct stat named;
    struct stat opened;
    return ::fstatat(directoryDescriptor, fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(descriptor, &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

void pause(long microseconds) {
    timespec pause{0, microseconds * 1000L};
    ::nanosleep(&pause, nullptr);
}

std::int64_t monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------
// Files no handle holds
// ---------------------------------------------------------------------------

// Removes the object file at the name when no handle holds it, under the
// name's guard; a name whose guard is held is left for a later step.
void removeIfUnused(Registry &registry, Directory &directory, const std::string &name) {
    ObjectGuard guard(directory.descriptor.get(), name, ObjectGuard::Wait::Never);
    if (!guard.held()) {
        return;
    }
    Descriptor descriptor = openObjectFile(directory, name, O_RDONLY);
    if (!descriptor) {
        if (errno == ELOOP) {
            unlinkName(directory, name);
        }
        return;
    }
    struct stat status;
    if (::fstat(descriptor.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        flockRetrying(descriptor.get(), LOCK_EX | LOCK_NB) == 0 && unlinkName(directory, name)) {
        detachObjectsOf(registry, status);
    }
}

// Removes a guard file that nobody holds: left by a process that died holding it.
void removeIfUnheld(Directory &directory, const std::string &name) {
    Descriptor descriptor = openObjectFile(directory, name, O_RDONLY);
    if (descriptor && flockRetrying(descriptor.get(), LOCK_EX | LOCK_NB) == 0 &&
        stillLeadsTo(directory.descriptor.get(), name, descriptor.get())) {
        unlinkName(directory, name);
    }
}

// The next name of the directory that the sweep looks at, or nothing at the
// end of the listing, where the next step starts over.
std::optional<std::string> nextSweptName(Directory &directory) {
    if (directory.sweepScan == nullptr) {
        Descriptor scanDescriptor(
            ::openat(directory.descriptor.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!scanDescriptor) {
            return std::nullopt;
        }
        directory.sweepScan = ::fdopendir(scanDescriptor.get());
        if (directory.sweepScan == nullptr) {
            return std::nullopt;
        }
        scanDescriptor.release(); // the scan owns it now
    }
    while (const dirent *entry = ::readdir(directory.sweepScan)) {
        const std::string_view name(entry->d_name);
        if (isObjectFileName(name) || isGuardFileName(name)) {
            return std::string(name);
        }
    }
    ::rewinddir(directory.sweepScan);
    return std::nullopt;
}

void sweepAtExit() {
    Registry &registry = posix::registry();
    std::lock_guard lock(registry.mutex);
    const uid_t owner = ::geteuid();
    for (auto &directory : registry.directories) {
        if (directory->current && directory->owner == owner &&
            !registry.forked.load(std::memory_order_relaxed)) {
            sweepSomeUnusedObjects(registry, *directory, sweepStepAtExit);
        }
    }
}

// ---------------------------------------------------------------------------
// The user's directory
// ---------------------------------------------------------------------------

PrivateDirectory refused(std::string refusal) {
    PrivateDirectory outcome;
    outcome.outcome = PrivateDirectoryOutcome::Refused;
    outcome.refusal = std::move(refusal);
    return outcome;
}

PrivateDirectory failed(int error) {
    PrivateDirectory outcome;
    outcome.outcome = PrivateDirectoryOutcome::Failed;
    outcome.error = error;
    return outcome;
}

PrivateDirectory unusable() {
    PrivateDirectory outcome;
    outcome.outcome = PrivateDirectoryOutcome::Unusable;
    return outcome;
}

std::string ownedBy(uid_t owner) {
    return "is owned by uid " + std::to_string(owner);
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What stands at the path when opening it as a directory failed with the error.
PrivateDirectory refusedOnOpen(const std::string &path, uid_t owner, int error) {
    struct stat status;
    const bool seen = ::lstat(path.c_str(), &status) == 0;
    switch (error) {
    case ELOOP:
    case ENOTDIR:
        return refused(seen && S_ISLNK(status.st_mode) ? "is a symbolic link" : "is not a folder");
    case EACCES:
    case EPERM:
        return refused(seen && status.st_uid != owner ? ownedBy(status.st_uid)
                                                      : "cannot be opened");
    default:
        return failed(error);
    }
}

// The user's directory in the first base that can hold one.
Directory *openUserDirectory(Registry &registry, uid_t owner, NamedMutexFailure &failure) {
    for (const char *base : objectFolderBases) {
        const std::string path = userObjectFolder(base, owner);
        PrivateDirectory opened = openPrivateDirectory(path, owner);
        switch (opened.outcome) {
        case PrivateDirectoryOutcome::Unusable:
            continue;
        case PrivateDirectoryOutcome::Refused:
            failure.reason = path + " " + opened.refusal;
            failure.refusedFolder = path;
            return nullptr;
        case PrivateDirectoryOutcome::Failed:
            failure.reason = reasonOf(opened.error);
            return nullptr;
        case PrivateDirectoryOutcome::Opened:
            break;
        }
        struct stat status;
        if (::fstat(opened.descriptor.get(), &status) != 0) {
            failure.reason = reasonOf(errno);
            return nullptr;
        }
        auto directory = std::make_unique<Directory>();
        directory->owner = owner;
        directory->path = path;
        directory->device = status.st_dev;
        directory->inode = status.st_ino;
        directory->descriptor = std::move(opened.descriptor);
        registry.directories.push_back(std::move(directory));
        Directory &added = *registry.directories.back();
        // Files of processes that died with their handles open, or that used
        // a channel once, go in the steps of the sweep as objects are opened.
        if (!registry.exitSweepRegistered) {
            registry.exitSweepRegistered = std::atexit(sweepAtExit) == 0;
        }
        return &added;
    }
    failure.reason = "no folder for locks can be made";
    return nullptr;
}

} // namespace

std::optional<std::string> namedMutexFileName(std::u16string_view name,
                                              NameFingerprint fingerprint) {
    if (name.find(u'\\') != std::u16string_view::npos ||
        name.find(u'\0') != std::u16string_view::npos) {
        return std::nullopt;
    }
    std::string spelling = spell(name);
    if (spelling.size() <= spellingLimit) {
        return spelledPrefix + spelling;
    }
    std::size_t start = readableStartLimit;
    // Never cut inside the "%XXXX" of one unit.
    const std::size_t escape = spelling.rfind('%', start);
    if (escape != std::string::npos && escape + 5 > start) {
        start = escape;
    }
    return fingerprintPrefix + spelling.substr(0, start) + "." + fingerprintText(fingerprint(name));
}

std::optional<std::string> namedMutexDirectory(NamedMutexFailure *failure) {
    NamedMutexFailure local;
    NamedMutexFailure &told = failure != nullptr ? *failure : local;
    try {
        Registry &registry = posix::registry();
        std::lock_guard lock(registry.mutex);
        if (Directory *directory = currentDirectory(registry, told)) {
            return directory->path;
        }
    } catch (const std::bad_alloc &) {
        told.reason = "no memory";
    }
    return std::nullopt;
}

std::string userObjectFolder(const char *base, uid_t owner) {
    return std::string(base) + "/pellandra-locks-" + std::to_string(owner);
}

PrivateDirectory openPrivateDirectory(const std::string &path, uid_t owner) {
    const bool made = ::mkdir(path.c_str(), 0700) == 0;
    if (!made) {
        switch (errno) {
        case EEXIST:
            break;
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case EROFS:
            return unusable();
        default:
            return failed(errno);
        }
    }
    return examinePrivateDirectory(path, owner, made);
}

PrivateDirectory examinePrivateDirectory(const std::string &path, uid_t owner, bool made) {
    Descriptor descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor) {
        return refusedOnOpen(path, owner, errno);
    }
    struct stat status;
    if (::fstat(descriptor.get(), &status) != 0) {
        return failed(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return refused("is not a folder");
    }
    if (status.st_uid != owner) {
        return refused(ownedBy(status.st_uid));
    }
    if ((status.st_mode & 07777) != 0700) {
        // Only one just made may be set right: the file mode mask narrowed it.
        if (!made) {
            return refused("has mode " + octal(status.st_mode) + ", not 0700");
        }
        if (::fchmod(descriptor.get(), 0700) != 0) {
            return failed(errno);
        }
    }
    PrivateDirectory outcome;
    outcome.outcome = PrivateDirectoryOutcome::Opened;
    outcome.descriptor = std::move(descriptor);
    return outcome;
}

Directory::~Directory() {
    if (sweepScan != nullptr) {
        ::closedir(sweepScan);
    }
}

std::string guardFileName(const std::string &objectFileName) {
    return guardPrefix + objectFileName;
}

ObjectGuard::ObjectGuard(int directoryDescriptor, const std::string &objectFileName, Wait wait)
    : directoryDescriptor_(directoryDescriptor), fileName_(guardFileName(objectFileName)) {
    const std::int64_t deadline = monotonicMilliseconds() + objectGuardWaitLimit;
    long pauseMicroseconds = 20;
    // Waits for the lock of the descriptor, within the deadline; false with the error.
    const auto lockWithin = [&](int descriptor, int operation) {
        while (flockRetrying(descriptor, operation | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK || wait == Wait::Never ||
                monotonicMilliseconds() >= deadline) {
                error_ = errno;
                return false;
            }
            pause(pauseMicroseconds);
            pauseMicroseconds = std::min(pauseMicroseconds * 2, 5000L);
        }
        return true;
    };
    // Builds that guard the whole folder, flock(LOCK_EX) on it, still meet
    // this one there: the guards of names share the folder, which such a
    // build's opening or sweep has to itself. A descriptor of its own, as a
    // flock belongs to the open file description that the threads would share.
    folderDescriptor_.reset(
        ::openat(directoryDescriptor_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderDescriptor_) {
        error_ = errno;
        return;
    }
    if (!lockWithin(folderDescriptor_.get(), LOCK_SH)) {
        folderDescriptor_.reset();
        return;
    }
    // Each turn locks the file at the name, which its holder may have removed meanwhile.
    while (true) {
        Descriptor descriptor;
        do {
            descriptor.reset(
                ::openat(directoryDescriptor_, fileName_.c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
        } while (!descriptor && errno == EINTR);
        if (!descriptor) {
            error_ = errno;
            // A symbolic link at the name is never followed; it is replaced.
            if (error_ == ELOOP && ::unlinkat(directoryDescriptor_, fileName_.c_str(), 0) == 0) {
                continue;
            }
            folderDescriptor_.reset();
            return;
        }
        if (!lockWithin(descriptor.get(), LOCK_EX)) {
            folderDescriptor_.reset();
            return;
        }
        if (stillLeadsTo(directoryDescriptor_, fileName_, descriptor.get())) {
            descriptor_ = std::move(descriptor);
            error_ = 0;
            return;
        }
    }
}

ObjectGuard::~ObjectGuard() {
    if (descriptor_) {
        // Removed before it is let go: a waiter on this file then finds its
        // name gone and meets the next holder at a new one.
        ::unlinkat(directoryDescriptor_, fileName_.c_str(), 0);
    }
}

void sweepSomeUnusedObjects(Registry &registry, Directory &directory, int limit) {
    for (int examined = 0; examined < limit; ++examined) {
        const std::optional<std::string> name = nextSweptName(directory);
        if (!name) {
            return;
        }
        if (name->starts_with(guardPrefix)) {
            removeIfUnheld(directory, *name);
        } else {
            removeIfUnused(registry, directory, *name);
        }
    }
}

int flockRetrying(int descriptor, int operation) {
    int result;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool unlinkName(const Directory &directory, const std::string &fileName) {
    return ::unlinkat(directory.descriptor.get(), fileName.c_str(), 0) == 0 || errno == ENOENT;
}

Descriptor openObjectFile(const Directory &directory, const std::string &fileName, int flags) {
    int descriptor;
    do {
        descriptor = ::openat(directory.descriptor.get(), fileName.c_str(),
                              flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    } while (descriptor < 0 && errno == EINTR);
    return Descriptor(descriptor);
}

Descriptor reopenSameFile(const Directory &directory, const std::string &fileName,
                          const struct stat &expected) {
    Descriptor descriptor = openObjectFile(directory, fileName, O_RDWR);
    struct stat status;
    if (!descriptor || ::fstat(descriptor.get(), &status) != 0 ||
        status.st_dev != expected.st_dev || status.st_ino != expected.st_ino) {
        return Descriptor();
    }
    return descriptor;
}

Directory *currentDirectory(Registry &registry, NamedMutexFailure &failure) {
    if (registry.forked.load(std::memory_order_relaxed)) {
        reopenDirectoriesAfterFork(registry);
    }
    const uid_t owner = ::geteuid();
    for (auto &directory : registry.directories) {
        if (directory->owner != owner || !directory->current) {
            continue;
        }
        struct stat status;
        if (::lstat(directory->path.c_str(), &status) == 0 && status.st_dev == directory->device &&
            status.st_ino == directory->inode) {
            return directory.get();
        }
        // Removed or replaced: the objects of the user are where the path leads now.
        directory->current = false;
    }
    return openUserDirectory(registry, owner, failure);
}

const char *reasonOf(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "no space";
    case EMFILE:
    case ENFILE:
        return "no descriptor";
    case ENOMEM:
        return "no memory";
    case EACCES:
    case EPERM:
        return "no access";
    case EWOULDBLOCK:
        return "held up by another process";
    default:
        return "the lock file cannot be used";
    }
}

} // namespace pellandra::platform::posix

namespace pellandra::platform {

std::vector<ObjectFolderLook> lookAtObjectFolders() {
    std::vector<ObjectFolderLook> looks;
    const uid_t owner = ::geteuid();
    for (const char *base : posix::objectFolderBases) {
        ObjectFolderLook look;
        look.path = posix::userObjectFolder(base, owner);
        // What openPrivateDirectory would do, short of making the folder.
        if (::faccessat(AT_FDCWD, base, W_OK | X_OK, AT_EACCESS) != 0) {
            look.state = ObjectFolderLook::State::Unusable;
        } else if (posix::PrivateDirectory opened =
                       posix::examinePrivateDirectory(look.path, owner, false);
                   opened.outcome == posix::PrivateDirectoryOutcome::Opened) {
            look.state = ObjectFolderLook::State::Usable;
        } else if (opened.outcome == posix::PrivateDirectoryOutcome::Refused) {
            look.state = ObjectFolderLook::State::Refused;
            look.refusal = opened.refusal;
        } else if (opened.outcome == posix::PrivateDirectoryOutcome::Failed &&
                   opened.error == ENOENT) {
            look.state = ObjectFolderLook::State::Missing;
        } else {
            look.state = ObjectFolderLook::State::Unusable;
        }
        looks.push_back(std::move(look));
        // The objects stay in the first place that holds or can take the folder.
        if (looks.back().state != ObjectFolderLook::State::Unusable) {
            break;
        }
    }
    return looks;
}

} // namespace pellandra::platform
