// The private files of the Win32 backend (the envelope secret's): judged by
// their owner and DACL. The owner, SYSTEM and Administrators may be let in;
// any other grantee opens the file to others, as group or other permission
// bits do on POSIX.
#include "platform/platform.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <aclapi.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using pellandra::platform::PrivateFileError;
using pellandra::platform::readPrivateFile;
using pellandra::platform::win32::Sid;

// Creates the SID in a buffer of the largest size any SID can have, since its real length is known
// only afterwards. A failure comes back as nullopt; the callers here either assert on the result
// or call value(), which throws, so a case can't go on with a half-made SID.
std::optional<Sid> wellKnown(WELL_KNOWN_SID_TYPE type) {
    Sid sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
        return std::nullopt;
    }
    // The call has put the real length in size. Cutting the buffer to it matters because Acl adds
    // up the sizes of these vectors: Everyone, with one sub-authority, takes 12 bytes, not the 68
    // that were reserved.
    sid.resize(size);
    return sid;
}

// An ACL of entries that allow (or deny) read access.
struct Entry {
    WELL_KNOWN_SID_TYPE who; // WinNullSid stands for the current user
    bool deny = false;
    // Goes into the entry's header unchanged; 0 makes an entry that applies to the object itself
    // and is not inherited.
    BYTE flags = 0;
};

// Owns the memory of one ACL. The entries stand in it in the order of the vector, since the Add
// functions append and don't sort. The pointer from get() is good only while this object lives.
class Acl {
  public:
    // Works in two passes, because InitializeAcl wants the full size up front: the first finds
    // each entry's SID and adds up the bytes, the second fills the buffer. Check valid() before
    // using the result.
    Acl(const std::vector<Entry> &entries, const Sid &user) {
        std::vector<Sid> sids;
        std::size_t size = sizeof(ACL);
        for (const Entry &entry : entries) {
            sids.push_back(entry.who == WinNullSid ? user : wellKnown(entry.who).value());
            // The ACE struct already counts the first four bytes of its SID, so this reserves four
            // bytes more per entry than needed: an entry for Everyone reserves 12 + 12 = 24 bytes
            // and fills 20. A deny entry has the same layout, so one formula serves both kinds.
            size += sizeof(ACCESS_ALLOWED_ACE) + sids.back().size();
        }
        bytes_.resize(size);
        valid_ = ::InitializeAcl(get(), static_cast<DWORD>(bytes_.size()), ACL_REVISION);
        // The first failure ends the loop and leaves valid_ false, so a partly filled list is
        // never reported as valid.
        for (std::size_t index = 0; valid_ && index < entries.size(); ++index) {
            PSID sid = sids[index].data();
            // Both calls copy the SID into the ACL, so the local sids may go away when the
            // constructor returns.
            valid_ = entries[index].deny
                         ? ::AddAccessDeniedAceEx(get(), ACL_REVISION, entries[index].flags,
                                                  FILE_GENERIC_READ, sid)
                         : ::AddAccessAllowedAceEx(get(), ACL_REVISION, entries[index].flags,
                                                   FILE_GENERIC_READ, sid);
        }
    }
    bool valid() const { return valid_; }
    // Without entries this still points at an ACL, one that is only a header and grants nobody
    // anything. That differs from a null PACL, which grants everybody everything; the cases below
    // test both.
    PACL get() { return reinterpret_cast<PACL>(bytes_.data()); }

  private:
    std::vector<std::uint8_t> bytes_;
    bool valid_ = false;
};

using pellandra::platform::win32::Account;
using pellandra::platform::win32::Privacy;
constexpr WELL_KNOWN_SID_TYPE theUser = WinNullSid;

struct PrivacyCase {
    const char *name;
    // False makes SYSTEM the owner.
    bool ownedByTheUser;
    // Passes a null DACL to the judgement; entries is then left out of account.
    bool noDacl;
    std::vector<Entry> entries;
    Privacy expected;
};

