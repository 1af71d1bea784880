// Accounts and access control on Windows.
#include "platform/win32/security.h"

#include <aclapi.h>

namespace pellandra::platform::win32 {

namespace {

// A token's information of one class, in a buffer of the size it asks for.
std::optional<std::vector<std::uint8_t>> tokenInformation(HANDLE token,
                                                          TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(size);
    // The size was measured a moment ago: if the information has outgrown the buffer since, this
    // call fails and the caller gets nothing, not a cut-off answer.
    if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) {
        return std::nullopt;
    }
    return buffer;
}

// The user of a token.
std::optional<Sid> tokenUser(HANDLE token) {
    const std::optional<std::vector<std::uint8_t>> buffer = tokenInformation(token, TokenUser);
    if (!buffer) {
        return std::nullopt;
    }
    // The SID this points to lies inside the buffer, behind the TOKEN_USER, so its bytes have to
    // be copied out before the buffer goes at the end of the function.
    const PSID sid = reinterpret_cast<const TOKEN_USER *>(buffer->data())->User.Sid;
    if (!::IsValidSid(sid)) {
        return std::nullopt;
    }
    const auto *bytes = static_cast<const std::uint8_t *>(sid);
    return Sid(bytes, bytes + ::GetLengthSid(sid));
}

// The user of a token and whether it has the Administrators group enabled.
std::optional<Account> tokenAccount(HANDLE token) {
    std::optional<Sid> user = tokenUser(token);
    const std::optional<std::vector<std::uint8_t>> groups = tokenInformation(token, TokenGroups);
    if (!user || !groups) {
        return std::nullopt;
    }
    return Account{std::move(*user), administratorsEnabledIn(
                                         *reinterpret_cast<const TOKEN_GROUPS *>(groups->data()))};
}

// The calling thread's impersonation token, or the process's token.
Handle currentToken() {
    HANDLE token = nullptr;
    // TRUE has the access check for opening the thread's token made against the process's own
    // security context, so a thread that impersonates an account with few rights can still read
    // whom it impersonates.
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return Handle();
    }
    return Handle(token);
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return ::IsWellKnownSid(sid, type) != FALSE;
}

// Both SIDs must be valid, as EqualSid does not define its answer otherwise. The cast only
// satisfies its parameter type.
bool sameSid(PSID sid, const Sid &other) {
    return ::EqualSid(sid, const_cast<std::uint8_t *>(other.data())) != FALSE;
}

// Whether an ACE grants access to its trustee (deny and audit ACEs do not).
bool grantsAccess(const ACE_HEADER &header) {
    // Callback ACEs carry a condition, which is not evaluated here: a grant that might apply
    // counts as a grant.
    switch (header.AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // An ACE only for children applies not to the object itself.
        return (header.AceFlags & INHERIT_ONLY_ACE) == 0;
    default:
        return false;
    }
}

// The trustee of an allowing ACE. Object ACEs place it after their GUIDs.
PSID trusteeOf(const ACE_HEADER *header) {
    if (header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
        header->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE) {
        const auto *ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE *>(header);
        // Each GUID is stored only if its flag is set, so the SID has no fixed place. With neither
        // flag it starts where ObjectType is declared, with one flag 16 bytes further on, and with
        // both 32 bytes.
        const auto *position = reinterpret_cast<const std::uint8_t *>(&ace->ObjectType);
        if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) {
            position += sizeof(GUID);
        }
        if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) {
            position += sizeof(GUID);
        }
        return const_cast<std::uint8_t *>(position);
    }
    const auto *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(header);
    // SidStart is the first DWORD of the SID itself, not a pointer to it, hence its address is
    // taken.
    return const_cast<DWORD *>(&ace->SidStart);
}

} // namespace

std::optional<Sid> currentUserSid() {
    const Handle token = currentToken();
    if (!token.valid()) {
        return std::nullopt;
    }
    return tokenUser(token.get());
}

bool administratorsEnabledIn(const TOKEN_GROUPS &groups) {
    // The first Administrators entry decides; a token without one, or with no groups at all, gives
    // false.
    for (DWORD index = 0; index < groups.GroupCount; ++index) {
        const SID_AND_ATTRIBUTES &group = groups.Groups[index];
        if (group.Sid == nullptr || !::IsValidSid(group.Sid) ||
            !isWellKnown(group.Sid, WinBuiltinAdministratorsSid)) {
            continue;
        }
        // Deny-only marks the group of a process that runs without elevation.
        return (group.Attributes & SE_GROUP_ENABLED) != 0 &&
               (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
    }
    return false;
}

std::optional<Account> currentAccount() {
    const Handle token = currentToken();
    if (!token.valid()) {
        return std::nullopt;
    }
    return tokenAccount(token.get());
}

std::optional<Account> processAccount() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return std::nullopt;
    }
    const Handle owned(token);
    return tokenAccount(owned.get());
}

bool ownerIsOurs(PSID owner, const Account &account) {
    if (owner == nullptr || !::IsValidSid(owner)) {
        return false;
    }
    return sameSid(owner, account.user) ||
           (account.administratorsEnabled && isWellKnown(owner, WinBuiltinAdministratorsSid));
}

