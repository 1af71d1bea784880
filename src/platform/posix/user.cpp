// The name of the account the process runs as, and the one lookup of the
// user database.
#include "platform/platform.h"
#include "platform/posix/account.h"

#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace pellandra::platform {
namespace {

// The user database entry's name, its decimal number when the uid has no
// entry, or nothing when the database cannot be read.
std::optional<std::string> lookUpUserName(uid_t uid) {
    posix::AccountEntry entry = posix::lookUpAccount(uid);
    switch (entry.outcome) {
    case posix::AccountEntry::Outcome::Found:
        if (!entry.name.empty()) {
            return std::move(entry.name);
        }
        return std::to_string(uid);
    case posix::AccountEntry::Outcome::NoEntry:
        return std::to_string(uid);
    case posix::AccountEntry::Outcome::Failed:
        break;
    }
    return std::nullopt;
}

// The last name looked up, for the uid it belongs to. Every lock probe needs
// the name, and the receiver takes its ready lock again between two messages:
// reading the user database there would keep senders waiting. A process that
// changes its effective uid gets the new account's name.
struct CachedUserName {
    std::mutex mutex;
    bool valid = false;
    uid_t uid = 0;
    std::u16string name;
};

CachedUserName &cachedUserName();

// A child forked while another thread held the mutex would never get it: the
// fork waits for the mutex, and the child starts with it free.
void lockCacheBeforeFork() {
    cachedUserName().mutex.lock();
}

void unlockCacheAfterFork() {
    cachedUserName().mutex.unlock();
}

CachedUserName &cachedUserName() {
    static CachedUserName cache;
    static const bool forkHandled =
        ::pthread_atfork(lockCacheBeforeFork, unlockCacheAfterFork, unlockCacheAfterFork) == 0;
    static_cast<void>(forkHandled);
    return cache;
}

} // namespace

namespace posix {
namespace {

// Large enough for any sane entry; a database that asks for more is broken.
constexpr std::size_t entryBufferLimit = 1 << 20;

} // namespace

AccountEntry lookUpAccount(uid_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    AccountEntry account;
    while (true) {
        passwd entry{};
        passwd *found = nullptr;
        const int result = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (result == EINTR) {
            continue;
        }
        if (result == ERANGE) {
            if (buffer.size() >= entryBufferLimit) {
                return account;
            }
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result == 0 && found != nullptr) {
            account.outcome = AccountEntry::Outcome::Found;
            account.name = found->pw_name != nullptr ? found->pw_name : "";
            account.home = found->pw_dir != nullptr ? found->pw_dir : "";
        } else if (result == 0 || result == ENOENT || result == ESRCH) {
            // Not found is told by no entry, and by some sources with one of these.
            account.outcome = AccountEntry::Outcome::NoEntry;
        }
        return account;
    }
}

} // namespace posix

// The user database entry of the effective uid, or the uid in decimal when it
// has no entry. No memory is the caller's to report: std::bad_alloc goes
// through.
std::optional<std::u16string> currentUserName() {
    const uid_t uid = ::geteuid();
    CachedUserName &cache = cachedUserName();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.valid && cache.uid == uid) {
            return cache.name;
        }
    }
    const std::optional<std::string> name = lookUpUserName(uid);
    if (!name) {
        return std::nullopt;
    }
    std::u16string wide = utf8ToUtf16(*name);
    std::lock_guard lock(cache.mutex);
    // Valid again only once the copy has memory.
    cache.valid = false;
    cache.name = wide;
    cache.uid = uid;
    cache.valid = true;
    return wide;
}

} // namespace pellandra::platform