// Judges owners and ACLs built in memory, without any file, so it can try entries that the file
// system under wine would not keep.
TEST(Win32PrivateFile, OwnerAndDaclDecideWhetherOthersAreLetIn) {
    // Most rows change one thing against the first. An inherit-only entry for Everyone doesn't
    // apply to the object that carries it, so it lets nobody in there; the same entry without that
    // flag gives OpenToOthers. In the last row the DACL is the first row's, so the owner alone
    // causes WrongOwner.
    const PrivacyCase cases[] = {
        {"the owner alone", true, false, {{theUser}}, Privacy::Private},
        {"and SYSTEM", true, false, {{theUser}, {WinLocalSystemSid}}, Privacy::Private},
        {"and Administrators",
         true,
         false,
         {{theUser}, {WinBuiltinAdministratorsSid}},
         Privacy::Private},
        {"an empty DACL", true, false, {}, Privacy::Private},
        {"and Everyone", true, false, {{theUser}, {WinWorldSid}}, Privacy::OpenToOthers},
        {"and Users", true, false, {{theUser}, {WinBuiltinUsersSid}}, Privacy::OpenToOthers},
        {"and Authenticated Users",
         true,
         false,
         {{theUser}, {WinAuthenticatedUserSid}},
         Privacy::OpenToOthers},
        {"Everyone denied", true, false, {{theUser}, {WinWorldSid, true}}, Privacy::Private},
        {"Everyone only for children",
         true,
         false,
         {{theUser}, {WinWorldSid, false, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE}},
         Privacy::Private},
        {"no DACL at all", true, true, {}, Privacy::OpenToOthers},
        {"owned by SYSTEM", false, false, {{theUser}}, Privacy::WrongOwner},
    };
    const std::optional<Sid> user = pellandra::platform::win32::currentUserSid();
    const std::optional<Sid> system = wellKnown(WinLocalSystemSid);
    ASSERT_TRUE(user && system);
    for (const PrivacyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Acl acl(c.entries, *user);
        ASSERT_TRUE(acl.valid());
        // A copy that can be modified, because PSID is a pointer to non-const and the optionals
        // are const.
        Sid owner = c.ownedByTheUser ? *user : *system;
        // The false says that the token has no enabled Administrators group, so here only the
        // user's own SID can count as the owner.
        EXPECT_EQ(pellandra::platform::win32::privacyOf(
                      owner.data(), c.noDacl ? nullptr : acl.get(), Account{*user, false}),
                  c.expected);
    }
}

// A token's groups as GetTokenInformation gives them: Everyone enabled, then
// the Administrators group with the given attributes or not at all.
class TokenGroups {
  public:
    // TOKEN_GROUPS already has room for one group, so one more SID_AND_ATTRIBUTES makes room for
    // two. The entries hold pointers into everyone_ and administrators_, so this object must
    // outlive every use of get().
    explicit TokenGroups(std::optional<DWORD> administrators)
        : everyone_(wellKnown(WinWorldSid).value()),
          administrators_(wellKnown(WinBuiltinAdministratorsSid).value()),
          bytes_(sizeof(TOKEN_GROUPS) + sizeof(SID_AND_ATTRIBUTES)) {
        TOKEN_GROUPS &groups = get();
        // With no Administrators group the second slot stays zeroed and lies outside the count, so
        // a reader that keeps to GroupCount never meets its null SID.
        groups.GroupCount = administrators ? 2 : 1;
        groups.Groups[0] = {everyone_.data(), SE_GROUP_MANDATORY | SE_GROUP_ENABLED};
        if (administrators) {
            groups.Groups[1] = {administrators_.data(), *administrators};
        }
    }
    TOKEN_GROUPS &get() { return *reinterpret_cast<TOKEN_GROUPS *>(bytes_.data()); }

  private:
    Sid everyone_;
    Sid administrators_;
    std::vector<std::uint8_t> bytes_;
};