ProcessTokenUser processTokenUser(DWORD processId) {
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process.valid()) {
        // A process that does not exist (any more) is no refusal.
        return ProcessTokenUser{std::nullopt, ::GetLastError() == ERROR_ACCESS_DENIED};
    }
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
        // The error is read while the result is built, before the process handle's destructor runs
        // and could change it.
        return ProcessTokenUser{std::nullopt, ::GetLastError() == ERROR_ACCESS_DENIED};
    }
    const Handle owned(token);
    // A token that opened but could not be read is not a refusal, so processUser does not turn to
    // the process listing for it.
    return ProcessTokenUser{tokenUser(owned.get()), false};
}

std::unique_ptr<UserOnlySecurity> UserOnlySecurity::create(DWORD access) {
    std::optional<Sid> user = currentUserSid();
    if (!user) {
        return nullptr;
    }
    return create(access, std::move(*user));
}

std::unique_ptr<UserOnlySecurity> UserOnlySecurity::create(DWORD access, Sid user) {
    std::unique_ptr<UserOnlySecurity> security(new UserOnlySecurity());
    security->user_ = std::move(user);
    // This has to point at the member's bytes, not the parameter's: the descriptor keeps the
    // pointer as its owner, so user_ must not change or be reallocated afterwards.
    PSID sid = security->user_.data();
    // ACCESS_ALLOWED_ACE already counts the SID's first DWORD as SidStart, so that is taken off
    // before the whole SID is added. For a SID of five sub-authorities, 28 bytes long, this makes
    // 8 + 12 - 4 + 28 = 44 bytes.
    security->acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) +
                          ::GetLengthSid(sid));
    PACL acl = security->acl();
    // The order matters: the ACL must be initialized before it takes an ACE, and the descriptor
    // before its owner, DACL and control bits are set. The first step to fail skips the rest. The
    // descriptor refers to the ACL by pointer, so acl_ must keep its size from here on.
    if (!::InitializeAcl(acl, static_cast<DWORD>(security->acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, access, sid) ||
        !::InitializeSecurityDescriptor(&security->descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&security->descriptor_, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&security->descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&security->descriptor_, SE_DACL_PROTECTED,
                                        SE_DACL_PROTECTED)) {
        return nullptr;
    }
    security->attributes_.nLength = sizeof security->attributes_;
    security->attributes_.lpSecurityDescriptor = &security->descriptor_;
    // Handles made with these attributes are never inherited by children.
    security->attributes_.bInheritHandle = FALSE;
    return security;
}

Privacy privacyOf(PSID owner, PACL dacl, const Account &account) {
    // ownerIsOurs would answer false for a null owner too, which would pass for WrongOwner
    // although nothing is known of the owner.
    if (owner == nullptr) {
        return Privacy::Unknown;
    }
    if (!ownerIsOurs(owner, account)) {
        return Privacy::WrongOwner;
    }
    // No DACL at all lets everybody in.
    if (dacl == nullptr) {
        return Privacy::OpenToOthers;
    }
    // A DACL that is present but has no ACEs grants nobody anything, so the loop does not run and
    // the result is Private, the opposite of a null DACL.
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void *ace = nullptr;
        if (!::GetAce(dacl, index, &ace)) {
            return Privacy::Unknown;
        }
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        // Skipped deny ACEs do not cancel a later grant: a DACL that denies Everyone and then
        // allows Everyone is still judged OpenToOthers.
        if (!grantsAccess(*header)) {
            continue;
        }
        PSID trustee = trusteeOf(header);
        if (sameSid(trustee, account.user) || isWellKnown(trustee, WinLocalSystemSid) ||
            isWellKnown(trustee, WinBuiltinAdministratorsSid)) {
            continue;
        }
        // One foreign grantee settles it, whatever rights its ACE gives, since the access mask is
        // not looked at. With ACEs for the user, SYSTEM and Everyone, the first two pass and the
        // third ends here.
        return Privacy::OpenToOthers;
    }
    return Privacy::Private;
}

Privacy filePrivacy(HANDLE file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // GetSecurityInfo returns its error code directly. The handle needs READ_CONTROL access, or
    // the result is Unknown.
    if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return Privacy::Unknown;
    }
    // The owner and the DACL point into this one allocation, so it must outlive the call to
    // privacyOf, and neither is freed by itself.
    const LocalMemory<void> descriptorOwner(descriptor);
    const std::optional<Account> account = currentAccount();
    if (!account) {
        return Privacy::Unknown;
    }
    return privacyOf(owner, dacl, *account);
}

// False also covers a file whose owner could not be read. The caller chooses the account, so it
// may pass the process's while the thread impersonates another, whereas filePrivacy always takes
// the thread's.
bool isOwnedBy(HANDLE file, const Account &account) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const LocalMemory<void> descriptorOwner(descriptor);
    return ownerIsOurs(owner, account);
}

} // namespace pellandra::platform::win32
