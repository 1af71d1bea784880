// Accounts and access control: who the caller is, descriptors that let only
// that user in, and the check that an object lets nobody else in.
#pragma once

#include "platform/win32/win32.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pellandra::platform::win32 {

// The security identifier of an account, as its bytes.
using Sid = std::vector<std::uint8_t>;

// The account the calling thread runs as: its impersonation token's user, or
// the process's when it impersonates nobody. Nothing when no token can be read.
std::optional<Sid> currentUserSid();

// What the token of another process tells of its user.
struct ProcessTokenUser {
    std::optional<Sid> user; // the token's user, when it could be read
    // The process or its token refused the query: that of an elevated
    // process, asked by one that is not, refuses TOKEN_QUERY, whoever runs it.
    bool refused = false;
};
ProcessTokenUser processTokenUser(DWORD processId);

// What the system's process listing names for a process, read without any
// access to the process or its token: its user and its login session, each
// nothing when the listing has no such process or names none.
struct ListedProcess {
    std::optional<Sid> user;
    std::optional<DWORD> session;
};
ListedProcess listedProcess(DWORD processId);

// The login session a process runs in, as the system tells it or else as its
// listing names it; nothing when neither does.
std::optional<DWORD> processSession(DWORD processId);

// The calling process's login session, where its user's named mutexes and
// receipt boards live; nothing when the system does not tell it.
std::optional<DWORD> currentSession();

// The user that a process runs as, by its token, or by the process listing
// when the token refuses to tell (an elevated process of our own user keeps
// its token from one that is not); nothing when neither names one.
std::optional<Sid> processUser(DWORD processId);

// The account's name, as the system's account database gives it (without
// its domain, as GetUserName gives the caller's); empty when it has none.
std::string accountNameOf(const Sid &sid);

// The user of a process by the most trusted of what was told of it: its
// token's user when that could be read, else the user the process listing
// names; nothing when neither is known.
std::optional<Sid> trustedProcessUser(std::optional<Sid> tokenUser, std::optional<Sid> listedUser);

// Whether a token's groups hold the Administrators group enabled, as they do
// in an elevated process. A group for deny only (the same user's process
// without elevation) or not enabled does not count.
bool administratorsEnabledIn(const TOKEN_GROUPS &groups);

// Whose objects a process may trust as its own: its user's, and the
// Administrators group's when its token has that group enabled, since an
// elevated process's objects are owned by the group unless it names an owner.
struct Account {
    Sid user;
    bool administratorsEnabled = false;
};

// The calling thread's account, read as currentUserSid reads the user.
std::optional<Account> currentAccount();
// The process's account, whatever a thread impersonates.
std::optional<Account> processAccount();

// Whether an owner is the account's user or, for an elevated account, the
// Administrators group.
bool ownerIsOurs(PSID owner, const Account &account);

// A security descriptor whose DACL grants one account the given access and
// nobody else anything, protected from the ACEs that a parent would pass on.
// It names that account as owner, so that what an elevated process creates
// belongs to its user and not to the Administrators group. It points into
// itself, so it stays where it was made.
class UserOnlySecurity {
  public:
    // For the current user; nothing when the user or the memory cannot be had.
    static std::unique_ptr<UserOnlySecurity> create(DWORD access);
    // For a given user.
    static std::unique_ptr<UserOnlySecurity> create(DWORD access, Sid user);

    UserOnlySecurity(const UserOnlySecurity &) = delete;
    UserOnlySecurity &operator=(const UserOnlySecurity &) = delete;

    SECURITY_ATTRIBUTES *attributes() noexcept { return &attributes_; }
    PSECURITY_DESCRIPTOR descriptor() noexcept { return &descriptor_; }
    PACL acl() noexcept { return reinterpret_cast<PACL>(acl_.data()); }
    const Sid &user() const noexcept { return user_; }

  private:
    UserOnlySecurity() = default;

    Sid user_;
    std::vector<std::uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// How far an object's owner and DACL keep others out.
enum class Privacy {
    Private,      // owned by the account; only it, SYSTEM and Administrators are let in
    WrongOwner,   // another account owns it
    OpenToOthers, // its DACL lets another account in (or it has no DACL at all)
    Unknown,      // its security could not be read
};

// Judges an owner and a DACL against an account: Private when the owner is
// ours (ownerIsOurs) and the DACL allows nobody but the user, SYSTEM and
// Administrators in (deny ACEs and ACEs only for children do not count).
// Administrators may always be let in: they can take any object anyway.
Privacy privacyOf(PSID owner, PACL dacl, const Account &account);

// Judges an opened file's owner and DACL against the current account. SYSTEM
// and the Administrators group may be granted access (every file grants
// SYSTEM); any other grantee, Everyone and Users among them, opens the file
// to others.
Privacy filePrivacy(HANDLE file);

// Whether an opened file's owner is ours (ownerIsOurs) for the account.
bool isOwnedBy(HANDLE file, const Account &account);

} // namespace pellandra::platform::win32