// Another user of the machine, as its SID would read.
Sid anotherUser() {
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    // Five sub-authorities are counted, which gives S-1-5-21-111-222-333-1001; the zeros after
    // 1001 are unused. This is EXPECT and not ASSERT because a fatal assertion can't stand in a
    // function that returns a value.
    EXPECT_TRUE(::AllocateAndInitializeSid(&authority, 5, SECURITY_NT_NON_UNIQUE, 111, 222, 333,
                                           1001, 0, 0, 0, &sid));
    const auto *bytes = static_cast<const std::uint8_t *>(sid);
    // The bytes must be copied before FreeSid releases the SID that the system allocated.
    Sid copy(bytes, bytes + ::GetLengthSid(sid));
    ::FreeSid(sid);
    return copy;
}

enum class Owner { TheUser, Administrators, AnotherUser, System };
enum class Membership { Enabled, DenyOnly, NotMember };
// The user has an entry in each of these, so only the second grantee differs.
enum class Dacl { UserOnly, UserAndAdministrators, UserAndEveryone };

struct ElevationCase {
    Owner owner;
    Membership membership;
    Dacl dacl;
    Privacy expected;
};

// An elevated process's objects are owned by the Administrators group unless
// it names the owner: that group counts as the owner only for a token that
// has it enabled, never for the same user's process without elevation (the
// group for deny only) or a user outside the group. The DACL is judged alike
// either way.
TEST(Win32PrivateFile, TheAdministratorsGroupOwnsForAnElevatedProcessOnly) {
    using enum Owner;
    using enum Membership;
    using enum Dacl;
    // The owner is settled first: another user's file that is also open to Everyone gives
    // WrongOwner, not OpenToOthers. An accepted owner doesn't excuse the DACL: Administrators with
    // Enabled and UserAndEveryone still gives OpenToOthers.
    const ElevationCase cases[] = {
        {TheUser, Enabled, UserOnly, Privacy::Private},
        {TheUser, DenyOnly, UserOnly, Privacy::Private},
        {TheUser, NotMember, UserOnly, Privacy::Private},
        {TheUser, Enabled, UserAndAdministrators, Privacy::Private},
        {TheUser, NotMember, UserAndAdministrators, Privacy::Private},
        {TheUser, Enabled, UserAndEveryone, Privacy::OpenToOthers},
        {TheUser, NotMember, UserAndEveryone, Privacy::OpenToOthers},

        {Administrators, Enabled, UserOnly, Privacy::Private},
        {Administrators, Enabled, UserAndAdministrators, Privacy::Private},
        {Administrators, Enabled, UserAndEveryone, Privacy::OpenToOthers},
        {Administrators, DenyOnly, UserOnly, Privacy::WrongOwner},
        {Administrators, DenyOnly, UserAndAdministrators, Privacy::WrongOwner},
        {Administrators, NotMember, UserOnly, Privacy::WrongOwner},
        {Administrators, NotMember, UserAndAdministrators, Privacy::WrongOwner},

        {AnotherUser, Enabled, UserOnly, Privacy::WrongOwner},
        {AnotherUser, Enabled, UserAndAdministrators, Privacy::WrongOwner},
        {AnotherUser, DenyOnly, UserOnly, Privacy::WrongOwner},
        {AnotherUser, NotMember, UserOnly, Privacy::WrongOwner},
        {AnotherUser, NotMember, UserAndEveryone, Privacy::WrongOwner},

        {System, Enabled, UserOnly, Privacy::WrongOwner},
        {System, Enabled, UserAndAdministrators, Privacy::WrongOwner},
        {System, DenyOnly, UserOnly, Privacy::WrongOwner},
        {System, NotMember, UserOnly, Privacy::WrongOwner},
    };
    const std::optional<Sid> user = pellandra::platform::win32::currentUserSid();
    ASSERT_TRUE(user);
    for (const ElevationCase &c : cases) {
        // The enums print as numbers in their order of declaration: "owner 1, membership 1, DACL
        // 0" is Administrators, DenyOnly, UserOnly.
        SCOPED_TRACE(testing::Message()
                     << "owner " << static_cast<int>(c.owner) << ", membership "
                     << static_cast<int>(c.membership) << ", DACL " << static_cast<int>(c.dacl));
        // Turns the membership into the attribute bits that a token would carry; nullopt makes
        // TokenGroups leave the group out altogether.
        const std::optional<DWORD> attributes =
            c.membership == Enabled
                ? std::optional<DWORD>(SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT |
                                       SE_GROUP_ENABLED | SE_GROUP_OWNER)
            : c.membership == DenyOnly ? std::optional<DWORD>(SE_GROUP_USE_FOR_DENY_ONLY)
                                       : std::nullopt;
        TokenGroups groups(attributes);
        // The flag comes from administratorsEnabledIn and not from c.membership, so each case runs
        // the whole way from a token's groups to the verdict. The check that follows tells a
        // misread token from a wrong judgement of the owner.
        const Account account{*user,
                              pellandra::platform::win32::administratorsEnabledIn(groups.get())};
        EXPECT_EQ(account.administratorsEnabled, c.membership == Enabled);

        Sid owner = c.owner == TheUser          ? *user
                    : c.owner == Administrators ? wellKnown(WinBuiltinAdministratorsSid).value()
                    : c.owner == AnotherUser    ? anotherUser()
                                                : wellKnown(WinLocalSystemSid).value();
        Acl acl(c.dacl == UserOnly ? std::vector<Entry>{{theUser}}
                : c.dacl == UserAndAdministrators
                    ? std::vector<Entry>{{theUser}, {WinBuiltinAdministratorsSid}}
                    : std::vector<Entry>{{theUser}, {WinWorldSid}},
                *user);
        ASSERT_TRUE(acl.valid());
        EXPECT_EQ(pellandra::platform::win32::privacyOf(owner.data(), acl.get(), account),
                  c.expected);
        // The owner check by itself must agree with the full judgement. OpenToOthers counts as
        // ours here, since in that verdict only the DACL is at fault.
        EXPECT_EQ(pellandra::platform::win32::ownerIsOurs(owner.data(), account),
                  c.expected != Privacy::WrongOwner);
    }
}

// Only an enabled group that is not for deny only counts; a group that is
// enabled and for deny only at once is no owner either.
TEST(Win32PrivateFile, OnlyAnEnabledAdministratorsGroupMakesATokenElevated) {
    // SE_GROUP_ENABLED is enough without the other bits, while a group that is present but lacks
    // it, as with SE_GROUP_MANDATORY alone, does not count.
    const struct {
        std::optional<DWORD> attributes;
        bool elevated;
    } cases[] = {
        {SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER,
         true},
        {SE_GROUP_ENABLED, true},
        {SE_GROUP_USE_FOR_DENY_ONLY, false},
        {SE_GROUP_USE_FOR_DENY_ONLY | SE_GROUP_ENABLED, false},
        {SE_GROUP_MANDATORY, false},
        {std::nullopt, false},
    };
    for (const auto &c : cases) {
        // Shows the attribute bits as one decimal number, 15 for the first row and 20 for
        // deny-only with enabled; -1 means that the group is absent.
        SCOPED_TRACE(c.attributes ? static_cast<long>(*c.attributes) : -1L);
        TokenGroups groups(c.attributes);
        EXPECT_EQ(pellandra::platform::win32::administratorsEnabledIn(groups.get()), c.elevated);
    }
}

// The process's own token read as the system reads it: the Administrators
// group counts exactly when the system's membership check finds it (wine's
// processes have it enabled, as elevated ones do).
TEST(Win32PrivateFile, TheAccountTellsElevationAsTheSystemDoes) {
    std::optional<Sid> administrators = wellKnown(WinBuiltinAdministratorsSid);
    ASSERT_TRUE(administrators);
    BOOL member = FALSE;
    // A null token asks about the calling thread's effective token. The return value says only
    // whether the check worked; the answer is in member.
    ASSERT_TRUE(::CheckTokenMembership(nullptr, administrators->data(), &member));
    const std::optional<Account> current = pellandra::platform::win32::currentAccount();
    const std::optional<Account> process = pellandra::platform::win32::processAccount();
    ASSERT_TRUE(current && process);
    // This test impersonates nobody, so the current account and the process's account must both
    // match the system's answer, and below they must name the same user.
    EXPECT_EQ(current->administratorsEnabled, member != FALSE);
    EXPECT_EQ(process->administratorsEnabled, member != FALSE);
    EXPECT_EQ(current->user, pellandra::platform::win32::currentUserSid().value());
    EXPECT_EQ(process->user, current->user);
}

struct FileCase {
    const char *name;
    std::vector<Entry> entries;
    // Stores a null DACL on the file in place of the one built from entries.
    bool noDacl;
    PrivateFileError expected;
};

// The same judgement through the file system, with the DACLs that wine can
// store (it keeps the owner's and Everyone's entries, as a file's mode).
TEST(Win32PrivateFile, TheSecretsFileIsReadOnlyWhenPrivate) {
    const FileCase cases[] = {
        {"the owner alone", {{theUser}}, false, PrivateFileError::None},
        {"and Everyone", {{theUser}, {WinWorldSid}}, false, PrivateFileError::OpenToOthers},
        {"no DACL at all", {}, true, PrivateFileError::OpenToOthers},
    };
    const std::optional<Sid> user = pellandra::platform::win32::currentUserSid();
    ASSERT_TRUE(user);
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new directory, so a DACL set for one case can't affect the next.
        pellandra::test::TemporaryDirectory directory;
        const auto path = directory / "private" / "secret";
        pellandra::test::writePrivateTestFile(path, "content");
        Acl acl(c.entries, *user);
        ASSERT_TRUE(acl.valid());
        // The protected flag keeps the parent directory's inheritable entries out of the file's
        // DACL. Without it, whatever the temporary directory passes on could open "the owner
        // alone" to others. The owner is not touched, as its flag isn't given.
        ASSERT_EQ(
            ::SetNamedSecurityInfoW(const_cast<wchar_t *>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, c.noDacl ? nullptr : acl.get(), nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
        std::string content;
        EXPECT_EQ(readPrivateFile(path.string(), 100, content), c.expected);
        // A refused file must leave nothing in content, so a caller that overlooks the error gets
        // no part of the secret.
        EXPECT_EQ(content, c.expected == PrivateFileError::None ? "content" : "");
    }
}

// One content string goes through all the calls, so the check at the end covers every failure
// here.
TEST(Win32PrivateFile, WhatIsNoPrivateFileIsToldApart) {
    pellandra::test::TemporaryDirectory directory;
    std::string content;
    EXPECT_EQ(readPrivateFile((directory / "missing").string(), 100, content),
              PrivateFileError::Missing);
    // Here the parent folder is missing too, which Windows reports with a different error code
    // than a missing file; both must come out as Missing.
    EXPECT_EQ(readPrivateFile((directory / "no" / "folder").string(), 100, content),
              PrivateFileError::Missing);
    EXPECT_EQ(readPrivateFile(directory.path().string(), 100, content),
              PrivateFileError::NotRegular);
    const auto large = directory / "private" / "large";
    // One byte over the limit of 100 that the next call passes.
    pellandra::test::writePrivateTestFile(large, std::string(101, 'x'));
    EXPECT_EQ(readPrivateFile(large.string(), 100, content), PrivateFileError::TooLarge);
    EXPECT_TRUE(content.empty());
}

} // namespace
